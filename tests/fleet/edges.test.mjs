// What an operator does to a fleet of three instances behind two edge nodes,
// with browsers pressing throughout: reloads, edge restarts, a hung instance.
import fs from 'node:fs';
import assert from 'node:assert/strict';
import { before, after, test } from 'node:test';
import { Browser, instanceStatus, notFound, randomOperand, startCluster, waitFor } from './support.mjs';

let cluster;

before(async () => {
  cluster = await startCluster({ count: 3, edges: 2 });
});

after(async () => {
  await cluster?.stop();
});

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Browsers that each start a session and press "+" on it through both
// fronts in turn until stopped, checking every answer. `lost` are sessions
// that met "Session not found"; `slowest` the longest press in ms.
async function pressing(count) {
  const browsers = Array.from({ length: count }, () => new Browser());
  const sessions = await Promise.all(browsers.map((b, k) => b.startSession(cluster.fronts[k % 2])));
  const report = { failures: [], lost: [], presses: 0, slowest: 0, answers: [] };
  let stopped = false;
  const loops = browsers.map(async (browser, k) => {
    const session = sessions[k];
    for (let n = 0; !stopped && !session.lost; n++) {
      const a = randomOperand();
      const via = cluster.fronts[(k + n) % 2];
      const began = Date.now();
      let answer;
      try {
        answer = await browser.press(session, a, 7, { via });
      } catch (e) {
        report.failures.push(`${session.id} via ${via}: ${e.message}`);
        await pause(100);
        continue;
      }
      const took = Date.now() - began;
      report.slowest = Math.max(report.slowest, took);
      report.answers.push({ status: answer.status, took, session });
      report.presses++;
      if (answer.status !== 200) report.failures.push(`${session.id} via ${via}: status ${answer.status}`);
      else if (answer.body.includes(notFound)) {
        session.lost = true;
        report.lost.push(session);
      } else if (answer.result !== String(a + 7)) {
        report.failures.push(`${session.id}: ${a} + 7 gave ${answer.result}`);
      }
    }
  });
  return {
    sessions,
    report,
    async stop() {
      stopped = true;
      await Promise.all(loops);
      for (const b of browsers) b.close();
      report.retries = browsers.reduce((n, b) => n + (b.retries ?? 0), 0);
      return report;
    },
  };
}

async function pressEach(sessions) {
  const browser = new Browser();
  const lost = [];
  for (const [k, s] of sessions.entries()) {
    const answer = await browser.press(s, 20, k, { via: cluster.fronts[k % 2] });
    assert.equal(answer.status, 200);
    if (answer.body.includes(notFound)) lost.push(s.id);
    else assert.equal(answer.result, String(20 + k));
  }
  browser.close();
  return lost;
}

