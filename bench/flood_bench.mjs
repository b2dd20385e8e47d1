// The server while one client holds idle connections up to the machine's
// descriptor limit and beyond, beside nginx under the same flood. Run by
// bench/run-flood-bench.
//
// For each server (quorvia with QUORVIA_THREADS, nginx with as many workers
// and worker_connections 8192, its own best against idle clients), started
// afresh on the same cores: honest clients first alone, then while
// quorvia-flood holds its connections (half of them silent, half with a
// request never finished; whatever the server closes opened again), then
// how long the server takes to give the flood's descriptors back once it
// ends. Honest clients are quorvia-load: presses on sessions of their own,
// each compared with quorvia-calc, for quorvia; GETs of the same page for
// nginx. Reported: the share of honest tries answered right, their p99
// against the same without the flood, the connections the server held,
// its resident memory per held connection, and the seconds until its
// descriptors were back.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { usableCpus } from '../tools/harness/cpus.mjs';
import { freePorts } from '../tools/harness/ports.mjs';
import { waitFor } from '../tools/edge/process.mjs';
import { startInstance } from '../tools/harness/program.mjs';
import { buildDir, isMain, runMain, settingsFrom, Started } from '../tools/harness/run.mjs';
import { ratio } from '../tools/harness/stats.mjs';
import { pinned, rightShare, runTool, stopTools, treeDescriptors, treeResidentKb } from '../tools/loadtest/load_runs.mjs';
import { savePage, startNginx } from './http_bench.mjs';

// The hard limit on this process's descriptors, which the flood's own
// processes and the servers inherit.
export function descriptorLimit() {
  const m = /^Max open files\s+\S+\s+(\d+)/m.exec(fs.readFileSync('/proc/self/limits', 'utf8'));
  return m ? Number(m[1]) : 1024;
}

// `total` connections spread over as few flood processes as a process's
// limit allows, each from loopback addresses of its own.
export function floodShares(total, limit) {
  const most = Math.max(1, limit - 64);
  const processes = Math.ceil(total / most);
  return Array.from({ length: processes }, (_, i) => ({
    connections: Math.floor(total / processes) + (i < total % processes ? 1 : 0),
    from: `127.0.${i + 1}.1`,
  }));
}

export function settings(env = process.env) {
  const get = settingsFrom(env);
  const build = buildDir(env);
  const limit = descriptorLimit();
  const s = {
    build,
    server: get.program('QUORVIA_BENCH_SERVER', 'host/quorvia'),
    load: path.join(build, 'tools/loadtest/quorvia-load'),
    flood: path.join(build, 'tools/loadtest/quorvia-flood'),
    nginx: get.text('NGINX', '/usr/sbin/nginx'),
    nginxListen: '',
    limit,
    // Beyond what one process may hold (the server's limit too) and beyond
    // what nginx's four workers take together.
    connections: get.number('QUORVIA_FLOOD_CONNECTIONS', Math.round(1.7 * limit)),
    clients: get.number('QUORVIA_FLOOD_CLIENTS', 4),
    // Each honest press is a connection of its own; the count, not a time,
    // bounds the run, for the kernel's connection tracking below.
    requests: get.number('QUORVIA_FLOOD_REQUESTS', 10000),
    threads: get.number('QUORVIA_FLOOD_THREADS', 4),
    // New connections a second over all the flood's processes.
    rate: get.number('QUORVIA_FLOOD_RATE', 2000),
    servers: get.words('QUORVIA_FLOOD_SERVERS', 'quorvia nginx'),
    // Seconds a connection is kept for its next request, on both servers,
    // and honest clients that keep theirs; 0: each press a connection.
    keepAlive: get.number('QUORVIA_FLOOD_KEEP_ALIVE', 0, 0, 300),
    // nginx's cut of a request's head; "60s" is its own default.
    nginxHeaderTimeout: get.text('QUORVIA_FLOOD_NGINX_HEADER_TIMEOUT', '5s'),
  };
  if (!/^\d+s$/.test(s.nginxHeaderTimeout)) throw new Error(`QUORVIA_FLOOD_NGINX_HEADER_TIMEOUT needs seconds such as "5s", not "${s.nginxHeaderTimeout}"`);
  // Until the flood has opened all its connections once, and then some.
  s.ramp = Math.ceil(s.connections / s.rate) + 3;
  return s;
}

const fmt = (v, digits = 0) => Number(v).toFixed(digits);

