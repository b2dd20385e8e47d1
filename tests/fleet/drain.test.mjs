// The drain a SIGTERM starts (QUORVIA_DRAIN_SECONDS) behind real edges: the
// instance's agent gives it weight 0 on every edge, new sessions go to the
// others, its own go on being served, and it ends once none is in use; the
// instance started again in its place undoes the weight, and an operator's
// drain on the admin socket outlives the agent.
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { adminCommand } from '../../tools/edge/admin.mjs';
import { Browser, alive, edgeServers, notFound, randomOperand, startCluster, tagOf, waitFor } from './support.mjs';

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

// Presses on `session` every 100 ms until running() is false; the failures
// listed in `lost`.
async function keepPressing(browser, session, running, tally) {
  while (running()) {
    const [a, b] = [randomOperand(), randomOperand()];
    const answer = await browser.press(session, a, b);
    if (answer.status !== 200 || answer.result !== String(a + b)) {
      tally.lost.push(`${session.id}: ${answer.status} ${answer.body.includes(notFound) ? notFound : answer.body.slice(0, 200)}`);
      return;
    }
    tally.presses++;
    await delay(100);
  }
}

test('SIGTERM drains an instance through its agent, and its successor undoes it; an operator\'s drain stays', { timeout: 115_000 }, async (t) => {
  const fleet = await startCluster({ count: 2, edges: 2, drainSeconds: 90 });
  t.after(() => fleet.stop());
  const [i1, i2] = fleet.instances;
  const browser = new Browser();
  t.after(() => browser.close());
  await waitFor('both instances up, at full weight, on both edges', async () => {
    for (const edge of fleet.edges) {
      const s = await edgeServers(edge);
      if (![i1, i2].every((i) => s.get(i.name)?.up && s.get(i.name).weight === 1)) return false;
    }
    return true;
  }, 15);

  // An operator's drain of i2 on edge 1 outlives the agent's answers (100%,
  // asked every second): new sessions through edge 1 all go to i1.
  await adminCommand(fleet.edges[0].admin, 'set server quorvia/i2 state drain');
  await delay(3000);
  assert.equal((await edgeServers(fleet.edges[0])).get('i2').admin & 8, 8, 'the operator\'s drain was undone');
  for (let k = 0; k < 6; k++) assert.equal(tagOf(await browser.startSession(fleet.fronts[0])), i1.tag);
  await adminCommand(fleet.edges[0].admin, 'set server quorvia/i2 state ready');

  // Sessions on i1 in use: one pressing throughout, started before the signal.
  const mine = [];
  while (mine.length < 2) {
    const s = await browser.startSession(fleet.fronts[mine.length % 2]);
    if (tagOf(s) === i1.tag) mine.push(s);
  }
  const tally = { presses: 0, lost: [] };
  let pressing = true;
  const pressers = mine.map((s) => keepPressing(new Browser(), s, () => pressing, tally));
  await delay(500);

  const drained = i1.pid;
  const signalled = Date.now();
  process.kill(drained, 'SIGTERM');
  // Every edge sees weight 0 within a couple of agent intervals.
  await waitFor('i1 at weight 0 on both edges', async () => {
    for (const edge of fleet.edges) if ((await edgeServers(edge)).get('i1').weight !== 0) return false;
    return true;
  }, 5);
  const seenAfter = Date.now() - signalled;
  // New sessions through either edge go to i2, while i1 serves its own.
  const started = [];
  for (let k = 0; k < 8; k++) started.push(tagOf(await browser.startSession(fleet.fronts[k % 2])));
  assert.deepEqual([...new Set(started)], [i2.tag]);
  await delay(2000);
  assert.ok(alive(drained), 'i1 ended while its sessions were in use');
  pressing = false;
  await Promise.all(pressers);
  assert.deepEqual(tally.lost, [], 'a session in use was lost');
  assert.ok(tally.presses > 20, `only ${tally.presses} presses`);

  // Once no session has been used for a minute it ends, by itself.
  await waitFor('i1 to end once its sessions are no longer in use', () => !alive(drained), 75, { intervalMs: 500 });
  const log = fs.readFileSync(path.join(fleet.dir, 'instance-1', 'output.log'), 'utf8');
  assert.match(log, /Drained for [0-9.]+ s \(no session in use\): [1-9][0-9]* sessions? ended, 0 of them in use\./, log);

  // The harness starts it again, as systemd would: its agent's 100% undoes
  // its predecessor's 0% on every edge, and new sessions reach it again.
  await waitFor('the new i1 at full weight on both edges', async () => {
    for (const edge of fleet.edges) {
      const s = (await edgeServers(edge)).get('i1');
      if (!(s.up && s.weight === 1)) return false;
    }
    return true;
  }, 15, { ignoreErrors: true });
  assert.notEqual(i1.pid, drained);
  await waitFor('a new session on the new i1', async () => tagOf(await browser.startSession(fleet.fronts[1])) === i1.tag, 10);
  t.diagnostic(`weight 0 on both edges ${seenAfter} ms after SIGTERM; ${tally.presses} presses served during the drain`);
});
