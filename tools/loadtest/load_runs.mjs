// Running the load tools (quorvia-load, quorvia-hostile, wrk) for the benches
// and the soak: pinned to cores, their JSON figures read, every answer's
// tally checked, and the CPU they used taken from the kernel.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import { cpuSeconds, formatCpuList, usableCpus } from '../harness/cpus.mjs';
import { stopProcess, waitFor } from '../edge/process.mjs';

// [program, args] that runs `program args` on `cpus` only (all CPUs when
// `cpus` is empty or absent).
export function pinned(cpus, program, args = []) {
  if (!cpus || cpus.length === 0) return [program, args];
  return ['taskset', ['-c', formatCpuList(cpus), program, ...args]];
}

// CPU seconds (user + system) of this process's ended and waited-for
// children, with their own waited-for children: a load tool's whole cost once
// it has exited, quorvia-calc under quorvia-load --check included.
export function reapedChildrenCpuSeconds() {
  const stat = fs.readFileSync('/proc/self/stat', 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const ticks = 100; // USER_HZ, fixed at 100 for /proc on Linux
  return (Number(fields[13]) + Number(fields[14])) / ticks;
}

// The pids of `pid` and its descendants that are alive (nginx's workers
// under their master).
export function processTree(pid) {
  const out = [pid];
  for (let i = 0; i < out.length; i++) {
    let tasks = [];
    try {
      tasks = fs.readdirSync(`/proc/${out[i]}/task`);
    } catch {
      continue;
    }
    for (const task of tasks) {
      try {
        const children = fs.readFileSync(`/proc/${out[i]}/task/${task}/children`, 'utf8').trim();
        if (children) out.push(...children.split(/\s+/).map(Number));
      } catch {
        // The task ended while it was read.
      }
    }
  }
  return out;
}

// CPU seconds used so far by `pid` and its live descendants.
export function treeCpuSeconds(pid) {
  let total = 0;
  for (const p of processTree(pid)) {
    try {
      total += cpuSeconds(p);
    } catch {
      // Gone between the listing and the read.
    }
  }
  return total;
}

// The machine's CPU ticks, busy and all, from /proc/stat: busyShare(a, b)
// of two readings is how much of every core was busy between them, whoever
// used it (the bench's processes, or other work on a shared machine).
export function cpuTicks() {
  const line = fs.readFileSync('/proc/stat', 'utf8').split('\n')[0];
  const t = line.trim().split(/\s+/).slice(1).map(Number);
  const idle = t[3] + t[4];
  return { total: t.reduce((a, b) => a + b, 0), idle };
}

export function busyShare(before, after) {
  const total = after.total - before.total;
  return total > 0 ? 1 - (after.idle - before.idle) / total : 0;
}

// Cores' worth of work on the machine that was none of `own` (the busy
// cores of the bench's own processes), from the machine's busy share.
export function otherCores(share, own) {
  return Math.max(0, share * os.cpus().length - own.reduce((a, b) => a + b, 0));
}

const running = new Set();

// Stops every tool still running (on an interrupt, or after a failure).
export async function stopTools() {
  await Promise.all([...running].map((child) => stopProcess(child, { timeoutMs: 3000 })));
}

// Runs `program args` pinned to `cpus` to its end and resolves to
// { status, stdout, stderr, json, cpuSeconds, wallSeconds }: `json` is the
// last line of stdout that is a JSON object, `cpuSeconds` what the tool
// used. `env` is added to this process's environment (a key set to
// undefined is removed); after `timeoutMs` the tool is killed, and the
// status says `timedOut`. Throws when it cannot be started.
export function runTool(program, args, { cpus, env, timeoutMs } = {}) {
  const [file, argv] = pinned(cpus, program, args);
  const before = reapedChildrenCpuSeconds();
  const started = process.hrtime.bigint();
  return new Promise((resolve, reject) => {
    const childEnv = { ...process.env };
    for (const [k, v] of Object.entries(env ?? {})) {
      if (v === undefined) delete childEnv[k];
      else childEnv[k] = String(v);
    }
    const child = spawn(file, argv, { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
    running.add(child);
    let timedOut = false;
    const timer = timeoutMs === undefined ? undefined : setTimeout(() => {
      timedOut = true;
      child.kill('SIGKILL');
    }, timeoutMs);
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (s) => (stdout += s));
    child.stderr.setEncoding('utf8').on('data', (s) => (stderr = (stderr + s).slice(-64 * 1024)));
    child.once('error', (e) => {
      clearTimeout(timer);
      running.delete(child);
      reject(new Error(`${program}: ${e.message}`));
    });
    child.once('close', (code, signal) => {
      clearTimeout(timer);
      running.delete(child);
      const wallSeconds = Number(process.hrtime.bigint() - started) / 1e9;
      const line = stdout.trimEnd().split('\n').reverse().find((l) => l.startsWith('{'));
      let json;
      try {
        json = line === undefined ? undefined : JSON.parse(line);
      } catch {
        json = undefined;
      }
      resolve({ status: { code, signal, timedOut }, stdout, stderr, json, cpuSeconds: reapedChildrenCpuSeconds() - before, wallSeconds });
    });
  });
}

// Answers that were not what the request should get, from a tool's figures:
// 0 when every answer was right.
export function wrongAnswers(figures) {
  if (figures.tool === 'wrk') {
    const e = figures;
    return e.bad + e.connect_errors + e.read_errors + e.write_errors + e.status_errors + e.timeouts;
  }
  return figures.not_found + figures.other + figures.conn_errors + figures.mismatches + (figures.resync ?? 0);
}

// How busy the tool kept its cores, measured alike for every tool: its CPU
// time (children included) over its wall time, against the cores it had;
// the wall time, start and end included, is what a server's busy share
// over the same run is taken against.
function withToolCost(figures, run, cpus, report) {
  const cores = cpus && cpus.length > 0 ? cpus.length : usableCpus().length;
  const busy = run.wallSeconds > 0 ? run.cpuSeconds / run.wallSeconds : 0;
  return { ...figures, tool_cores_busy: busy, tool_cores: cores, tool_bound: busy > 0.9 * cores, wall_seconds: run.wallSeconds, report };
}

// One quorvia-load run with --json; throws with its report unless it exited
// 0 (3: a press answered wrong) and every answer was right.
export async function runLoad(load, args, { cpus } = {}) {
  const run = await runTool(load, [...args, '--json'], { cpus });
  const figures = run.json;
  if (run.status.code !== 0 || !figures) {
    throw new Error(`quorvia-load ${args.join(' ')} failed (exit ${run.status.code ?? run.status.signal}):\n${run.stderr}${run.stdout}`);
  }
  if (wrongAnswers(figures) !== 0) {
    throw new Error(`quorvia-load ${args.join(' ')}: ${wrongAnswers(figures)} answers were not right:\n${run.stderr}`);
  }
  return withToolCost(figures, run, cpus, run.stderr);
}

// One wrk run with bench/wrk/report.lua, `mode` "get" (a page of `bytes`
// bytes at `path`) or "press"; one connection per thread, so a thread's
// requests alternate with its answers. Throws unless every answer was right.
export async function runWrk({ wrk = 'wrk', script, url, clients, seconds, mode, path, bytes, cpus }) {
  const args = ['-t', String(clients), '-c', String(clients), '-d', `${seconds}s`, '--timeout', '10s', '-s', script, url, '--', mode];
  if (mode.startsWith('get')) args.push(path, String(bytes));
  const run = await runTool(wrk, args, { cpus });
  const figures = run.json;
  if (run.status.code !== 0 || !figures) {
    throw new Error(`wrk ${args.join(' ')} failed (exit ${run.status.code ?? run.status.signal}):\n${run.stderr}${run.stdout}`);
  }
  if (wrongAnswers(figures) !== 0) {
    throw new Error(`wrk ${mode} against ${url}: ${wrongAnswers(figures)} answers were not right (first: ${figures.first_bad}):\n${run.stdout}`);
  }
  return withToolCost(figures, run, cpus, run.stdout);
}

// Whether a server on `port` answers one request of quorvia-load's `args`
// (e.g. ['--mode', 'get', '--path', '/x.html']) within `seconds`, tried
// again while it is still starting: it serves, rather than just listens.
export async function answersOnce(load, port, args, seconds = 10) {
  const once = async () => {
    const r = await runTool(load, ['--port', String(port), '--requests', '1', '--timeout', '2', ...args, '--json']);
    return r.status.code === 0 && r.json?.pages === 1;
  };
  return waitFor(`an answer on port ${port}`, once, seconds).catch(() => false);
}

// A live process's resident memory (VmRSS) in KB; 0 once it has gone.
export function residentKb(pid) {
  try {
    const m = /^VmRSS:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// The share of a quorvia-load run's tries that got the right answer: a
// connection the server dropped or refused counts as a try answered wrong.
export function rightShare(figures) {
  const tried = figures.requests + figures.conn_errors;
  return tried > 0 ? (tried - wrongAnswers(figures)) / tried : 0;
}

// The open descriptors and the resident memory (KB) of `pid` and its live
// descendants (nginx's workers under their master).
export function treeDescriptors(pid) {
  let total = 0;
  for (const p of processTree(pid)) {
    try {
      total += fs.readdirSync(`/proc/${p}/fd`).length;
    } catch {
      // Gone between the listing and the read.
    }
  }
  return total;
}

export function treeResidentKb(pid) {
  return processTree(pid).reduce((sum, p) => sum + residentKb(p), 0);
}
