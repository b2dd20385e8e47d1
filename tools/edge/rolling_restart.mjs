#!/usr/bin/env node
// Restarts a fleet's instances one at a time without dropping a live session:
// each is drained on every edge (existing sessions are still routed to it,
// new ones avoid it), given until its live sessions reach 0 or a deadline,
// restarted, waited for until every edge sees it up, and marked ready.
// `quorvia-rolling-restart --help` prints the options.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { edgeCommand, parseServersState } from './admin.mjs';
import { clusterLine, parseClusterLine } from './cluster_lines.mjs';
import { alive, realClock, waitFor } from './process.mjs';

export const usage = `usage: quorvia-rolling-restart [options]

Restarts the instances one after another. For each: drain it on every edge,
wait until its sessions reach 0 (or the deadline), restart it, wait until it
answers and the health checks of every edge pass on it again, mark it ready
on every edge.

  --edge SOCKET         an edge's HAProxy admin socket, level admin, such as
                        /run/haproxy/admin.sock (repeat for every edge)
  --instance NAME=HOST:PORT
                        an instance: its server name in the backend (i1, i2,
                        ...) and its metrics listener, HOST:PORT or
                        http://HOST:PORT/metrics (repeat; taken in order)
  --cluster FILE        the instances and edges as lines "Instance K: port P,
                        pid PID, metrics M" and "Edge K: URL, admin SOCKET,
                        pid PID" (as a test fleet prints them; the last line
                        of each K counts); - for standard input
  --restart COMMAND     restarts one instance; split at spaces and run without
                        a shell, {name} {index} {addr} {port} {pid} replaced
                        by its server name, number, address and port as the
                        edges have them, and pid (from --cluster); e.g.
                        'systemctl restart quorvia@{port}'
  --signal SIGNAL       instead of --restart: send SIGNAL (TERM) to the
                        instance's pid (from --cluster) and wait until it has
                        exited; a supervisor (systemd) starts it again
  --wait-on COUNT       what must reach 0 before the restart: sessions (all
                        that exist, quorvia_sessions; the default) or active
                        (those used in the last minute,
                        quorvia_sessions_active); both are reported
  --deadline TIME       longest wait for that count to reach 0 (default 15m;
                        90s, 2m, 1h; 0 restarts at once)
  --up-timeout TIME     longest wait for a restart, for the instance to answer
                        again and for every edge to see it up (default 2m)
  --backend NAME        the HAProxy backend (default quorvia)
  --json                a summary as one JSON object on standard output; the
                        steps then go to standard error
  -h, --help            this text

Instances started with QUORVIA_DRAIN_SECONDS and QUORVIA_AGENT_PORT, behind
edges rendered with --agent-port, drain themselves on SIGTERM: there a plain
\`systemctl restart\`, \`podman stop\` or a Kubernetes rolling update loses no
session in use, and this command is needed only to restart the instances
in turn or to wait for all their sessions rather than for those in use. It
works beside the agent: its drain is the admin socket's, which the agent
leaves alone.

Sessions still live at the deadline end with the restart; they are counted
in the report. Exit status: 0 done, 1 a step failed (the instance it was on
stays drained; the message says how to undo that), 2 bad options.`;

export class UsageError extends Error {}

const units = { ms: 1, s: 1000, m: 60_000, h: 3_600_000 };

// "15m" → 900000 ms; "90s", "1.5h", "250ms", and a bare number of seconds.
export function parseDuration(text, what = 'time') {
  const m = /^(\d+(?:\.\d+)?)(ms|s|m|h)?$/.exec(String(text).trim());
  if (!m) throw new UsageError(`${what} '${text}' is not a time such as 90s, 15m or 1h`);
  return Math.round(Number(m[1]) * units[m[2] ?? 's']);
}

// 900000 → "15m", 72000 → "1m12s", 1300 → "1.3s".
export function formatDuration(ms) {
  if (ms < 60_000) return `${Number((ms / 1000).toFixed(1))}s`;
  const s = Math.round(ms / 1000);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return [h && `${h}h`, m && `${m}m`, s % 60 && `${s % 60}s`].filter(Boolean).join('');
}

