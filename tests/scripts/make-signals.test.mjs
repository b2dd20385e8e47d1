// `make run` and `make cluster` end everything they started when make gets
// SIGTERM (as a service manager or `kill` sends it) or the terminal's Ctrl-C
// (SIGINT to the whole foreground process group).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { parseClusterLine } from '../../tools/edge/cluster_lines.mjs';
import { alive } from '../../tools/edge/process.mjs';
import { readPort } from '../../tools/harness/program.mjs';

const repo = fileURLToPath(new URL('../..', import.meta.url));
const preset = process.env.QUORVIA_PRESET ?? 'release';


function refused(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(false);
    });
    socket.once('error', () => resolve(true));
  });
}

// Starts `make TARGET` in a process group of its own, as a shell starts a
// foreground job, and resolves once `done(lines)` holds for its output.
function startMake(target, done) {
  const env = { ...process.env };
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'MAKEFLAGS', 'MFLAGS', 'MAKELEVEL']) delete env[name];
  const child = spawn('make', ['--no-print-directory', target, `PRESET=${preset}`], {
    cwd: repo,
    env,
    detached: true,
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const lines = [];
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`make ${target} not ready in 180 s:\n${lines.join('\n')}`)), 180_000);
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      lines.push(line);
      if (done(lines)) {
        clearTimeout(timer);
        resolve(lines);
      }
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`make ${target} ended (${code ?? signal}) before it was ready:\n${lines.join('\n')}`));
    });
  });
  return { child, ready, exited };
}

function within(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} not within ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

const parsed = (lines) => lines.map(parseClusterLine).filter(Boolean);

const targets = {
  run: {
    ready: (lines) => lines.some((l) => l.startsWith('Open http://127.0.0.1:')),
    read: (lines) => ({ pids: [], ports: lines.map(readPort).filter((p) => p !== undefined) }),
  },
  cluster: {
    ready: (lines) => lines.some((l) => parseClusterLine(l)?.kind === 'front'),
    read: (lines) => {
      const all = parsed(lines);
      return {
        pids: all.filter((l) => l.kind !== 'front').map((l) => l.pid),
        ports: [
          ...all.filter((l) => l.kind === 'instance').map((l) => l.port),
          ...all.filter((l) => l.kind === 'front').map((l) => Number(new URL(l.url).port)),
        ],
      };
    },
  },
};

const signals = [
  ['SIGTERM to make', (child) => process.kill(child.pid, 'SIGTERM')],
  ['Ctrl-C', (child) => process.kill(-child.pid, 'SIGINT')],
];

for (const [target, { ready, read }] of Object.entries(targets)) {
  for (const [how, send] of signals) {
    test(`make ${target}: ${how} stops all it started`, async () => {
      const make = startMake(target, ready);
      try {
        const { pids, ports } = read(await make.ready);
        assert.ok(ports.length > 0, 'no port in the output');
        if (target === 'cluster') assert.ok(pids.length > 0, 'no pid in the output');
        send(make.child);
        await within(make.exited, 20_000, 'make ended');
        // The scripts wait for their children, so all is gone once make is.
        assert.deepEqual(pids.filter(alive), [], 'processes left running');
        for (const port of ports) assert.ok(await refused(port), `port ${port} still served`);
      } finally {
        try {
          process.kill(-make.child.pid, 'SIGKILL');
        } catch {
          // The group has ended.
        }
      }
    });
  }
}
