// Presses per second through one HAProxy edge with 1, 2 and 3 instances
// behind it, next to one instance reached directly, all in one run with one
// load tool; the instances with kept connections (QUORVIA_KEEP_ALIVE) and
// without. Run by bench/run-cluster-bench.
//
// Each instance is pinned to one core of its own, so that the instances and
// not the edge should be the limit; the edge gets QUORVIA_BENCH_EDGE_CORES
// cores and the load tool the others. By default the load tool gets what its
// client mode needs: a third of the rest with keep-alive clients (which,
// checked against quorvia-calc, filled a quarter once the edge kept its
// connections), two fifths with a connection per press (and for the direct
// run), the edge the others. Both sets of instances (with and without kept connections) run
// side by side, instance K of each on core K; only one set is under load at
// a time.
//
// Through the edge the clients are browser-like by default: each keeps its
// connection to the edge across its presses (quorvia-load --keep-alive);
// for comparison the same edge is also measured with a connection per press
// from the clients. The direct run is a connection per press. Rounds go
// direct, then 1, 2, 3 instances in every mode, so that a burst of other
// work on the machine weighs on all of them; the medians are reported, and
// each row says what its limit was (the load tool, the edge or the
// instances). With the instances saturated, latency follows from the rate,
// so the latency the edge adds is also measured at a light load: a few
// clients, direct and through the edge to one instance. Every press is
// checked against quorvia-calc; a wrong or lost one fails the bench.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { instanceTag } from '../tools/harness/cluster.mjs';
import { splitCpus, usableCpus } from '../tools/harness/cpus.mjs';
import { emptyServerState, writeConfig } from '../tools/edge/haproxy_config.mjs';
import { startHaproxy } from '../tools/edge/haproxy_process.mjs';
import { freePorts } from '../tools/harness/ports.mjs';
import { startInstance } from '../tools/harness/program.mjs';
import { buildDir, isMain, runMain, settingsFrom, Started } from '../tools/harness/run.mjs';
import { median, ratio } from '../tools/harness/stats.mjs';
import { answersOnce, busyShare, cpuTicks, otherCores, pinned, runLoad, stopTools, treeCpuSeconds } from '../tools/loadtest/load_runs.mjs';

const clientModes = ['keep-alive', 'close'];
const instanceModes = ['on', 'off'];

export function settings(env = process.env) {
  const get = settingsFrom(env);
  return {
    server: get.program('QUORVIA_BENCH_SERVER', 'host/quorvia'),
    load: path.join(buildDir(env), 'tools/loadtest/quorvia-load'),
    clients: get.number('QUORVIA_BENCH_CLIENTS', 96),
    lightClients: get.number('QUORVIA_BENCH_LIGHT_CLIENTS', 4),
    seconds: get.number('QUORVIA_BENCH_SECONDS', 4),
    rounds: get.number('QUORVIA_BENCH_ROUNDS', 3),
    edgeCores: env.QUORVIA_BENCH_EDGE_CORES ? get.number('QUORVIA_BENCH_EDGE_CORES', 1) : undefined,
    edgeModes: get.words('QUORVIA_BENCH_EDGE_MODES', 'keep-alive close', clientModes),
    keepAlive: get.words('QUORVIA_BENCH_INSTANCE_KEEP_ALIVE', 'on off', instanceModes),
    check: get.flag('QUORVIA_BENCH_CHECK'),
    // Tagged instances are routed by their identifiers' tag; untagged ones
    // by the edge's stick table, for a build without QUORVIA_INSTANCE_TAG.
    tagged: get.flag('QUORVIA_BENCH_TAGGED'),
  };
}

