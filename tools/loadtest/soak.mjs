// Soak run: honest presses, every one checked against quorvia-calc, while
// hostile traffic runs beside them; the server's memory sampled throughout;
// then the faults of a real life: a SIGKILL under load, a start on a taken
// port, a second copy beside the first. Exits non-zero on any failure. Run
// by tools/loadtest/run-soak, whose head lists the settings.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseCpuList, usableCpus } from '../harness/cpus.mjs';
import { startInstance } from '../harness/program.mjs';
import { buildDir, isMain, root, runMain, settingsFrom, Started } from '../harness/run.mjs';
import { pinned, residentKb, runTool, stopTools } from './load_runs.mjs';

export function settings(env = process.env) {
  const get = settingsFrom(env);
  const build = buildDir(env);
  return {
    server: get.program('QUORVIA_SOAK_SERVER', 'host/quorvia'),
    calc: path.join(build, 'host/quorvia-calc'),
    load: path.join(build, 'tools/loadtest/quorvia-load'),
    hostile: path.join(build, 'tools/loadtest/quorvia-hostile'),
    seconds: get.number('QUORVIA_SOAK_SECONDS', 60, 5, 600),
    clients: get.number('QUORVIA_SOAK_CLIENTS', 256, 1, 10000),
    slow: get.number('QUORVIA_SOAK_SLOW', 32, 0, 256),
    rate: get.number('QUORVIA_SOAK_HOSTILE_RATE', 300, 1, 100000),
    baseline: get.number('QUORVIA_SOAK_BASELINE', 5, 0, 600),
    sample: get.number('QUORVIA_SOAK_SAMPLE', 5, 1, 600),
    maxGrowth: get.number('QUORVIA_SOAK_MAX_GROWTH', 50, 0, 10000),
    serveLimit: get.number('QUORVIA_SOAK_SERVE_LIMIT', 2, 1, 600),
    serverCpus: get.text('QUORVIA_SOAK_SERVER_CPUS', ''),
  };
}

// The server's cores and the clients': QUORVIA_SOAK_SERVER_CPUS, or a third
// of the usable ones (at most 4) for the server; "none", or too few cores,
// pins nothing.
export function splitSoakCpus(spec, cpus) {
  if (spec === 'none') return { server: [], clients: [] };
  if (spec) {
    const server = parseCpuList(spec);
    return { server, clients: cpus.filter((c) => !server.includes(c)) };
  }
  if (cpus.length < 3) return { server: [], clients: [] };
  const n = Math.min(4, Math.floor(cpus.length / 3));
  return { server: cpus.slice(0, n), clients: cpus.slice(n) };
}

// Memory growth from the first sample at or after `from` seconds to the
// last, in %: { at, growth }.
export function growthFrom(samples, from) {
  const ref = samples.find((s) => s.t >= from) ?? samples[samples.length - 1];
  const last = samples[samples.length - 1];
  return { at: ref.t, growth: ref.kb > 0 ? ((last.kb - ref.kb) * 100) / ref.kb : 0 };
}

const indent = (text) => text.trimEnd().split('\n').map((l) => `  ${l}`).join('\n');
const delay = (ms) => new Promise((r) => setTimeout(r, ms));
const sizeOf = (file) => (fs.existsSync(file) ? fs.statSync(file).size : 0);
const readOr = (file) => (fs.existsSync(file) ? fs.readFileSync(file) : Buffer.alloc(0));