// The value of gauge `name` in a Prometheus text exposition: the sum of its
// series (one when it has no labels). Throws when the page has none.
export function parseGauge(text, name) {
  let total;
  for (const line of String(text).split('\n')) {
    if (!line.startsWith(name)) continue;
    const m = /^([A-Za-z_:][A-Za-z0-9_:]*)(\{[^}]*\})?[ \t]+(\S+)(?:[ \t]+-?\d+)?[ \t]*$/.exec(line);
    if (!m || m[1] !== name) continue;
    const value = Number(m[3]);
    if (!Number.isFinite(value)) throw new Error(`${name} is not a number: '${line}'`);
    total = (total ?? 0) + value;
  }
  if (total === undefined) throw new Error(`no ${name} among the metrics`);
  return total;
}

// "HOST:PORT" or "http://HOST:PORT[/path]" → the metrics URL.
export function metricsUrl(text) {
  const given = /^[a-z]+:\/\//i.test(text) ? text : `http://${text}`;
  let url;
  try {
    url = new URL(given);
  } catch {
    throw new UsageError(`metrics address '${text}' is not HOST:PORT or http://HOST:PORT/metrics`);
  }
  if (url.protocol !== 'http:' || !url.port) {
    throw new UsageError(`metrics address '${text}' is not HOST:PORT or http://HOST:PORT/metrics`);
  }
  if (url.pathname === '/') url.pathname = '/metrics';
  return url.href;
}

// Instances and edges from run-cluster's lines; a later line for the same K
// replaces an earlier one (run-cluster prints a new one after a restart).
export function parseClusterLines(text) {
  const instances = new Map();
  const edges = new Map();
  for (const line of String(text).split('\n')) {
    const parsed = parseClusterLine(line);
    if (parsed?.kind === 'instance') {
      const { index, pid, metricsPort } = parsed;
      instances.set(index, { index, name: `i${index}`, metrics: `http://127.0.0.1:${metricsPort}/metrics`, pid });
    } else if (parsed?.kind === 'edge') edges.set(parsed.index, parsed.admin);
    else if (/^(Instance|Edge) /.test(line)) {
      const form = line.startsWith('Edge') ? clusterLine.edge({ index: 'K', front: 'FRONT', admin: 'SOCKET', pid: 'PID' })
        : clusterLine.instance({ index: 'K', port: 'P', pid: 'PID', metricsPort: 'M' });
      throw new UsageError(`cannot read the line '${line}' (${form})`);
    }
  }
  const byIndex = (map) => [...map.entries()].sort((a, b) => a[0] - b[0]).map((e) => e[1]);
  return { instances: byIndex(instances), edges: byIndex(edges) };
}

const placeholders = ['name', 'index', 'addr', 'port', 'pid'];

// The restart template's words, each with its placeholders filled in after
// splitting, so that no value can add or split an argument.
export function commandFor(template, values) {
  return template.trim().split(/\s+/).map((word) =>
    word.replace(/\{([a-z]+)\}/g, (_, key) => {
      if (values[key] === undefined) throw new Error(`no value for {${key}} in '${template}'`);
      return String(values[key]);
    }));
}

function checkTemplate(template) {
  if (!template.trim()) throw new UsageError('--restart needs a command');
  for (const [, key] of template.matchAll(/\{([^}]*)\}/g)) {
    if (!placeholders.includes(key)) {
      throw new UsageError(`--restart: unknown {${key}}; known: ${placeholders.map((p) => `{${p}}`).join(' ')}`);
    }
  }
}

const valued = new Set(['--edge', '--instance', '--cluster', '--restart', '--signal', '--deadline',
  '--up-timeout', '--backend', '--wait-on']);

// One option and its value into the plan `o`; --cluster's file into `o.cluster`.
function takeOption(o, arg, value) {
  switch (arg) {
    case '-h': case '--help': o.help = true; break;
    case '--json': o.json = true; break;
    case '--edge': o.edges.push(value); break;
    case '--instance': {
      const m = /^([A-Za-z0-9_.-]+)=(.+)$/.exec(value);
      if (!m) throw new UsageError(`--instance '${value}' is not NAME=HOST:PORT`);
      o.instances.push({ name: m[1], metrics: metricsUrl(m[2]) });
      break;
    }
    case '--cluster':
      if (o.cluster !== undefined) throw new UsageError('--cluster given twice');
      o.cluster = value;
      break;
    case '--restart': checkTemplate(value); o.restart = value; break;
    case '--signal': {
      const name = value.toUpperCase().replace(/^SIG/, '');
      if (!(`SIG${name}` in os.constants.signals)) throw new UsageError(`--signal '${value}' is not a signal name`);
      o.signal = `SIG${name}`;
      break;
    }
    case '--wait-on':
      if (!(value in gauges)) throw new UsageError(`--wait-on '${value}' is neither sessions nor active`);
      o.waitOn = value;
      break;
    case '--deadline': o.deadlineMs = parseDuration(value, '--deadline'); break;
    case '--up-timeout': o.upTimeoutMs = parseDuration(value, '--up-timeout'); break;
    case '--backend':
      if (!/^[A-Za-z0-9_.:-]+$/.test(value)) throw new UsageError(`--backend '${value}' is not a backend name`);
      o.backend = value;
      break;
    default:
      throw new UsageError(`unknown option '${arg}' (--help lists them)`);
  }
}

