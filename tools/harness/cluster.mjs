// A fleet on loopback: N instances of the program behind HAProxy edge nodes,
// as `make cluster` (scripts/run-cluster) and the fleet tests run it.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { clusterLine } from '../edge/cluster_lines.mjs';
import { emptyServerState, haproxyAvailable, writeConfig } from '../edge/haproxy_config.mjs';
import { startHaproxy } from '../edge/haproxy_process.mjs';
import { describeStatus } from '../edge/process.mjs';
import { freePorts } from './ports.mjs';
import { startInstance } from './program.mjs';
import { builtProgram } from './run.mjs';

// Instance K's tag: K as two upper-case hex digits.
export function instanceTag(k) {
  if (!(k >= 1 && k <= 255)) throw new RangeError(`instance ${k}: tags go from 1 to 255`);
  return k.toString(16).toUpperCase().padStart(2, '0');
}

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

function checkOptions({ count, edges, keepAlive }) {
  if (!(Number.isInteger(count) && count >= 1 && count <= 99)) throw new RangeError(`${count} instances: 1 to 99`);
  if (!(Number.isInteger(edges) && edges >= 1 && edges <= 9)) throw new RangeError(`${edges} edges: 1 to 9`);
  if (!haproxyAvailable()) throw new Error('haproxy is missing (scripts/install-deps)');
  // 30 s is well beyond the few seconds the edge keeps an idle connection,
  // so that the edge, not the instance, ends one.
  const keepSeconds = keepAlive === true ? 30 : Number(keepAlive || 0);
  if (!(Number.isInteger(keepSeconds) && keepSeconds >= 0 && keepSeconds <= 300)) {
    throw new RangeError(`keepAlive ${keepAlive}: seconds from 1 to 300, or false`);
  }
  return keepSeconds;
}

// A port drawn as free can still be taken by another program before it is
// bound; the first start then tries again on other ports.
async function firstStart(what, start, repick, onNotice) {
  const taken = (e) => /already in use|cannot bind|EADDRINUSE/i.test(e.message);
  for (let attempt = 1; ; attempt++) {
    try {
      return await start();
    } catch (e) {
      if (attempt === 3 || !taken(e)) throw e;
      onNotice(`${what}: a port was taken, trying others`);
      await repick();
    }
  }
}

// The instances: each runs a copy of the program in its own folder (the
// program keeps its failure log and preferences beside its executable), and
// one that exits is started again as systemd's Restart=always would.
function instanceSet({ run, program, env, tagged, keepSeconds, drainSeconds, supervise, onLine, onNotice }) {
  const handles = new Map();
  const pending = new Set();
  let stopping = false;

  async function launch(inst) {
    const folder = path.join(run, `instance-${inst.index}`);
    fs.mkdirSync(folder, { recursive: true });
    const copy = path.join(folder, 'quorvia');
    if (!fs.existsSync(copy)) fs.copyFileSync(program, copy);
    const handle = await startInstance({
      program: copy, cwd: folder, logFile: path.join(folder, 'output.log'), detached: true,
      env: {
        ...env,
        QUORVIA_PORT: inst.port,
        QUORVIA_INSTANCE_TAG: tagged ? inst.tag : undefined,
        QUORVIA_METRICS_PORT: inst.metricsPort,
        QUORVIA_KEEP_ALIVE: keepSeconds || undefined,
        QUORVIA_AGENT_PORT: drainSeconds ? inst.agentPort : undefined,
        QUORVIA_DRAIN_SECONDS: drainSeconds || undefined,
      },
    });
    if (handle.port !== inst.port) {
      await handle.stop({ timeoutMs: 5000 }).catch(() => {});
      throw new Error(`instance ${inst.index} serves on ${handle.port}, not ${inst.port}`);
    }
    handles.set(inst.index, handle);
    inst.pid = handle.pid;
    if (stopping) return;
    onLine(clusterLine.instance(inst));
    handle.exited.then((status) => {
      if (!supervise || stopping) return;
      const restarting = restart(inst, handle, status);
      pending.add(restarting);
      restarting.finally(() => pending.delete(restarting));
    });
  }

  // After a moment, and again while the port is still held by whatever is
  // ending.
  async function restart(inst, old, status) {
    if (handles.get(inst.index) !== old) return;
    onNotice(`instance ${inst.index} (pid ${old.pid}) ended: ${describeStatus(status)}; starting it again`);
    for (let attempt = 0; !stopping; attempt++) {
      await delay(attempt === 0 ? 100 : 500);
      if (stopping) return;
      try {
        inst.restarts++;
        await launch(inst);
        return;
      } catch (e) {
        if (attempt % 10 === 0) onNotice(`instance ${inst.index} did not start: ${e.message}`);
      }
    }
  }

  // Stops them all (a restart under way ends first); resolves to what did
  // not stop cleanly. One that ended before, unsupervised, was ended on
  // purpose.
  async function stop() {
    stopping = true;
    await Promise.all(pending);
    const problems = [];
    const running = [...handles.values()].filter((h) => h.child.exitCode === null && h.child.signalCode === null);
    // SIGINT ends a draining instance at once, as SIGTERM does one without the drain.
    const signal = drainSeconds ? 'SIGINT' : 'SIGTERM';
    await Promise.all(running.map((h) => h.stop({ signal }).catch((e) => problems.push(e.message))));
    return problems;
  }
  const kill = () => {
    for (const h of handles.values()) h.child.kill('SIGKILL');
  };
  return { launch, stop, kill };
}

