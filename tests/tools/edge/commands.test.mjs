// The edge package's two commands as installed: where their help goes, their
// exit statuses, what their texts name, and that the paths their man pages
// give are files the package installs.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { buildDir, root } from '../../../tools/harness/run.mjs';

// The build installed under the prefix it was configured with (the
// packages' is /usr), whose paths the man pages are filled in with;
// quorvia-edge takes share/quorvia-edge and its two commands.
const cache = fs.readFileSync(path.join(buildDir(), 'CMakeCache.txt'), 'utf8');
const prefix = /^CMAKE_INSTALL_PREFIX:PATH=(.*)$/m.exec(cache)[1].replace(/\/+$/, '');
const dest = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvia-edge-package-'));
after(() => fs.rmSync(dest, { recursive: true, force: true }));
const install = spawnSync('cmake', ['--install', buildDir()],
  { env: { ...process.env, DESTDIR: dest }, encoding: 'utf8' });
const installed = (file) => path.join(dest, file);
const run = (command, ...args) => spawnSync(command, args, { encoding: 'utf8' });

const render = installed(`${prefix}/bin/quorvia-render-haproxy-config`);
const rolling = installed(`${prefix}/bin/quorvia-rolling-restart`);
const commands = [render, rolling, path.join(root, 'scripts/render-haproxy-config'),
  path.join(root, 'scripts/rolling-restart')];

test('the component installs', () => {
  assert.equal(install.status, 0, install.stderr);
});

test('help goes to standard output with status 0; bad options to standard error with status 2', () => {
  for (const command of commands) {
    for (const args of [['--help'], ['-h']]) {
      const r = run(command, ...args);
      assert.equal(r.status, 0, `${command} ${args}: ${r.stderr}`);
      assert.match(r.stdout, /^usage: quorvia-(render-haproxy-config|rolling-restart) /, command);
      assert.equal(r.stderr, '');
    }
    const bad = run(command, '--no-such-option');
    assert.equal(bad.status, 2, command);
    assert.equal(bad.stdout, '');
    assert.match(bad.stderr, /^quorvia-[a-z-]+: unknown option .*--no-such-option/);
  }
});

test('the usage names the command as installed, and nothing of the source tree', () => {
  for (const command of [render, rolling]) {
    const { stdout } = run(command, '--help');
    assert.doesNotMatch(stdout, /repository|run-cluster|scripts\/|deploy\/|NAME=URL/, command);
  }
  assert.match(run(rolling, '--help').stdout, /--instance NAME=HOST:PORT/);
});

test('every instance tagged: the --peer options are named as unused, the file renders all the same', () => {
  const args = ['--peer', 'lb1=10.0.0.11:10000', 'i1=10.0.1.1:8001/01'];
  const r = run(render, ...args);
  assert.equal(r.status, 0, r.stderr);
  assert.match(r.stderr, /^quorvia-render-haproxy-config: note: .*--peer options are not used\n$/);
  assert.doesNotMatch(r.stdout, /peers/);
  assert.equal(run(render, 'i1=10.0.1.1:8001/01').stderr, '');
});

test('the man pages name the package\'s own paths, and the package installs them', () => {
  for (const page of ['quorvia-render-haproxy-config', 'quorvia-rolling-restart']) {
    // Compressed by the build, or left to the packaging to compress.
    const file = installed(`${prefix}/share/man/man1/${page}.1`);
    const roff = fs.existsSync(file) ? fs.readFileSync(file) : zlib.gunzipSync(fs.readFileSync(`${file}.gz`));
    const text = roff.toString('utf8').replaceAll('\\-', '-');
    assert.doesNotMatch(text, /repository|@[A-Z_]+@/, page);
    const edgeDir = `${prefix}/share/quorvia-edge`;
    const paths = [...text.matchAll(new RegExp(`${edgeDir.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}[^\\s,)]*`, 'g'))].map((m) => m[0]);
    assert.ok(paths.length > 0, `${page} names no file of the package`);
    for (const p of paths) assert.ok(fs.existsSync(installed(p)), `${page} names ${p}, which the package lacks`);
  }
});
