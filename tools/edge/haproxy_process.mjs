// Starting and stopping one HAProxy edge: its master (-W, which reloads on
// SIGUSR2) on a rendered configuration, ready once it listens.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import { describeStatus, exitStatus, stopProcess, waitFor } from './process.mjs';

// Whether something accepts a connection on 127.0.0.1:port.
export function connects(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const s = net.connect(port, host);
    s.once('connect', () => {
      s.destroy();
      resolve(true);
    });
    s.once('error', () => resolve(false));
  });
}

// Starts haproxy on `config` and resolves once `ready()` holds (by default:
// the admin socket `admin` exists and the front `port` accepts), or throws
// with its log when it ends first or takes longer than `seconds`.
//   prefix    words run before haproxy: taskset, ip netns exec, ...
//   log       a file for its access log and messages (appended); else
//             `output` ('inherit': this process's standard error)
//   detached  a session of its own, out of reach of the terminal's Ctrl-C
// Resolves to { child, pid, exited, stop() }; stop() ends it with SIGTERM,
// removes a socket it left, and throws when it had to be killed.
export async function startHaproxy({
  config, admin, port, ready, prefix = [], log, output = 'ignore', cwd, detached = false, seconds = 15,
}) {
  const out = log ? fs.openSync(log, 'a') : output === 'inherit' ? 2 : 'ignore';
  // -db: in the foreground, with the workers' standard streams left open for
  // the log.
  const [program, ...args] = [...prefix, 'haproxy', '-W', '-db', '-f', config];
  const child = spawn(program, args, { stdio: ['ignore', out, out], cwd, detached });
  if (typeof out === 'number' && out !== 2) fs.closeSync(out);
  const exited = exitStatus(child);
  const isReady = ready ?? (async () => (!admin || fs.existsSync(admin)) && (!port || connects(port)));
  let gone = false;
  exited.then(() => (gone = true));
  const started = await waitFor(`haproxy on ${config} to listen`, async () => gone || isReady(), seconds,
    { intervalMs: 50 }).then(() => !gone, () => false);
  const stop = async ({ timeoutMs = 15_000 } = {}) => {
    const status = await stopProcess(child, { timeoutMs });
    // A master that did not get to remove it leaves its socket behind.
    if (admin) fs.rmSync(admin, { force: true });
    if (status.killed) throw new Error(`haproxy (pid ${child.pid}): ${describeStatus(status)}`);
    return status;
  };
  if (!started) {
    await stop().catch(() => {});
    const text = log ? fs.readFileSync(log, 'utf8') : '';
    throw new Error(`haproxy on ${config} did not start: ${gone ? describeStatus(await exited) : `not ready within ${seconds} s`}\n${text}`);
  }
  return { child, pid: child.pid, exited, stop };
}
