// Instances without a tag: the edges fall back to a stick table, shared as
// peers, each node named among them.
import assert from 'node:assert/strict';
import { before, after, test } from 'node:test';
import { Browser, metrics, randomOperand, startCluster, waitFor } from './support.mjs';

let cluster;

before(async () => {
  cluster = await startCluster({ count: 2, tagged: false });
});

after(async () => {
  await cluster?.stop();
});

async function tableSize(statsPort) {
  const m = /^haproxy_sticktable_used\{name="quorvia"[^}]*\} (\d+)$/m.exec(await metrics(statsPort, 'sticktable'));
  return Number(m[1]);
}

test('a session started through one front goes on through the other, its identifier in any case', async () => {
  const browser = new Browser();
  const [a, b] = cluster.fronts;
  const sessions = [];
  for (let i = 0; i < 6; i++) sessions.push(await browser.startSession(i % 2 ? b : a));
  // The nodes share their table as peers; wait until both hold every entry.
  const expected = await tableSize(cluster.stats[0]);
  assert.ok(expected >= 3);
  await waitFor('the peers to share the stick table', async () => (await tableSize(cluster.stats[1])) >= expected);
  for (const [i, session] of sessions.entries()) {
    const other = i % 2 ? a : b;
    for (const id of [session.id, session.id.toLowerCase()]) {
      const x = randomOperand();
      const answer = await browser.press(session, x, 1, { via: other, id });
      assert.equal(answer.status, 200);
      assert.equal(answer.result, String(x + 1), answer.body.slice(0, 300));
    }
  }
  browser.close();
});
