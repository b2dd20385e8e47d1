// Builds a container image from one of the project's Debian packages and the
// Debian packages it needs, without a registry or a base image: each package
// from Debian's archive (cached in the cache folder) is unpacked into an empty
// root, and recorded in its dpkg status as installed, so that an image
// scanner lists every Debian package inside, as it does in a distroless
// image. There is no shell, no package manager and no maintainer script.
//
//   deploy/containers/build-image quorvia|edge DEB
//
// The Debian packages are cached in QUORVIA_IMAGE_CACHE (build/image).
// The image is tagged with the package's version and as latest:
// localhost/quorvia or localhost/quorvia-edge. podman and buildah read
// CONTAINERS_CONF (deploy/containers/containers.conf). Needs root: the root
// folder keeps the packages' owners.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const name = 'build-image';

// distroless's nonroot: no user of the host's own.
export const uid = 65532;

export const images = {
  quorvia: 'localhost/quorvia',
  // The edge's render tool runs where the manifests are built, with Node.js;
  // the image only serves the configuration it wrote.
  edge: 'localhost/quorvia-edge',
};

// Run only by maintainer scripts, which an image never runs; nodejs only by
// the edge's render tool.
export const notNeeded = new Set(['adduser', 'awk', 'debconf', 'dpkg', 'init-system-helpers', 'lsb-base', 'passwd',
  'perl-base', 'sysvinit-utils', 'nodejs']);

// A failure that ends the build with `status` and says `message`.
export class BuildError extends Error {
  constructor(message, status = 1) {
    super(message);
    this.status = status;
  }
}

// The fields of a control text (one package's stanza), in order, with
// continuation lines joined as dpkg folds them.
export function controlFields(text) {
  const fields = [];
  for (const line of text.split('\n')) {
    if (/^[ \t]/.test(line) && fields.length > 0) fields.at(-1).value += `\n${line}`;
    else {
      const m = /^([^:\s]+):[ \t]*(.*)$/.exec(line);
      if (m) fields.push({ name: m[1], value: m[2] });
    }
  }
  return fields;
}

export function controlField(text, field) {
  return controlFields(text).find((f) => f.name.toLowerCase() === field.toLowerCase())?.value;
}

