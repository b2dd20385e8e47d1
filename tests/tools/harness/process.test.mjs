// Starting and stopping processes: ports, exit statuses, the start-up line.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { freePorts } from '../../../tools/harness/ports.mjs';
import { alive, exitStatus, stopProcess, waitFor } from '../../../tools/edge/process.mjs';
import { readPort, startInstance } from '../../../tools/harness/program.mjs';
import { builtProgram } from '../../../tools/harness/run.mjs';

const node = (script) => spawn(process.execPath, ['-e', script], { stdio: 'ignore' });
// A node child that has run `script` (its signal handlers set) and said so.
async function ready(script) {
  const child = spawn(process.execPath, ['-e', `${script}; console.log('ready')`], { stdio: ['ignore', 'pipe', 'ignore'] });
  await new Promise((resolve) => child.stdout.once('data', resolve));
  return child;
}

test('free ports differ and can be bound', async () => {
  const ports = await freePorts(20);
  assert.equal(new Set(ports).size, 20);
  // Below the range the kernel hands out for outgoing connections, where no
  // client on a busy machine can take one before it is bound.
  const low = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
  if (low > 11_000) assert.ok(ports.every((p) => p >= 10_000 && p < low), ports.join(' '));
  for (const port of ports.slice(0, 3)) {
    const server = net.createServer();
    await new Promise((resolve, reject) => server.once('error', reject).listen(port, '127.0.0.1', resolve));
    await new Promise((resolve) => server.close(resolve));
  }
});

test('stopProcess reports how a process ended, and a hang as killed', async () => {
  const polite = node('setInterval(() => {}, 1000)');
  assert.deepEqual(await stopProcess(polite), { code: null, signal: 'SIGTERM', killed: false });
  const exits = await ready("process.on('SIGTERM', () => process.exit(3)); setInterval(() => {}, 1000)");
  assert.deepEqual(await stopProcess(exits), { code: 3, signal: null, killed: false });
  const stubborn = await ready("process.on('SIGTERM', () => {}); setInterval(() => {}, 1000)");
  assert.deepEqual(await stopProcess(stubborn, { timeoutMs: 300 }), { code: null, signal: 'SIGKILL', killed: true });
  assert.equal(alive(stubborn.pid), false);
  const done = node('');
  await waitFor('the child to end', () => done.exitCode !== null, 5);
  assert.deepEqual(await stopProcess(done), { code: 0, signal: null, killed: false });
});

test('a zombie, ended but not reaped, is not alive', async () => {
  // sleep never reaps the child its shell left behind; the child outlives
  // the shell's exec, or the shell could reap it first.
  const parent = spawn('sh', ['-c', 'sleep 0.3 & echo $!; exec sleep 5'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const pid = Number(await new Promise((resolve) => parent.stdout.once('data', resolve)));
  try {
    await waitFor('the child to end', () => /\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8')), 5);
    process.kill(pid, 0); // it still answers the null signal
    assert.equal(alive(pid), false);
    assert.equal(alive(parent.pid), true);
  } finally {
    await stopProcess(parent);
  }
  assert.equal(alive(parent.pid), false);
});

test('waitFor returns the first truthy value, or names what it gave up on', async () => {
  let n = 0;
  assert.equal(await waitFor('three calls', () => (++n >= 3 ? n : 0), 5, { intervalMs: 1 }), 3);
  await assert.rejects(waitFor('the impossible', () => false, 0.2), /gave up waiting for the impossible/);
});

test('the start-up line is read in one place', () => {
  const cases = [
    ['Intraweb Version: Quorvia 1.0.0\nHTTP Port: 8080\n', 8080],
    ['HTTP Port: 43210\r\nWarning: Port has been assigned by system.\n', 43210],
    ['READY=1\nSTATUS=HTTP Port: 8001\n', 8001],
    ['HTTP Port: ', undefined],
    ['HTTP Port: 80 (busy)\n', undefined],
    ['Old HTTP Port: 1\n', undefined],
  ];
  for (const [text, port] of cases) assert.equal(readPort(text), port, JSON.stringify(text));
});

test('startInstance fails clearly when the program never serves', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'harness-'));
  try {
    const quits = path.join(dir, 'quits');
    fs.writeFileSync(quits, '#!/bin/sh\necho no port here; echo trouble >&2; exit 4\n', { mode: 0o755 });
    await assert.rejects(startInstance({ program: quits }), /exited before it served \(exit status 4\)[^]*no port here[^]*trouble/);
    const mute = path.join(dir, 'mute');
    fs.writeFileSync(mute, '#!/bin/sh\nexec sleep 30\n', { mode: 0o755 });
    await assert.rejects(startInstance({ program: mute, timeoutMs: 300 }), /no "HTTP Port: N" line within 300 ms/);
    const exits2 = path.join(dir, 'exits2');
    fs.writeFileSync(exits2, "#!/bin/sh\ntrap 'exit 2' TERM\necho 'HTTP Port: 1234'\nwhile :; do sleep 0.1; done\n", { mode: 0o755 });
    const started = await startInstance({ program: exits2 });
    assert.equal(started.port, 1234);
    await assert.rejects(started.stop(), /did not stop cleanly: exit status 2/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the real program starts on the port it is given and stops with status 0', async (t) => {
  let program;
  try {
    program = builtProgram();
  } catch (e) {
    t.skip(e.message);
    return;
  }
  const [port] = await freePorts(1);
  // A display in the caller's environment must not reach the instance,
  // which would then look for its desktop host.
  const display = process.env.DISPLAY;
  process.env.DISPLAY = ':99';
  let instance;
  try {
    instance = await startInstance({ program, env: { QUORVIA_PORT: port } });
  } finally {
    if (display === undefined) delete process.env.DISPLAY;
    else process.env.DISPLAY = display;
  }
  assert.equal(instance.port, port);
  const answer = await fetch(`http://127.0.0.1:${port}/favicon.ico`);
  assert.equal(answer.status, 200);
  assert.deepEqual(await instance.stop(), { code: 0, signal: null, killed: false });
});
