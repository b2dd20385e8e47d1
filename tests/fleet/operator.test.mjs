// What an operator meets on a fleet, each case on a fleet of its own (real
// instances behind a real haproxy): the render whatever the saved server
// state, new sessions after a failure, a stall just over the server timeout,
// restarts quicker than the health checks, plain HTTP in front of HTTPS, a
// host name with its trailing dot.
import { execFile, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { adminCommand } from '../../tools/edge/admin.mjs';
import { clusterLine } from '../../tools/edge/cluster_lines.mjs';
import { parseGauge } from '../../tools/edge/rolling_restart.mjs';
import {
  Browser, edgeServers, makeCertificate, notFound, randomOperand, request, root, startCluster, tagOf, waitFor,
} from './support.mjs';

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvia-operator-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

const counts = async (inst) => {
  const { body } = await request(new http.Agent(), 'GET', `http://127.0.0.1:${inst.metricsPort}/metrics`);
  return { sessions: parseGauge(body, 'quorvia_sessions'), active: parseGauge(body, 'quorvia_sessions_active') };
};

// The README's drop-in: the edge's state saved before a reload.
async function saveState(edge) {
  fs.writeFileSync(edge.state, await adminCommand(edge.admin, 'show servers state'));
}

async function renderWithSavedDown(fleet) {
  const [edge] = fleet.edges;
  const gone = fleet.instances[2];
  process.kill(gone.pid, 'SIGKILL');
  await waitFor('the edge to mark i3 down', async () => (await edgeServers(edge)).get('i3')?.up === false, 10);
  await saveState(edge);
  assert.match(fs.readFileSync(edge.state, 'utf8'), /^\d+ quorvia \d+ i3 127\.0\.0\.1 0 /m);
  // The same command as on a fresh edge, with the edge's own paths.
  const out = path.join(scratch, 'rendered.cfg');
  const r = spawnSync(path.join(root, 'scripts/render-haproxy-config'), ['--unprivileged',
    '--admin-socket', edge.admin, '--state-file', edge.state, '--front', new URL(edge.front).host,
    '--stats', `127.0.0.1:${edge.stats}`, '-o', out,
    ...fleet.instances.map((i) => `${i.name}=127.0.0.1:${i.port}/${i.tag}`)], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stderr, '');
  // It is what the edge runs, and a reload with that state keeps serving.
  assert.equal(fs.readFileSync(out, 'utf8'), fs.readFileSync(edge.config, 'utf8'));
  edge.child.kill('SIGUSR2');
  const browser = new Browser();
  await browser.startSession(fleet.fronts[0]);
  browser.close();
}

async function spreadAfterKill(fleet) {
  const [dead, ...live] = fleet.instances;
  process.kill(dead.pid, 'SIGKILL');
  // Browsers arriving one after another before the health checks notice:
  // every start that meets the dead one is sent again.
  const browsers = Array.from({ length: 60 }, () => new Browser());
  const sessions = [];
  for (const b of browsers) sessions.push(await b.startSession(fleet.fronts[0]));
  for (const b of browsers) b.close();
  const spread = Object.fromEntries(live.map((i) => [i.tag, sessions.filter((s) => tagOf(s) === i.tag).length]));
  process.stdout.write(`# new sessions after a SIGKILL of ${dead.name}: ${JSON.stringify(spread)}\n`);
  assert.equal(Object.values(spread).reduce((a, b) => a + b, 0), 60);
  for (const n of Object.values(spread)) assert.ok(n <= 2 * (60 / live.length), JSON.stringify(spread));
}

async function stallOverTimeout(fleet) {
  const stalled = fleet.instances[1];
  const browsers = Array.from({ length: 24 }, () => new Browser());
  const held = await Promise.all(browsers.map((b) => b.startSession(fleet.fronts[0])));
  const onIt = browsers.map((b, k) => ({ browser: b, session: held[k] })).filter((x) => tagOf(x.session) === stalled.tag);
  assert.ok(onIt.length >= 2, `${onIt.length} of 24 sessions on ${stalled.name}`);
  process.kill(stalled.pid, 'SIGSTOP');
  const cont = new Promise((resolve) => setTimeout(() => resolve(process.kill(stalled.pid, 'SIGCONT')), 2500));
  const pressed = onIt.map(async ({ browser, session }) => {
    const a = randomOperand();
    const began = Date.now();
    const answer = await browser.press(session, a, 1);
    return { ...answer, expected: String(a + 1), took: Date.now() - began };
  });
  // New sessions during the stall: some are sent to it first.
  const starters = Array.from({ length: 8 }, () => new Browser());
  const started = starters.map((b) => b.startSession(fleet.fronts[0]));
  await cont;
  for (const answer of await Promise.all(pressed)) {
    assert.equal(answer.status, 200);
    assert.ok(!answer.body.includes(notFound), 'a live session was lost to the stall');
    assert.equal(answer.result, answer.expected);
    assert.ok(answer.took <= 5000, `a press waited ${answer.took} ms`);
  }
  const fresh = await Promise.all(started);
  // Every session a browser holds there is counted as in use; a start sent
  // again elsewhere left none that is.
  const holding = [...held, ...fresh].filter((s) => tagOf(s) === stalled.tag).length;
  const seen = await counts(stalled);
  process.stdout.write(`# after a 2.5 s stall: ${holding} sessions held on ${stalled.name}, gauges ${JSON.stringify(seen)}\n`);
  assert.equal(seen.active, holding);
  assert.ok(seen.sessions >= holding);
  for (const b of [...browsers, ...starters]) b.close();
}

async function postOverPlainHttp(fleet) {
  const [plain] = fleet.fronts;
  const tlsPort = new URL(fleet.tlsFronts[0]).port;
  const browser = new Browser();
  const cases = [['POST', 308], ['PUT', 308], ['GET', 301], ['HEAD', 301]];
  for (const [method, status] of cases) {
    const answer = await browser.fetch(method, `${plain}/EXEC/1/0100000000000000000000AB`,
      method === 'POST' || method === 'PUT' ? { body: 'IW_Action=IWBUTTON1' } : {});
    assert.equal(answer.status, status, method);
    assert.equal(answer.headers.location, `https://127.0.0.1:${tlsPort}/EXEC/1/0100000000000000000000AB`);
  }
  browser.close();
}

async function trailingDotHost(fleet) {
  const browser = new Browser({ ca: fleet.ca });
  for (const host of ['quorvia.example.', 'Quorvia.Example.:443', 'quorvia.example']) {
    const start = await browser.fetch('GET', `${fleet.tlsFronts[0]}/`, { headers: { Host: host } });
    assert.equal(start.status, 302, `${host}: ${start.status} ${start.body}`);
  }
  const other = await browser.fetch('GET', `${fleet.tlsFronts[0]}/`, { headers: { Host: 'quorvia.example..' } });
  assert.equal(other.status, 421);
  browser.close();
}

// Restarts quicker than the health checks: each edge must still have seen
// every instance go and come back on its checks before the next goes.
async function rollingAtOnce(fleet) {
  const lines = path.join(scratch, 'cluster.txt');
  fs.writeFileSync(lines, [...fleet.instances.map(clusterLine.instance), ...fleet.edges.map(clusterLine.edge)].join('\n'));
  // Not spawnSync: the fleet's supervisor, in this process, restarts them.
  const r = await new Promise((resolve) => execFile(path.join(root, 'scripts/rolling-restart'),
    ['--cluster', lines, '--signal', 'TERM', '--deadline', '0', '--up-timeout', '30s'],
    (error, stdout, stderr) => resolve({ status: error ? error.code : 0, stdout, stderr })));
  assert.equal(r.status, 0, r.stderr);
  for (const edge of fleet.edges) {
    // Changes of health, not the end of a drain.
    const log = fs.readFileSync(edge.log, 'utf8').split('\n').filter((l) => /Server quorvia\/i\d is (UP|DOWN),/.test(l));
    const order = log.map((l) => /quorvia\/(i\d) is (UP|DOWN)/.exec(l).slice(1).join(' '));
    // i1 down and up again, then i2, then i3; nothing else in between.
    const told = fleet.instances.flatMap((i) => [`${i.name} DOWN`, `${i.name} UP`]);
    assert.deepEqual(order.filter((o) => told.includes(o)).slice(-told.length), told, log.join('\n'));
    assert.ok(log.filter((l) => /is UP/.test(l)).every((l) => /check passed/i.test(l)), log.join('\n'));
  }
  assert.match(r.stdout, /^restarted 3 instances in .*; no session ended$/m);
}

const certificate = makeCertificate(scratch);
const tls = { count: 1, edges: 1, tlsCert: certificate.pem, hosts: ['127.0.0.1', 'quorvia.example'] };
const cases = [
  { name: 'the render passes while the saved state holds an instance DOWN', fleet: { count: 3, edges: 1, supervise: false }, run: renderWithSavedDown },
  { name: '60 new sessions after a SIGKILL spread over the live instances', fleet: { count: 4, edges: 1, supervise: false }, run: spreadAfterKill },
  { name: 'a 2.5 s stall loses no session, and a start sent again leaves none counted in use', fleet: { count: 3, edges: 1 }, run: stallOverTimeout },
  { name: 'a rolling restart with --deadline 0 waits for every edge to see each instance come back', fleet: { count: 3, edges: 2 }, run: rollingAtOnce },
  { name: 'plain HTTP: 308 for a POST, which stays a POST, 301 for a GET', fleet: tls, run: postOverPlainHttp },
  { name: 'a Host with a trailing dot is the same name', fleet: tls, run: trailingDotHost },
];

for (const c of cases) {
  test(c.name, async (t) => {
    const fleet = await startCluster(c.fleet);
    t.after(() => fleet.stop());
    await c.run({ ...fleet, ca: certificate.ca });
  });
}