// What every phase of the soak uses: the settings, the server's copy and its
// failure log, the cores, the servers started, and the failures found.
function soakContext(s, started) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvia-soak.'));
  started.finally(() => fs.rmSync(work, { recursive: true, force: true }));
  // The server runs from a copy, so that its failure log lands here.
  fs.mkdirSync(path.join(work, 'bin'));
  const exe = path.join(work, 'bin/quorvia');
  fs.copyFileSync(s.server, exe);
  fs.chmodSync(exe, 0o755);
  const cpus = splitSoakCpus(s.serverCpus, usableCpus());
  const ctx = { s, work, exe, errlog: `${exe}.err`, cpus, everyServer: [], failures: [] };
  ctx.problem = (text) => {
    ctx.failures.push(text);
    console.log(`FAIL: ${text}`);
  };
  ctx.start = async (port) => {
    const [program, args] = pinned(cpus.server, exe, ['-noservice']);
    const h = await startInstance({ program, args, env: { QUORVIA_PORT: port } });
    // Whatever is still running at the end is killed: its stop is a phase's.
    const handle = started.add({ stop: () => h.child.kill('SIGKILL') });
    h.exited.then(() => started.delete(handle));
    ctx.everyServer.push(h);
    return h;
  };
  ctx.stop = async (h) => {
    try {
      await h.stop();
    } catch (e) {
      ctx.problem(e.message);
    }
  };
  ctx.tool = (program, args, opts = {}) => runTool(program, args, { cpus: cpus.clients, ...opts });
  // A fresh session starts and 20 presses on it are right; '' or what failed.
  ctx.serves = async (port) => {
    const r = await runTool(s.load, ['--port', String(port), '--mode', 'press', '--clients', '1', '--requests', '20', '--timeout', '5', '--check']);
    return r.status.code === 0 ? '' : r.stderr + r.stdout;
  };
  return ctx;
}

// Honest load alone; its presses per second, or undefined.
async function baseline({ s, tool }, port) {
  if (s.baseline === 0) return undefined;
  const b = await tool(s.load, ['--port', String(port), '--clients', String(s.clients), '--duration', String(s.baseline), '--json']);
  const rps = b.json?.rps;
  console.log(`baseline: ${rps === undefined ? '?' : rps.toFixed(1)} presses/s alone (${s.clients} clients, ${s.baseline} s), p99 ${b.json?.p99_us ?? '?'} us`);
  return rps;
}

// The soak proper: checked honest load and hostile traffic side by side, the
// memory sampled. Resolves to both tools' reports and the samples.
async function soakProper({ s, tool, problem }, server, port) {
  console.log(`\nsoak: ${s.seconds} s; ${s.clients} honest clients checked against quorvia-calc; hostile traffic at ${s.rate}/s with ${s.slow} slow clients`);
  const samples = [];
  const t0 = Date.now();
  const sampler = (async () => {
    for (let i = 0; i * s.sample <= s.seconds; i++) {
      await delay(Math.max(0, t0 + i * s.sample * 1000 - Date.now()));
      samples.push({ t: i * s.sample, kb: residentKb(server.pid) });
    }
  })();
  const [honest, hostile] = await Promise.all([
    tool(s.load, ['--port', String(port), '--clients', String(s.clients), '--duration', String(s.seconds), '--check', '--calc', s.calc, '--json']),
    tool(s.hostile, ['--port', String(port), '--duration', String(s.seconds), '--slow', String(s.slow), '--rate', String(s.rate), '--json']),
  ]);
  await sampler;
  console.log(`\n${indent(honest.stderr)}`);
  if (honest.status.code === 3) problem('the honest load saw wrong answers or errors (quorvia-load --check exit 3)');
  else if (honest.status.code !== 0 || !honest.json) problem(`the honest load failed (exit ${honest.status.code ?? honest.status.signal})`);
  console.log(`\n${indent(hostile.stderr)}`);
  if (hostile.status.code === 4) problem("hostile inputs got answers their kind does not allow (see 'first unexpected')");
  else if (hostile.status.code !== 0 || !hostile.json) problem(`the hostile tool failed (exit ${hostile.status.code ?? hostile.status.signal})`);
  return { lr: honest.json ?? {}, hr: hostile.json ?? {}, samples };
}

