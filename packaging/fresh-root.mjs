// The package check's life cycle in a fresh Debian 12 root (mmdebstrap,
// minbase) under build/: apt installs quorvia-desktop and quorvia-edge from
// the repository folder alone, with quorvia as their dependency; what they
// ship runs there; quorvia -INSTALL registers MyIWApp.service in the root's
// /etc/systemd/system; a reinstall (the upgrade path of the maintainer
// scripts) and the purge run against a stand-in systemctl that logs what it
// is asked; then nothing of the packages, the registration or the state may
// be left. The base root is kept as a tarball in build/package-root/ for a
// week, and the packages apt fetched beside it.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const suites = ['bookworm', 'bookworm-updates'].map((s) => `deb http://deb.debian.org/debian ${s} main`)
  .concat('deb http://deb.debian.org/debian-security bookworm-security main');
const week = 7 * 24 * 3600 * 1000;

function run(file, args, options = {}) {
  const r = spawnSync(file, args, { encoding: 'utf8', maxBuffer: 64 << 20, ...options });
  assert.ok(!r.error && r.status === 0, `${file} ${args.join(' ')}: ${r.error?.message ?? ''}\n${r.stdout}${r.stderr}`);
  return r.stdout;
}

// A command run inside ROOT as root's shell would: no unit folder of a test.
function inRoot(root, command, env = {}) {
  const { QUORVIA_SYSTEMD_UNIT_DIR: _, ...rest } = process.env;
  return run('chroot', [root, 'sh', '-c', command],
    { env: { ...rest, DEBIAN_FRONTEND: 'noninteractive', LC_ALL: 'C.UTF-8', ...env } });
}

function baseTarball(cache) {
  const tarball = path.join(cache, 'bookworm-minbase.tar');
  if (fs.existsSync(tarball) && Date.now() - fs.statSync(tarball).mtimeMs < week) return tarball;
  fs.mkdirSync(cache, { recursive: true });
  run('mmdebstrap', ['--variant=minbase', '--mode=root', '--format=tar', '--quiet', 'bookworm', `${tarball}.part`, ...suites]);
  fs.renameSync(`${tarball}.part`, tarball);
  return tarball;
}

const exists = (p) => {
  try {
    fs.lstatSync(p);
    return true;
  } catch {
    return false;
  }
};