// Three cores for the instances, then the edge's and the load tool's for
// each client mode: a kept client connection costs the load tool far less
// than a new one per press.
export function splitCores(cpus, edgeCores) {
  const rest = cpus.length - 3;
  const out = { instances: cpus.slice(0, 3) };
  for (const mode of clientModes) {
    let e = edgeCores ?? (mode === 'close' ? Math.floor((rest * 3) / 5) : rest - Math.floor(rest / 3));
    if (edgeCores === undefined && rest - e < 2) e = rest - 2;
    if (!(e >= 1 && rest >= e + 2)) throw new Error(`needs ${3 + Math.max(e, 1) + 2} cores (3 instances, ${e} for the edge, 2 for the load tool), has ${cpus.length}`);
    const [edge, load] = splitCpus(cpus.slice(3), [e, 'rest']);
    out[mode] = { edge, load };
  }
  return out;
}

const started = new Started();
started.add({ stop: stopTools });

async function startInstances(s, cores, keepAlive, ports) {
  const list = [];
  for (let k = 0; k < 3; k++) {
    const [program, args] = pinned([cores[k]], s.server, ['-noservice']);
    const env = { QUORVIA_PORT: ports[k], QUORVIA_INSTANCE_TAG: s.tagged ? instanceTag(k + 1) : undefined };
    if (keepAlive === 'on') env.QUORVIA_KEEP_ALIVE = 30;
    const inst = await startInstance({ program, args, env });
    const handle = { index: k + 1, pid: inst.pid, port: inst.port, stop: () => started.delete(handle) && inst.stop() };
    started.add(handle);
    list.push(handle);
  }
  return list;
}

async function startEdge(s, work, cpus, instances, keepAlive, ports) {
  const [front, stats] = ports;
  const config = path.join(work, 'edge.cfg');
  const state = path.join(work, 'edge.state');
  fs.writeFileSync(state, emptyServerState);
  writeConfig({
    instances: instances.map((i) => ({ name: `i${i.index}`, address: `127.0.0.1:${i.port}`, tag: s.tagged ? instanceTag(i.index) : undefined })),
    fronts: [`127.0.0.1:${front}`],
    stats: `127.0.0.1:${stats}`,
    keepAlive: keepAlive === 'on',
    adminSocket: path.join(work, 'edge.sock'),
    stateFile: state,
    unprivileged: true,
  }, config);
  const [taskset, words] = pinned(cpus, 'haproxy', []);
  const edge = await startHaproxy({
    config, admin: path.join(work, 'edge.sock'), port: front, log: path.join(work, 'edge.log'), cwd: work,
    prefix: taskset === 'haproxy' ? [] : [taskset, ...words.slice(0, -1)],
  });
  const handle = {
    pid: edge.pid,
    port: front,
    stop: async () => {
      started.delete(handle);
      await edge.stop();
    },
  };
  started.add(handle);
  // A session start through the edge: it listens and reaches an instance.
  if (await answersOnce(s.load, front, ['--mode', 'start'], 15)) return handle;
  await handle.stop().catch(() => {});
  throw new Error(`the edge did not serve within 15 s\n${fs.readFileSync(path.join(work, 'edge.log'), 'utf8')}`);
}

const fmt = (v, digits = 0) => Number(v).toFixed(digits);