// Memory: flat after warm-up means the last sample within 10 % of the one at
// warm-up; clear growth fails. The second half alone shows whether it levels
// off: sessions the hostile tool starts (up to its budget) and warm arenas
// come first. Resolves to the verdict's text.
function memoryVerdict({ s, problem }, samples) {
  const warm = growthFrom(samples, Math.min(Math.floor(s.seconds / 3), 20));
  const half = growthFrom(samples, Math.floor(s.seconds / 2));
  console.log(`\nmemory (VmRSS MB): ${samples.map((x) => `${x.t}s ${(x.kb / 1024).toFixed(1)}`).join(', ')}`);
  const g = warm.growth.toFixed(1);
  let memory;
  if (Math.abs(warm.growth) <= 10) memory = `flat after warm-up (${g}% from ${warm.at} s to the end)`;
  else if (warm.growth > s.maxGrowth) {
    memory = `grew ${g}% after warm-up`;
    problem(`memory grew ${g}% from ${warm.at} s to the end (more than ${s.maxGrowth}%)`);
  } else memory = `moved ${g}% after warm-up (within the ${s.maxGrowth}% bound, beyond 10%)`;
  memory += `; ${half.growth.toFixed(1)}% from ${half.at} s`;
  console.log(`  ${memory}`);
  return memory;
}

// SIGKILL under load, then a start on the same port: how soon it serves.
// Resolves to { server (undefined when the restart failed), serveMs }.
async function killAndRestart({ s, work, tool, start, problem }, server, port) {
  const killLoad = tool(s.load, ['--port', String(port), '--clients', '64', '--duration', '3', '--json']);
  await delay(1000);
  server.child.kill('SIGKILL');
  await server.exited;
  const killed = Date.now();
  // The page fetch retries its connection until the listener is up.
  const [restarted, first] = await Promise.all([
    start(port).catch((e) => e),
    runTool(s.load, ['--port', String(port), '--save-page', path.join(work, 'first.html'), '--timeout', '4']),
  ]);
  let serveMs;
  if (restarted instanceof Error) problem(`the restart on port ${port} failed: ${restarted.message}`);
  if (first.status.code === 0) {
    serveMs = Date.now() - killed;
    console.log(`  SIGKILL under load, restart on port ${port}: first session page after ${serveMs} ms`);
    if (serveMs > s.serveLimit * 1000) problem(`the restart took ${serveMs} ms to serve (limit ${s.serveLimit} s)`);
  } else {
    problem(`the restart on port ${port} did not serve within 5 s\n${first.stderr}`);
  }
  await killLoad;
  return { server: restarted instanceof Error ? undefined : restarted, serveMs };
}

// Failed starts on the taken port append to the failure log; a later good
// start (a second copy beside the first, on its own port) keeps the earlier
// entries. Stops the second copy again.
async function failureLog({ errlog, exe, start, stop, serves, problem }, port) {
  const sizes = [sizeOf(errlog)];
  let before = readOr(errlog);
  const keptHead = () => {
    const now = readOr(errlog);
    return now.length >= before.length && now.subarray(0, before.length).equals(before);
  };
  for (const attempt of [1, 2]) {
    before = readOr(errlog);
    const r = await runTool(exe, ['-noservice'], { env: { QUORVIA_PORT: port, DISPLAY: undefined, WAYLAND_DISPLAY: undefined }, timeoutMs: 10_000 });
    sizes.push(sizeOf(errlog));
    if (r.status.timedOut || r.status.code === 0) problem(`a start on the taken port ${port} ended with ${r.status.timedOut ? 'no exit in 10 s' : 'status 0'}`);
    if (!readOr(errlog).toString().includes('already in use')) problem('the failure log has no entry for the taken port');
    else if (!keptHead() || sizes[sizes.length - 1] <= sizes[sizes.length - 2]) problem(`the failure log did not grow by appending (attempt ${attempt})`);
  }
  before = readOr(errlog);
  let second;
  try {
    second = await start(undefined);
  } catch (e) {
    problem(`a second copy did not start beside the first: ${e.message}`);
  }
  if (second) {
    if (second.port === port) problem(`the second copy reports the first one's port ${port}`);
    else if (await serves(second.port)) problem(`the second copy on port ${second.port} does not serve`);
    else if (await serves(port)) problem('the first copy stopped serving when the second started');
    else console.log(`  a second copy beside the first: port ${second.port}, serving (the first on ${port} still serving)`);
  }
  sizes.push(sizeOf(errlog));
  if (!keptHead()) problem('the failure log lost entries after a good start');
  const entries = (readOr(errlog).toString().match(/^Error: /gm) ?? []).length;
  console.log(`  failure log: ${sizes.join(' -> ')} bytes over two failed starts and a good one; ${entries} entries`);
  if (second) await stop(second);
}

