// What every bench, the soak and the fleet's scripts share: the build they
// run, their settings from the environment, the processes they started, and
// stopping those on a signal.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// The one rule for the build that the harness runs: QUORVIA_BUILD_DIR
// (relative to the repository's root), default build/release. The Makefile
// passes its BUILD_DIR this way too.
export function buildDir(env = process.env) {
  return path.resolve(root, env.QUORVIA_BUILD_DIR || 'build/release');
}

// A file of the build (host/quorvia, tools/loadtest/quorvia-load, ...);
// throws when it is not built.
export function built(file, env = process.env) {
  const found = path.join(buildDir(env), file);
  if (!fs.existsSync(found)) {
    throw new Error(`${file} is not built in ${buildDir(env)} (make build, or set QUORVIA_BUILD_DIR)`);
  }
  return found;
}

export const builtProgram = (env) => built('host/quorvia', env);

// Settings read from the environment, each refused with its name and the
// value that is wrong.
export function settingsFrom(env) {
  return {
    // A whole number from lo to hi.
    number(name, d, lo = 1, hi = Number.MAX_SAFE_INTEGER) {
      const v = env[name] ?? String(d);
      if (!/^\d+$/.test(v) || Number(v) < lo || Number(v) > hi) throw new Error(`${name} must be ${lo}..${hi}, not "${v}"`);
      return Number(v);
    },
    // Words separated by blanks, each one of `allowed` when given.
    words(name, d, allowed) {
      const list = (env[name] ?? d).split(/\s+/).filter(Boolean);
      if (list.length === 0) throw new Error(`${name} names nothing`);
      for (const w of list) if (allowed && !allowed.includes(w)) throw new Error(`${name}: "${w}" is not one of ${allowed.join(', ')}`);
      return list;
    },
    // On unless set to 0.
    flag: (name, d = true) => (env[name] ?? (d ? '1' : '0')) !== '0',
    text: (name, d) => env[name] ?? d,
    // A program: the setting's (relative to the root) or the build's.
    program: (name, file) => (env[name] ? path.resolve(root, env[name]) : path.join(buildDir(env), file)),
  };
}

// The processes a run started, each with a stop(); stopAll() ends them all,
// also after a failure.
export class Started {
  #handles = new Set();
  #cleanups = [];
  add(handle) {
    this.#handles.add(handle);
    return handle;
  }
  delete(handle) {
    return this.#handles.delete(handle);
  }
  // Work done after the processes have stopped (a scratch folder removed).
  finally(cleanup) {
    this.#cleanups.push(cleanup);
  }
  async stopAll() {
    // A handle's stop may take itself out of the set first: it is still
    // there when stopped.
    const handles = [...this.#handles];
    await Promise.all(handles.map((h) => Promise.resolve().then(() => h.stop()).catch(() => {})));
    for (const h of handles) this.#handles.delete(h);
    for (const cleanup of this.#cleanups.splice(0)) await Promise.resolve().then(cleanup).catch(() => {});
  }
}

// Runs `main()` as a program named `name`: no arguments (the build comes
// from QUORVIA_BUILD_DIR), SIGINT and SIGTERM stop what `started` holds and
// exit 130, a failure stops it too and is one line and exit status 1.
export function runMain(name, main, started, { argv = process.argv.slice(2) } = {}) {
  if (argv.length > 0) {
    process.stderr.write(`${name}: takes no arguments; the build is QUORVIA_BUILD_DIR's (default build/release)\n`);
    process.exitCode = 2;
    return;
  }
  const interrupted = () => started.stopAll().finally(() => process.exit(130));
  process.once('SIGINT', interrupted).once('SIGTERM', interrupted);
  main().then(() => started.stopAll(), async (e) => {
    await started.stopAll();
    process.stderr.write(`${name}: ${e.message}\n`);
    process.exitCode = 1;
  });
}

// Whether this module file is the program node was started with.
export const isMain = (url) => Boolean(process.argv[1]) && fs.realpathSync(process.argv[1]) === fileURLToPath(url);
