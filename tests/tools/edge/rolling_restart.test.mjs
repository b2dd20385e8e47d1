// The rolling restart's parts that need no fleet: its options, the pages it
// reads, and its order of steps against a fake fleet on a fake clock.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { edgeCommand, parseServersState } from '../../../tools/edge/admin.mjs';
import {
  commandFor, fetchMetrics, formatDuration, main, parseArgs, parseClusterLines,
  parseDuration, parseGauge, rollingRestart, StepError, UsageError,
} from '../../../tools/edge/rolling_restart.mjs';

const clusterLines = `Instance 1: port 41231, pid 5120, metrics 41301
Instance 2: port 38467, pid 5123, metrics 41302
Edge 1: http://127.0.0.1:40873/, admin /tmp/run dir/edge1.sock, pid 5200
Edge 2: http://127.0.0.1:36649/, admin /tmp/run dir/edge2.sock, pid 5210
Front: http://127.0.0.1:40873/
Instance 2: port 38467, pid 6001, metrics 41302
`;
const readCluster = () => clusterLines;

test('options: edges, instances, the restart, times', () => {
  const o = parseArgs(['--edge', '/run/haproxy/admin.sock', '--edge=/run/lb2.sock',
    '--instance', 'i1=10.0.1.1:9101', '--instance=i2=http://10.0.1.2:9101/',
    '--restart', 'ssh {addr} systemctl restart quorvia@{port}', '--deadline', '90s', '--up-timeout=1m']);
  assert.deepEqual(o.edges, ['/run/haproxy/admin.sock', '/run/lb2.sock']);
  assert.deepEqual(o.instances, [{ name: 'i1', metrics: 'http://10.0.1.1:9101/metrics' },
    { name: 'i2', metrics: 'http://10.0.1.2:9101/metrics' }]);
  assert.equal(o.deadlineMs, 90_000);
  assert.equal(o.upTimeoutMs, 60_000);
  assert.equal(o.backend, 'quorvia');

  const defaults = parseArgs(['--edge', 's', '--instance', 'i1=h:1', '--restart', 'x']);
  assert.equal(defaults.deadlineMs, 15 * 60_000);

  // run-cluster's lines give both; the last line of an instance counts.
  const c = parseArgs(['--cluster', 'lines', '--signal', 'term'], { readFile: readCluster });
  assert.deepEqual(c.instances.map((i) => [i.name, i.metrics, i.pid]),
    [['i1', 'http://127.0.0.1:41301/metrics', 5120], ['i2', 'http://127.0.0.1:41302/metrics', 6001]]);
  assert.deepEqual(c.edges, ['/tmp/run dir/edge1.sock', '/tmp/run dir/edge2.sock']);
  assert.equal(c.signal, 'SIGTERM');
  // Instances named beside --cluster are those restarted, in that order.
  const some = parseArgs(['--cluster', 'lines', '--instance', 'i2=127.0.0.1:41302', '--signal', 'SIGTERM'],
    { readFile: readCluster });
  assert.deepEqual(some.instances.map((i) => [i.name, i.pid]), [['i2', 6001]]);
});