// SIGSTOP, and back once the kernel has stopped every thread: a request that
// arrives before might still be served.
async function hang(pids) {
  for (const pid of pids) process.kill(pid, 'SIGSTOP');
  const state = (pid) => fs.readdirSync(`/proc/${pid}/task`).every((t) => {
    const stat = fs.readFileSync(`/proc/${pid}/task/${t}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] === 'T';
  });
  await waitFor('the processes to stop', () => pids.every(state), 5, { intervalMs: 10 });
}

// The pid of the worker a master runs now, from the master's children.
function workers(masterPid) {
  const children = fs.readFileSync(`/proc/${masterPid}/task/${masterPid}/children`, 'utf8').trim();
  return children ? children.split(' ').map(Number) : [];
}

test('reloading both edges at once, twice, under load loses no session and fails no press', async (t) => {
  const load = await pressing(24);
  try {
    await pause(500);
    for (let round = 0; round < 2; round++) {
      const before = cluster.edges.map((e) => workers(e.pid));
      for (const edge of cluster.edges) process.kill(edge.pid, 'SIGUSR2');
      // A reload is done when each master runs a worker it did not run before
      // and the old one has ended.
      await waitFor('both edges to run new workers alone', () => cluster.edges.every((e, k) => {
        const now = workers(e.pid);
        return now.length === 1 && !before[k].includes(now[0]);
      }), 20);
      await pause(700);
    }
  } finally {
    await load.stop();
  }
  assert.deepEqual(load.report.failures, []);
  assert.deepEqual(load.report.lost.map((s) => s.id), []);
  assert.ok(load.report.presses > 100, `only ${load.report.presses} presses`);
  t.diagnostic(`${load.report.presses} presses, ${load.report.retries} sent again on a new connection`);
  assert.deepEqual(await pressEach(load.sessions), []);
});

test('stopping and starting both edges loses no session', async () => {
  const load = await pressing(12);
  await pause(300);
  const { sessions } = load;
  await load.stop();
  for (const edge of cluster.edges) await edge.stop();
  for (const edge of cluster.edges) await edge.start();
  assert.deepEqual(await pressEach(sessions), []);
});

test('a hung instance: every press answered within 5 s and never a 5xx; it rejoins when it resumes', async () => {
  const victim = cluster.instances[2];
  const load = await pressing(24);
  const stoppedAt = Date.now();
  await hang([victim.pid]);
  let report;
  try {
    await waitFor('both nodes to mark the instance down',
      async () => (await instanceStatus(cluster.stats[0], victim.name))?.startsWith('DOWN') &&
        (await instanceStatus(cluster.stats[1], victim.name))?.startsWith('DOWN'), 15);
    // Starts made while it is down go elsewhere at once.
    const starts = Array.from({ length: 6 }, () => new Browser());
    const fresh = await Promise.all(starts.map((b, k) => b.startSession(cluster.fronts[k % 2])));
    assert.ok(fresh.every((s) => !s.id.startsWith(victim.tag)), 'a new session went to the hung instance');
    for (const b of starts) b.close();
    await pause(Math.max(0, 6000 - (Date.now() - stoppedAt)));
  } finally {
    process.kill(victim.pid, 'SIGCONT');
    report = await load.stop();
  }
  assert.deepEqual(report.failures, []);
  assert.ok(report.slowest <= 5000, `a press took ${report.slowest} ms`);
  assert.ok(report.answers.every((a) => a.status < 500));
  // Only the hung instance's sessions met "Session not found".
  assert.ok(report.lost.length > 0, 'no session lived on the hung instance');
  assert.deepEqual(report.lost.filter((s) => !s.id.startsWith(victim.tag)).map((s) => s.id), []);

  await waitFor('both nodes to see the instance up again',
    async () => (await instanceStatus(cluster.stats[0], victim.name)) === 'UP' &&
      (await instanceStatus(cluster.stats[1], victim.name)) === 'UP', 15);
  const browser = new Browser();
  let back;
  for (let i = 0; i < 9 && !back; i++) {
    const s = await browser.startSession(cluster.fronts[i % 2]);
    if (s.id.startsWith(victim.tag)) back = s;
  }
  assert.ok(back, 'the resumed instance took no new session');
  const answer = await browser.press(back, 1, 2);
  assert.equal(answer.result, '3');
  browser.close();
});

test('with every instance hung, a press gets the edge\'s own "Session not found" page, status 200', async () => {
  const browser = new Browser();
  const session = await browser.startSession(cluster.fronts[0]);
  await hang(cluster.instances.map((i) => i.pid));
  try {
    for (const when of ['before the checks see it', 'once every instance is down']) {
      const began = Date.now();
      const answer = await browser.press(session, 1, 2);
      assert.ok(Date.now() - began <= 5000, `${when}: ${Date.now() - began} ms`);
      assert.equal(answer.status, 200, when);
      assert.ok(answer.body.includes(notFound), `${when}: ${answer.body.slice(0, 300)}`);
      await waitFor('the instances to be marked down',
        async () => (await instanceStatus(cluster.stats[0], 'i1'))?.startsWith('DOWN'), 15);
    }
  } finally {
    for (const i of cluster.instances) process.kill(i.pid, 'SIGCONT');
  }
  await waitFor('every instance up again', async () => {
    for (const i of cluster.instances) {
      for (const port of cluster.stats) if ((await instanceStatus(port, i.name)) !== 'UP') return false;
    }
    return true;
  }, 15);
  browser.close();
});

test("the access log has timings and status, masks identifiers, and each alert once", async () => {
  const browser = new Browser();
  const session = await browser.startSession(cluster.fronts[0]);
  await browser.press(session, 1, 1);
  browser.close();
  await pause(300);
  const log = fs.readFileSync(cluster.edges[0].log, 'utf8');
  const lines = log.split('\n');
  const press = lines.find((l) => l.includes(`POST /EXEC/`) && l.includes(`/${session.id.slice(0, 2)}* HTTP/1.1`));
  assert.ok(press, `no masked press in the log:\n${log.slice(-2000)}`);
  // Timings Tr/Tw/Tc/Tr/Ta, then the status.
  assert.match(press, / quorvia\/i\d -?\d+\/-?\d+\/-?\d+\/-?\d+\/\d+ 200 /);
  assert.ok(!log.includes(session.id) && !log.toUpperCase().includes(session.id), 'an identifier in the log');
  const hexRun = /[0-9A-Fa-f]{24}/.exec(log);
  assert.equal(hexRun, null, `an identifier in the log: ${hexRun}`);
  // The hung instances' alerts above, each once: haproxy's own message, not
  // a log line beside it.
  const down = lines.filter((l) => /Server quorvia\/i3 is DOWN/.test(l));
  assert.ok(down.length > 0, log.slice(-2000));
  assert.deepEqual(down.filter((l) => !l.startsWith('[WARNING]')), []);
  assert.deepEqual(lines.filter((l, k) => l && l === lines[k - 1]), [], 'a line twice in a row');
});
