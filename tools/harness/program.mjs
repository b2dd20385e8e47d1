// Starting the real program and reading the port it serves on.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { describeStatus, exitStatus, stopProcess } from '../edge/process.mjs';

// The port of the program's start-up line "HTTP Port: N" (also as the
// notify socket's "STATUS=HTTP Port: N"), or undefined while there is none.
export function readPort(text) {
  const m = /^(?:STATUS=)?HTTP Port: (\d+)\r?$/m.exec(text);
  return m ? Number(m[1]) : undefined;
}

// The environment a console instance gets: the caller's, without a display
// (so the program never chooses its desktop host), with `env` on top; a key
// set to undefined is removed.
export function instanceEnv(env = {}, base = process.env) {
  const out = { ...base };
  delete out.DISPLAY;
  delete out.WAYLAND_DISPLAY;
  for (const [k, v] of Object.entries(env)) {
    if (v === undefined) delete out[k];
    else out[k] = String(v);
  }
  return out;
}

// The form a press of "+" posts on the page, operands `a` and `b`.
export function pressForm(a, b) {
  return `IWEDIT1=${a}&IWEDIT2=${b}&IWEDIT3=&IW_Action=IWBUTTON1&IW_ActionParam=`;
}

const keep = 64 * 1024;

// Starts `program args` (default `-noservice`: the console host) and resolves
// once it has printed its port. Its output is read to the end, so a chatty
// program never blocks on a full pipe; the last 64 KB of each stream are kept
// for error messages. stop() ends it with SIGTERM, its orderly stop, and
// throws unless it exits 0 in time. With `logFile`, both streams are also
// appended there; `detached` gives it a session of its own, out of reach of
// the terminal's Ctrl-C.
export async function startInstance({
  program, env, args = ['-noservice'], cwd, timeoutMs = 10_000, logFile, detached = false,
} = {}) {
  if (!program) throw new Error('startInstance: no program');
  const child = spawn(program, args, { env: instanceEnv(env), cwd, detached, stdio: ['ignore', 'pipe', 'pipe'] });
  const log = logFile ? fs.createWriteStream(logFile, { flags: 'a' }) : undefined;
  if (log) child.once('close', () => log.end());
  let stdout = '';
  let stderr = '';
  const tail = (s) => (s.length > keep ? s.slice(-keep) : s);
  child.stderr.setEncoding('utf8').on('data', (s) => {
    stderr = tail(stderr + s);
    log?.write(s);
  });
  const output = () => `stdout: ${stdout}\nstderr: ${stderr}`;
  const port = await new Promise((resolve, reject) => {
    let found;
    const timer = setTimeout(() => fail(`no "HTTP Port: N" line within ${timeoutMs} ms`), timeoutMs);
    function fail(why) {
      clearTimeout(timer);
      child.kill('SIGKILL');
      reject(new Error(`${program}: ${why}\n${output()}`));
    }
    child.once('error', (e) => fail(e.message));
    child.once('close', (code, signal) => {
      if (found === undefined) fail(`exited before it served (${describeStatus({ code, signal })})`);
    });
    child.stdout.setEncoding('utf8').on('data', (s) => {
      stdout = tail(stdout + s);
      log?.write(s);
      if (found !== undefined) return;
      found = readPort(stdout);
      if (found !== undefined) {
        clearTimeout(timer);
        resolve(found);
      }
    });
  });
  return {
    child,
    pid: child.pid,
    port,
    output,
    exited: exitStatus(child),
    async stop({ signal = 'SIGTERM', timeoutMs: wait = 10_000 } = {}) {
      const status = await stopProcess(child, { signal, timeoutMs: wait });
      if (status.killed || status.signal !== null || status.code !== 0) {
        throw new Error(`${program} (pid ${child.pid}) did not stop cleanly: ${describeStatus(status)}\n${output()}`);
      }
      return status;
    },
  };
}
