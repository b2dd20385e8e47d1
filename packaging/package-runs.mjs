// The package check's program runs, on the harness: the unpacked quorvia
// serves one calculation as the console host, the window host (with the
// desktop package beside it, under Xvfb), the service that systemd starts and
// one instance of quorvia@.service, each ended by SIGTERM with status 0, the
// service's system calls under strace inside its unit's filter; its
// INSTALL writes the unit the package ships; the edge's render command fills
// in the shipped template and its rolling restart command runs.
//
//   node packaging/package-runs.mjs SERVER DESKTOP EDGE [chroot]
//
// SERVER: a folder that only the quorvia package was unpacked into, DESKTOP
// one with quorvia and quorvia-desktop, EDGE one with quorvia-edge alone.
// `chroot`: installed by apt into a fresh Debian root at SERVER (the same
// three), where the programs run with the program's own unit search, as on a
// user's machine.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { instanceEnv, pressForm, readPort, startInstance } from '../tools/harness/program.mjs';
import { describeStatus, exitStatus, stopProcess, waitFor } from '../tools/edge/process.mjs';
import { freePorts } from '../tools/harness/ports.mjs';

const [root, desktopRoot, edgeRoot, mode] = process.argv.slice(2);
if (!edgeRoot) throw new Error('usage: package-runs.mjs SERVER DESKTOP EDGE [chroot]');
const program = path.join(root, 'usr/bin/quorvia');
const chroot = mode === 'chroot' ? root : undefined;
// A path as the programs see it, and the command that runs a program.
const inside = (p) => (chroot ? p.slice(chroot.length) : p);
const command = (file, args) => (chroot ? ['chroot', [chroot, inside(file), ...args]] : [file, args]);
const scratch = fs.mkdtempSync(chroot ? path.join(chroot, 'tmp/quorvia-package-') : path.join(os.tmpdir(), 'quorvia-package-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));
const userAgent = 'Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0';
// No administrator's unit: the program must not take itself for MyIWApp.
const noUnits = path.join(scratch, 'admin-units');
fs.mkdirSync(noUnits);
const unitSearch = chroot ? {} : { QUORVIA_SYSTEMD_UNIT_DIR: inside(noUnits) };

// Presses "+" on 2 and 3 through one session, as a Gecko browser would.
async function pressCheck(port) {
  const base = `http://127.0.0.1:${port}`;
  const headers = { 'user-agent': userAgent };
  const start = await fetch(`${base}/`, { headers, redirect: 'manual' });
  const location = start.headers.get('location') ?? '';
  assert.match(location, /\/EXEC\/0\/[0-9A-F]{24}$/, `GET / redirected to '${location}'`);
  const id = location.slice(location.lastIndexOf('/') + 1);
  const first = await fetch(new URL(location, base), { headers });
  assert.equal(first.status, 200);
  assert.match(await first.text(), /name="IWEDIT3"/);
  const answer = await fetch(`${base}/EXEC/1/${id}`, {
    method: 'POST',
    headers: { ...headers, 'content-type': 'application/x-www-form-urlencoded' },
    body: pressForm(2, 3),
  });
  assert.equal(answer.status, 200);
  const field = /<input[^>]*name="IWEDIT3"[^>]*>/.exec((await answer.text()).replace(/\n/g, ' '))?.[0];
  assert.ok(field, 'the answer has no IWEDIT3 field');
  assert.match(field, /value="5"/, `2 + 3 did not give 5: ${field}`);
}

// SIGTERM, as systemd and a desktop session's end send it: status 0 in 10 s.
async function stopCheck(child, output) {
  const status = await stopProcess(child, { timeoutMs: 10_000 });
  assert.ok(!status.killed && status.code === 0, `after SIGTERM: ${describeStatus(status)}\n${output()}`);
}

// A child with both streams kept, for the runs that the harness's
// startInstance does not cover (its port comes from elsewhere).
function spawnKept(file, args, env) {
  const child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let text = '';
  child.stdout.setEncoding('utf8').on('data', (s) => (text += s));
  child.stderr.setEncoding('utf8').on('data', (s) => (text += s));
  return { child, output: () => text };
}

// The TCP port process PID listens on, from the kernel as ss shows it.
function listeningPort(pid) {
  const r = spawnSync('ss', ['-Hltnp'], { encoding: 'utf8' });
  for (const line of r.stdout.split('\n')) {
    if (!line.includes(`pid=${pid},`)) continue;
    const m = /:(\d+)\s/.exec(line.split(/\s+/)[3] + ' ');
    if (m) return Number(m[1]);
  }
  return undefined;
}

// Installed by apt (chroot), plain `quorvia` must serve too: the shipped MyIWApp
// unit counts only once INSTALL has registered it.
test('console host: serves and ends on SIGTERM', async () => {
  const [file, args] = command(program, chroot ? [] : ['-noservice']);
  const server = await startInstance({
    program: file,
    args,
    env: { ...unitSearch, ...(chroot && { QUORVIA_SYSTEMD_BOOTED: '1' }) },
  });
  await pressCheck(server.port);
  await server.stop();
});

// The window host as a program of its own, or linked into quorvia.
const split = fs.existsSync(path.join(desktopRoot, 'usr/libexec/quorvia/quorvia-desktop'));
const windowHost = split ||
  spawnSync('objdump', ['-p', program], { encoding: 'utf8' }).stdout.includes('libQt6Widgets');
// In a chroot the display's socket would lie outside it.
const xvfb = !chroot && spawnSync('sh', ['-c', 'command -v Xvfb']).status === 0;
const noXvfb = chroot ? 'no display in the chroot' : 'no Xvfb';

// Runs `check(DISPLAY)` with an Xvfb display of its own.
async function withDisplay(check) {
  const display = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1024x768x24'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  try {
    let number = '';
    display.stdio[3].setEncoding('utf8').on('data', (s) => (number += s));
    await waitFor('Xvfb to give its display', () => /\n/.test(number), 10);
    await check(`:${number.trim()}`);
  } finally {
    await stopProcess(display);
  }
}

// Without the desktop package, as on a server with a display: the console
// host, which prints its port.
test('quorvia alone, with a display: the console host', {
  skip: !split ? 'no window host of its own' : !xvfb && noXvfb,
}, () => withDisplay(async (display) => {
  const [file, args] = command(program, ['-noservice']);
  const server = await startInstance({ program: file, args, env: { ...unitSearch, DISPLAY: display } });
  await pressCheck(server.port);
  await server.stop();
}));

test('window host: serves and ends on SIGTERM', {
  skip: !windowHost ? 'no window host' : !xvfb && noXvfb,
}, () => withDisplay(async (display) => {
  const { child, output } = spawnKept(...command(path.join(desktopRoot, 'usr/bin/quorvia'), ['-noservice']),
    instanceEnv({ ...unitSearch, DISPLAY: display }));
  const port = await waitFor('the window host to listen', () => {
    assert.equal(child.exitCode, null, `the window host ended early:\n${output()}`);
    return listeningPort(child.pid);
  }, 10);
  await pressCheck(port);
  await stopCheck(child, output);
}));

// As systemd starts a unit: no arguments, NOTIFY_SOCKET set. It reports
// READY=1 with its port in STATUS, serves, and says STOPPING=1 on SIGTERM.
// `tracer`: a command that runs the program under it (strace).
async function serviceRun(env = {}, tracer = []) {
  const socket = path.join(scratch, `notify-${Date.now()}`);
  const receiver = spawnKept('socat', ['-u', `UNIX-RECV:${socket}`, 'STDOUT']);
  try {
    await waitFor('the notify socket', () => fs.existsSync(socket), 5);
    const [file, args] = tracer.length ? [tracer[0], [...tracer.slice(1), program]] : command(program, []);
    const { child, output } = spawnKept(file, args,
      instanceEnv({ ...unitSearch, ...env, NOTIFY_SOCKET: inside(socket), QUORVIA_SYSTEMD_BOOTED: '1' }));
    const port = await waitFor('READY=1 and the port on the notify socket', () => {
      assert.equal(child.exitCode, null, `the service ended early:\n${output()}`);
      return /^READY=1$/m.test(receiver.output()) && readPort(receiver.output().replace(/STATUS=/g, '\nSTATUS='));
    }, 10);
    await pressCheck(port);
    if (tracer.length) {
      // The signal goes to the program, which the tracer then follows out.
      const [traced] = fs.readFileSync(`/proc/${child.pid}/task/${child.pid}/children`, 'utf8').trim().split(' ');
      process.kill(Number(traced), 'SIGTERM');
    }
    await stopCheck(child, output);
    await waitFor('STOPPING=1', () => /STOPPING=1/.test(receiver.output()), 2);
    return port;
  } finally {
    await stopProcess(receiver.child);
  }
}

test('the service that systemd starts: notifies, serves, stops', async () => {
  await serviceRun();
});

// quorvia@PORT.service: the settings its unit's Environment= lines give.
test('quorvia@PORT.service: listens on the port its name gives', async () => {
  const unit = fs.readFileSync(path.join(root, 'lib/systemd/system/quorvia@.service'), 'utf8');
  const [wanted] = await freePorts(1);
  const env = {};
  for (const [, name, value] of unit.matchAll(/^Environment=(\w+)=(.*)$/gm)) {
    env[name] = value.replace('%i', String(wanted));
  }
  assert.equal(env.QUORVIA_PORT, String(wanted));
  assert.equal(await serviceRun(env), wanted);
});

// The system calls a unit's SystemCallFilter= lines allow: the groups
// expanded as systemd-analyze lists them, a ~ line taking its calls away.
function allowedCalls(unitText) {
  const expand = (group, seen = new Set()) => {
    if (seen.has(group)) return [];
    seen.add(group);
    const r = spawnSync('systemd-analyze', ['syscall-filter', '--no-pager', group], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    return r.stdout.split('\n').slice(1).map((l) => l.trim()).filter((l) => l && !l.startsWith('#'))
      .flatMap((name) => (name.startsWith('@') ? expand(name, seen) : [name]));
  };
  let allowed;
  for (const [, deny, list] of unitText.matchAll(/^SystemCallFilter=(~?)(.*)$/gm)) {
    const calls = list.split(/\s+/).filter(Boolean).flatMap((w) => (w.startsWith('@') ? expand(w) : [w]));
    if (deny) calls.forEach((c) => allowed.delete(c));
    else allowed = new Set([...(allowed ?? []), ...calls]);
  }
  return allowed;
}

// As MyIWApp.service runs it, under strace: every call it makes while it
// starts, serves a press and stops lies inside the unit's filter, which
// would otherwise kill it with SIGSYS.
const strace = !chroot && spawnSync('sh', ['-c', 'command -v strace && command -v systemd-analyze']).status === 0;
test("the service's system calls stay inside its unit's filter", { skip: !strace && 'no strace or systemd-analyze here' }, async () => {
  const allowed = allowedCalls(fs.readFileSync(path.join(root, 'usr/share/quorvia/MyIWApp.service'), 'utf8'));
  assert.ok(allowed?.has('read') && !allowed.has('reboot'), 'the unit has no usable filter');
  const trace = path.join(scratch, 'strace.out');
  await serviceRun({}, ['strace', '-f', '-qq', '-o', trace]);
  const made = new Set();
  for (const line of fs.readFileSync(trace, 'utf8').split('\n')) {
    const m = /^\d+\s+(?:<\.\.\. )?([a-z0-9_]+)(?:\(| resumed>)/.exec(line);
    if (m) made.add(m[1]);
  }
  assert.ok(made.has('accept4') || made.has('accept'), `the trace shows no served connection: ${[...made]}`);
  assert.deepEqual([...made].filter((c) => !allowed.has(c)).sort(), [], 'calls outside the filter');
});

// The program's own INSTALL, pointed at a scratch unit folder, writes the
// unit the package ships, but for where the program lies.
test('INSTALL writes the unit the package ships', () => {
  const units = path.join(scratch, 'units');
  fs.mkdirSync(units);
  const r = spawnSync(...command(program, ['-INSTALL', '-SILENT']), {
    env: instanceEnv({ QUORVIA_SYSTEMD_UNIT_DIR: inside(units), QUORVIA_SYSTEMD_BOOTED: '1' }),
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  assert.equal(r.status, 0, `INSTALL failed: ${r.stdout}${r.stderr}`);
  const written = fs.readFileSync(path.join(units, 'MyIWApp.service'), 'utf8')
    .replace(`"${inside(program)}"`, '"/usr/bin/quorvia"');
  assert.equal(written, fs.readFileSync(path.join(root, 'usr/share/quorvia/MyIWApp.service'), 'utf8'));
});

const edge = path.join(edgeRoot, 'usr/bin/quorvia-render-haproxy-config');
const haproxy = Boolean(chroot) || spawnSync('sh', ['-c', 'command -v haproxy']).status === 0;
test('the edge: the render command fills in the shipped template', {
  skip: !fs.existsSync(edge) ? 'no edge package' : !haproxy && 'no haproxy',
}, () => {
  const r = spawnSync(...command(edge, ['--unprivileged', '--admin-socket', inside(path.join(scratch, 'admin.sock')),
    '--state-file', inside(path.join(scratch, 'state')), '--front', '127.0.0.1:8080',
    'i1=127.0.0.1:8001/01', 'i2=127.0.0.1:8002/02']), { encoding: 'utf8', cwd: scratch });
  assert.equal(r.status, 0, r.stderr);
  assert.match(r.stdout, /^\s*server i1 127\.0\.0\.1:8001\b/m);
  assert.match(r.stdout, /^\s*server i2 127\.0\.0\.1:8002\b/m);
});

// The rolling restart's command finds the edge tool the package ships beside it.
const rolling = path.join(edgeRoot, 'usr/bin/quorvia-rolling-restart');
test('the edge: the rolling restart command runs', { skip: !fs.existsSync(rolling) && 'no edge package' }, () => {
  const help = spawnSync(...command(rolling, ['--help']), { encoding: 'utf8', cwd: scratch });
  assert.equal(help.status, 0, help.stderr);
  assert.match(help.stdout, /^usage: .*rolling-restart/);
  assert.match(help.stdout, /--edge SOCKET/);
  const bad = spawnSync(...command(rolling, ['--no-such-option']), { encoding: 'utf8', cwd: scratch });
  assert.equal(bad.status, 2, `${bad.stdout}${bad.stderr}`);
});
