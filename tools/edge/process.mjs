// Stopping a child process with its exit status checked, polling, and
// whether a process still runs.
import fs from 'node:fs';

// The exit status of `child` once it has ended: { code, signal }.
export function exitStatus(child) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  }
  return new Promise((resolve) => {
    child.once('exit', (code, signal) => resolve({ code, signal }));
  });
}

function within(promise, ms) {
  let timer;
  const late = new Promise((resolve) => (timer = setTimeout(() => resolve(undefined), ms)));
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Sends `signal` to the child and waits up to `timeoutMs` for it to end; then
// SIGKILL, and the status says so (`killed: true`) so that a caller treats a
// hang as the failure it is. A child that has already ended is not signalled.
export async function stopProcess(child, { signal = 'SIGTERM', timeoutMs = 10_000 } = {}) {
  const ended = exitStatus(child);
  if (child.exitCode !== null || child.signalCode !== null) return { ...(await ended), killed: false };
  try {
    child.kill(signal);
  } catch {
    // Gone between the check and the signal: its status follows.
  }
  const status = await within(ended, timeoutMs);
  if (status) return { ...status, killed: false };
  child.kill('SIGKILL');
  return { ...(await ended), killed: true };
}

// A readable account of an exit status, for error messages.
export function describeStatus({ code, signal, killed }) {
  if (killed) return `still running at the deadline, killed (${signal ?? code})`;
  return signal ? `killed by ${signal}` : `exit status ${code}`;
}

// Real time; the rolling restart's tests pass a fake one.
export const realClock = {
  now: () => Date.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

// Calls `check` every `intervalMs` until `accept` takes its value (by
// default: any truthy one), which it returns; throws "gave up waiting for
// WHAT" after `seconds`. With `ignoreErrors`, a check that throws (a server
// not answering yet) counts as a refusal, and the last such error is named.
export async function waitFor(what, check, seconds = 15,
  { intervalMs = 100, clock = realClock, accept = Boolean, ignoreErrors = false } = {}) {
  const end = clock.now() + seconds * 1000;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (accept(value)) return value;
    } catch (e) {
      if (!ignoreErrors) throw e;
      last = e;
    }
    if (clock.now() >= end) {
      throw new Error(`gave up waiting for ${what} (${Number(seconds.toFixed(1))} s)${last ? ` (${last.message})` : ''}`);
    }
    await clock.sleep(intervalMs);
  }
}

// Whether the process exists and has not ended: a zombie, ended but not yet
// reaped, counts as ended.
export function alive(pid) {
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
