#!/usr/bin/env node
// Restarts a fleet's instances one at a time without dropping a live session:
// each is drained on every edge (existing sessions are still routed to it,
// new ones avoid it), given until its live sessions reach 0 or a deadline,
// restarted, waited for until every edge sees it up, and marked ready.
// `scripts/rolling-restart --help` prints the options.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { clusterLine, parseClusterLine } from './cluster.mjs';
import { adminCommand } from './haproxy.mjs';

export const usage = `usage: rolling-restart [options]

Restarts the instances one after another. For each: drain it on every edge,
wait until its live sessions reach 0 (or the deadline), restart it, wait
until it answers and every edge sees it up, mark it ready on every edge.

  --edge SOCKET         an edge's HAProxy admin socket, level admin, such as
                        /run/haproxy/admin.sock (repeat for every edge)
  --instance NAME=URL   an instance: its server name in the backend (i1, i2,
                        ...) and its metrics listener as HOST:PORT or
                        http://HOST:PORT/metrics (repeat; taken in order)
  --cluster FILE        the instances and edges as run-cluster prints them
                        ("Instance K: ..." and "Edge K: ..." lines; the last
                        line of each K counts); - for standard input
  --restart COMMAND     restarts one instance; split at spaces and run without
                        a shell, {name} {index} {addr} {port} {pid} replaced
                        by its server name, number, address and port as the
                        edges have them, and pid (from --cluster); e.g.
                        'systemctl restart quorvia@{port}'
  --signal SIGNAL       instead of --restart: send SIGNAL (TERM) to the
                        instance's pid (from --cluster) and wait until it has
                        exited; a supervisor (run-cluster, systemd) starts it
  --deadline TIME       longest wait for an instance's sessions to end
                        (default 15m; 90s, 2m, 1h; 0 restarts at once)
  --up-timeout TIME     longest wait for a restart, for the instance to answer
                        again and for every edge to see it up (default 2m)
  --backend NAME        the HAProxy backend (default quorvia)
  --json                a summary as one JSON object on standard output; the
                        steps then go to standard error
  -h, --help            this text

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
  '--up-timeout', '--backend']);

// Command-line words → a plan; `readFile` reads --cluster's file ('-' is
// standard input). Throws UsageError with the reason.
export function parseArgs(argv, { readFile = (f) => fs.readFileSync(f === '-' ? 0 : f, 'utf8') } = {}) {
  const o = { edges: [], instances: [], deadlineMs: 15 * 60_000, upTimeoutMs: 2 * 60_000, backend: 'quorvia',
    json: false, help: false };
  let cluster;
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
        if (cluster !== undefined) throw new UsageError('--cluster given twice');
        cluster = value;
        break;
      case '--restart': checkTemplate(value); o.restart = value; break;
      case '--signal': {
        const name = value.toUpperCase().replace(/^SIG/, '');
        if (!(`SIG${name}` in os.constants.signals)) {
          throw new UsageError(`--signal '${value}' is not a signal name`);
        }
        o.signal = `SIG${name}`;
        break;
      }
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
  if (o.help) return o;
  if (cluster !== undefined) {
    let text;
    try {
      text = readFile(cluster);
    } catch (e) {
      throw new UsageError(`--cluster: cannot read ${cluster}: ${e.message}`);
    }
    const found = parseClusterLines(text);
    if (o.instances.length === 0) o.instances = found.instances;
    else {
      // Named instances keep their order and take their pid from the file.
      for (const inst of o.instances) inst.pid = found.instances.find((f) => f.name === inst.name)?.pid;
    }
    if (o.edges.length === 0) o.edges = found.edges;
  }
  if (o.edges.length === 0) throw new UsageError('name at least one edge (--edge SOCKET or --cluster FILE)');
  if (o.instances.length === 0) throw new UsageError('name at least one instance (--instance NAME=URL or --cluster FILE)');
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
  return o;
}

// `show servers state BACKEND` → Map of server name → { addr, port, up,
// admin }: `up` when its health checks pass (operational state 2), `admin`
// the bits of its administrative state (8: drained by hand).
export function parseServersState(text, backend) {
  const lines = String(text).split('\n').map((l) => l.trim()).filter(Boolean);
  const header = lines.find((l) => l.startsWith('# '));
  if (!header) throw new Error(`not a server state listing: '${lines[0] ?? ''}'`);
  const fields = header.slice(2).split(/\s+/);
  const at = (name) => {
    const k = fields.indexOf(name);
    if (k < 0) throw new Error(`the server state listing has no ${name}`);
    return k;
  };
  const [be, name, addr, op, admin, port] = ['be_name', 'srv_name', 'srv_addr', 'srv_op_state',
    'srv_admin_state', 'srv_port'].map(at);
  const servers = new Map();
  for (const line of lines) {
    if (line.startsWith('#')) continue;
    const f = line.split(/\s+/);
    if (f.length < fields.length || f[be] !== backend) continue;
    servers.set(f[name], { addr: f[addr], port: Number(f[port]), up: f[op] === '2', admin: Number(f[admin]) });
  }
  return servers;
}

const socketHints = {
  ENOENT: 'no such socket (is haproxy running, with a stats socket there?)',
  ECONNREFUSED: 'nothing listens there (is haproxy running?)',
  EACCES: 'permission denied (run as root or in the haproxy group)',
};

// One command on an edge's admin socket; the reply, or an error that says
// which edge and why.
export async function edgeCommand(socket, command) {
  try {
    return await adminCommand(socket, command, { timeoutMs: 10_000 });
  } catch (e) {
    throw new Error(`edge ${socket}: ${socketHints[e.code] ? `${socketHints[e.code]} [${e.code}]` : e.message}`);
  }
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

// Whether the process exists and has not ended (a zombie has ended).
export function processRuns(pid) {
  try {
    process.kill(pid, 0);
  } catch (e) {
    if (e.code !== 'EPERM') return false;
  }
  try {
    return !/^\d+ \(.*\) Z/s.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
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
  runs: processRuns,
  now: () => Date.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  report: (line) => process.stdout.write(`${line}\n`),
};

const gaugeName = 'quorvia_sessions';
// srv_admin_state: set to drain by hand.
const drainedBit = 8;

// Runs the plan (parseArgs' result) step by step, reporting each through
// io.report; resolves to the summary. A failed step throws a StepError that
// names the instance left drained, if any.
// `state.drained` names the instance drained and not yet ready again.
export async function rollingRestart(plan, io = systemIo,
  { pollMs = 1000, fastPollMs = 200, progressMs = 30_000, state = {} } = {}) {
  const { edges, backend } = plan;
  const started = io.now();
  const say = io.report;
  const plural = (n, what) => `${n} ${what}${n === 1 ? '' : 's'}`;
  const onEdges = plural(edges.length, 'edge');
  const admin = async (socket, command) => {
    const reply = (await io.admin(socket, command)).trim();
    if (reply) throw new Error(`edge ${socket}: '${command}': ${reply}`);
  };
  const servers = async (socket) => {
    const text = await io.admin(socket, `show servers state ${backend}`);
    try {
      return parseServersState(text, backend);
    } catch (e) {
      throw new Error(`edge ${socket}: backend ${backend}: ${text.trim() || e.message}`);
    }
  };
  const sessions = async (inst) => {
    let text;
    try {
      text = await io.metrics(inst.metrics);
    } catch (e) {
      throw new Error(`${inst.name}: ${e.message}`);
    }
    try {
      return parseGauge(text, gaugeName);
    } catch (e) {
      throw new Error(`${inst.name}: metrics at ${inst.metrics}: ${e.message}`);
    }
  };
  // Polls until check() gives a value other than undefined, or throws at
  // the timeout; errors inside check (not yet answering) count as undefined.
  const until = async (what, check, timeoutMs, { quiet = true } = {}) => {
    const end = io.now() + timeoutMs;
    let last;
    for (;;) {
      try {
        const value = await check();
        if (value !== undefined) return value;
      } catch (e) {
        if (!quiet) throw e;
        last = e;
      }
      if (io.now() >= end) {
        throw new Error(`gave up waiting ${formatDuration(timeoutMs)} for ${what}${last ? ` (${last.message})` : ''}`);
      }
      await io.sleep(fastPollMs);
    }
  };

  // Everything is checked before anything changes.
  const known = [];
  for (const socket of edges) known.push(await servers(socket));
  const instances = plan.instances.map((inst, k) => {
    const entry = known[0].get(inst.name);
    for (const [e, map] of known.entries()) {
      if (!map.has(inst.name)) throw new Error(`edge ${edges[e]}: backend ${backend} has no server ${inst.name}`);
    }
    return { ...inst, index: inst.index ?? k + 1, addr: entry.addr, port: entry.port };
  });
  for (const inst of instances) {
    const live = await sessions(inst);
    const up = known.filter((map) => map.get(inst.name).up).length;
    say(`${inst.name}: ${inst.addr}:${inst.port}, ${plural(live, 'session')} live, up on ${up} of ${onEdges}`);
    if (plan.signal && !io.runs(inst.pid)) throw new Error(`${inst.name}: pid ${inst.pid} is not running`);
  }

  const done = [];
  for (const inst of instances) {
    const t0 = io.now();
    state.drained = inst.name;
    try {
      const drain = `set server ${backend}/${inst.name} state drain`;
      for (const socket of edges) await admin(socket, drain);
      say(`${inst.name}: drained on ${onEdges}`);
      // An edge reloaded without its server state saved forgets the drain:
      // every reading of the gauge is backed by a look at each edge.
      const keepDrained = async () => {
        for (const socket of edges) {
          if (((await servers(socket)).get(inst.name)?.admin & drainedBit) === 0) {
            await admin(socket, drain);
            say(`${inst.name}: drained again on ${socket}, which had forgotten it (reloaded?)`);
          }
        }
      };
      const remaining = () => Math.max(0, plan.deadlineMs - (io.now() - t0));
      // A session start already on its way when the drain landed shows in a
      // reading a moment later.
      await io.sleep(Math.min(pollMs, remaining()));
      await keepDrained();
      let live = await sessions(inst);
      if (live > 0) say(`${inst.name}: ${plural(live, 'session')} live; waiting until ${live === 1 ? 'it ends' : 'they end'}, at most ${formatDuration(plan.deadlineMs)}`);
      let shown = io.now();
      while (live > 0 && remaining() > 0) {
        await io.sleep(Math.min(pollMs, remaining()));
        await keepDrained();
        live = await sessions(inst);
        if (live > 0 && io.now() - shown >= progressMs) {
          say(`${inst.name}: ${plural(live, 'session')} live after ${formatDuration(io.now() - t0)}`);
          shown = io.now();
        }
      }
      const waited = io.now() - t0;
      if (live > 0) {
        say(`${inst.name}: ${plural(live, 'session')} left at the deadline (${formatDuration(plan.deadlineMs)}); the restart ends ${live === 1 ? 'it' : 'them'}`);
      } else say(`${inst.name}: no session left after ${formatDuration(waited)}`);

      const values = { name: inst.name, index: inst.index, addr: inst.addr, port: inst.port, pid: inst.pid };
      const t1 = io.now();
      if (plan.signal) {
        say(`${inst.name}: sending ${plan.signal} to pid ${inst.pid}`);
        io.signal(inst.pid, plan.signal);
        await until(`pid ${inst.pid} to exit`, () => (io.runs(inst.pid) ? undefined : true), plan.upTimeoutMs);
      } else {
        const command = commandFor(plan.restart, values);
        say(`${inst.name}: restarting: ${command.join(' ')}`);
        await io.run(command, plan.upTimeoutMs);
      }
      await until(`${inst.name} to answer at ${inst.metrics}`, () => sessions(inst), plan.upTimeoutMs);
      say(`${inst.name}: answers again after ${formatDuration(io.now() - t1)}`);
      await until(`every edge to see ${inst.name} up`, async () => {
        for (const socket of edges) if (!(await servers(socket)).get(inst.name)?.up) return undefined;
        return true;
      }, plan.upTimeoutMs, { quiet: false });
      say(`${inst.name}: up on ${onEdges}`);
      for (const socket of edges) await admin(socket, `set server ${backend}/${inst.name} state ready`);
      say(`${inst.name}: ready on ${onEdges}`);
      state.drained = undefined;
      done.push({ name: inst.name, left: live, waitedSeconds: waited / 1000, restartSeconds: (io.now() - t1) / 1000 });
    } catch (e) {
      throw new StepError(`${e.message}\n${undoHint(plan, inst.name)}`, { done, failed: inst.name });
    }
  }
  const left = done.reduce((n, d) => n + d.left, 0);
  const lost = done.filter((d) => d.left > 0).map((d) => `${d.name} ${d.left}`).join(', ');
  say(`restarted ${plural(done.length, 'instance')} in ${formatDuration(io.now() - started)}; ${left ? `sessions ended at the deadline: ${left} (${lost})` : 'no session ended'}`);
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
    stderr.write(`rolling-restart: ${e.message}\n`);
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
    stderr.write(`rolling-restart: ${signal}${state.drained ? `; ${undoHint(plan, state.drained)}` : ''}\n`);
    process.exit(128 + os.constants.signals[signal]);
  };
  if (io === systemIo) for (const s of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.once(s, interrupted);
  try {
    const summary = await rollingRestart(plan, { ...io, report: (line) => steps.write(`${line}\n`) }, { state });
    if (plan.json) stdout.write(`${JSON.stringify(summary)}\n`);
    return 0;
  } catch (e) {
    stderr.write(`rolling-restart: ${e.message}\n`);
    if (plan.json) stdout.write(`${JSON.stringify({ instances: e.done ?? [], failed: e.failed, error: e.message })}\n`);
    return 1;
  }
}

if (process.argv[1] && fs.realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.exitCode = await main(process.argv.slice(2));
}