export async function freshRoot(t, { repo, out, names, contents, elves, scratch }) {
  const cache = path.join(repo, 'build/package-root');
  const archives = path.join(cache, 'archives');
  const root = path.join(scratch, 'fresh');
  fs.mkdirSync(root);
  run('tar', ['-C', root, '-xf', baseTarball(cache)]);
  run('mount', ['-t', 'proc', 'proc', path.join(root, 'proc')]);
  t.after(() => spawnSync('umount', [path.join(root, 'proc')]));
  fs.copyFileSync('/etc/resolv.conf', path.join(root, 'etc/resolv.conf'));
  const policy = path.join(root, 'usr/sbin/policy-rc.d');
  // No service of a dependency (haproxy) starts in there.
  fs.writeFileSync(policy, '#!/bin/sh\nexit 101\n', { mode: 0o755 });
  fs.cpSync(out, path.join(root, 'srv/quorvia'), { recursive: true });
  fs.writeFileSync(path.join(root, 'etc/apt/sources.list.d/quorvia.list'), 'deb [trusted=yes] file:/srv/quorvia ./\n');
  fs.mkdirSync(archives, { recursive: true });
  for (const f of fs.readdirSync(archives)) fs.copyFileSync(path.join(archives, f), path.join(root, 'var/cache/apt/archives', f));

  await t.test('apt installs them from the repository folder, their dependencies from Debian', () => {
    inRoot(root, 'apt-get update -qq && apt-get install -y -qq --no-install-recommends quorvia-desktop quorvia-edge');
    for (const f of fs.readdirSync(path.join(root, 'var/cache/apt/archives')).filter((f) => /\.deb$/.test(f) && !/^quorvia/.test(f))) {
      fs.copyFileSync(path.join(root, 'var/cache/apt/archives', f), path.join(archives, f));
    }
    const status = inRoot(root, `dpkg-query -W -f='\${Package} \${Status}\\n' ${names.join(' ')}`);
    for (const name of names) assert.match(status, new RegExp(`^${name} install ok installed$`, 'm'));
    for (const program of [...elves('quorvia'), ...elves('quorvia-desktop')]) {
      const inside = `/${path.relative(path.join(scratch, 'all'), program)}`;
      assert.doesNotMatch(inRoot(root, `ldd ${inside}`), /not found/, inside);
    }
  });

  await t.test('what they ship runs there', () => {
    run(process.execPath, [path.join(repo, 'packaging/package-runs.mjs'), root, root, root, 'chroot']);
  });

  const unit = path.join(root, 'etc/systemd/system/MyIWApp.service');
  const wants = path.join(root, 'etc/systemd/system/multi-user.target.wants/MyIWApp.service');
  const log = path.join(root, 'tmp/systemctl.log');
  await t.test('quorvia -INSTALL registers the shipped unit in /etc/systemd/system', () => {
    inRoot(root, '/usr/bin/quorvia -INSTALL -SILENT', { QUORVIA_SYSTEMD_BOOTED: '1' });
    assert.equal(fs.readFileSync(unit, 'utf8'), fs.readFileSync(path.join(root, 'usr/share/quorvia/MyIWApp.service'), 'utf8'));
    assert.equal(fs.readlinkSync(wants), '/etc/systemd/system/MyIWApp.service');
    // The state systemd would keep for the services' dynamic users.
    fs.mkdirSync(path.join(root, 'var/lib/private/quorvia/8001'), { recursive: true });
    fs.writeFileSync(path.join(root, 'var/lib/private/quorvia/8001/quorvia.err'), 'a failure\n');
    fs.symlinkSync('private/quorvia', path.join(root, 'var/lib/quorvia'));
    // From here systemd seems to run: a stand-in systemctl (where apt's
    // DPkg::Path finds it; the root has no systemd) logs each call.
    fs.mkdirSync(path.join(root, 'run/systemd/system'), { recursive: true });
    fs.writeFileSync(path.join(root, 'usr/bin/systemctl'), '#!/bin/sh\necho "$*" >>/tmp/systemctl.log\n', { mode: 0o755 });
    fs.writeFileSync(policy, '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  });

  await t.test('an upgrade restarts a running MyIWApp.service and no quorvia@ instance', () => {
    inRoot(root, 'apt-get install -y -qq --reinstall quorvia');
    const calls = fs.readFileSync(log, 'utf8');
    assert.match(calls, /try-restart MyIWApp\.service/, calls);
    assert.doesNotMatch(calls, /quorvia@/, calls);
    assert.ok(exists(unit) && exists(wants), 'the upgrade unregistered MyIWApp.service');
    fs.rmSync(log);
  });

  await t.test('the purge stops and unregisters MyIWApp.service and leaves nothing', () => {
    inRoot(root, `apt-get purge -y -qq ${names.join(' ')}`);
    const calls = fs.readFileSync(log, 'utf8');
    assert.match(calls, /stop MyIWApp\.service/, calls);
    assert.match(calls, /daemon-reload/, calls);
    assert.doesNotMatch(calls, /quorvia@/, calls);
    for (const gone of [unit, wants, path.join(root, 'var/lib/quorvia'), path.join(root, 'var/lib/private/quorvia')]) {
      assert.ok(!exists(gone), `${gone.slice(root.length)} is left after the purge`);
    }
    for (const name of names) {
      for (const f of contents(name)) assert.ok(!exists(path.join(root, f)), `${f.slice(1)} is left after the purge`);
    }
    // Besides the test's own repository and apt's records of it: root's home,
    // where the runs above kept their preferences as any user's, which no
    // purge touches.
    const pruned = ['proc', 'srv/quorvia', 'etc/apt/sources.list.d/quorvia.list', 'var/lib/apt/lists',
      'var/cache/apt', 'var/log', 'tmp', 'root']
      .flatMap((p) => ['-path', path.join(root, p), '-o']).slice(0, -1);
    const left = run('find', [root, '-xdev', '(', ...pruned, ')', '-prune', '-o',
      '(', '-iname', '*quorvia*', '-o', '-iname', '*myiwapp*', ')', '-print']).trim();
    assert.equal(left, '', 'files named after the packages are left');
  });
}