// The instances and edges --cluster's file adds to the plan.
function addCluster(o, readFile) {
  let text;
  try {
    text = readFile(o.cluster);
  } catch (e) {
    throw new UsageError(`--cluster: cannot read ${o.cluster}: ${e.message}`);
  }
  const found = parseClusterLines(text);
  if (o.instances.length === 0) o.instances = found.instances;
  else {
    // Named instances keep their order and take their pid from the file.
    for (const inst of o.instances) inst.pid = found.instances.find((f) => f.name === inst.name)?.pid;
  }
  if (o.edges.length === 0) o.edges = found.edges;
}

// What the options must say together.
function checkPlan(o) {
  if (o.edges.length === 0) throw new UsageError('name at least one edge (--edge SOCKET or --cluster FILE)');
  if (o.instances.length === 0) throw new UsageError('name at least one instance (--instance NAME=HOST:PORT or --cluster FILE)');
  const names = o.instances.map((i) => i.name);
  const twice = names.find((n, k) => names.indexOf(n) !== k);
  if (twice) throw new UsageError(`instance ${twice} named twice`);
  if ((o.restart === undefined) === (o.signal === undefined)) {
    throw new UsageError('give one of --restart COMMAND and --signal SIGNAL');
  }
  const needsPid = o.signal !== undefined || /\{pid\}/.test(o.restart);
  const noPid = o.instances.find((i) => i.pid === undefined);
  if (needsPid && noPid) {
    throw new UsageError(`${o.signal ? '--signal' : '{pid}'} needs each instance's pid from --cluster; ${noPid.name} has none`);
  }
}

// Command-line words → a plan; `readFile` reads --cluster's file ('-' is
// standard input). Throws UsageError with the reason.
export function parseArgs(argv, { readFile = (f) => fs.readFileSync(f === '-' ? 0 : f, 'utf8') } = {}) {
  const o = { edges: [], instances: [], deadlineMs: 15 * 60_000, upTimeoutMs: 2 * 60_000, backend: 'quorvia',
    waitOn: 'sessions', json: false, help: false };
  for (let i = 0; i < argv.length; i++) {
    let arg = argv[i];
    let value;
    const eq = arg.indexOf('=');
    if (arg.startsWith('--') && eq > 0 && valued.has(arg.slice(0, eq))) {
      value = arg.slice(eq + 1);
      arg = arg.slice(0, eq);
    } else if (valued.has(arg)) {
      if (i + 1 >= argv.length) throw new UsageError(`${arg} needs a value`);
      value = argv[++i];
    }
    takeOption(o, arg, value);
  }
  if (o.help) return o;
  if (o.cluster !== undefined) addCluster(o, readFile);
  delete o.cluster;
  checkPlan(o);
  return o;
}

const metricsTimeoutMs = 5_000;
const metricsLimit = 4 << 20;

// The metrics page at `url` as text; throws when the listener cannot be
// reached or does not answer 200.
export function fetchMetrics(url) {
  return new Promise((resolve, reject) => {
    const fail = (why) => reject(new Error(`metrics at ${url}: ${why}`));
    // A connection of its own each time, as the listener may be restarting.
    const req = http.get(url, { timeout: metricsTimeoutMs, agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (s) => {
        body += s;
        if (body.length > metricsLimit) req.destroy(new Error('the page is too long'));
      });
      res.on('end', () => (res.statusCode === 200 ? resolve(body) : fail(`status ${res.statusCode}`)));
      res.on('error', (e) => fail(e.message));
    });
    req.on('timeout', () => req.destroy(new Error(`no answer within ${metricsTimeoutMs / 1000} s`)));
    req.on('error', (e) => fail(e.code === 'ECONNREFUSED' ? `nothing listens [${e.code}]` : e.message));
  });
}