test('options that cannot work are refused with the reason', () => {
  const base = ['--edge', 's', '--instance', 'i1=h:1'];
  const cases = [
    [[...base], /one of --restart COMMAND and --signal/],
    [[...base, '--restart', 'x', '--signal', 'TERM'], /one of --restart/],
    [[...base, '--signal', 'TERM'], /needs each instance's pid from --cluster; i1 has none/],
    [[...base, '--restart', 'kill {pid}'], /\{pid\} needs each instance's pid/],
    [[...base, '--restart', 'restart {host}'], /unknown \{host\}/],
    [[...base, '--restart', '  '], /--restart needs a command/],
    [[...base, '--signal', 'NOPE'], /not a signal name/],
    [[...base, '--restart', 'x', '--deadline', '15 minutes'], /--deadline '15 minutes' is not a time/],
    [[...base, '--restart', 'x', '--deadline'], /--deadline needs a value/],
    [[...base, '--restart', 'x', '--instance', 'i1=h:2'], /instance i1 named twice/],
    [['--edge', 's', '--instance', 'i1', '--restart', 'x'], /not NAME=HOST:PORT/],
    [['--edge', 's', '--instance', 'i1=h', '--restart', 'x'], /metrics address 'h'/],
    [['--edge', 's', '--instance', 'i1=https://h:1/', '--restart', 'x'], /metrics address/],
    [['--instance', 'i1=h:1', '--restart', 'x'], /at least one edge/],
    [['--edge', 's', '--restart', 'x'], /at least one instance/],
    [[...base, '--restart', 'x', '--stats'], /unknown option '--stats'/],
    [['--cluster', 'gone', '--signal', 'TERM'], /--cluster: cannot read gone/],
  ];
  for (const [argv, message] of cases) {
    assert.throws(() => parseArgs(argv, { readFile: () => { throw new Error('ENOENT'); } }),
      (e) => e instanceof UsageError && message.test(e.message), argv.join(' '));
  }
  assert.throws(() => parseClusterLines('Instance 1: port 1, pid 2\n'), /Instance K: port P, pid PID, metrics M/);
});

test('times read and written', () => {
  for (const [text, ms] of [['15m', 900_000], ['90s', 90_000], ['90', 90_000], ['1.5h', 5_400_000],
    ['250ms', 250], ['0', 0]]) assert.equal(parseDuration(text), ms, text);
  for (const bad of ['', 'm', '-1s', '1d', '1m30s']) assert.throws(() => parseDuration(bad), UsageError, bad);
  for (const [ms, text] of [[900_000, '15m'], [72_000, '1m12s'], [1300, '1.3s'], [3_600_000, '1h'], [0, '0s']]) {
    assert.equal(formatDuration(ms), text);
  }
});

test('the session gauge is read from the metrics page', () => {
  const page = `# HELP quorvia_sessions Live sessions, busy ones included.
# TYPE quorvia_sessions gauge
quorvia_sessions 7
quorvia_sessions_started_total 120
quorvia_sessions_ended_total{reason="expired"} 113
`;
  assert.equal(parseGauge(page, 'quorvia_sessions'), 7);
  assert.equal(parseGauge('quorvia_sessions 3 1700000000000\n', 'quorvia_sessions'), 3);
  assert.equal(parseGauge('quorvia_sessions{thread="1"} 2\nquorvia_sessions{thread="2"} 5\n', 'quorvia_sessions'), 7);
  assert.throws(() => parseGauge('quorvia_sessions_started_total 4\n', 'quorvia_sessions'), /no quorvia_sessions/);
  assert.throws(() => parseGauge('<html>busy</html>', 'quorvia_sessions'), /no quorvia_sessions/);
  assert.throws(() => parseGauge('quorvia_sessions NaN\n', 'quorvia_sessions'), /not a number/);
});

test('the edge\'s server state listing', () => {
  const text = `1
# be_id be_name srv_id srv_name srv_addr srv_op_state srv_admin_state srv_uweight srv_iweight srv_time_since_last_change srv_check_status srv_check_result srv_check_health srv_check_state srv_agent_state bk_f_forced_id srv_f_forced_id srv_fqdn srv_port srvrecord srv_use_ssl srv_check_port srv_check_addr srv_agent_addr srv_agent_port
3 quorvia 1 i1 10.0.1.1 0 0 1 1 2 8 2 0 6 0 0 0 - 8001 - 0 0 - - 0
3 quorvia 2 i2 10.0.1.2 2 8 0 1 0 1 0 2 0 0 0 0 - 8001 - 0 0 - - 0
4 other 1 i3 10.0.1.3 2 0 1 1 0 1 0 2 0 0 0 0 - 8001 - 0 0 - - 0

`;
  const servers = parseServersState(text, 'quorvia');
  assert.deepEqual([...servers.keys()], ['i1', 'i2']);
  assert.deepEqual(servers.get('i1'), { addr: '10.0.1.1', port: 8001, up: false, admin: 0, weight: 1 });
  assert.deepEqual(servers.get('i2'), { addr: '10.0.1.2', port: 8001, up: true, admin: 8, weight: 0 });
  assert.throws(() => parseServersState("Can't find backend.\n", 'quorvia'), /not a server state listing/);
});

test('restart words are filled in after splitting, so a value never adds an argument', () => {
  assert.deepEqual(commandFor(' ssh  {addr} systemctl restart quorvia@{port} ', { addr: '10.0.1.1', port: 8001 }),
    ['ssh', '10.0.1.1', 'systemctl', 'restart', 'quorvia@8001']);
  assert.deepEqual(commandFor('restart {name}', { name: 'a b;rm -rf /' }), ['restart', 'a b;rm -rf /']);
});

// A fleet of instances behind edges, on a clock that moves only when the
// restart sleeps. `live[name]` lists the gauge's successive readings (the
// last repeats); a restart takes `restartMs` and the edges see the instance
// up `upAfterMs` after it answers again.
function fakeFleet({ edges = ['e1', 'e2'], live, active = {}, restartMs = 1500, upAfterMs = 2000, fail = {} }) {
  let clock = 0;
  const log = [];
  const names = Object.keys(live);
  const readings = Object.fromEntries(names.map((n) => [n, [...live[n]]]));
  const state = Object.fromEntries(edges.map((e) => [e, Object.fromEntries(names.map((n) => [n, 'ready']))]));
  const down = {}; // name → time it answers again
  const checked = Object.fromEntries(edges.map((e) => [e, {}])); // edge → name → time its checks pass
  const pids = Object.fromEntries(names.map((n, k) => [n, 100 + k]));
  const io = {
    now: () => clock,
    sleep: async (ms) => {
      clock += ms;
    },
    report: (line) => log.push(line),
    async admin(socket, command) {
      if (fail.socket === socket) throw new Error(`edge ${socket}: nothing listens there [ECONNREFUSED]`);
      const health = /^set server quorvia\/(\S+) health down$/.exec(command);
      if (health) {
        // Up again once its checks pass: a second later.
        checked[socket][health[1]] = clock + 1000;
        log.push(`${socket} ${health[1]} health down`);
        return '\n';
      }
      const set = /^set server quorvia\/(\S+) state (drain|ready)$/.exec(command);
      if (set) {
        if (!(set[1] in state[socket])) return 'No such server.\n\n';
        state[socket][set[1]] = set[2];
        log.push(`${socket} ${set[1]} ${set[2]}`);
        return '\n';
      }
      assert.equal(command, 'show servers state quorvia');
      const rows = names.map((n, k) => {
        const up = (down[n] === undefined || clock >= down[n] + upAfterMs) && clock >= (checked[socket][n] ?? 0);
        return `3 quorvia ${k + 1} ${n} 10.0.1.${k + 1} ${up ? 2 : 0} ${state[socket][n] === 'drain' ? 8 : 0} 1 1 0 1 0 2 0 0 0 0 - 8001 - 0 0 - - 0`;
      });
      return `1\n# be_id be_name srv_id srv_name srv_addr srv_op_state srv_admin_state srv_uweight srv_iweight srv_time_since_last_change srv_check_status srv_check_result srv_check_health srv_check_state srv_agent_state bk_f_forced_id srv_f_forced_id srv_fqdn srv_port srvrecord srv_use_ssl srv_check_port srv_check_addr srv_agent_addr srv_agent_port\n${rows.join('\n')}\n\n`;
    },
    async metrics(url) {
      const name = /\/\/(\w+):/.exec(url)[1];
      if (fail.metrics === name) throw new Error(`metrics at ${url}: nothing listens [ECONNREFUSED]`);
      if (down[name] !== undefined && clock < down[name]) throw new Error(`metrics at ${url}: nothing listens`);
      const r = readings[name];
      const value = r.length > 1 ? r.shift() : r[0];
      const a = active[name];
      const used = a ? `quorvia_sessions_active ${a.length > 1 ? a.shift() : a[0]}\n` : '';
      return `# TYPE quorvia_sessions gauge\nquorvia_sessions ${value}\n${used}`;
    },
    async run(command) {
      log.push(`run ${command.join(' ')}`);
      if (fail.run) throw new Error(`'${command.join(' ')}': exit status 1`);
      const name = command.at(-1);
      assert.ok(edges.every((e) => state[e][name] === 'drain'), `${name} restarted while not drained everywhere`);
      down[name] = clock + restartMs;
      readings[name] = [0];
    },
    signal(pid, signal) {
      log.push(`kill ${signal} ${pid}`);
      const name = names.find((n) => pids[n] === pid);
      down[name] = clock + restartMs;
      readings[name] = [0];
      pids[name] = undefined;
    },
    runs: (pid) => Object.values(pids).includes(pid),
  };
  return { io, log, state, pids };
}

const plan = (over = {}) => ({
  edges: ['e1', 'e2'], backend: 'quorvia', deadlineMs: 10_000, upTimeoutMs: 20_000,
  instances: ['i1', 'i2', 'i3'].map((name) => ({ name, metrics: `http://${name}:9101/metrics` })),
  restart: 'restart {name}', ...over,
});

test('each instance in turn: drained everywhere, emptied or its deadline, restarted, up, ready', async () => {
  // i1 empties after a few readings, i2 keeps 3 sessions past its deadline,
  // i3 has none.
  const fleet = fakeFleet({ live: { i1: [4, 2, 1, 0], i2: [5, 3], i3: [0] } });
  // Restarts take 1.5 s to answer and the edges 2 s more to see them up.
  const summary = await rollingRestart(plan(), fleet.io, { pollMs: 1000, fastPollMs: 250 });
  const steps = fleet.log.filter((l) => !/^i\d: (10\.|\d+ sessions? live)/.test(l));
  assert.deepEqual(steps, [
    'e1 i1 drain', 'e2 i1 drain', 'i1: drained on 2 edges',
    'i1: no session left after 3s',
    'i1: restarting: restart i1', 'run restart i1', 'i1: answers again after 1.5s',
    'e1 i1 health down', 'e2 i1 health down', 'i1: up on 2 edges',
    'e1 i1 ready', 'e2 i1 ready', 'i1: ready on 2 edges',
    'e1 i2 drain', 'e2 i2 drain', 'i2: drained on 2 edges',
    'i2: 3 sessions left at the deadline (10s); the restart ends them',
    'i2: restarting: restart i2', 'run restart i2', 'i2: answers again after 1.5s',
    'e1 i2 health down', 'e2 i2 health down', 'i2: up on 2 edges',
    'e1 i2 ready', 'e2 i2 ready', 'i2: ready on 2 edges',
    'e1 i3 drain', 'e2 i3 drain', 'i3: drained on 2 edges',
    'i3: no session left after 1s',
    'i3: restarting: restart i3', 'run restart i3', 'i3: answers again after 1.5s',
    'e1 i3 health down', 'e2 i3 health down', 'i3: up on 2 edges',
    'e1 i3 ready', 'e2 i3 ready', 'i3: ready on 2 edges',
    'restarted 3 instances in 24.5s; sessions ended at the deadline: 3 (i2 3)',
  ]);
  assert.deepEqual(summary.instances.map((i) => [i.name, i.left]), [['i1', 0], ['i2', 3], ['i3', 0]]);
  assert.equal(summary.left, 3);
  // The first lines describe the fleet as found.
  assert.equal(fleet.log[0], 'i1: 10.0.1.1:8001, 4 sessions live, up on 2 of 2 edges');
});

test('--wait-on active waits for the sessions used in the last minute; both counts are reported', async () => {
  const fleet = fakeFleet({ live: { i1: [5] }, active: { i1: [2, 1, 0] } });
  const instances = [{ name: 'i1', metrics: 'http://i1:9101/metrics' }];
  const summary = await rollingRestart(plan({ instances, waitOn: 'active' }), fleet.io, { fastPollMs: 250 });
  assert.equal(fleet.log[0], 'i1: 10.0.1.1:8001, 5 sessions live (2 used in the last minute), up on 2 of 2 edges');
  assert.ok(fleet.log.includes('i1: none of its 5 sessions used in the last minute after 2s; the restart ends them'),
    fleet.log.join('\n'));
  assert.equal(summary.left, 5);
  // A program without the gauge is refused before anything changes.
  const old = fakeFleet({ live: { i1: [5] } });
  await assert.rejects(rollingRestart(plan({ instances, waitOn: 'active' }), old.io), /no quorvia_sessions_active/);
  assert.ok(old.log.every((l) => !/drain/.test(l)));
  assert.equal(parseArgs(['--edge', 'e', '--instance', 'i1=h:1', '--restart', 'true', '--wait-on', 'active']).waitOn,
    'active');
  assert.throws(() => parseArgs(['--wait-on', 'idle']), /neither sessions nor active/);
});

test('signalled instances are waited for until their pid has exited', async () => {
  const fleet = fakeFleet({ live: { i1: [0], i2: [0] } });
  const instances = ['i1', 'i2'].map((name) => ({ name, metrics: `http://${name}:9101/metrics`, pid: fleet.pids[name] }));
  const summary = await rollingRestart(plan({ instances, restart: undefined, signal: 'SIGTERM' }), fleet.io,
    { fastPollMs: 250 });
  assert.deepEqual(fleet.log.filter((l) => l.startsWith('kill')), ['kill SIGTERM 100', 'kill SIGTERM 101']);
  assert.equal(summary.left, 0);
});

test('an edge that forgets the drain while the sessions end is drained again', async () => {
  const fleet = fakeFleet({ live: { i1: [3, 3, 2, 1, 0] } });
  let reads = 0;
  const io = { ...fleet.io, metrics: async (url) => {
    // A reload without the server state saved: the edge's drain is gone.
    if (++reads === 3) fleet.state.e2.i1 = 'ready';
    return fleet.io.metrics(url);
  } };
  const instances = [{ name: 'i1', metrics: 'http://i1:9101/metrics' }];
  await rollingRestart(plan({ instances }), io, { fastPollMs: 250 });
  // The fake's restart checks that every edge had it drained.
  assert.deepEqual(fleet.log.filter((l) => /drain/.test(l)), ['e1 i1 drain', 'e2 i1 drain', 'i1: drained on 2 edges',
    'e2 i1 drain', 'i1: drained again on e2, which had forgotten it (reloaded?)']);
});

test('a failure stops the roll, leaves only that instance drained and says how to undo it', async () => {
  // Nothing is changed when an edge or a metrics listener cannot be reached.
  for (const fail of [{ socket: 'e2' }, { metrics: 'i3' }]) {
    const fleet = fakeFleet({ live: { i1: [0], i2: [0], i3: [0] }, fail });
    await assert.rejects(rollingRestart(plan(), fleet.io), /ECONNREFUSED/);
    assert.ok(fleet.log.every((l) => !/drain|run/.test(l)), fleet.log.join('\n'));
  }
  // An instance whose metrics stop answering while it drains, or whose
  // restart fails, is left drained on every edge; the others are untouched.
  const lost = fakeFleet({ live: { i1: [0], i2: [2], i3: [0] } });
  const io = { ...lost.io, metrics: async (url) => {
    if (url.includes('i2') && lost.state.e1.i2 === 'drain') throw new Error(`metrics at ${url}: nothing listens`);
    return lost.io.metrics(url);
  } };
  await assert.rejects(rollingRestart(plan(), io), (e) => e instanceof StepError && e.failed === 'i2'
    && /^i2: metrics at http:\/\/i2:9101\/metrics: nothing listens/.test(e.message)
    && e.message.includes(`echo 'set server quorvia/i2 state ready' | socat stdio ${path.resolve('e2')}`)
    && e.done.length === 1);
  assert.deepEqual(lost.state, { e1: { i1: 'ready', i2: 'drain', i3: 'ready' }, e2: { i1: 'ready', i2: 'drain', i3: 'ready' } });

  const refused = fakeFleet({ live: { i1: [0], i2: [0], i3: [0] }, fail: { run: true } });
  await assert.rejects(rollingRestart(plan(), refused.io), /'restart i1': exit status 1\ni1 stays drained/);
  // An edge that refuses a command is a failure too, not a silent skip.
  const unknown = fakeFleet({ live: { i1: [0], i2: [0], i3: [0] } });
  await assert.rejects(rollingRestart(plan({ instances: [{ name: 'i4', metrics: 'http://i1:1/metrics' }] }),
    unknown.io), /edge e1: backend quorvia has no server i4/);
  // A restarted instance that never comes up is given up on at the timeout.
  const never = fakeFleet({ live: { i1: [0], i2: [0], i3: [0] }, upAfterMs: 60_000 });
  await assert.rejects(rollingRestart(plan(), never.io, { fastPollMs: 250 }),
    /gave up waiting 20s for every edge to see i1 up\ni1 stays drained/);
});

// The real socket and HTTP clients, against small stand-ins.
test('the admin socket and metrics clients, and what they say when nothing answers', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'rolling-restart-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const socket = path.join(dir, 'admin.sock');
  const seen = [];
  const admin = net.createServer((c) => {
    let line = '';
    c.setEncoding('utf8').on('data', (s) => {
      line += s;
      if (!line.endsWith('\n')) return;
      seen.push(line);
      c.end(line.startsWith('set server') ? '\n' : 'Unknown command.\n\n');
    });
  });
  await new Promise((r) => admin.listen(socket, r));
  const metrics = http.createServer((req, res) => {
    res.writeHead(req.url === '/metrics' ? 200 : 404).end('quorvia_sessions 2\n');
  });
  await new Promise((r) => metrics.listen(0, '127.0.0.1', r));
  t.after(() => {
    admin.close();
    metrics.close();
  });
  const base = `http://127.0.0.1:${metrics.address().port}`;

  assert.equal(await edgeCommand(socket, 'set server quorvia/i1 state drain'), '\n');
  assert.equal(await edgeCommand(socket, 'bogus'), 'Unknown command.\n\n');
  assert.deepEqual(seen, ['set server quorvia/i1 state drain\n', 'bogus\n']);
  await assert.rejects(edgeCommand(path.join(dir, 'none.sock'), 'x'), /none\.sock: no such socket .*\[ENOENT\]/);
  assert.equal(parseGauge(await fetchMetrics(`${base}/metrics`), 'quorvia_sessions'), 2);
  await assert.rejects(fetchMetrics(`${base}/other`), /other: status 404/);
  const closed = net.createServer();
  await new Promise((r) => closed.listen(0, '127.0.0.1', r));
  const port = closed.address().port;
  await new Promise((r) => closed.close(r));
  await assert.rejects(fetchMetrics(`http://127.0.0.1:${port}/metrics`), /nothing listens \[ECONNREFUSED\]/);

  // The entry point: usage errors are status 2, failed steps 1.
  const out = [];
  const sink = { write: (s) => out.push(s) };
  assert.equal(await main(['--edge', socket], { stdout: sink, stderr: sink }), 2);
  assert.match(out.join(''), /^quorvia-rolling-restart: name at least one instance/);
  out.length = 0;
  assert.equal(await main(['--edge', socket, '--instance', `i1=${base.slice(7)}`, '--restart', 'true', '--json'],
    { stdout: sink, stderr: sink }), 1);
  assert.match(out.join(''), /admin.sock: backend quorvia: Unknown command./);
  assert.deepEqual(JSON.parse(out.at(-1)).instances, []);
});
