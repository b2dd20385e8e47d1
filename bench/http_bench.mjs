// The calculator server over HTTP against nginx serving a static copy of the
// calculator page, measured by two load tools in the same run, then the
// memory that sessions take. Run by bench/run-http-bench.
//
// Each comparison starts both servers afresh on the same cores and, for each
// client count, runs rounds of nginx then quorvia with each load tool in
// turn, so that a burst of other work on the machine weighs on all of them;
// it reports the medians of the rounds' ratios: presses/s over requests/s,
// p99 over p99, and each server's own CPU time per answer (quorvia's
// process; nginx's master and workers). Pinned, the servers share the same
// cores and the load tool runs on the others: on loopback the client does
// much of the TCP work, so sharing cores would let the client's appetite
// decide the figures. Each comparison says what its limit was (see
// limitOf): the load tool, the servers or the machine. Every answer is
// checked: quorvia-load compares each press with quorvia-calc (--check),
// wrk's script checks each page; a wrong or lost answer fails the bench.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { splitCpus, usableCpus } from '../tools/harness/cpus.mjs';
import { freePorts } from '../tools/harness/ports.mjs';
import { stopProcess } from '../tools/edge/process.mjs';
import { startInstance } from '../tools/harness/program.mjs';
import { buildDir, isMain, root, runMain, settingsFrom, Started } from '../tools/harness/run.mjs';
import { median, ratio } from '../tools/harness/stats.mjs';
import { answersOnce, busyShare, cpuTicks, otherCores, pinned, residentKb, runLoad, runTool, runWrk, stopTools, treeCpuSeconds } from '../tools/loadtest/load_runs.mjs';


export function settings(env = process.env) {
  const get = settingsFrom(env);
  const build = buildDir(env);
  const s = {
    build,
    server: get.program('QUORVIA_BENCH_SERVER', 'host/quorvia'),
    load: path.join(build, 'tools/loadtest/quorvia-load'),
    floor: path.join(build, 'bench/quorvia-floor'),
    nginx: get.text('NGINX', '/usr/sbin/nginx'),
    wrk: get.text('WRK', 'wrk'),
    clients: get.words('QUORVIA_BENCH_CLIENTS', '64 256').map(Number),
    seconds: get.number('QUORVIA_BENCH_SECONDS', 3),
    rounds: get.number('QUORVIA_BENCH_ROUNDS', 3),
    scaling: get.words('QUORVIA_BENCH_SCALING', '1 2 4 8 all'),
    parts: get.words('QUORVIA_BENCH_PARTS', 'pinned unpinned all scaling kept memory', ['pinned', 'unpinned', 'all', 'scaling', 'kept', 'memory']),
    tools: get.words('QUORVIA_BENCH_TOOLS', 'quorvia-load wrk', ['quorvia-load', 'wrk']),
    sessions: get.number('QUORVIA_BENCH_SESSIONS', 100000),
    check: get.flag('QUORVIA_BENCH_CHECK'),
    nginxListen: get.text('QUORVIA_BENCH_NGINX_LISTEN', ''),
  };
  for (const c of s.clients) if (!(Number.isInteger(c) && c > 0)) throw new Error(`QUORVIA_BENCH_CLIENTS: "${c}" is not a client count`);
  return s;
}

const started = new Started();
started.add({ stop: stopTools });

// --- Servers -----------------------------------------------------------------

// Kept connections, for quorvia and nginx alike.
const keptSeconds = 30;

async function startQuorvia(s, cpus, threads, kept = false) {
  const [program, args] = pinned(cpus, s.server, ['-noservice']);
  const env = threads ? { QUORVIA_THREADS: threads } : {};
  if (kept) env.QUORVIA_KEEP_ALIVE = keptSeconds;
  return tracked(await startInstance({ program, args, env }));
}

// The floor (bench/floor_server.c) serving `page` with `threads` threads.
async function startFloor(s, cpus, threads, page) {
  const [program, args] = pinned(cpus, s.floor, ['0', String(threads), page]);
  return tracked(await startInstance({ program, args }));
}

