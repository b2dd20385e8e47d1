// A real fleet for the tests: the built program behind Debian's haproxy on
// loopback, started as scripts/run-cluster starts it, and clients that
// behave like browsers (one keep-alive connection each, a Gecko User-Agent,
// the page's own form posts).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import assert from 'node:assert/strict';
import { adminCommand, parseServersState } from '../../tools/edge/admin.mjs';
import { alive, waitFor } from '../../tools/edge/process.mjs';
import { startCluster as harnessCluster } from '../../tools/harness/cluster.mjs';
import { pressForm } from '../../tools/harness/program.mjs';
import { buildDir as builtIn, root } from '../../tools/harness/run.mjs';

export { root };
export const buildDir = builtIn();
export const userAgent = 'Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0';
export const notFound = 'Session not found. Session may have expired.';

export { alive, waitFor };

// The quorvia backend's servers as an edge (its admin socket) sees them.
export const edgeServers = async (edge) =>
  parseServersState(await adminCommand(edge.admin, 'show servers state quorvia'), 'quorvia');
// The instance tag a session's identifier begins with.
export const tagOf = (session) => session.id.slice(0, 2);

// A throwaway certificate for 127.0.0.1, certificate and key in one PEM.
export function makeCertificate(dir) {
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
    '-keyout', key, '-out', cert], { stdio: 'ignore' });
  const pem = path.join(dir, 'edge.pem');
  fs.writeFileSync(pem, fs.readFileSync(cert, 'utf8') + fs.readFileSync(key, 'utf8'));
  return { pem, ca: fs.readFileSync(cert) };
}

// Starts the fleet as run-cluster does (the harness's startCluster), with
// the edges' logs in its folder. stop() also fails when anything it started
// is left running.
export async function startCluster({ count = 3, tlsCert, ...options } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvia-fleet-'));
  let cluster;
  try {
    cluster = await harnessCluster({ count, tlsCert, dir, ...options });
  } catch (e) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw e;
  }
  const stop = cluster.stop;
  return {
    ...cluster,
    stats: cluster.edges.map((e) => e.stats),
    async stop() {
      const edges = edgePids(dir);
      const pids = cluster.instances.map((i) => i.pid);
      try {
        await stop();
      } finally {
        const left = [...pids, ...edges].filter(alive);
        for (const pid of left) process.kill(pid, 'SIGKILL');
        fs.rmSync(dir, { recursive: true, force: true });
        assert.deepEqual(left, [], 'the cluster left processes running');
      }
    },
  };
}

// The haproxy processes (masters and workers) that run a configuration
// from `dir`.
export function edgePids(dir) {
  return fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).filter((d) => {
    try {
      const args = fs.readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0');
      return path.basename(args[0]) === 'haproxy' && args.some((a) => a.startsWith(dir + path.sep));
    } catch {
      return false;
    }
  }).map(Number);
}

// The edge's own view of one instance on one node: "UP", "DOWN", ...
export async function instanceStatus(statsPort, name) {
  const { body } = await request(new http.Agent(), 'GET', `http://127.0.0.1:${statsPort}/;csv`);
  const row = body.split('\n').map((l) => l.split(',')).find((f) => f[0] === 'quorvia' && f[1] === name);
  return row?.[17];
}

export async function metrics(statsPort, scope) {
  const q = scope ? `?scope=${scope}` : '';
  return (await request(new http.Agent(), 'GET', `http://127.0.0.1:${statsPort}/metrics${q}`)).body;
}