function printSummary({ lr, hr, baseRps, memory, serveMs }) {
  console.log(
    `\nsummary: ${lr.rps?.toFixed(1)} presses/s held for ${lr.seconds} s with hostile traffic${baseRps === undefined ? '' : ` (alone: ${baseRps.toFixed(1)}/s)`}; ` +
      `latency us p50 ${lr.p50_us} p90 ${lr.p90_us} p99 ${lr.p99_us} max ${lr.max_us}`,
  );
  console.log(
    `         checked answers: ${lr.checked} presses, ${lr.mismatches} mismatches; honest session not found ${lr.not_found}, ` +
      `other ${lr.other}, connection errors ${lr.conn_errors}, resync ${lr.resync}`,
  );
  console.log(`         hostile: ${hr.tried} tries, ${hr.unexpected} unexpected answers, ${hr.sessions} sessions started by it`);
  console.log(`         memory: ${memory}`);
  console.log(`         restart after SIGKILL: ${serveMs ?? 'no'} ms to the first session page`);
}

// Every phase in turn on one server (started again after the kill).
async function runPhases(ctx) {
  const { cpus, serves, start, stop, problem } = ctx;
  console.log(cpus.server.length ? `cores: server on ${cpus.server.join(',')}, clients on ${cpus.clients.join(',')}` : 'cores: not pinned (server and clients share them)');
  let server = await start();
  const port = server.port;
  console.log(`quorvia: pid ${server.pid}, port ${port} (a copy in ${path.dirname(ctx.exe)})`);
  const fresh = await serves(port);
  if (fresh) throw new Error(`the fresh server does not serve:\n${fresh}`);
  const baseRps = await baseline(ctx, port);
  const { lr, hr, samples } = await soakProper(ctx, server, port);
  // Still the same process, and still serving.
  if (server.child.exitCode !== null || server.child.signalCode !== null) {
    problem(`the server is gone after the soak (crashed: exit ${server.child.exitCode ?? server.child.signalCode})\n${server.output()}`);
    server = undefined;
  } else {
    const after = await serves(port);
    if (after) problem(`the server no longer serves a fresh session after the soak\n${after}`);
  }
  const memory = memoryVerdict(ctx, samples);
  console.log('\nfaults:');
  if (!server) server = await start(port);
  const restart = await killAndRestart(ctx, server, port);
  if (!restart.server) throw new Error(`cannot go on without a server: ${ctx.failures.join('; ')}`);
  await failureLog(ctx, port);
  await stop(restart.server);
  printSummary({ lr, hr, baseRps, memory, serveMs: restart.serveMs });
}

// The soak; resolves to its exit status: 0 passed, 1 a failure found.
export async function main(started = new Started()) {
  const s = settings();
  for (const file of [s.server, s.calc, s.load, s.hostile]) {
    if (!fs.existsSync(file)) throw new Error(`no ${path.basename(file)} at ${file} (build it first)`);
  }
  // A sanitizer build reports through these; the leak check knows glibc's own.
  process.env.LSAN_OPTIONS = `suppressions=${root}/tests/lsan.supp:${process.env.LSAN_OPTIONS ?? ''}`;
  started.add({ stop: stopTools });
  const ctx = soakContext(s, started);
  try {
    await runPhases(ctx);
  } catch (e) {
    ctx.failures.push(e.message);
  } finally {
    await started.stopAll();
  }
  if (ctx.failures.length) {
    // What the servers said on the way (a sanitizer's report, a failure).
    for (const h of ctx.everyServer) {
      const out = h.output().split('\n').slice(-40).join('\n');
      console.log(`\n--- the server with pid ${h.pid}, its output (last 40 lines):\n${out}`);
    }
    console.log(`\nrun-soak: ${ctx.failures.length} failure(s):\n${ctx.failures.map((f) => `  ${f}`).join('\n')}`);
    return 1;
  }
  console.log('run-soak: passed');
  return 0;
}

if (isMain(import.meta.url)) {
  const started = new Started();
  runMain('run-soak', async () => {
    process.exitCode = await main(started);
  }, started);
}