// One load run; how busy each side kept its cores and its CPU per press.
async function measure(s, label, { port, clientMode, clients, cpus, edge, instances, used }) {
  const before = { edge: edge ? treeCpuSeconds(edge.pid) : 0, inst: instances.map((i) => treeCpuSeconds(i.pid)) };
  const args = ['--port', String(port), '--mode', 'press', '--clients', String(clients), '--duration', String(s.seconds)];
  if (clientMode === 'keep-alive') args.push('--keep-alive');
  if (s.check) args.push('--check');
  const ticks = cpuTicks();
  const r = await runLoad(s.load, args, { cpus: cpus.load });
  const machine = busyShare(ticks, cpuTicks());
  const edgeUsed = edge ? treeCpuSeconds(edge.pid) - before.edge : 0;
  const instBusy = instances.map((i, k) => (treeCpuSeconds(i.pid) - before.inst[k]) / r.wall_seconds);
  const instUsed = instBusy.reduce((a, b) => a + b, 0) * r.wall_seconds;
  const n = r.requests;
  const run = {
    rps: r.rps,
    p50: r.p50_us,
    p99: r.p99_us,
    edgeBusy: edgeUsed / r.wall_seconds,
    edgeCores: cpus.edge.length,
    edgeUs: n > 0 ? (edgeUsed * 1e6) / n : 0,
    instBusy,
    instUs: n > 0 ? (instUsed * 1e6) / n : 0,
    toolBusy: r.tool_cores_busy,
    toolCores: r.tool_cores,
    toolBound: r.tool_bound,
    reconnects: r.reconnects,
  };
  run.other = otherCores(machine, [run.edgeBusy, ...instBusy, run.toolBusy]);
  // The instances in use are the first `used`; the others idle.
  const busyInUse = instBusy.slice(0, used);
  if (run.toolBound) run.limit = 'load tool';
  else if (edge && run.edgeBusy > 0.9 * run.edgeCores) run.limit = 'edge';
  else if (busyInUse.every((b) => b > 0.9)) run.limit = 'instances';
  else if (run.other >= 1) run.limit = `other work on the machine (${fmt(run.other, 1)} cores)`;
  else run.limit = 'none saturated';
  console.log(
    `  ${label.padEnd(40)} ${fmt(run.rps).padStart(8)} presses/s  p50 ${String(run.p50).padStart(6)}  p99 ${String(run.p99).padStart(6)} us` +
      `  busy: load ${fmt(run.toolBusy, 1)}/${run.toolCores}` +
      (edge ? `, edge ${fmt(run.edgeBusy, 1)}/${run.edgeCores} (${fmt(run.edgeUs)} us/press)` : '') +
      `, instances ${busyInUse.map((b) => fmt(b, 2)).join(' ')} (${fmt(run.instUs)} us/press)` +
      (clientMode === 'keep-alive' ? `, ${r.reconnects} reconnects` : '') +
      `, other work ${fmt(run.other, 1)} cores  limit: ${run.limit}`,
  );
  return run;
}

const modeLabel = (m) => (m === 'close' ? 'a connection per press' : 'keep-alive clients');
const instanceLabel = (k) => (k === 'on' ? 'instances keep connections' : 'instances close');

// The limit of a row over its rounds: the one most rounds had.
function limitOf(runs) {
  const counts = {};
  for (const r of runs) counts[r.limit] = (counts[r.limit] ?? 0) + 1;
  return Object.entries(counts).sort((a, b) => b[1] - a[1])[0][0];
}

export async function main() {
  const s = settings();
  for (const [what, file] of [['server', s.server], ['load tool', s.load]]) {
    if (!fs.existsSync(file)) throw new Error(`no ${what} at ${file} (build it first)`);
  }
  const cores = splitCores(usableCpus(), s.edgeCores);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvia-cluster-bench.'));
  started.finally(() => fs.rmSync(work, { recursive: true, force: true }));
  console.log(`cores: instances on ${cores.instances.join(',')} (one each)`);
  for (const m of clientModes) console.log(`  ${modeLabel(m)}: edge on ${cores[m].edge.join(',')}, load tool on ${cores[m].load.join(',')}`);
  console.log(`machine: load average ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')} at the start`);
  try {
    const ports = await freePorts(8);
    const sets = {};
    for (const [k, mode] of s.keepAlive.entries()) sets[mode] = await startInstances(s, cores.instances, mode, ports.slice(3 * k, 3 * k + 3));
    const edgePorts = ports.slice(6, 8);
    console.log(`\n${s.rounds} rounds of ${s.seconds} s, ${s.clients} clients pressing, a session each${s.check ? ', every press checked against quorvia-calc' : ''}`);
    const runs = {};
    const keep = (key, run) => (runs[key] ??= []).push(run);
    const direct = sets[s.keepAlive[0]];
    for (let round = 1; round <= s.rounds; round++) {
      const base = { port: direct[0].port, clientMode: 'close', cpus: cores.close, instances: direct, used: 1 };
      keep('direct', await measure(s, `direct, 1 instance (${round})`, { ...base, clients: s.clients }));
      keep('light,direct', await measure(s, `direct, ${s.lightClients} clients (${round})`, { ...base, clients: s.lightClients }));
      for (const n of [1, 2, 3]) {
        for (const ka of s.keepAlive) {
          for (const mode of s.edgeModes) {
            const edge = await startEdge(s, work, cores[mode].edge, sets[ka].slice(0, n), ka, edgePorts);
            const opts = { port: edge.port, clientMode: mode, cpus: cores[mode], edge, instances: sets[ka], used: n };
            keep(`${ka},${mode},${n}`, await measure(s, `edge, ${n} instance${n === 1 ? '' : 's'}, ${ka}, ${mode} (${round})`, { ...opts, clients: s.clients }));
            if (n === 1) keep(`light,${ka},${mode}`, await measure(s, `edge, ${s.lightClients} clients, ${ka}, ${mode} (${round})`, { ...opts, clients: s.lightClients }));
            await edge.stop();
          }
        }
      }
    }
    report(s, runs);
  } finally {
    await started.stopAll();
  }
}