export function request(agent, method, url, { body, headers = {} } = {}) {
  const u = new URL(url);
  const mod = u.protocol === 'https:' ? https : http;
  return new Promise((resolve, reject) => {
    const req = mod.request(u, {
      method, agent,
      headers: {
        'User-Agent': userAgent,
        ...(body !== undefined ? { 'Content-Type': 'application/x-www-form-urlencoded',
          'Content-Length': Buffer.byteLength(body) } : {}),
        ...headers,
      },
      timeout: 20_000,
      // A Host header naming another site must not change whom TLS checks.
      checkServerIdentity: (_, cert) => tls.checkServerIdentity(u.hostname, cert),
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (s) => (text += s));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text,
        reused: req.reusedSocket }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${url}: no answer within 20 s`)));
    req.on('error', (e) => {
      if (['ECONNRESET', 'EPIPE'].includes(e.code) && req.reusedSocket) e.reusedSocket = true;
      reject(e);
    });
    req.end(body);
  });
}

export function fieldValue(page, name) {
  const m = new RegExp(`<input[^>]*name="${name}"[^>]*value="([^"]*)"`).exec(page);
  return m?.[1];
}

// One browser: a keep-alive connection of its own to the edge.
export class Browser {
  constructor({ ca } = {}) {
    this.agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    this.tlsAgent = new https.Agent({ keepAlive: true, maxSockets: 1, ca });
  }
  // A kept connection the edge closed just as the request went out (an edge
  // node stopping or reloading ends its idle connections) fails before any
  // answer; a browser then sends the request again on a new connection, and
  // so does this one, once.
  async fetch(method, url, options) {
    const agent = url.startsWith('https:') ? this.tlsAgent : this.agent;
    try {
      return await request(agent, method, url, options);
    } catch (e) {
      if (!e.reusedSocket) throw e;
      this.retries = (this.retries ?? 0) + 1;
      return request(agent, method, url, options);
    }
  }
  close() {
    this.agent.destroy();
    this.tlsAgent.destroy();
  }
  // GET / and the first page; the session's address comes from Location.
  async startSession(front, { headers } = {}) {
    const start = await this.fetch('GET', `${front}/`, { headers });
    assert.equal(start.status, 302, `start through ${front}: ${start.status} ${start.body}`);
    const location = start.headers.location;
    const m = /^(https?:\/\/[^/]+)\/EXEC\/0\/([0-9A-F]{24})$/.exec(location);
    assert.ok(m, `start redirect: ${location}`);
    const session = { base: m[1], id: m[2], track: 0 };
    const page = await this.fetch('GET', location);
    assert.equal(page.status, 200);
    assert.equal(fieldValue(page.body, 'IWEDIT3'), '', `first page: ${page.body.slice(0, 300)}`);
    session.track = nextTrack(page.body, session.id);
    return session;
  }
  // Presses "+" on a and b; resolves to the answer and, when it is the page,
  // the result field. `via` sends it through another front than the start's.
  async press(session, a, b, { via, id = session.id } = {}) {
    const base = via ?? session.base;
    const answer = await this.fetch('POST', `${base}/EXEC/${session.track}/${id}`, {
      body: pressForm(a, b),
    });
    const result = fieldValue(answer.body, 'IWEDIT3');
    if (result !== undefined) session.track = nextTrack(answer.body, session.id);
    return { ...answer, result };
  }
}

function nextTrack(page, id) {
  const m = /<form[^>]*action="\/EXEC\/(\d+)\/([0-9A-F]+)"/.exec(page);
  assert.ok(m && m[2] === id, `form action of ${id}: ${m?.[0]}`);
  return Number(m[1]);
}

// Whether the session lives on the instance at `port`, asked of it directly.
// A GET for the current page is served (and moves the track on) only there.
export async function livesOn(session, port) {
  const agent = new http.Agent();
  const answer = await request(agent, 'GET', `http://127.0.0.1:${port}/EXEC/${session.track}/${session.id}`);
  if (answer.body.includes(notFound)) return false;
  assert.equal(fieldValue(answer.body, 'IWEDIT3') !== undefined, true, answer.body.slice(0, 300));
  session.track = nextTrack(answer.body, session.id);
  return true;
}

export function randomOperand() {
  return Math.floor(Math.random() * 1_000_000);
}