function runCommand([file, ...args], timeoutMs) {
  return new Promise((resolve, reject) => {
    execFile(file, args, { timeout: timeoutMs, killSignal: 'SIGKILL' }, (error, stdout, stderr) => {
      if (!error) return resolve();
      const why = error.killed ? `still running after ${formatDuration(timeoutMs)}, killed`
        : error.code === 'ENOENT' ? 'no such command'
          : typeof error.code === 'number' ? `exit status ${error.code}` : error.message;
      const output = `${stdout}${stderr}`.trim();
      reject(new Error(`'${[file, ...args].join(' ')}': ${why}${output ? `\n${output}` : ''}`));
    });
  });
}

// The real I/O; tests swap in fakes.
export const systemIo = {
  admin: edgeCommand,
  metrics: fetchMetrics,
  run: runCommand,
  signal: (pid, signal) => process.kill(pid, signal),
  runs: alive,
  ...realClock,
  report: (line) => process.stdout.write(`${line}\n`),
};

// The gauges --wait-on chooses between.
export const gauges = { sessions: 'quorvia_sessions', active: 'quorvia_sessions_active' };
// srv_admin_state: set to drain by hand.
const drainedBit = 8;
const plural = (n, what) => `${n} ${what}${n === 1 ? '' : 's'}`;

// The fleet as the steps speak to it: commands on the edges (a reply is a
// refusal), their server states, and an instance's session counts.
function fleetOf({ edges, backend }, io, fastPollMs) {
  const fleet = {
    async admin(socket, command) {
      const reply = (await io.admin(socket, command)).trim();
      if (reply) throw new Error(`edge ${socket}: '${command}': ${reply}`);
    },
    async onEdges(command) {
      for (const socket of edges) await fleet.admin(socket, command);
    },
    async servers(socket) {
      const text = await io.admin(socket, `show servers state ${backend}`);
      try {
        return parseServersState(text, backend);
      } catch (e) {
        throw new Error(`edge ${socket}: backend ${backend}: ${text.trim() || e.message}`);
      }
    },
    // { sessions, active }: active is undefined on a program without it.
    async counts(inst) {
      let text;
      try {
        text = await io.metrics(inst.metrics);
      } catch (e) {
        throw new Error(`${inst.name}: ${e.message}`);
      }
      try {
        const sessions = parseGauge(text, gauges.sessions);
        const active = text.includes(gauges.active) ? parseGauge(text, gauges.active) : undefined;
        return { sessions, active };
      } catch (e) {
        throw new Error(`${inst.name}: metrics at ${inst.metrics}: ${e.message}`);
      }
    },
    // Polls until check() gives a value other than undefined, on the io's
    // clock; errors inside check (not yet answering) count as undefined.
    until: (what, check, timeoutMs, { ignoreErrors = true } = {}) =>
      waitFor(what, check, timeoutMs / 1000, { clock: io, intervalMs: fastPollMs, ignoreErrors, accept: (v) => v !== undefined })
        .catch((e) => {
          throw new Error(e.message.replace(/^gave up waiting for (.*?) \([0-9.]+ s\)/,
            (_, w) => `gave up waiting ${formatDuration(timeoutMs)} for ${w}`));
        }),
  };
  return fleet;
}

// "4 sessions live (1 used in the last minute)", as far as the page says.
function describeCounts({ sessions, active }) {
  return `${plural(sessions, 'session')} live${active === undefined ? '' : ` (${active} used in the last minute)`}`;
}

// Everything is checked before anything changes: every edge knows every
// instance, every metrics listener answers, every pid runs. Resolves to the
// instances with their address and port as the edges have them.
async function checkFleet(plan, fleet, io) {
  const known = [];
  for (const socket of plan.edges) known.push(await fleet.servers(socket));
  const instances = plan.instances.map((inst, k) => {
    for (const [e, map] of known.entries()) {
      if (!map.has(inst.name)) throw new Error(`edge ${plan.edges[e]}: backend ${plan.backend} has no server ${inst.name}`);
    }
    const entry = known[0].get(inst.name);
    return { ...inst, index: inst.index ?? k + 1, addr: entry.addr, port: entry.port };
  });
  for (const inst of instances) {
    const counts = await fleet.counts(inst);
    if (plan.waitOn === 'active' && counts.active === undefined) {
      throw new Error(`${inst.name}: metrics at ${inst.metrics}: no ${gauges.active} among the metrics (--wait-on sessions)`);
    }
    const up = known.filter((map) => map.get(inst.name).up).length;
    io.report(`${inst.name}: ${inst.addr}:${inst.port}, ${describeCounts(counts)}, up on ${up} of ${plural(plan.edges.length, 'edge')}`);
    if (plan.signal && !io.runs(inst.pid)) throw new Error(`${inst.name}: pid ${inst.pid} is not running`);
  }
  return instances;
}

