// The fleet as an operator builds it from deploy/README.md, on machines of
// its own: network namespaces on one bridge for three instance machines, two
// edge machines and a client, the edges' host names being no peer names.
// The edges run the rendered file as the README renders it (Debian's user,
// group and chroot included). Needs root; skipped otherwise.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { adminCommand } from '../../tools/edge/admin.mjs';
import { writeConfig } from '../../tools/edge/haproxy_config.mjs';
import { startHaproxy } from '../../tools/edge/haproxy_process.mjs';
import { waitFor } from '../../tools/edge/process.mjs';
import { startInstance } from '../../tools/harness/program.mjs';
import { buildDir, edgeServers } from './support.mjs';

function why() {
  if (process.getuid?.() !== 0) return 'needs root, for ip netns';
  for (const [tool, args] of [['ip', ['netns', 'list']], ['haproxy', ['-v']], ['unshare', ['--version']]]) {
    try {
      execFileSync(tool, args, { stdio: 'ignore' });
    } catch {
      return `needs ${tool} ${args[0]}`;
    }
  }
  return undefined;
}

const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });
const subnet = '10.231.77';
const apps = [1, 2, 3].map((k) => ({ name: `app${k}`, addr: `${subnet}.${k}`, tag: `0${k}` }));
const lbs = [1, 2].map((k) => ({ name: `lb${k}`, addr: `${subnet}.${10 + k}`, host: `edge-${k}.fleet.example.net` }));
const client = { name: 'client', addr: `${subnet}.50` };

// Namespaces named after this process, so that runs never meet; the bridge
// has a namespace of its own, so the host's network is never touched.
function buildNetwork(prefix) {
  const made = [];
  const ns = (m) => `${prefix}-${m.name}`;
  const bridge = `${prefix}-sw`;
  const add = (name) => {
    ip('netns', 'add', name);
    made.push(name);
    ip('-n', name, 'link', 'set', 'lo', 'up');
  };
  try {
    add(bridge);
    ip('-n', bridge, 'link', 'add', 'br0', 'type', 'bridge');
    ip('-n', bridge, 'link', 'set', 'br0', 'up');
    for (const m of [...apps, ...lbs, client]) {
      add(ns(m));
      ip('-n', ns(m), 'link', 'add', 'eth0', 'type', 'veth', 'peer', 'name', m.name, 'netns', bridge);
      ip('-n', bridge, 'link', 'set', m.name, 'master', 'br0', 'up');
      ip('-n', ns(m), 'addr', 'add', `${m.addr}/24`, 'dev', 'eth0');
      ip('-n', ns(m), 'link', 'set', 'eth0', 'up');
    }
  } catch (e) {
    removeNetwork(made);
    throw new Error(`cannot build the network: ${e.stderr ?? e.message}`);
  }
  return { ns, made };
}

function removeNetwork(made) {
  for (const name of made.reverse()) {
    try {
      ip('netns', 'del', name);
    } catch {
      // Already gone.
    }
  }
}

// Runs the browsers' side inside the client machine: `phase` of the script
// below, with the sessions kept in `file` between phases. Resolves to its
// report.
function clientPhase(namespace, phase, file, fronts) {
  const support = pathToFileURL(path.join(path.dirname(new URL(import.meta.url).pathname), 'support.mjs')).href;
  const script = `
    import fs from 'node:fs';
    import { Browser, randomOperand } from ${JSON.stringify(support)};
    const [phase, file, ...fronts] = process.argv.slice(1);
    const report = { wrong: [] };
    const browser = new Browser();
    const sessions = phase === 'start' ? [] : JSON.parse(fs.readFileSync(file, 'utf8'));
    if (phase === 'start') {
      for (let k = 0; k < 24; k++) sessions.push(await browser.startSession(fronts[0]));
    }
    for (const [k, s] of sessions.entries()) {
      const [a, b] = [randomOperand(), randomOperand()];
      const answer = await browser.press(s, a, b, { via: fronts[k % fronts.length] });
      if (answer.result !== String(a + b)) report.wrong.push(s.id + ': ' + answer.status + ' ' + answer.body.slice(0, 120));
    }
    report.tags = [...new Set(sessions.map((s) => s.id.slice(0, 2)))].sort();
    fs.writeFileSync(file, JSON.stringify(sessions));
    browser.close();
    process.stdout.write(JSON.stringify(report));
  `;
  return new Promise((resolve, reject) => {
    const child = spawn('ip', ['netns', 'exec', namespace, process.execPath, '--input-type=module', '-e', script,
      phase, file, ...fronts], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.setEncoding('utf8').on('data', (s) => (out += s));
    child.stderr.setEncoding('utf8').on('data', (s) => (err += s));
    child.on('exit', (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`client ${phase}: ${code}\n${err}`))));
  });
}