// One edge: its configuration rendered over the instances, its haproxy
// started and stopped.
function edgeNode(edge, { run, instances, edges, peerPorts, tagged, tlsCert, hosts, keepSeconds, drainSeconds, edgeOutput }) {
  const render = () => writeConfig({
    instances: instances.map((i) => ({
      name: i.name, address: `127.0.0.1:${i.port}`, tag: tagged ? i.tag : undefined,
      agentPort: drainSeconds ? i.agentPort : undefined,
    })),
    fronts: [`127.0.0.1:${new URL(edge.front).port}`],
    tlsFronts: tlsCert ? [`127.0.0.1:${new URL(edge.tlsFront).port}`] : [],
    cert: tlsCert,
    hosts,
    peers: tagged ? [] : edges.map((e, j) => ({ name: `edge${j + 1}`, address: `127.0.0.1:${peerPorts[j]}` })),
    localPeer: `edge${edge.index}`,
    stats: `127.0.0.1:${edge.stats}`,
    keepAlive: keepSeconds > 0,
    adminSocket: edge.admin,
    stateFile: edge.state,
    unprivileged: true,
  }, edge.config);
  let running;
  edge.start = async () => {
    // The access log and haproxy's own messages (alerts among them) in one
    // place, as the journal has them.
    running = await startHaproxy({
      config: edge.config, admin: edge.admin, port: Number(new URL(edge.front).port), cwd: run, detached: true,
      ...(edgeOutput === 'inherit' ? { output: 'inherit' } : { log: edge.log }),
    });
    edge.child = running.child;
    edge.pid = running.pid;
  };
  edge.stop = async () => {
    if (!running) return;
    const ending = running;
    running = undefined;
    edge.child = undefined;
    await ending.stop();
  };
  edge.first = () => {
    fs.writeFileSync(edge.state, emptyServerState);
    render();
    return edge.start();
  };
  return edge;
}

// The fleet's instances and edges, each with free ports and its files in
// `run`.
async function layout({ count, edgeCount, tlsCert, run }) {
  const ports = await freePorts(count * 3 + edgeCount * 4);
  const take = (n) => ports.splice(0, n);
  const [instancePorts, metricsPorts, agentPorts] = [take(count), take(count), take(count)];
  const [frontPorts, tlsPorts, statsPorts, peerPorts] = [take(edgeCount), take(edgeCount), take(edgeCount), take(edgeCount)];
  const instances = instancePorts.map((port, k) => ({
    index: k + 1, name: `i${k + 1}`, port, metricsPort: metricsPorts[k], agentPort: agentPorts[k],
    tag: instanceTag(k + 1), pid: 0, restarts: 0,
  }));
  const edges = frontPorts.map((port, k) => ({
    index: k + 1,
    front: `http://127.0.0.1:${port}`,
    tlsFront: tlsCert ? `https://127.0.0.1:${tlsPorts[k]}` : undefined,
    admin: path.join(run, `edge${k + 1}.sock`),
    stats: statsPorts[k],
    config: path.join(run, `edge${k + 1}.cfg`),
    log: path.join(run, `edge${k + 1}.log`),
    state: path.join(run, `edge${k + 1}.state`),
    pid: 0,
  }));
  return { instances, edges, peerPorts };
}