// Drains the instance on every edge and waits until the chosen count reaches
// 0 or the deadline; resolves to the count left.
async function drain(plan, fleet, io, inst, { pollMs, progressMs }) {
  const t0 = io.now();
  const say = io.report;
  const command = `set server ${plan.backend}/${inst.name} state drain`;
  await fleet.onEdges(command);
  say(`${inst.name}: drained on ${plural(plan.edges.length, 'edge')}`);
  // An edge reloaded without its server state saved forgets the drain:
  // every reading of the count is backed by a look at each edge.
  const read = async () => {
    for (const socket of plan.edges) {
      if (((await fleet.servers(socket)).get(inst.name)?.admin & drainedBit) === 0) {
        await fleet.admin(socket, command);
        say(`${inst.name}: drained again on ${socket}, which had forgotten it (reloaded?)`);
      }
    }
    const counts = await fleet.counts(inst);
    return { counts, left: counts[plan.waitOn] };
  };
  const remaining = () => Math.max(0, plan.deadlineMs - (io.now() - t0));
  // A session start already on its way when the drain landed shows in a
  // reading a moment later.
  await io.sleep(Math.min(pollMs, remaining()));
  let { counts, left } = await read();
  if (left > 0) say(`${inst.name}: ${describeCounts(counts)}; waiting until ${plan.waitOn === 'active' ? 'none is used' : left === 1 ? 'it ends' : 'they end'}, at most ${formatDuration(plan.deadlineMs)}`);
  let shown = io.now();
  while (left > 0 && remaining() > 0) {
    await io.sleep(Math.min(pollMs, remaining()));
    ({ counts, left } = await read());
    if (left > 0 && io.now() - shown >= progressMs) {
      say(`${inst.name}: ${describeCounts(counts)} after ${formatDuration(io.now() - t0)}`);
      shown = io.now();
    }
  }
  const waited = io.now() - t0;
  say(`${inst.name}: ${waitOutcome(plan, counts, waited)}`);
  return { left: counts.sessions, waited };
}

// How the wait for an instance ended, and what the restart ends.
function waitOutcome({ waitOn, deadlineMs }, { sessions, active }, waited) {
  const ends = `the restart ends ${sessions === 1 ? 'it' : 'them'}`;
  if (waitOn === 'active' && active > 0) {
    return `${plural(active, 'session')} used in the last minute at the deadline (${formatDuration(deadlineMs)}), of ${sessions}; ${ends}`;
  }
  if (waitOn === 'sessions' && sessions > 0) return `${plural(sessions, 'session')} left at the deadline (${formatDuration(deadlineMs)}); ${ends}`;
  if (sessions > 0) return `none of its ${plural(sessions, 'session')} used in the last minute after ${formatDuration(waited)}; ${ends}`;
  return `no session left after ${formatDuration(waited)}`;
}

// Restarts the instance and waits until it answers again and every edge's
// health checks have passed on the new process; resolves once it is marked
// ready everywhere.
async function restart(plan, fleet, io, inst) {
  const say = io.report;
  const t1 = io.now();
  if (plan.signal) {
    say(`${inst.name}: sending ${plan.signal} to pid ${inst.pid}`);
    io.signal(inst.pid, plan.signal);
    await fleet.until(`pid ${inst.pid} to exit`, () => (io.runs(inst.pid) ? undefined : true), plan.upTimeoutMs);
  } else {
    const command = commandFor(plan.restart, { name: inst.name, index: inst.index, addr: inst.addr, port: inst.port, pid: inst.pid });
    say(`${inst.name}: restarting: ${command.join(' ')}`);
    await io.run(command, plan.upTimeoutMs);
  }
  await fleet.until(`${inst.name} to answer at ${inst.metrics}`, () => fleet.counts(inst), plan.upTimeoutMs);
  say(`${inst.name}: answers again after ${formatDuration(io.now() - t1)}`);
  // A restart quicker than the health checks goes unseen by the edges: each
  // is told it is down, so that it is up again only once the checks pass on
  // the new process. It is drained and has no session yet, so this costs
  // nothing.
  await fleet.onEdges(`set server ${plan.backend}/${inst.name} health down`);
  await fleet.until(`every edge to see ${inst.name} up`, async () => {
    for (const socket of plan.edges) if (!(await fleet.servers(socket)).get(inst.name)?.up) return undefined;
    return true;
  }, plan.upTimeoutMs, { ignoreErrors: false });
  say(`${inst.name}: up on ${plural(plan.edges.length, 'edge')}`);
  await fleet.onEdges(`set server ${plan.backend}/${inst.name} state ready`);
  say(`${inst.name}: ready on ${plural(plan.edges.length, 'edge')}`);
  return io.now() - t1;
}