// A started server, stopped with the rest on a signal or a failure.
function tracked(instance) {
  const handle = {
    pid: instance.pid,
    port: instance.port,
    stop: async () => {
      started.delete(handle);
      await instance.stop();
    },
  };
  return started.add(handle);
}

// nginx's configuration from bench/nginx/nginx.conf.in; `listen` adds
// parameters to its listen line.
export function nginxConfig(template, { prefix, root: www, port, workers, listen = '' }) {
  return template
    .replaceAll('@PREFIX@', prefix)
    .replaceAll('@ROOT@', www)
    .replaceAll('@PORT@', String(port))
    .replaceAll('@WORKERS@', String(workers))
    .replace(/^(\s*listen [^;]*);/m, (_, line) => `${line}${listen ? ` ${listen}` : ''};`);
}

// nginx serving `page` from `work`, its configuration passed through `edit`
// (the flood bench sets its own connection bounds).
export async function startNginx(s, work, page, cpus, workers, edit = (conf) => conf) {
  const prefix = path.join(work, 'nginx');
  const www = path.join(prefix, 'www');
  fs.mkdirSync(www, { recursive: true });
  fs.copyFileSync(page, path.join(www, 'calculator.html'));
  // Run as root, nginx's workers become another user: let them read the page.
  for (const dir of [work, prefix, www]) fs.chmodSync(dir, 0o755);
  fs.chmodSync(path.join(www, 'calculator.html'), 0o644);
  const template = fs.readFileSync(path.join(root, 'bench/nginx/nginx.conf.in'), 'utf8');
  for (let attempt = 1; ; attempt++) {
    const [port] = await freePorts(1);
    const conf = path.join(prefix, 'nginx.conf');
    fs.writeFileSync(conf, edit(nginxConfig(template, { prefix, root: www, port, workers, listen: s.nginxListen })));
    fs.writeFileSync(path.join(prefix, 'error.log'), '');
    const [program, args] = pinned(cpus, s.nginx, ['-p', prefix, '-c', conf, '-e', path.join(prefix, 'error.log')]);
    const child = spawn(program, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.setEncoding('utf8').on('data', (t) => (stderr += t));
    const handle = {
      pid: child.pid,
      port,
      stop: async () => {
        started.delete(handle);
        const status = await stopProcess(child, { signal: 'SIGQUIT', timeoutMs: 10_000 });
        if (status.killed || status.code !== 0) throw new Error(`nginx did not stop cleanly: ${JSON.stringify(status)}\n${stderr}`);
      },
    };
    started.add(handle);
    if (await answersOnce(s.load, port, ['--mode', 'get', '--path', '/calculator.html'])) return handle;
    await handle.stop().catch(() => {});
    const log = fs.readFileSync(path.join(prefix, 'error.log'), 'utf8') + stderr;
    // Another process took the port between freePorts and nginx's bind.
    if (attempt < 5 && log.includes('Address already in use')) continue;
    throw new Error(`nginx did not serve the page within 10 s\n${log}`);
  }
}

// --- Measuring ---------------------------------------------------------------

// A figure a run has not got (the floor on kept connections) shows as a dash.
const fmt = (v, digits = 0) => (Number.isFinite(Number(v)) ? Number(v).toFixed(digits) : '—');

// One load run against `server`; the server's CPU time per answer and how
// busy its cores were come from /proc.
async function measure(s, label, server, { tool, mode, clients, cpus, serverCores, page, kept }) {
  const before = treeCpuSeconds(server.pid);
  const ticks = cpuTicks();
  let r;
  if (tool === 'wrk') {
    r = await runWrk({
      wrk: s.wrk,
      script: path.join(root, 'bench/wrk/report.lua'),
      url: `http://127.0.0.1:${server.port}`,
      clients,
      seconds: s.seconds,
      mode: kept ? `${mode}+keep` : mode,
      path: '/calculator.html',
      bytes: page.bytes,
      cpus,
    });
  } else {
    const args = ['--port', String(server.port), '--clients', String(clients), '--duration', String(s.seconds)];
    if (mode === 'get') args.push('--mode', 'get', '--path', '/calculator.html');
    else args.push('--mode', 'press', ...(s.check ? ['--check'] : []));
    if (kept) args.push('--keep-alive');
    r = await runLoad(s.load, args, { cpus });
  }
  const used = treeCpuSeconds(server.pid) - before;
  const machine = busyShare(ticks, cpuTicks());
  const answers = r.requests;
  const run = {
    rps: r.rps,
    p50: r.p50_us,
    p99: r.p99_us,
    max: r.max_us,
    cpuUs: answers > 0 ? (used * 1e6) / answers : 0,
    serverBusy: used / r.wall_seconds,
    serverCores,
    toolBusy: r.tool_cores_busy,
    toolCores: r.tool_cores,
    toolBound: r.tool_bound,
  };
  run.other = otherCores(machine, [run.serverBusy, run.toolBusy]);
  console.log(
    `    ${label.padEnd(24)} ${fmt(run.rps).padStart(8)}/s  p50 ${String(run.p50).padStart(5)}  p99 ${String(run.p99).padStart(6)}  max ${String(run.max).padStart(6)} us` +
      `  server ${fmt(run.cpuUs, 1)} us/answer, ${fmt(run.serverBusy, 1)} of ${serverCores} cores` +
      `  tool ${fmt(run.toolBusy, 1)} of ${run.toolCores} cores${run.toolBound ? '  (TOOL-BOUND)' : ''}, other work ${fmt(run.other, 1)} cores`,
  );
  return run;
}

// What held a comparison's figures back: the load tool when it kept its own
// cores nearly full in any round; the servers' cores when always nearly
// full; unpinned, the cores both sides share when together they nearly
// filled them; else other work on the machine when it took a core or more,
// or nothing.
function limitOf(runs, shared) {
  if (runs.some((r) => r.toolBound)) return 'load tool';
  if (runs.every((r) => r.serverBusy > 0.9 * r.serverCores)) return 'servers';
  if (shared && runs.some((r) => r.serverBusy + r.toolBusy > 0.9 * r.serverCores)) return 'the shared cores (servers and load tool)';
  const other = Math.max(...runs.map((r) => r.other));
  if (other >= 1) return `other work on the machine (up to ${fmt(other, 1)} cores)`;
  return 'none saturated';
}

export async function savePage(s, work, server) {
  const file = path.join(work, 'calculator.html');
  if (!fs.existsSync(file)) {
    const run = await runTool(s.load, ['--port', String(server.port), '--save-page', file]);
    if (run.status.code !== 0) throw new Error(`could not fetch the calculator page:\n${run.stderr}`);
  }
  return { file, bytes: fs.statSync(file).size };
}

// nginx keeping its connections as quorvia does with `kept`.
const keepConnections = (conf) =>
  conf.replace(/^(\s*)keepalive_timeout 0;/m, `$1keepalive_timeout ${keptSeconds}s;\n$1keepalive_requests 1000000000;`);

// The servers on `serverCpus` (unpinned when empty), the load tools on
// `toolCpus`; rounds of nginx, the floor and quorvia with each tool; the
// medians, and quorvia's ratios to each of the others. With `kept`, every
// connection is kept for request after request, and the floor, which
// closes each one, sits out.
async function compare(s, work, summary, { title, serverCpus, toolCpus, threads, workers, clientCounts, kept = false }) {
  const q = await startQuorvia(s, serverCpus, threads, kept);
  const page = await savePage(s, work, q);
  const n = await startNginx(s, work, page.file, serverCpus, workers, kept ? keepConnections : undefined);
  const serverCores = serverCpus.length || usableCpus().length;
  const f = kept ? undefined : await startFloor(s, serverCpus, threads ?? serverCores, page.file);
  console.log(
    `\n${title}: quorvia threads ${threads ?? 'default (all usable cores)'}, nginx workers ${workers}, ` +
      (serverCpus.length ? `servers on ${serverCpus.join(',')}, load tools on ${toolCpus.join(',')}` : 'unpinned'),
  );
  for (const clients of clientCounts) {
    console.log(`  ${clients} clients, ${s.rounds} rounds of ${s.seconds} s:`);
    const per = Object.fromEntries(s.tools.map((t) => [t, { nginx: [], floor: [], quorvia: [] }]));
    for (let round = 1; round <= s.rounds; round++) {
      for (const tool of s.tools) {
        const opts = { tool, clients, cpus: toolCpus, serverCores, page, kept };
        per[tool].nginx.push(await measure(s, `nginx ${tool} (${round})`, n, { ...opts, mode: 'get' }));
        if (f) per[tool].floor.push(await measure(s, `floor ${tool} (${round})`, f, { ...opts, mode: 'get' }));
        per[tool].quorvia.push(await measure(s, `quorvia ${tool} (${round})`, q, { ...opts, mode: 'press' }));
      }
    }
    for (const tool of s.tools) {
      const { nginx, floor, quorvia } = per[tool];
      const m = (runs, key) => median(runs.map((r) => r[key]));
      const each = (key, other = nginx) =>
        other.length ? median(quorvia.map((r, i) => ratio(r[key], other[i][key]))) : NaN;
      const row = {
        title,
        clients,
        tool,
        quorvia: { rps: m(quorvia, 'rps'), p99: m(quorvia, 'p99'), cpuUs: m(quorvia, 'cpuUs') },
        nginx: { rps: m(nginx, 'rps'), p99: m(nginx, 'p99'), cpuUs: m(nginx, 'cpuUs') },
        floor: { rps: floor.length ? m(floor, 'rps') : NaN, p99: floor.length ? m(floor, 'p99') : NaN, cpuUs: floor.length ? m(floor, 'cpuUs') : NaN },
        ratio: { rps: each('rps'), p99: each('p99'), cpuUs: each('cpuUs') },
        toFloor: { rps: each('rps', floor), p99: each('p99', floor), cpuUs: each('cpuUs', floor) },
        limit: limitOf([...nginx, ...floor, ...quorvia], serverCpus.length === 0),
      };
      summary.push(row);
      console.log(
        `  ratio ${title}, ${clients} clients, ${tool}: throughput ${fmt(row.ratio.rps, 2)}  p99 ${fmt(row.ratio.p99, 2)}` +
          `  cpu/answer ${fmt(row.ratio.cpuUs, 2)}  (quorvia ${fmt(row.quorvia.rps)}/s ${fmt(row.quorvia.cpuUs, 1)} us;` +
          ` nginx ${fmt(row.nginx.rps)}/s ${fmt(row.nginx.cpuUs, 1)} us; limit: ${row.limit})`,
      );
      if (f) console.log(
        `  to the floor ${title}, ${clients} clients, ${tool}: throughput ${fmt(row.toFloor.rps, 2)}  p99 ${fmt(row.toFloor.p99, 2)}` +
          `  cpu/answer ${fmt(row.toFloor.cpuUs, 2)}  (floor ${fmt(row.floor.rps)}/s ${fmt(row.floor.cpuUs, 1)} us)`,
      );
    }
  }
  await f?.stop();
  await n.stop();
  await q.stop();
}

async function sessionMemory(s) {
  console.log(`\nsession memory, ${s.sessions} session starts on a fresh server:`);
  const q = await startQuorvia(s, [], undefined);
  const before = residentKb(q.pid);
  const r = await runLoad(s.load, ['--port', String(q.port), '--mode', 'start', '--clients', '64', '--requests', String(s.sessions), '--duration', '120']);
  const after = residentKb(q.pid);
  const made = r.pages;
  console.log(
    `summary: VmRSS ${fmt(before / 1024, 1)} MB before, ${fmt(after / 1024, 1)} MB after ${made} sessions: ` +
      `${fmt((after - before) / 1024, 1)} MB, ${fmt(made > 0 ? (after - before) / made : 0, 2)} KB per session`,
  );
  await q.stop();
  if (made !== s.sessions) throw new Error(`only ${made} of ${s.sessions} session starts were answered with a redirect`);
}

// Each scaling step over one thread (one worker), per load tool.
function printScaling(summary) {
  for (const tool of new Set(summary.map((r) => r.tool))) {
    const rows = summary.filter((r) => r.tool === tool && r.title.startsWith('scaling-'));
    const one = rows.find((r) => r.title === 'scaling-1');
    if (!one) continue;
    for (const r of rows.filter((x) => x !== one)) {
      console.log(
        `  scaling ${r.title.slice(8)} over 1, ${tool}: quorvia ${fmt(ratio(r.quorvia.rps, one.quorvia.rps), 2)} ×, ` +
          `nginx ${fmt(ratio(r.nginx.rps, one.nginx.rps), 2)} ×`,
      );
    }
  }
}

function printTable(summary) {
  if (summary.length === 0) return;
  console.log(
    '\n| run | clients | tool | quorvia presses/s | nginx requests/s | floor requests/s | throughput | p99 | CPU/answer |' +
      ' over the floor: throughput | p99 | CPU/answer | limit |',
  );
  console.log('|---|---|---|---|---|---|---|---|---|---|---|---|---|');
  for (const r of summary) {
    console.log(
      `| ${r.title} | ${r.clients} | ${r.tool} | ${fmt(r.quorvia.rps)} | ${fmt(r.nginx.rps)} | ${fmt(r.floor.rps)} | ${fmt(r.ratio.rps, 2)} | ` +
        `${fmt(r.ratio.p99, 2)} | ${fmt(r.ratio.cpuUs, 2)} | ${fmt(r.toFloor.rps, 2)} | ${fmt(r.toFloor.p99, 2)} | ` +
        `${fmt(r.toFloor.cpuUs, 2)} | ${r.limit} |`,
    );
  }
}

export async function main() {
  const s = settings();
  for (const [what, file] of [['server', s.server], ['load tool', s.load], ['floor', s.floor], ['nginx', s.nginx]]) {
    if (!fs.existsSync(file)) throw new Error(`no ${what} at ${file} (build it, or scripts/install-deps)`);
  }
  if (s.tools.includes('wrk') && spawnSync(s.wrk, ['-v']).error) {
    throw new Error(`no ${s.wrk} (Debian's wrk; or QUORVIA_BENCH_TOOLS=quorvia-load)`);
  }
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvia-http-bench.'));
  started.finally(() => fs.rmSync(work, { recursive: true, force: true }));
  const cpus = usableCpus();
  const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  console.log(`tools: ${s.tools.join(', ')}; nginx listen parameters: ${s.nginxListen || 'none'}; presses checked against quorvia-calc: ${s.check ? 'yes' : 'no'}`);
  console.log(`machine: ${cpus.length} cores usable, load average ${load()} at the start`);
  const split = (n) => (n > 0 && n < cpus.length ? splitCpus(cpus, [n, 'rest']) : [[], cpus]);
  const four = cpus.length >= 8 ? 4 : Math.max(1, cpus.length >> 1);
  const summary = [];
  try {
    for (const part of s.parts) {
      if (part === 'pinned') {
        const [serverCpus, toolCpus] = split(four);
        await compare(s, work, summary, { title: 'pinned', serverCpus, toolCpus, threads: four, workers: four, clientCounts: s.clients });
      } else if (part === 'unpinned') {
        await compare(s, work, summary, { title: 'unpinned', serverCpus: [], toolCpus: cpus, threads: four, workers: four, clientCounts: s.clients });
      } else if (part === 'all') {
        await compare(s, work, summary, { title: 'all-cores', serverCpus: [], toolCpus: cpus, threads: undefined, workers: 'auto', clientCounts: s.clients });
      } else if (part === 'scaling') {
        console.log('\nscaling: quorvia and nginx pinned to N cores with N threads / workers, 64 clients');
        for (const word of s.scaling) {
          const n = word === 'all' ? cpus.length : Number(word);
          if (!(n >= 1 && n <= cpus.length)) continue;
          const [serverCpus, toolCpus] = split(n);
          await compare(s, work, summary, { title: `scaling-${n}`, serverCpus, toolCpus, threads: n, workers: n, clientCounts: [64] });
        }
        printScaling(summary);
      } else if (part === 'kept') {
        const [serverCpus, toolCpus] = split(four);
        await compare(s, work, summary, { title: 'kept', serverCpus, toolCpus, threads: four, workers: four, clientCounts: s.clients, kept: true });
      } else if (part === 'memory') {
        await sessionMemory(s);
      }
    }
    printTable(summary);
    console.log(`\nload average ${load()} at the end`);
  } finally {
    await started.stopAll();
  }
}

if (isMain(import.meta.url)) runMain('run-http-bench', main, started);