// The first alternative of each Depends and Pre-Depends of a control text,
// in the text's order, without version or architecture qualifier.
export function depends(text) {
  return controlFields(text).filter((f) => f.name === 'Depends' || f.name === 'Pre-Depends')
    .flatMap((f) => f.value.split(',').map((each) => each.trim()).filter(Boolean))
    .map((each) => each.split('|')[0].trim().replace(/[ (:].*/s, ''));
}

// The closure of the dependencies from `roots`, breadth first; `show(p)`
// gives the archive's control text of the package p, or null where it knows
// none. The packages in the order they were found, with their control texts.
export function closure(roots, show) {
  const seen = new Set();
  const wanted = [];
  const queue = [...roots];
  while (queue.length > 0) {
    const p = queue.shift();
    if (seen.has(p)) continue;
    seen.add(p);
    if (notNeeded.has(p)) continue;
    const control = show(p);
    if (control === null) throw new BuildError(`no Debian package ${p}`);
    wanted.push({ name: p, control });
    queue.push(...depends(control));
  }
  return wanted;
}

// Where apt-get download writes a package: the epoch's colon escaped.
export function debFileName(p, version, arch) {
  return `${p}_${version.replace(':', '%3a')}_${arch}.deb`;
}

// dpkg's name for an installed package: a Multi-Arch: same one is qualified
// with its architecture.
export function installedName(control) {
  const p = controlField(control, 'Package');
  return controlField(control, 'Multi-Arch') === 'same' ? `${p}:${controlField(control, 'Architecture')}` : p;
}

// The package's entry of /var/lib/dpkg/status, ending in its blank line.
export function statusEntry(control) {
  const lines = control.replace(/\n$/, '').split('\n');
  return `${lines.flatMap((line) => (/^Package:/.test(line) ? [line, 'Status: install ok installed'] : [line])).join('\n')}\n\n`;
}

// A package's /var/lib/dpkg/info/P.list from `tar -t` of its data.
export function fileList(listing) {
  const lines = listing.split('\n');
  if (lines.at(-1) === '') lines.pop();
  return lines.map((line) => line.replace(/^\.\//, '/').replace(/\/$/, '') || '/.')
    .map((line) => `${line}\n`).join('');
}

// The image's state folder and buildah config's options.
export function imageConfig(kind, version, debBase) {
  const config = ['--user', `${uid}:${uid}`, '--workingdir', '/', '--stop-signal', 'SIGTERM',
    '--label', `org.opencontainers.image.version=${version}`,
    '--label', `org.opencontainers.image.source=quorvia ${kind} package ${debBase}`];
  let state;
  if (kind === 'quorvia') {
    state = '/var/lib/quorvia';
    // Metrics on 8090: the Prometheus list of exporters' default ports
    // starts at 9100 (node_exporter), so no exporter there claims it.
    config.push('--entrypoint', '["/usr/bin/quorvia"]', '--cmd', '',
      '--env', 'QUORVIA_PORT=8080', '--env', 'QUORVIA_METRICS_PORT=8090', '--env', 'QUORVIA_METRICS_ADDRESS=0.0.0.0',
      '--env', 'QUORVIA_SYSTEMD_BOOTED=0', '--env', `STATE_DIRECTORY=${state}`,
      '--port', '8080/tcp', '--port', '8090/tcp',
      '--label', 'org.opencontainers.image.title=Quorvia calculator instance');
  } else {
    state = '/var/lib/quorvia-edge';
    // The configuration comes from a volume (a ConfigMap in Kubernetes),
    // rendered with --unprivileged and the admin socket and state file in
    // the state folder. In the foreground (-db), as master and worker (-W):
    // the master, PID 1, ends the worker on SIGTERM and exits with 0, where
    // a lone worker as PID 1 would ignore SIGTERM.
    config.push('--entrypoint', '["/usr/sbin/haproxy", "-W", "-db", "-f", "/etc/quorvia-edge/haproxy.cfg"]', '--cmd', '',
      '--port', '8080/tcp', '--port', '8404/tcp',
      '--label', 'org.opencontainers.image.title=Quorvia fleet edge (HAProxy)');
  }
  config.push('--volume', state);
  return { state, config };
}

// The command line's kind and package, or a BuildError; `isFile` tells
// whether a package is there.
export function parseArgs(argv, isFile = (f) => fs.statSync(f, { throwIfNoEntry: false })?.isFile() ?? false) {
  if (argv.length !== 2) throw new BuildError(`usage: ${name} quorvia|edge DEB (one package)`, 2);
  const [kind, deb] = argv;
  if (!isFile(deb)) throw new BuildError(`no package ${deb}; run make package`);
  return { kind, deb };
}

function checkKind(kind) {
  if (!Object.hasOwn(images, kind)) throw new BuildError(`no image '${kind}' (${Object.keys(images).join(' ')})`, 2);
}

// Runs a command to its end; its output, or a BuildError with its status.
function run(cmd, args, { cwd } = {}) {
  const r = spawnSync(cmd, args, { cwd, encoding: 'utf8', maxBuffer: 1 << 26, stdio: ['ignore', 'pipe', 'inherit'] });
  if (r.error) throw new BuildError(`cannot run ${cmd}: ${r.error.message}`);
  if (r.status !== 0) throw new BuildError(`${cmd} ${args[0]} failed (exit status ${r.status ?? r.signal})`, r.status || 1);
  return r.stdout;
}

// `first | second`, streamed; resolves to the second's output where
// `capture`, and fails, as a shell's pipefail does, with the status of the
// last command that failed.
function pipe(first, second, { capture = false, quiet = false } = {}) {
  return new Promise((resolve, reject) => {
    const a = spawn(first[0], first.slice(1), { stdio: ['ignore', 'pipe', quiet ? 'ignore' : 'inherit'] });
    const b = spawn(second[0], second.slice(1), { stdio: [a.stdout, capture ? 'pipe' : 'inherit', quiet ? 'ignore' : 'inherit'] });
    // The second holds the pipe's read end; the first then sees a reader that
    // stops early as its shell pipeline would.
    a.stdout.destroy();
    const chunks = [];
    b.stdout?.on('data', (c) => chunks.push(c));
    const ends = [[a, first], [b, second]].map(([child, cmd]) => new Promise((done) => {
      child.on('error', (e) => done(new BuildError(`cannot run ${cmd[0]}: ${e.message}`)));
      child.on('close', (status, signal) => done(status === 0 ? null
        : new BuildError(`${cmd.slice(0, 2).join(' ')} failed (exit status ${status ?? signal})`, status || 1)));
    }));
    Promise.all(ends).then(([fa, fb]) => {
      if (fa || fb) reject(fb ?? fa);
      else resolve(Buffer.concat(chunks).toString('utf8'));
    });
  });
}

// The archive's control text of the candidate of `p`, or null; a machine
// whose package lists were never fetched knows no package, so the lists are
// fetched once, the first time a package is missing.
function archive() {
  let updated = false;
  const show = (p) => {
    const r = spawnSync('apt-cache', ['show', '--no-all-versions', p], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    return r.status === 0 ? r.stdout : null;
  };
  return (p) => {
    let control = show(p);
    if (control === null && !updated) {
      updated = true;
      if (spawnSync('apt-get', ['update', '-qq'], { stdio: ['ignore', 'inherit', 'inherit'] }).status === 0) control = show(p);
    }
    return control;
  };
}

// Removes every file of `dir` but those named `keep`, and every symbolic
// link, folders kept.
function pruneDocs(dir, keep) {
  let entries;
  try {
    entries = fs.readdirSync(dir, { withFileTypes: true });
  } catch (e) {
    if (e.code === 'ENOENT') return;
    throw e;
  }
  for (const e of entries) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) pruneDocs(p, keep);
    else if (e.isSymbolicLink() || (e.isFile() && e.name !== keep)) fs.rmSync(p);
  }
}

// Unpacks each package into `root` and records it in the dpkg status.
async function assemble(root, debs) {
  fs.rmSync(root, { recursive: true, force: true });
  for (const d of ['usr/bin', 'usr/sbin', 'usr/lib', 'usr/lib64', 'etc', 'var/lib/dpkg/info']) {
    fs.mkdirSync(path.join(root, d), { recursive: true });
  }
  // Merged /usr, as Debian 12 installs it: the packages still name /lib.
  for (const d of ['bin', 'sbin', 'lib', 'lib64']) fs.symlinkSync(`usr/${d}`, path.join(root, d));
  const info = path.join(root, 'var/lib/dpkg/info');
  const status = path.join(root, 'var/lib/dpkg/status');
  fs.writeFileSync(status, '');
  for (const f of debs) {
    const control = run('dpkg-deb', ['-f', f]);
    const p = installedName(control);
    await pipe(['dpkg-deb', '--fsys-tarfile', f], ['tar', '-x', '--keep-directory-symlink', '-C', root]);
    const listing = await pipe(['dpkg-deb', '--fsys-tarfile', f], ['tar', '-t'], { capture: true });
    fs.writeFileSync(path.join(info, `${p}.list`), fileList(listing));
    const md5sums = await pipe(['dpkg-deb', '--ctrl-tarfile', f], ['tar', '-xO', './md5sums'], { capture: true, quiet: true })
      .catch(() => null);
    if (md5sums !== null) fs.writeFileSync(path.join(info, `${p}.md5sums`), md5sums);
    fs.appendFileSync(status, statusEntry(control));
  }

  // What nothing in the image reads: manuals, translations, documents (but
  // each package's copyright), the character set converters (no program
  // here calls iconv).
  for (const d of ['man', 'info', 'locale', 'lintian', 'bug', 'menu', 'gcc', 'gdb']) {
    fs.rmSync(path.join(root, 'usr/share', d), { recursive: true, force: true });
  }
  fs.rmSync(path.join(root, 'usr/lib/x86_64-linux-gnu/gconv'), { recursive: true, force: true });
  pruneDocs(path.join(root, 'usr/share/doc'), 'copyright');

  fs.writeFileSync(path.join(root, 'etc/passwd'),
    `root:x:0:0:root:/root:/usr/sbin/nologin\nnonroot:x:${uid}:${uid}:nonroot:/:/usr/sbin/nologin\n`);
  fs.writeFileSync(path.join(root, 'etc/group'), `root:x:0:\nnonroot:x:${uid}:\n`);
  fs.writeFileSync(path.join(root, 'etc/nsswitch.conf'), 'hosts: files dns\n');
  fs.mkdirSync(path.join(root, 'tmp'), { recursive: true });
  fs.chmodSync(path.join(root, 'tmp'), 0o1777);
}

function imageId(ref, quiet = true) {
  const r = spawnSync('podman', ['image', 'inspect', '--format', '{{.Id}}', ref],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', quiet ? 'ignore' : 'inherit'] });
  return r.status === 0 ? r.stdout.trim() : '';
}

// Builds the image; resolves to the line that tells what it holds.
export async function build(kind, deb, { cache = process.env.QUORVIA_IMAGE_CACHE || 'build/image' } = {}) {
  const debControl = run('dpkg-deb', ['-f', deb]);
  const version = controlField(debControl, 'Version');
  checkKind(kind);
  const image = images[kind];

  // base-files for /etc/os-release, by which a scanner knows the release.
  const wanted = closure(['base-files', ...depends(debControl)], archive());

  // Each package's .deb from the archive, once.
  const debs = path.join(cache, 'debs');
  fs.mkdirSync(debs, { recursive: true });
  const files = wanted.map(({ name: p, control }) => path.join(debs,
    debFileName(p, controlField(control, 'Version'), controlField(control, 'Architecture'))));
  const fetch = wanted.filter((_, k) => !fs.existsSync(files[k])).map((w) => w.name);
  if (fetch.length > 0) {
    run('apt-get', ['download', '-qq', '-o', `APT::Sandbox::User=${os.userInfo().username}`, ...fetch], { cwd: debs });
  }

  const root = path.join(cache, `root-${kind}`);
  await assemble(root, [...files, deb]);
  const { state, config } = imageConfig(kind, version, path.basename(deb));
  if (kind === 'edge') fs.mkdirSync(path.join(root, 'etc/quorvia-edge'), { recursive: true });
  fs.mkdirSync(path.join(root, state), { recursive: true });
  fs.chownSync(path.join(root, state), uid, uid);
  fs.chmodSync(path.join(root, state), 0o700);

  const previous = imageId(`${image}:${version}`);
  const ctr = run('buildah', ['from', '--quiet', 'scratch']).trim();
  try {
    const mnt = run('buildah', ['mount', ctr]).trim();
    await pipe(['tar', '-C', root, '-c', '.'], ['tar', '-C', mnt, '-x', '--numeric-owner']);
    run('buildah', ['umount', ctr]);
    run('buildah', ['config', ...config, ctr]);
    run('buildah', ['commit', '--quiet', '--rm', ctr, `${image}:${version}`]);
  } catch (e) {
    spawnSync('buildah', ['rm', ctr], { stdio: 'ignore' });
    throw e;
  }
  run('buildah', ['tag', `${image}:${version}`, `${image}:latest`]);
  // The image this one replaces, unless a container or another tag holds it.
  if (previous && previous !== imageId(`${image}:${version}`, false)) {
    spawnSync('podman', ['rmi', previous], { stdio: 'ignore' });
  }
  const size = Number(run('podman', ['image', 'inspect', '--format', '{{.Size}}', `${image}:${version}`]).trim());
  const names = wanted.map((w) => w.name);
  return `${name}: ${image}:${version} (${Math.floor(size / 1000000)} MB; ${names.length} Debian packages: ${names.join(' ')})`;
}

export async function main(argv) {
  try {
    const { kind, deb } = parseArgs(argv);
    process.stdout.write(`${await build(kind, deb)}\n`);
    return 0;
  } catch (e) {
    if (!(e instanceof BuildError)) throw e;
    process.stderr.write(`${e.message.startsWith('usage:') ? '' : `${name}: `}${e.message}\n`);
    return e.status;
  }
}

if (process.argv[1] && fs.realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.exitCode = await main(process.argv.slice(2));
}
