// Stopping a child process with its exit status checked, and polling.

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

// Calls `check` every `intervalMs` until it gives a truthy value, which it
// returns; throws "gave up waiting for WHAT" after `seconds`.
export async function waitFor(what, check, seconds = 15, { intervalMs = 100 } = {}) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what} (${seconds} s)`);
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

// Whether a process with this pid exists (signal 0 checks without sending).
export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}
