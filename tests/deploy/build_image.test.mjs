// What deploy/containers/build-image decides before it runs dpkg-deb or
// buildah: which packages an image holds, and how dpkg would record them.
// The images themselves are podman.test.mjs's.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  BuildError, closure, debFileName, depends, fileList, installedName, parseArgs, statusEntry,
} from '../../deploy/containers/build_image.mjs';

test('depends takes the first alternative of each Depends and Pre-Depends, in the text\'s order', () => {
  const cases = [
    ['Package: a\nDepends: libc6 (>= 2.34), libgcc-s1\n', ['libc6', 'libgcc-s1']],
    ['Package: a\nPre-Depends: init-system-helpers (>= 1.54~)\nDepends: libssl3 | libssl1.1, adduser\n',
      ['init-system-helpers', 'libssl3', 'adduser']],
    ['Package: a\nDepends: python3:any (>= 3.9),libfoo:amd64|bar\n', ['python3', 'libfoo']],
    // A folded field, as dpkg allows.
    ['Package: a\nDepends: libc6,\n libzstd1 (>= 1.5.2),\n liblz4-1\nDescription: x\n', ['libc6', 'libzstd1', 'liblz4-1']],
    // Only Depends and Pre-Depends count, whatever their place.
    ['Package: a\nRecommends: b\nBuild-Depends: c\nSuggests: d\nDescription: Depends: e\n', []],
    ['Package: a\nVersion: 1\n', []],
  ];
  for (const [text, want] of cases) assert.deepEqual(depends(text), want, text);
});

test('the closure is breadth first, each package once, without the packages an image never runs', () => {
  const archive = {
    'base-files': 'Package: base-files\nPre-Depends: awk\n',
    haproxy: 'Package: haproxy\nPre-Depends: dpkg (>= 1.17.14)\nDepends: libc6 (>= 2.34), adduser, libssl3 | libssl1.1\n',
    libc6: 'Package: libc6\nDepends: libgcc-s1\n',
    libssl3: 'Package: libssl3\nDepends: libc6 (>= 2.34)\n',
    'libgcc-s1': 'Package: libgcc-s1\nDepends: gcc-12-base (= 12.2.0-14), libc6 (>= 2.35)\n',
    'gcc-12-base': 'Package: gcc-12-base\n',
  };
  const asked = [];
  const show = (p) => {
    asked.push(p);
    return archive[p] ?? null;
  };
  const wanted = closure(['base-files', 'haproxy'], show);
  assert.deepEqual(wanted.map((w) => w.name), ['base-files', 'haproxy', 'libc6', 'libssl3', 'libgcc-s1', 'gcc-12-base']);
  assert.equal(wanted[1].control, archive.haproxy);
  // Neither the skipped packages nor their dependencies are looked up.
  assert.deepEqual(asked, wanted.map((w) => w.name));

  assert.throws(() => closure(['haproxy', 'libnothing'], (p) => archive[p] ?? null),
    (e) => e instanceof BuildError && e.status === 1 && e.message === 'no Debian package libnothing');
});

test('each package is recorded as dpkg records an installed one', () => {
  const control = 'Package: libc6\nSource: glibc\nVersion: 2.36-9+deb12u4\nArchitecture: amd64\nMulti-Arch: same\n'
    + 'Depends: libgcc-s1\nDescription: GNU C Library: Shared libraries\n Contains the standard libraries.\n .\n More.\n';
  assert.equal(statusEntry(control), 'Package: libc6\nStatus: install ok installed\n'
    + `${control.slice('Package: libc6\n'.length)}\n`);
  assert.equal(installedName(control), 'libc6:amd64');
  assert.equal(installedName('Package: haproxy\nArchitecture: amd64\n'), 'haproxy');
  assert.equal(installedName('Package: gcc-12-base\nArchitecture: amd64\nMulti-Arch: foreign\n'), 'gcc-12-base');

  assert.equal(fileList('./\n./usr/\n./usr/bin/\n./usr/bin/quorvia\n./lib/x86_64-linux-gnu/libc.so.6\n'),
    '/.\n/usr\n/usr/bin\n/usr/bin/quorvia\n/lib/x86_64-linux-gnu/libc.so.6\n');
  assert.equal(fileList(''), '');

  assert.equal(debFileName('libc6', '2.36-9+deb12u4', 'amd64'), 'libc6_2.36-9+deb12u4_amd64.deb');
  assert.equal(debFileName('libgcrypt20', '1:1.10.1-3', 'amd64'), 'libgcrypt20_1%3a1.10.1-3_amd64.deb');
});

test('the command line takes a kind and one package that is there', () => {
  const isFile = (f) => f === 'quorvia_1.0.0_amd64.deb';
  assert.deepEqual(parseArgs(['quorvia', 'quorvia_1.0.0_amd64.deb'], isFile), { kind: 'quorvia', deb: 'quorvia_1.0.0_amd64.deb' });
  for (const argv of [[], ['quorvia'], ['quorvia', 'quorvia_1.0.0_amd64.deb', 'more.deb']]) {
    assert.throws(() => parseArgs(argv, isFile),
      (e) => e.status === 2 && e.message === 'usage: build-image quorvia|edge DEB (one package)', String(argv));
  }
  assert.throws(() => parseArgs(['edge', 'build/package/none.deb'], isFile),
    (e) => e.status === 1 && e.message === 'no package build/package/none.deb; run make package');
});