// Every closed connection stays in the kernel's connection tracking (where
// it runs) for two minutes; a full table drops every new connection on the
// machine, other users' too. Each server's turn waits until the table is at
// most a quarter full.
async function tracking() {
  const read = (name) => Number(fs.readFileSync(`/proc/sys/net/netfilter/${name}`, 'utf8'));
  let max;
  try {
    max = read('nf_conntrack_max');
  } catch {
    return;
  }
  if (read('nf_conntrack_count') <= max / 4) return;
  console.log(`waiting for the kernel's connection tracking to drain (${read('nf_conntrack_count')} of ${max})`);
  await waitFor('connection tracking to drain', () => read('nf_conntrack_count') <= max / 4, 180, { intervalMs: 1000 });
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function honest(s, server, cpus) {
  const args = ['--port', String(server.port), '--clients', String(s.clients), '--requests', String(s.requests), '--duration', '120', '--json'];
  if (server.kind === 'nginx') args.push('--mode', 'get', '--path', '/calculator.html');
  else args.push('--mode', 'press', '--check');
  if (s.keepAlive > 0) args.push('--keep-alive');
  const run = await runTool(s.load, args, { cpus });
  if (!run.json) throw new Error(`quorvia-load failed (exit ${run.status.code ?? run.status.signal}):\n${run.stderr}`);
  return run.json;
}

// quorvia's counters from its metrics listener; {} when it has none.
async function counters(server) {
  if (!server.metricsPort) return {};
  const text = await fetch(`http://127.0.0.1:${server.metricsPort}/metrics`).then((r) => r.text());
  const read = (name) => Number(new RegExp(`^${name} (\\d+)$`, 'm').exec(text)?.[1] ?? NaN);
  return { evicted: read('quorvia_connections_evicted_total'), refused: read('quorvia_connections_refused_total') };
}

async function startServer(s, kind, work, cpus) {
  if (kind === 'quorvia') {
    const [metricsPort] = await freePorts(1);
    const [program, args] = pinned(cpus, s.server, ['-noservice']);
    const env = { QUORVIA_THREADS: s.threads, QUORVIA_METRICS_PORT: metricsPort };
    if (s.keepAlive > 0) env.QUORVIA_KEEP_ALIVE = s.keepAlive;
    const instance = await startInstance({ program, args, env });
    return { kind, pid: instance.pid, port: instance.port, metricsPort, stop: () => instance.stop() };
  }
  // nginx at its best against idle clients: as many connections a worker
  // as it may hold, and a request's head cut off at 5 s (by default).
  const page = await savePage(s, work, s.pageFrom);
  const edit = (conf) => {
    const out = conf
      .replace(/worker_connections \d+;/, 'worker_connections 8192;')
      .replace(/^http \{$/m, `http {\n  client_header_timeout ${s.nginxHeaderTimeout};\n  reset_timedout_connection on;`)
      .replace(/keepalive_timeout 0;/, `keepalive_timeout ${s.keepAlive};`);
    if (!out.includes('worker_connections 8192;') || !out.includes('client_header_timeout') || !out.includes(`keepalive_timeout ${s.keepAlive};`))
      throw new Error('nginx.conf.in changed: the flood bench cannot set its bounds');
    return out;
  };
  const handle = await startNginx(s, work, page.file, cpus, s.threads, edit);
  return { kind, pid: handle.pid, port: handle.port, stop: () => handle.stop() };
}

async function measure(s, kind, work, serverCpus, toolCpus) {
  await tracking();
  const server = await startServer(s, kind, work, serverCpus);
  try {
    await honest({ ...s, requests: 1000 }, server, toolCpus);  // warming up, not counted
    const alone = await honest(s, server, toolCpus);
    await sleep(1000);
    const before = { fds: treeDescriptors(server.pid), rssKb: treeResidentKb(server.pid) };
    // Long enough for any honest run; ended once the honest run is done.
    const floodSeconds = s.ramp + 120;
    const shares = floodShares(s.connections, s.limit);
    const floods = shares.map((share) =>
      runTool(s.flood, ['--port', String(server.port), '--connections', String(share.connections), '--rate', String(s.rate / shares.length), '--from', share.from, '--duration', String(floodSeconds), '--json'], { cpus: toolCpus }),
    );
    const peak = { fds: 0, rssKb: 0 };
    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        peak.fds = Math.max(peak.fds, treeDescriptors(server.pid));
        peak.rssKb = Math.max(peak.rssKb, treeResidentKb(server.pid));
        await sleep(250);
      }
    })();
    await sleep(s.ramp * 1000);
    const under = await honest(s, server, toolCpus);
    await sleep(1000);
    await stopTools();  // the flood's tools end on SIGTERM with their figures
    const flood = await Promise.all(floods);
    sampling = false;
    await sampler;
    const ended = Date.now();
    let back = NaN;
    await waitFor('the descriptors back', () => treeDescriptors(server.pid) <= before.fds + 8, 60, { intervalMs: 200 })
      .then(() => (back = (Date.now() - ended) / 1000))
      .catch(() => {});
    const held = Math.max(0, peak.fds - before.fds);
    const row = {
      kind,
      alone: { share: rightShare(alone), p99: alone.p99_us, tries: alone.requests + alone.conn_errors },
      under: { share: rightShare(under), p99: under.p99_us, tries: under.requests + under.conn_errors, connErrors: under.conn_errors },
      held,
      flood: {
        heldMax: flood.reduce((n, f) => n + (f.json?.held_max ?? 0), 0),
        opened: flood.reduce((n, f) => n + (f.json?.opened ?? 0), 0),
        closedByServer: flood.reduce((n, f) => n + (f.json?.closed_by_server ?? 0), 0),
        connectErrors: flood.reduce((n, f) => n + (f.json?.connect_errors ?? 0), 0),
      },
      rssBeforeKb: before.rssKb,
      rssPeakKb: peak.rssKb,
      perConnectionKb: held > 0 ? (peak.rssKb - before.rssKb) / held : NaN,
      backSeconds: back,
      counters: await counters(server),
    };
    row.p99Ratio = ratio(row.under.p99, row.alone.p99);
    console.log(
      `${kind}: alone ${fmt(100 * row.alone.share, 2)} % of ${row.alone.tries} right, p99 ${row.alone.p99} us; ` +
        `flooded ${fmt(100 * row.under.share, 2)} % of ${row.under.tries} right (${row.under.connErrors} dropped), p99 ${row.under.p99} us (${fmt(row.p99Ratio, 2)} x); ` +
        `held ${held} (flood held ${row.flood.heldMax} at most, opened ${row.flood.opened}, closed by the server ${row.flood.closedByServer}, connects failed ${row.flood.connectErrors}); ` +
        `RSS ${fmt(before.rssKb / 1024, 1)} -> ${fmt(peak.rssKb / 1024, 1)} MB, ${fmt(row.perConnectionKb, 2)} KB per held connection; ` +
        `descriptors back ${Number.isNaN(back) ? 'not within 60 s' : `after ${fmt(back, 1)} s`}` +
        (server.metricsPort ? `; evicted ${row.counters.evicted}, refused ${row.counters.refused}` : ''),
    );
    return row;
  } finally {
    await server.stop();
  }
}