// Starts the fleet and resolves once every instance serves and every edge
// listens. Options:
//   count       instances (default 3), named i1..iN, tagged 01..N
//   edges       HAProxy nodes (default 2), each with a front of its own
//   tlsCert     a PEM (chain and key): each edge gets an HTTPS front too, and
//               its plain front then redirects to it
//   hosts       host names the edges answer for (default: any)
//   keepAlive   seconds the instances keep idle connections (default and
//               true: 30; 0 or false: none), and the edges keep theirs to
//               them
//   tagged      route by the identifiers' tags (default); false: the stick
//               table, shared by the edges as peers
//   dir         the working folders and logs (default: a temporary folder,
//               removed by stop())
//   program     the program (default: the build's)
//   edgeOutput  where the edges' access logs and messages go: 'file'
//               (default: DIR/edgeK.log) or 'inherit' (this process's
//               standard error)
//   onLine      called with each line as run-cluster prints it
//   onNotice    called with what went wrong along the way, an instance that
//               ended for one (default: to standard error)
//   supervise   start an instance that exits again, on the same port, tag
//               and metrics port, as systemd's Restart=always (default true)
//   drainSeconds  each instance drains on SIGTERM for at most this long,
//               telling the edges through its agent (QUORVIA_AGENT_PORT, a
//               port of its own); stop() then ends them with SIGINT
// Resolves to { instances, edges, fronts, tlsFronts, dir, stop() }, where an
// instance is { index, name, port, pid, metricsPort, tag, restarts } and an
// edge { index, front, tlsFront, admin, pid, stats, config, log, stop(),
// start() }; fronts are the edges' http:// fronts, tlsFronts their https://.
export async function startCluster({
  count = 3, edges: edgeCount = 2, tlsCert, hosts = [], keepAlive = 30, tagged = true, dir,
  program = builtProgram(), edgeOutput = 'file', onLine = () => {}, supervise = true, env = {}, drainSeconds,
  onNotice = (text) => process.stderr.write(`cluster: ${text}\n`),
} = {}) {
  const keepSeconds = checkOptions({ count, edges: edgeCount, keepAlive });
  const run = dir ? path.resolve(dir) : fs.mkdtempSync(path.join(os.tmpdir(), 'quorvia-cluster-'));
  fs.mkdirSync(run, { recursive: true });
  const { instances, edges, peerPorts } = await layout({ count, edgeCount, tlsCert, run });
  const set = instanceSet({ run, program, env, tagged, keepSeconds, drainSeconds, supervise, onLine, onNotice });
  for (const edge of edges) {
    edgeNode(edge, { run, instances, edges, peerPorts, tagged, tlsCert, hosts, keepSeconds, drainSeconds, edgeOutput });
  }
  // The children have sessions of their own (so that Ctrl-C reaches only the
  // caller, which then stops them in order); should the caller die without
  // stop(), they die with it.
  const orphans = () => {
    set.kill();
    for (const e of edges) e.child?.kill('SIGKILL');
  };
  process.on('exit', orphans);

  async function stop() {
    process.off('exit', orphans);
    const problems = [];
    for (const edge of edges) await edge.stop().catch((e) => problems.push(`edge ${edge.index}: ${e.message}`));
    problems.push(...await set.stop());
    if (!dir) fs.rmSync(run, { recursive: true, force: true });
    if (problems.length) throw new Error(`the cluster did not stop cleanly:\n${problems.join('\n')}`);
  }

  try {
    for (const inst of instances) {
      await firstStart(`instance ${inst.index}`, () => set.launch(inst), async () => {
        [inst.port, inst.metricsPort, inst.agentPort] = await freePorts(3);
      }, onNotice);
    }
    for (const edge of edges) {
      await firstStart(`edge ${edge.index}`, edge.first, async () => {
        const [front, tlsPort, stats] = await freePorts(3);
        edge.front = `http://127.0.0.1:${front}`;
        if (tlsCert) edge.tlsFront = `https://127.0.0.1:${tlsPort}`;
        edge.stats = stats;
      }, onNotice);
    }
  } catch (e) {
    await stop().catch(() => {});
    throw e;
  }
  for (const edge of edges) onLine(clusterLine.edge(edge));
  const fronts = edges.map((e) => e.front);
  const tlsFronts = tlsCert ? edges.map((e) => e.tlsFront) : [];
  for (const url of [...fronts, ...tlsFronts]) onLine(clusterLine.front(url));
  return { instances, edges, fronts, tlsFronts, dir: run, stop };
}
