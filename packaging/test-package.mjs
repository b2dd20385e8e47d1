// The package check (`make test-package`), on the harness: the source package
// and quorvia, quorvia-desktop and quorvia-edge in build/package (built with
// packaging/build-package when absent) as Debian's tools see them (control
// data, files, lintian --pedantic, hardening-check, systemd-analyze), what
// they ship run from unpacked folders (packaging/package-runs.mjs), and, as
// root with mmdebstrap, their life in a fresh Debian 12 root under build/:
// installed by apt from the repository folder alone, run, registered as a
// service, upgraded and purged, leaving nothing behind. Nothing is installed
// on this machine itself.
//
//   node tools/harness/run-tests.mjs --timeout 900000 packaging/test-package.mjs
//
// QUORVIA_PACKAGE_DIR: the folder of the packages (default build/package).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = fileURLToPath(new URL('..', import.meta.url));
const out = path.resolve(process.env.QUORVIA_PACKAGE_DIR ?? path.join(repo, 'build/package'));
const names = ['quorvia', 'quorvia-desktop', 'quorvia-edge'];
const maintainer = 'Quorvia developers <developers@quorvia.org>';
const scratch = fs.mkdtempSync(path.join(repo, 'build/package-check-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

function run(file, args, { status = 0, ...options } = {}) {
  const r = spawnSync(file, args, { encoding: 'utf8', maxBuffer: 64 << 20, ...options });
  assert.ok(!r.error, `${file}: ${r.error?.message}`);
  if (status !== null) {
    assert.equal(r.status, status, `${file} ${args.join(' ')}:\n${r.stdout}${r.stderr}`);
  }
  return r;
}
const output = (file, args, options) => run(file, args, options).stdout;
const has = (tool) => spawnSync('sh', ['-c', `command -v ${tool}`]).status === 0;

const deb = {};
let version;
// Each package's bare dependency names, and its files ("./path", no folders).
const field = (name, f) => output('dpkg-deb', ['-f', deb[name], f]).trim();
const relations = (text) => text.split(/[,|]/).map((r) => r.replace(/\(.*\)|:.*/g, '').trim()).filter(Boolean);
const contents = (name) => output('dpkg-deb', ['-c', deb[name]]).split('\n')
  .filter((line) => line && !line.startsWith('d'))
  .map((line) => line.split(/\s+/)[5]).sort();
const unpacked = path.join(scratch, 'all');
const elves = (name) => contents(name).map((f) => path.join(unpacked, f))
  .filter((f) => fs.readFileSync(f).subarray(0, 4).toString('latin1') === '\x7fELF');

before(() => {
  if (!fs.existsSync(out) || !fs.readdirSync(out).some((f) => f.endsWith('.deb'))) {
    run(path.join(repo, 'packaging/build-package'), [out]);
  }
  for (const file of fs.readdirSync(out).filter((f) => f.endsWith('.deb'))) {
    deb[output('dpkg-deb', ['-f', path.join(out, file), 'Package']).trim()] = path.join(out, file);
  }
  assert.deepEqual(Object.keys(deb).sort(), names);
  version = output('dpkg-parsechangelog', ['-l', path.join(repo, 'debian/changelog'), '-SVersion']).trim();
  fs.mkdirSync(unpacked);
  for (const name of names) run('dpkg-deb', ['-x', deb[name], unpacked]);
});

test('control data, licence and changelog of each package', () => {
  for (const name of names) {
    assert.equal(field(name, 'Version'), version, name);
    assert.equal(field(name, 'Maintainer'), maintainer, name);
    for (const f of ['Description', 'Section', 'Priority']) assert.ok(field(name, f), `${name} has no ${f}`);
    const copyright = fs.readFileSync(path.join(unpacked, `usr/share/doc/${name}/copyright`), 'utf8');
    assert.match(copyright, /^Format: https:\/\/www\.debian\.org\/doc\/packaging-manuals\/copyright-format\/1\.0\/$/m);
    assert.match(copyright, /^License: Apache-2\.0$/m, `${name}'s copyright names no SPDX licence`);
    const changelog = output('zcat', [path.join(unpacked, `usr/share/doc/${name}/changelog.gz`)]);
    assert.match(changelog, new RegExp(`^quorvia \\(${version.replace(/\./g, '\\.')}\\) `), `${name}'s changelog`);
    // Owners and modes as dpkg will install them: programs, and the edge's
    // modules that are programs too (a #! line), executable.
    for (const line of output('dpkg-deb', ['-c', deb[name]]).trim().split('\n')) {
      const [mode, owner, , , , file] = line.split(/\s+/);
      const program = /^\.\/usr\/(bin|libexec)\//.test(file) ||
        (file.endsWith('.mjs') && fs.readFileSync(path.join(unpacked, file)).subarray(0, 2).toString() === '#!');
      const want = file.endsWith('/') ? 'drwxr-xr-x' : program ? '-rwxr-xr-x' : '-rw-r--r--';
      assert.equal(mode, want, `${name}: ${file}`);
      assert.equal(owner, 'root/root', `${name}: ${file}`);
    }
  }
  assert.ok(fs.readFileSync(path.join(repo, 'LICENSE'), 'utf8').includes('Apache License\n                           Version 2.0'));
});

test('the files of each package', () => {
  const doc = (name) => [`./usr/share/doc/${name}/changelog.gz`, `./usr/share/doc/${name}/copyright`];
  const expected = {
    quorvia: ['./lib/systemd/system/quorvia@.service', './usr/bin/quorvia', './usr/bin/quorvia-calc',
      ...doc('quorvia'), './usr/share/lintian/overrides/quorvia', './usr/share/man/man1/quorvia-calc.1.gz',
      './usr/share/man/man1/quorvia.1.gz', './usr/share/quorvia/MyIWApp.service'],
    'quorvia-desktop': ['./usr/libexec/quorvia/quorvia-desktop', './usr/share/applications/quorvia.desktop',
      ...doc('quorvia-desktop'), './usr/share/icons/hicolor/scalable/apps/quorvia.svg',
      './usr/share/lintian/overrides/quorvia-desktop'],
    // The edge's modules are whatever packaging/CMakeLists.txt lists; here
    // only the commands, the template and that each module is one of ours.
    'quorvia-edge': ['./usr/bin/quorvia-render-haproxy-config', './usr/bin/quorvia-rolling-restart',
      ...doc('quorvia-edge'), './usr/share/man/man1/quorvia-render-haproxy-config.1.gz',
      './usr/share/man/man1/quorvia-rolling-restart.1.gz', './usr/share/quorvia-edge/quorvia.cfg.in'],
  };
  for (const name of ['quorvia', 'quorvia-desktop']) assert.deepEqual(contents(name), expected[name].sort(), name);
  const edge = contents('quorvia-edge');
  const modules = edge.filter((f) => f.endsWith('.mjs'));
  assert.deepEqual(edge.filter((f) => !f.endsWith('.mjs')), expected['quorvia-edge'].sort());
  assert.ok(modules.length > 0, 'quorvia-edge ships no module');
  for (const m of modules) {
    assert.match(m, /^\.\/usr\/share\/quorvia-edge\//);
    assert.doesNotMatch(m, /run-tests\.mjs$/, 'the test runner ships');
  }
  assert.ok(fs.readFileSync(path.join(unpacked, 'usr/share/quorvia-edge/quorvia.cfg.in'))
    .equals(fs.readFileSync(path.join(repo, 'deploy/haproxy/quorvia.cfg.in'))));
});

test('relations: each library a program links comes from a package it depends on', () => {
  const depends = Object.fromEntries(names.map((n) => [n, relations(field(n, 'Depends'))]));
  assert.ok(depends.quorvia.includes('libmicrohttpd12'));
  const gui = depends.quorvia.filter((d) => /^lib(qt|x11|xcb|gl|egl|wayland|gtk|gdk|fontconfig|freetype)/.test(d));
  assert.deepEqual(gui, [], 'quorvia depends on GUI libraries');
  assert.ok(relations(field('quorvia', 'Suggests')).includes('quorvia-desktop'));
  assert.ok(field('quorvia-desktop', 'Depends').includes(`quorvia (= ${version})`));
  assert.ok(depends['quorvia-desktop'].includes('qt6-qpa-plugins'));
  assert.equal(field('quorvia-edge', 'Architecture'), 'all');
  for (const p of ['haproxy', 'nodejs']) assert.ok(depends['quorvia-edge'].includes(p));
  const multiarch = output('dpkg-architecture', ['-qDEB_HOST_MULTIARCH']).trim();
  const cache = output('ldconfig', ['-p']).split('\n').map((l) => l.trim().split(' => '));
  for (const name of ['quorvia', 'quorvia-desktop']) {
    for (const program of elves(name)) {
      for (const [, lib] of output('objdump', ['-p', program]).matchAll(/^\s*NEEDED\s+(\S+)$/gm)) {
        const at = cache.find(([left, right]) => left.startsWith(`${lib} `) && right?.includes(`/${multiarch}/`))?.[1];
        assert.ok(at, `${path.basename(program)} needs ${lib}, which this system lacks`);
        // dpkg knows a library by the path it shipped it as (/lib or /usr/lib).
        const owner = [at, fs.realpathSync(at)].map((p) => run('dpkg', ['-S', p], { status: null }))
          .find((r) => r.status === 0)?.stdout.split(/[:,]/)[0];
        assert.ok(owner, `no package owns ${at}`);
        assert.ok(depends[name].includes(owner), `${path.basename(program)} needs ${lib} from ${owner}, not in ${name}'s Depends`);
      }
    }
  }
});

test('the desktop entry, the icon and the manual pages', () => {
  const entry = path.join(unpacked, 'usr/share/applications/quorvia.desktop');
  const text = fs.readFileSync(entry, 'utf8');
  assert.match(text, /^Exec=quorvia -noservice$/m);
  assert.match(text, /^Icon=quorvia$/m);
  if (has('desktop-file-validate')) run('desktop-file-validate', [entry]);
  assert.match(fs.readFileSync(path.join(unpacked, 'usr/share/icons/hicolor/scalable/apps/quorvia.svg'), 'utf8'), /<svg/);
  const sections = {
    quorvia: ['ENVIRONMENT', 'FILES', 'SIGNALS'], 'quorvia-calc': ['BATCH PROTOCOL'],
    'quorvia-render-haproxy-config': [], 'quorvia-rolling-restart': [],
  };
  for (const [page, own] of Object.entries(sections)) {
    const file = path.join(unpacked, `usr/share/man/man1/${page}.1.gz`);
    const source = output('zcat', [file]);
    // The package's own paths: what it installs under /usr, none under /usr/local.
    assert.doesNotMatch(source, /\/usr\/local\/share\/quorvia/, `${page}(1) names /usr/local/share`);
    for (const [p] of source.replaceAll('\\-', '-').matchAll(/\/usr\/share\/quorvia[^\s,)]*/g)) {
      const named = p.replace(/[.;:']+$/, '');
      assert.ok(fs.existsSync(path.join(unpacked, named)), `${page}(1) names ${named}, which no package installs`);
    }
    for (const s of ['NAME', 'SYNOPSIS', 'DESCRIPTION', 'OPTIONS', 'EXIT STATUS', 'SEE ALSO', ...own]) {
      assert.match(source, new RegExp(`^\\.SH "?${s}"?$`, 'm'), `${page}(1) has no ${s} section`);
    }
    if (has('man')) {
      const r = run('man', ['--warnings', '-E', 'UTF-8', '-l', '-Tutf8', '-Z', file],
        { env: { ...process.env, LC_ALL: 'C.UTF-8', MANWIDTH: '80' } });
      assert.equal(r.stderr, '', `${page}(1) does not render cleanly`);
    }
  }
});

// The generated maintainer scripts, as dpkg runs them.
function scripts(name) {
  const dir = path.join(scratch, `control-${name}`);
  if (!fs.existsSync(dir)) run('dpkg-deb', ['-e', deb[name], dir]);
  return Object.fromEntries(['preinst', 'postinst', 'prerm', 'postrm']
    .map((s) => [s, fs.existsSync(path.join(dir, s)) ? fs.readFileSync(path.join(dir, s), 'utf8') : '']));
}

test('maintainer scripts: no service enabled or started, no quorvia@ instance stopped or restarted', () => {
  for (const name of names) {
    for (const [script, text] of Object.entries(scripts(name))) {
      const code = text.split('\n').filter((l) => !/^\s*#/.test(l)).join('\n');
      assert.doesNotMatch(code, /\b(enable|start|restart|reload-or-restart)\b[^\n]*quorvia@/, `${name}'s ${script}`);
      assert.doesNotMatch(code, /quorvia@[^\n]*\b(stop|restart|start)\b/, `${name}'s ${script}`);
      assert.doesNotMatch(code, /deb-systemd-helper\s+enable|systemctl[^\n]*\benable\b|\bstart MyIWApp/, `${name}'s ${script}`);
    }
  }
  const { postinst, prerm, postrm } = scripts('quorvia');
  assert.match(postinst, /try-restart MyIWApp\.service/);
  assert.match(prerm, /"\$1" = remove/);
  assert.match(prerm, /rm -f "\$wants" "\$unit"/);
  assert.match(postrm, /"\$1" = purge[^]*rm -rf \/var\/lib\/quorvia \/var\/lib\/private\/quorvia/);
});

test('units: each names its manual, runs as nobody, and systemd-analyze rates it 2.0 at most', {
  skip: !has('systemd-analyze') && 'no systemd-analyze',
}, () => {
  const units = path.join(scratch, 'units');
  fs.mkdirSync(units);
  const myiwapp = fs.readFileSync(path.join(unpacked, 'usr/share/quorvia/MyIWApp.service'), 'utf8');
  const template = fs.readFileSync(path.join(unpacked, 'lib/systemd/system/quorvia@.service'), 'utf8');
  for (const unit of [myiwapp, template]) {
    assert.match(unit, /^Documentation=man:quorvia\(1\)$/m);
    assert.match(unit, /^DynamicUser=yes$/m);
    assert.match(unit, /^CapabilityBoundingSet=$/m);
    assert.match(unit, /^ExecStart="\/usr\/bin\/quorvia"$/m);
  }
  assert.match(myiwapp, /^StateDirectory=quorvia$/m);
  assert.match(template, /^Environment=QUORVIA_THREADS=1$/m);
  fs.writeFileSync(path.join(units, 'MyIWApp.service'), myiwapp);
  fs.writeFileSync(path.join(units, 'quorvia@8001.service'), template);
  for (const unit of ['MyIWApp.service', 'quorvia@8001.service']) {
    const report = output('systemd-analyze', ['security', '--offline=yes', '--no-pager', path.join(units, unit)]);
    const score = /Overall exposure level for \S+: ([0-9.]+)/.exec(report)?.[1];
    assert.ok(score, `systemd-analyze gave no exposure for ${unit}`);
    process.stdout.write(`# systemd-analyze security: ${unit} ${score}\n`);
    assert.ok(Number(score) <= 2.0, `${unit} is rated ${score}:\n${report}`);
  }
});

test('lintian --pedantic: no error, warning or pedantic tag on the source or any package', {
  skip: !has('lintian') && 'no lintian',
}, () => {
  const dsc = fs.readdirSync(out).find((f) => f.endsWith('.dsc'));
  assert.ok(dsc, 'no source package');
  for (const file of [path.join(out, dsc), ...names.map((n) => deb[n])]) {
    const r = run('lintian', ['--pedantic', '--display-info', '--tag-display-limit', '0', file], { status: null });
    assert.ok(r.status <= 1, `lintian could not check ${file}:\n${r.stderr}`);
    const tags = r.stdout.split('\n').filter((l) => /^[EWP]: /.test(l));
    assert.deepEqual(tags, [], `lintian on ${path.basename(file)}`);
    // Informational tags fail nothing, but each needs an override with its
    // reason in debian/: shown so that a new one is seen.
    for (const l of r.stdout.split('\n').filter((x) => x.startsWith('I: '))) process.stdout.write(`# ${l}\n`);
  }
});

// hardening-check's CET test reads the property note that the linker writes
// only when every object has it, and Debian 12's crt1.o has none (no program
// linked on Debian 12 passes it, /bin/ls neither): the code's own marks are
// checked instead, endbr64 where an indirect branch may land.
test('hardening-check: every program has what the distribution\'s flags give', {
  skip: !has('hardening-check') && 'no hardening-check',
}, () => {
  for (const program of [...elves('quorvia'), ...elves('quorvia-desktop')]) {
    run('hardening-check', ['--nocfprotection', program]);
    assert.match(output('objdump', ['-d', program]), /endbr64/, `${path.basename(program)} lacks -fcf-protection`);
  }
});

// Each from scratch, with only the packages it depends on.
test('what the packages ship runs from unpacked folders', () => {
  const folders = { server: ['quorvia'], desktop: ['quorvia', 'quorvia-desktop'], edge: ['quorvia-edge'] };
  for (const [folder, packages] of Object.entries(folders)) {
    fs.mkdirSync(path.join(scratch, folder));
    for (const name of packages) run('dpkg-deb', ['-x', deb[name], path.join(scratch, folder)]);
  }
  run(process.execPath, [path.join(repo, 'packaging/package-runs.mjs'),
    ...Object.keys(folders).map((f) => path.join(scratch, f))]);
});

const rootless = process.getuid() !== 0 ? 'needs root' : !has('mmdebstrap') && 'no mmdebstrap';
test('a fresh Debian 12 root: installed from the repository by apt, registered, upgraded, purged', {
  skip: rootless,
}, async (t) => {
  const { freshRoot } = await import('./fresh-root.mjs');
  await freshRoot(t, { repo, out, names, contents, elves, scratch });
});