// Builds the machines, starts the instances and the edges; all is undone
// when the test ends.
async function fleetOnMachines(t, prefix, { tagged }) {
  const { ns, made } = buildNetwork(prefix);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvia-netns-'));
  const running = [];
  t.after(async () => {
    for (const stop of running.reverse()) await stop().catch(() => {});
    removeNetwork(made);
    fs.rmSync(dir, { recursive: true, force: true });
  });

  // Each instance machine: the program (with its tag), its metrics listener
  // on the machine's address, as the README's drop-ins set them.
  for (const m of apps) {
    const folder = path.join(dir, m.name);
    fs.mkdirSync(folder);
    fs.copyFileSync(path.join(buildDir, 'host', 'quorvia'), path.join(folder, 'quorvia'));
    const instance = await startInstance({
      program: 'ip', args: ['netns', 'exec', ns(m), path.join(folder, 'quorvia'), '-noservice'], cwd: folder,
      env: { QUORVIA_PORT: 8001, QUORVIA_INSTANCE_TAG: tagged ? m.tag : undefined, QUORVIA_METRICS_PORT: 9001,
        QUORVIA_METRICS_ADDRESS: m.addr },
    });
    running.push(() => instance.stop());
  }

  // The README's rendering, the same for both edges but for the paths that
  // two edges on one file system cannot share; untagged instances need the
  // edges as peers, each named by --local-peer.
  const edges = lbs.map((m) => {
    const config = path.join(dir, `${m.name}.cfg`);
    const admin = path.join(dir, `${m.name}.sock`);
    const state = path.join(dir, `${m.name}.state`);
    fs.writeFileSync(state, '1\n');
    writeConfig({
      fronts: ['*:80'], instances: apps.map((a, k) => `i${k + 1}=${a.addr}:8001${tagged ? `/${a.tag}` : ''}`),
      adminSocket: admin, stateFile: state,
      ...(tagged ? {} : { peers: lbs.map((l) => `${l.name}=${l.addr}:10000`), localPeer: m.name }),
    }, config);
    const log = path.join(dir, `${m.name}.log`);
    return { ...m, config, admin, log, front: `http://${m.addr}` };
  });
  async function startEdge(edge) {
    // A UTS namespace gives the edge machine its own host name.
    edge.haproxy = await startHaproxy({
      config: edge.config, admin: edge.admin, log: edge.log,
      prefix: ['ip', 'netns', 'exec', ns(edge), 'unshare', '--uts', 'sh', '-c', 'hostname "$0" && exec "$@"', edge.host],
      ready: async () => {
        if (!fs.existsSync(edge.admin)) return false;
        const servers = await edgeServers(edge);
        return servers.size === apps.length && [...servers.values()].every((s) => s.up);
      },
    });
    edge.child = edge.haproxy.child;
    const uts = execFileSync('nsenter', ['-t', String(edge.child.pid), '-u', 'hostname'], { encoding: 'utf8' }).trim();
    assert.equal(uts, edge.host);
  }
  async function stopEdge(edge) {
    const running = edge.haproxy;
    edge.haproxy = edge.child = undefined;
    await running?.stop();
  }
  for (const edge of edges) {
    await startEdge(edge);
    running.push(() => stopEdge(edge));
  }
  return { ns, edges, fronts: edges.map((e) => e.front), startEdge, stopEdge,
    sessions: path.join(dir, 'sessions.json') };
}

const reason = why();

test('edges on machines of their own, named unlike any peer, serve every session; reloads and restarts lose none', { skip: reason, timeout: 90_000 }, async (t) => {
  const { ns, edges, fronts, startEdge, stopEdge, sessions } = await fleetOnMachines(t, `qv${process.pid}t`, { tagged: true });

  // Started through lb1, on every instance; each goes on through lb2.
  const started = await clientPhase(ns(client), 'start', sessions, [fronts[0]]);
  assert.deepEqual(started, { wrong: [], tags: ['01', '02', '03'] });
  assert.deepEqual((await clientPhase(ns(client), 'press', sessions, [fronts[1]])).wrong, []);

  // A reload of lb1 and a stop and start of lb2 keep every session.
  edges[0].child.kill('SIGUSR2');
  await stopEdge(edges[1]);
  assert.deepEqual((await clientPhase(ns(client), 'press', sessions, [fronts[0]])).wrong, []);
  await startEdge(edges[1]);
  assert.deepEqual((await clientPhase(ns(client), 'press', sessions, fronts)).wrong, []);

  // Debian's global stayed: the workers run as haproxy in the chroot.
  for (const edge of edges) {
    const workers = execFileSync('ps', ['--ppid', String(edge.child.pid), '-o', 'pid=,user='], { encoding: 'utf8' })
      .trim().split('\n').map((l) => l.trim().split(/\s+/));
    assert.ok(workers.length >= 1, `${edge.name} has no worker`);
    for (const [pid, user] of workers) {
      assert.equal(user, 'haproxy');
      assert.equal(fs.readlinkSync(`/proc/${pid}/root`), '/var/lib/haproxy');
    }
  }
});

// Instances without a tag: the edges share their stick table as peers, on
// their own machines' addresses, although no host name is a peer name.
test('untagged instances: edges named unlike their peers still share the table', { skip: reason, timeout: 90_000 }, async (t) => {
  const { ns, edges, fronts, sessions } = await fleetOnMachines(t, `qv${process.pid}u`, { tagged: false });
  const started = await clientPhase(ns(client), 'start', sessions, [fronts[0]]);
  assert.deepEqual(started.wrong, []);
  const used = async (edge) => {
    const head = await adminCommand(edge.admin, 'show table quorvia');
    return Number(/used:(\d+)/.exec(head)?.[1] ?? 0);
  };
  await waitFor('lb2 to learn every session from lb1', async () => (await used(edges[1])) >= 24, 15);
  assert.deepEqual((await clientPhase(ns(client), 'press', sessions, [fronts[1]])).wrong, []);
});
