// The scaffolding the benches and the soak share: the build folder, their
// settings, the processes they started.
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { buildDir, built, root, settingsFrom, Started } from '../../../tools/harness/run.mjs';

test('one rule for the build: QUORVIA_BUILD_DIR from the root, default build/release', () => {
  assert.equal(buildDir({}), path.join(root, 'build/release'));
  assert.equal(buildDir({ QUORVIA_BUILD_DIR: 'build/ci' }), path.join(root, 'build/ci'));
  assert.equal(buildDir({ QUORVIA_BUILD_DIR: '/opt/b' }), '/opt/b');
  assert.throws(() => built('host/quorvia', { QUORVIA_BUILD_DIR: '/nonexistent' }),
    /host\/quorvia is not built in \/nonexistent \(make build, or set QUORVIA_BUILD_DIR\)/);
  // The bench scripts take no argument any more: a build named as one is
  // refused, not ignored.
  const r = spawnSync(path.join(root, 'bench/run-http-bench'), ['build/ci'], { encoding: 'utf8' });
  assert.equal(r.status, 2);
  assert.match(r.stderr, /takes no arguments; the build is QUORVIA_BUILD_DIR's/);
});

test('settings are read by name and refused with the value that is wrong', () => {
  const get = settingsFrom({ N: '12', BAD: '1x', ZERO: '0', MODES: 'a  b', OFF: '0', SERVER: 'other/quorvia' });
  assert.equal(get.number('N', 3), 12);
  assert.equal(get.number('UNSET', 3), 3);
  assert.throws(() => get.number('BAD', 3), /BAD must be 1\.\.\d+, not "1x"/);
  assert.throws(() => get.number('ZERO', 3), /ZERO must be 1\.\./);
  assert.equal(get.number('ZERO', 3, 0, 5), 0);
  assert.deepEqual(get.words('MODES', 'c', ['a', 'b']), ['a', 'b']);
  assert.throws(() => get.words('MODES', 'c', ['a']), /MODES: "b" is not one of a/);
  assert.equal(get.flag('OFF'), false);
  assert.equal(get.flag('UNSET'), true);
  assert.equal(get.program('SERVER', 'host/quorvia'), path.join(root, 'other/quorvia'));
});

test('stopAll stops every process started, those that fail too, then cleans up', async () => {
  const started = new Started();
  const order = [];
  // As the benches write them: a stop that first takes itself out.
  const self = started.add({ stop: () => started.delete(self) && order.push('self') });
  started.add({ stop: async () => { order.push('failing'); throw new Error('no'); } });
  started.add({ stop: () => order.push('plain') });
  started.finally(() => order.push('cleanup'));
  await started.stopAll();
  assert.equal(order.at(-1), 'cleanup');
  assert.deepEqual([...order].sort(), ['cleanup', 'failing', 'plain', 'self']);
  order.length = 0;
  await started.stopAll();
  assert.deepEqual(order, [], 'stopped twice');
});