function report(s, runs) {
  const m = (key, field) => median(runs[key].map((r) => r[field]));
  console.log('\n| What | Presses/s | p50 | p99 | edge µs/press | instances µs/press | Ratio | Limit |');
  console.log('|---|---|---|---|---|---|---|---|');
  const row = (what, key, ratioText) => console.log(
    `| ${what} | ${fmt(m(key, 'rps'))} | ${fmt(m(key, 'p50') / 1000, 2)} ms | ${fmt(m(key, 'p99') / 1000, 2)} ms | ` +
      `${key === 'direct' ? '' : fmt(m(key, 'edgeUs'))} | ${fmt(m(key, 'instUs'))} | ${ratioText} | ${limitOf(runs[key])} |`,
  );
  row('one instance, direct', 'direct', '');
  for (const ka of s.keepAlive) {
    for (const mode of s.edgeModes) {
      for (const n of [1, 2, 3]) {
        const key = `${ka},${mode},${n}`;
        const text = n === 1 ? `${fmt(ratio(m(key, 'rps'), m('direct', 'rps')), 2)} × direct` : `${fmt(ratio(m(key, 'rps'), m(`${ka},${mode},1`, 'rps')), 2)} × edge with 1`;
        row(`edge, ${n} instance${n === 1 ? '' : 's'}, ${instanceLabel(ka)}, ${modeLabel(mode)}`, key, text);
      }
    }
  }
  console.log('\nRatios (medians of the rounds):');
  const perRound = (a, b, field) => median(runs[a].map((r, i) => ratio(r[field], runs[b][i][field])));
  for (const mode of s.edgeModes) {
    if (s.keepAlive.includes('on') && s.keepAlive.includes('off')) {
      const on = `on,${mode},3`;
      const off = `off,${mode},3`;
      console.log(
        `  ${modeLabel(mode)}, 3 instances, kept connections against none: presses/s ${fmt(perRound(on, off, 'rps'), 2)} ×, ` +
          `edge CPU per press ${fmt(perRound(on, off, 'edgeUs'), 2)} ×, instance CPU per press ${fmt(perRound(on, off, 'instUs'), 2)} ×, ` +
          `p99 ${fmt(perRound(on, off, 'p99'), 2)} ×`,
      );
    }
    for (const ka of s.keepAlive) {
      console.log(`  ${modeLabel(mode)}, ${instanceLabel(ka)}: 3 instances against 1 ${fmt(perRound(`${ka},${mode},3`, `${ka},${mode},1`, 'rps'), 2)} ×`);
      const light = `light,${ka},${mode}`;
      console.log(
        `    latency the edge adds at ${s.lightClients} clients: p50 ${fmt(m(light, 'p50') - m('light,direct', 'p50'))} us, ` +
          `p99 ${fmt(m(light, 'p99') - m('light,direct', 'p99'))} us (direct p50 ${fmt(m('light,direct', 'p50'))}, p99 ${fmt(m('light,direct', 'p99'))} us)`,
      );
    }
  }
}

if (isMain(import.meta.url)) runMain('run-cluster-bench', main, started);
