// Renders the edge's HAProxy configuration for COUNT instances (default 3),
// quorvia-0.quorvia to quorvia-(COUNT-1).quorvia, each tagged with its
// ordinal and asked for its weight by the agent on port 8091 (the drain on
// SIGTERM): edge/haproxy.cfg (plain HTTP) and overlays/tls/haproxy.cfg. The
// edges resolve the names while they run, so a recreated pod is found again.
//
//   deploy/kubernetes/render-edge-config [--check] [COUNT]
//
// --check renders into a scratch folder and fails where the files here
// differ. haproxy -c of the configurations as rendered would look the pods'
// names up, which only the cluster's DNS knows: each is checked with every
// name given as 127.0.0.1, so that no name is looked up outside the cluster.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { RenderError, checkConfig, parseRenderArgs, renderConfig } from '../../tools/edge/haproxy_config.mjs';

const name = 'render-edge-config';
const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');

// Where the TLS overlay mounts the certificate's Secret.
export const certFolder = '/etc/quorvia-edge-tls/';

export const targets = {
  plain: path.join(here, 'edge/haproxy.cfg'),
  tls: path.join(here, 'overlays/tls/haproxy.cfg'),
};

// The command line's --check and COUNT; an empty COUNT is the default, and
// what follows COUNT is not read.
export function parseArgs(argv) {
  const check = argv[0] === '--check';
  const count = (check ? argv[1] : argv[0]) || '3';
  if (!/^[1-9][0-9]*$/.test(count) || Number(count) > 256) {
    throw new RenderError(`COUNT must be 1 to 256 instances, not '${count}'`, { status: 2 });
  }
  return { check, count: Number(count) };
}

// The render's command line for each configuration; `cert` is the
// certificate the TLS one names.
export function renderArgs(count, cert) {
  const instances = ['--instances', String(count), '--pattern', 'quorvia-%d.quorvia:8080', '--agent-port', '8091'];
  const common = ['--unprivileged', '--admin-socket', '/var/lib/quorvia-edge/admin.sock',
    '--state-file', '/var/lib/quorvia-edge/server-state', '--stats', '127.0.0.1:8404', '--front', '0.0.0.0:8080'];
  return {
    plain: [...common, ...instances],
    tls: [...common, '--tls-front', '0.0.0.0:8443', '--cert', cert, '--https-port', '443', ...instances],
  };
}

// A rendered configuration as haproxy -c can check it outside the cluster:
// the instances on loopback, the certificate at `scratch`.
export function loopbackCopy(text, scratch) {
  return text.split('\n').map((line) => line.replace(/quorvia-[0-9]*\.quorvia:/, '127.0.0.1:')
    .replace(certFolder, `${scratch}/`)).join('\n');
}

// Both configurations for `count` instances, checked; `scratch` holds the
// stand-in certificate.
export function renderEdgeConfigs(count, scratch) {
  // The render reads the certificate: a scratch one stands for the Secret's.
  const cert = path.join(scratch, 'edge.pem');
  const r = spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=quorvia-edge', '-days', '1',
    '-keyout', `${cert}.key`, '-out', cert], { stdio: 'ignore' });
  if (r.error || r.status !== 0) {
    throw new RenderError(`openssl cannot make a scratch certificate: ${r.error?.message ?? `exit status ${r.status}`}`, { status: 1 });
  }
  const args = renderArgs(count, cert);
  const out = {};
  for (const cfg of ['plain', 'tls']) {
    out[cfg] = renderConfig(parseRenderArgs(args[cfg]).options).replaceAll(`${scratch}/`, certFolder);
  }
  for (const cfg of ['plain', 'tls']) {
    try {
      checkConfig(loopbackCopy(out[cfg], scratch), `${cfg}.cfg`);
    } catch (e) {
      if (e instanceof RenderError) e.status = 1;
      throw e;
    }
  }
  return out;
}

function readOrNull(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch (e) {
    if (e.code === 'ENOENT') return null;
    throw e;
  }
}

export function main(argv, { stderr = process.stderr } = {}) {
  let scratch;
  try {
    const { check, count } = parseArgs(argv);
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvia-edge-config-'));
    const out = renderEdgeConfigs(count, scratch);
    let status = 0;
    for (const [cfg, target] of Object.entries(targets)) {
      if (!check) fs.writeFileSync(target, out[cfg]);
      else if (readOrNull(target) !== out[cfg]) {
        stderr.write(`${name}: ${path.relative(repo, target)} is not what the render writes for ${count} instances; `
          + `run deploy/kubernetes/render-edge-config ${count}\n`);
        status = 1;
      }
    }
    return status;
  } catch (e) {
    if (!(e instanceof RenderError) && !e.code) throw e;
    stderr.write(`${name}: ${e.message}\n`);
    return e.status ?? 1;
  } finally {
    if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
  }
}

if (process.argv[1] && fs.realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.exitCode = main(process.argv.slice(2));
}