const started = new Started();
started.add({ stop: stopTools });

export async function main() {
  const s = settings();
  for (const [what, file] of [['server', s.server], ['load tool', s.load], ['flood tool', s.flood], ['nginx', s.nginx]]) {
    if (!fs.existsSync(file)) throw new Error(`no ${what} at ${file} (build it, or scripts/install-deps)`);
  }
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvia-flood-bench.'));
  started.finally(() => fs.rmSync(work, { recursive: true, force: true }));
  const cpus = usableCpus();
  const serverCpus = cpus.slice(0, s.threads);
  const toolCpus = cpus.slice(s.threads);
  console.log(
    `flood bench: ${s.connections} idle connections from ${floodShares(s.connections, s.limit).length} processes, renewed at up to ${s.rate}/s, against a descriptor limit of ${s.limit}; ` +
      `${s.clients} honest clients, ${s.requests} presses (GETs for nginx) a run; keep-alive ${s.keepAlive ? `${s.keepAlive} s` : 'off'}; nginx client_header_timeout ${s.nginxHeaderTimeout}; servers on cores ${serverCpus.join(',')} with ${s.threads} threads / workers, tools on the rest`,
  );
  const rows = [];
  try {
    // nginx's page is quorvia's, saved from a first server.
    const first = await startServer(s, 'quorvia', work, serverCpus);
    s.pageFrom = first;
    await savePage(s, work, first);
    await first.stop();
    for (const kind of s.servers) rows.push(await measure(s, kind, work, serverCpus, toolCpus));
  } finally {
    await stopTools();
  }
  console.log('\n| server | honest right, alone | honest right, flooded | p99 alone / flooded | held | RSS per held connection | descriptors back |');
  console.log('|---|---|---|---|---|---|---|');
  for (const r of rows) {
    console.log(
      `| ${r.kind} | ${fmt(100 * r.alone.share, 2)} % of ${r.alone.tries} | ${fmt(100 * r.under.share, 2)} % of ${r.under.tries} | ` +
        `${r.alone.p99} / ${r.under.p99} µs (${fmt(r.p99Ratio, 2)} ×) | ${r.held} | ${fmt(r.perConnectionKb, 2)} KB | ` +
        `${Number.isNaN(r.backSeconds) ? '> 60 s' : `${fmt(r.backSeconds, 1)} s`} |`,
    );
  }
  const q = rows.find((r) => r.kind === 'quorvia');
  if (q) {
    const misses = [];
    if (q.under.share < 0.99) misses.push(`honest share ${fmt(100 * q.under.share, 2)} % < 99 %`);
    if (q.p99Ratio > 10) misses.push(`p99 ${fmt(q.p99Ratio, 2)} x > 10 x`);
    if (!(q.perConnectionKb <= 4)) misses.push(`${fmt(q.perConnectionKb, 2)} KB per connection > 4 KB`);
    if (!(q.backSeconds <= 40)) misses.push('descriptors not back within 40 s');
    console.log(misses.length ? `\ntargets missed: ${misses.join('; ')}` : '\ntargets met');
  }
}

if (isMain(import.meta.url)) runMain('run-flood-bench', main, started);