// Runs the plan (parseArgs' result) step by step, reporting each through
// io.report; resolves to the summary. A failed step throws a StepError that
// names the instance left drained, if any.
// `state.drained` names the instance drained and not yet ready again.
export async function rollingRestart(plan, io = systemIo,
  { pollMs = 1000, fastPollMs = 200, progressMs = 30_000, state = {} } = {}) {
  plan = { waitOn: 'sessions', ...plan };
  const started = io.now();
  const fleet = fleetOf(plan, io, fastPollMs);
  const instances = await checkFleet(plan, fleet, io);
  const done = [];
  for (const inst of instances) {
    state.drained = inst.name;
    try {
      const { left, waited } = await drain(plan, fleet, io, inst, { pollMs, progressMs });
      const took = await restart(plan, fleet, io, inst);
      state.drained = undefined;
      done.push({ name: inst.name, left, waitedSeconds: waited / 1000, restartSeconds: took / 1000 });
    } catch (e) {
      throw new StepError(`${e.message}\n${undoHint(plan, inst.name)}`, { done, failed: inst.name });
    }
  }
  const left = done.reduce((n, d) => n + d.left, 0);
  const lost = done.filter((d) => d.left > 0).map((d) => `${d.name} ${d.left}`).join(', ');
  io.report(`restarted ${plural(done.length, 'instance')} in ${formatDuration(io.now() - started)}; ${left ? `sessions ended at the deadline: ${left} (${lost})` : 'no session ended'}`);
  return { instances: done, left, seconds: (io.now() - started) / 1000 };
}

// How to give an instance back to the edges by hand.
export function undoHint({ edges, backend }, name) {
  return [`${name} stays drained; to undo:`,
    // socat takes a bare name for an address type: the path goes in whole.
    ...edges.map((socket) => `  echo 'set server ${backend}/${name} state ready' | socat stdio ${path.resolve(socket)}`)].join('\n');
}

export class StepError extends Error {
  constructor(message, { done, failed }) {
    super(message);
    this.done = done;
    this.failed = failed;
  }
}

export async function main(argv, { io = systemIo, stdout = process.stdout, stderr = process.stderr } = {}) {
  let plan;
  try {
    plan = parseArgs(argv);
  } catch (e) {
    if (!(e instanceof UsageError)) throw e;
    stderr.write(`quorvia-rolling-restart: ${e.message}\n`);
    return 2;
  }
  if (plan.help) {
    stdout.write(`${usage}\n`);
    return 0;
  }
  const steps = plan.json ? stderr : stdout;
  const state = {};
  // Interrupted, the instance in hand stays drained: say how to undo it.
  const interrupted = (signal) => {
    stderr.write(`quorvia-rolling-restart: ${signal}${state.drained ? `; ${undoHint(plan, state.drained)}` : ''}\n`);
    process.exit(128 + os.constants.signals[signal]);
  };
  if (io === systemIo) for (const s of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.once(s, interrupted);
  try {
    const summary = await rollingRestart(plan, { ...io, report: (line) => steps.write(`${line}\n`) }, { state });
    if (plan.json) stdout.write(`${JSON.stringify(summary)}\n`);
    return 0;
  } catch (e) {
    stderr.write(`quorvia-rolling-restart: ${e.message}\n`);
    if (plan.json) stdout.write(`${JSON.stringify({ instances: e.done ?? [], failed: e.failed, error: e.message })}\n`);
    return 1;
  }
}

if (process.argv[1] && fs.realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.exitCode = await main(process.argv.slice(2));
}
