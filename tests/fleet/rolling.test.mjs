// A rolling restart of every instance behind two edges while browsers press
// throughout: scripts/rolling-restart drains, waits, restarts by SIGTERM (the
// harness starts an instance that exits again, as systemd does) and readies
// each in turn. Clients keep each session for a short while and then leave
// it idle, as users do; a session in use is never lost, and the idle ones
// that the restart ends are exactly those the script counts at its deadline.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { clusterLine } from '../../tools/edge/cluster_lines.mjs';
import { startCluster } from '../../tools/harness/cluster.mjs';
import { Browser, buildDir, edgeServers, fieldValue, notFound, randomOperand, root } from './support.mjs';

// Far longer than a client keeps a session in use, even one started through
// the reloaded edge before the script drained it again, so that only idle
// sessions are left at the deadline.
const inUseMs = 1000;
const deadline = '5s';
const clients = 12;

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

// One user after another on one browser: a session, presses for about a
// second, then the session left idle (kept in `idle` with the time of its
// last press).
async function user(browser, fronts, k, running, tally) {
  for (let round = 0; running(); round++) {
    const session = await browser.startSession(fronts[(k + round) % fronts.length]);
    tally.started++;
    const end = Date.now() + inUseMs;
    for (let i = 0; Date.now() < end && running(); i++) {
      const [a, b] = [randomOperand(), randomOperand()];
      const answer = await browser.press(session, a, b);
      if (answer.status !== 200 || answer.result !== String(a + b)) {
        tally.lost.push(`${session.id} (press ${i}): ${answer.status} ${answer.body.includes(notFound) ? notFound : answer.body.slice(0, 200)}`);
        break;
      }
      tally.presses++;
      await delay(60);
    }
    tally.idle.push({ session, since: Date.now() });
  }
}

function runScript(args, onStep) {
  const child = spawn(path.join(root, 'scripts', 'rolling-restart'), args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  const steps = [];
  child.stdout.setEncoding('utf8').on('data', (s) => (stdout += s));
  // The steps, stamped as they come, to tell when each restart began.
  child.stderr.setEncoding('utf8').on('data', (s) => {
    stderr += s;
    for (const line of s.split('\n').filter(Boolean)) {
      steps.push({ line, at: Date.now() });
      onStep(line);
    }
  });
  const done = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { done, steps, output: () => ({ stdout, stderr }) };
}

test('a rolling restart of every instance under presses loses no session in use', { timeout: 110_000 }, async (t) => {
  const fleet = await startCluster({ count: 3, edges: 2, program: path.join(buildDir, 'host', 'quorvia') });
  t.after(() => fleet.stop());
  const lines = path.join(fleet.dir, 'cluster.txt');
  fs.writeFileSync(lines, [...fleet.instances.map(clusterLine.instance), ...fleet.edges.map(clusterLine.edge)].join('\n'));
  const pidsBefore = fleet.instances.map((i) => i.pid);

  let rolling = true;
  const tally = { started: 0, presses: 0, lost: [], idle: [] };
  const browsers = Array.from({ length: clients }, () => new Browser());
  const users = browsers.map((b, k) => user(b, fleet.fronts, k, () => rolling, tally));
  // Every instance holds sessions in use when the roll begins.
  await delay(1500);

  // Edge 1 is reloaded while i2 drains; its server state is not saved, so it
  // forgets the drain, and the script must drain it there again.
  const reload = fleet.edges[0];
  const script = runScript(['--cluster', lines, '--signal', 'TERM', '--deadline', deadline, '--up-timeout', '30s', '--json'],
    (line) => line === 'i2: drained on 2 edges' && process.kill(reload.pid, 'SIGUSR2'));
  const status = await script.done;
  rolling = false;
  await Promise.all(users);
  const { stdout, stderr } = script.output();
  assert.deepEqual(status, { code: 0, signal: null }, stderr);
  const summary = JSON.parse(stdout);

  assert.deepEqual(tally.lost, [], 'sessions in use were lost');
  assert.ok(script.steps.some((s) => s.line.startsWith(`i2: drained again on ${reload.admin}`)), stderr);
  assert.ok(tally.presses > clients * 20, `${tally.presses} presses`);

  // Each instance was restarted once, and every edge serves it again.
  assert.deepEqual(summary.instances.map((i) => i.name), ['i1', 'i2', 'i3']);
  fleet.instances.forEach((inst, k) => assert.notEqual(inst.pid, pidsBefore[k], `${inst.name} was not restarted`));
  for (const edge of fleet.edges) {
    const servers = await edgeServers(edge);
    for (const name of ['i1', 'i2', 'i3']) assert.deepEqual([name, servers.get(name).up, servers.get(name).admin], [name, true, 0]);
  }

  // The idle sessions the restarts ended: found no more, each on the instance
  // its tag names, each idle since before that instance's restart began, and
  // as many on each as the script counted left at its deadline.
  const restartAt = Object.fromEntries(fleet.instances.map((inst) => {
    const step = script.steps.find((s) => s.line.startsWith(`${inst.name}: sending SIGTERM`));
    assert.ok(step, stderr);
    return [inst.tag, step.at];
  }));
  const ended = { '01': 0, '02': 0, '03': 0 };
  const probe = new Browser();
  for (const { session, since } of tally.idle) {
    const page = await probe.fetch('GET', `${session.base}/EXEC/${session.track}/${session.id}`);
    assert.equal(page.status, 200);
    if (fieldValue(page.body, 'IWEDIT3') !== undefined) continue;
    assert.ok(page.body.includes(notFound), page.body.slice(0, 300));
    const tag = session.id.slice(0, 2);
    assert.ok(since < restartAt[tag], `${session.id} was in use when its instance restarted`);
    ended[tag]++;
  }
  probe.close();
  for (const b of browsers) b.close();
  assert.deepEqual(summary.instances.map((i) => i.left), [ended['01'], ended['02'], ended['03']],
    `ended at each deadline, as counted by the script and as found (${tally.started} sessions)`);
  assert.equal(summary.left, ended['01'] + ended['02'] + ended['03']);
  assert.ok(summary.left > 0, 'some idle sessions were left at the deadlines');
});
