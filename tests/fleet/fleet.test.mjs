// Three instances behind two HAProxy nodes on loopback, as run-cluster starts
// them.
import net from 'node:net';
import assert from 'node:assert/strict';
import { before, after, test } from 'node:test';
import { adminCommand } from '../../tools/edge/admin.mjs';
import {
  Browser, alive, fieldValue, instanceStatus, livesOn, notFound, randomOperand, startCluster, waitFor,
} from './support.mjs';

let cluster;

before(async () => {
  cluster = await startCluster({ count: 3 });
});

after(async () => {
  await cluster?.stop();
});

// Presses "+" `times` times on the session and checks every answer.
async function pressAndCheck(browser, session, times, options) {
  for (let i = 0; i < times; i++) {
    const a = randomOperand();
    const b = randomOperand();
    const answer = await browser.press(session, a, b, options);
    assert.equal(answer.status, 200);
    assert.equal(answer.result, String(a + b), `${a} + ${b} in ${session.id}: ${answer.body.slice(0, 300)}`);
  }
}

test('many browsers press through both fronts; each keeps one connection to the edge', async () => {
  const browsers = Array.from({ length: 48 }, () => new Browser());
  await Promise.all(browsers.map(async (browser, k) => {
    const session = await browser.startSession(cluster.fronts[k % 2]);
    assert.equal(session.base, cluster.fronts[k % 2], 'the redirect leads back to the same front');
    await pressAndCheck(browser, session, 12);
    // Every request after the first went over the same connection, although
    // each instance closes its connection after every answer.
    const again = await browser.press(session, 1, 2);
    assert.equal(again.reused, true);
    browser.close();
  }));
  // Round robin gave every instance sessions, as both nodes count them.
  for (const port of cluster.stats) {
    const csv = (await (new Browser()).fetch('GET', `http://127.0.0.1:${port}/;csv`)).body;
    for (const k of [1, 2, 3]) {
      const row = csv.split('\n').map((l) => l.split(',')).find((f) => f[0] === 'quorvia' && f[1] === `i${k}`);
      assert.ok(Number(row[7]) > 0, `i${k} got no sessions through the node at ${port}`);
    }
  }
});

test('a session started through one front goes on through the other, its identifier in any case', async () => {
  const browser = new Browser();
  const [a, b] = cluster.fronts;
  const sessions = [];
  for (let i = 0; i < 6; i++) sessions.push(await browser.startSession(i % 2 ? b : a));
  // The identifier's tag names its instance: the other node needs to have
  // learnt nothing, so the very next press may go through it.
  for (const [i, session] of sessions.entries()) {
    const other = i % 2 ? a : b;
    await pressAndCheck(browser, session, 2, { via: other });
    await pressAndCheck(browser, session, 2, { via: other, id: session.id.toLowerCase() });
  }
  browser.close();
});

test('redirects lead to the address the browser used', async () => {
  const [plain] = cluster.fronts;
  const cases = [
    { front: plain, host: undefined, query: '', expect: `${plain}/EXEC/0/` },
    // Without a port in Host the program would name its own port.
    { front: plain, host: 'quorvia.example', query: '?lang=fr', expect: 'http://quorvia.example/EXEC/0/' },
    { front: plain, host: 'quorvia.example:8080', query: '', expect: 'http://quorvia.example:8080/EXEC/0/' },
  ];
  const browser = new Browser();
  for (const c of cases) {
    const headers = c.host ? { Host: c.host } : {};
    const answer = await browser.fetch('GET', `${c.front}/${c.query}`, { headers });
    assert.equal(answer.status, 302, JSON.stringify(c));
    const location = answer.headers.location;
    assert.ok(location.startsWith(c.expect), `${JSON.stringify(c)}: ${location}`);
    assert.match(location.slice(c.expect.length), new RegExp(`^[0-9A-F]{24}${c.query.replace('?', '\\?')}$`));
  }
  browser.close();
});

// Opens a connection to the front, sends `prefix` at once and then `rest` a
// byte a second, never finishing; resolves to what the edge answered once it
// closed the connection.
function trickle(port, prefix, rest) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let answer = '';
    let sent = 0;
    let timer;
    const step = () => {
      if (sent < rest.length) socket.write(rest[sent++]);
      timer = setTimeout(step, 1000);
    };
    socket.on('connect', () => {
      socket.write(prefix);
      step();
    });
    socket.setEncoding('latin1');
    socket.on('data', (s) => (answer += s));
    socket.on('error', (e) => (e.code === 'ECONNRESET' ? null : reject(e)));
    socket.on('close', () => {
      clearTimeout(timer);
      resolve({ answer, finished: sent >= rest.length });
    });
  });
}

test('slow clients are cut at the deadline while honest ones press on', async () => {
  const port = Number(new URL(cluster.fronts[0]).port);
  const slowHead = 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\nX-Padding: ' + 'x'.repeat(60);
  const bodyHead = 'POST /EXEC/0/000000000000000000000000 HTTP/1.1\r\nHost: 127.0.0.1\r\n' +
    'Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 500\r\n\r\n';
  // Half trickle their head; the other half send it whole and trickle the body.
  const slow = Array.from({ length: 300 }, (_, i) =>
    (i % 2 ? trickle(port, bodyHead, 'IWEDIT1='.padEnd(90, '1')) : trickle(port, '', slowHead)));
  let done = false;
  const settled = Promise.all(slow).finally(() => (done = true));
  const honest = await Promise.all(Array.from({ length: 8 }, async (_, k) => {
    const browser = new Browser();
    let presses = 0;
    while (!done) {
      const session = await browser.startSession(cluster.fronts[k % 2]);
      await pressAndCheck(browser, session, 5);
      presses += 5;
    }
    browser.close();
    return presses;
  }));
  for (const { answer, finished } of await settled) {
    assert.equal(finished, false, 'a slow client got to finish its request');
    assert.match(answer, /^HTTP\/1\.[01] 408 /, `answer to a slow client: ${answer.slice(0, 100)}`);
  }
  assert.ok(honest.every((n) => n > 0), 'an honest browser got no press through');
});

test('an instance killed under load: its sessions end cleanly, the others go on, it rejoins', async () => {
  const victim = cluster.instances[1];
  const oldPid = victim.pid;
  const browser = new Browser();
  const sessions = [];
  for (let i = 0; i < 24; i++) sessions.push(await browser.startSession(cluster.fronts[i % 2]));
  const onVictim = [];
  const elsewhere = [];
  for (const s of sessions) (await livesOn(s, victim.port) ? onVictim : elsewhere).push(s);
  assert.ok(onVictim.length > 0 && elsewhere.length > 0, `${onVictim.length} of ${sessions.length} on the victim`);

  // Load on every session, and new sessions, while the victim dies.
  let stop = false;
  const failures = [];
  const starts = [];
  const pressing = async (s) => {
    const b = new Browser();
    while (!stop) {
      const a = randomOperand();
      const answer = await b.press(s, a, 1);
      if (answer.status !== 200) failures.push(`${s.id}: status ${answer.status}`);
      else if (answer.body.includes(notFound)) {
        if (!onVictim.includes(s)) failures.push(`${s.id}: lost on a live instance`);
        s.ended = true;
        break;
      } else if (answer.result !== String(a + 1)) failures.push(`${s.id}: ${a} + 1 gave ${answer.result}`);
    }
    b.close();
  };
  // A session started on the victim just before it died ends with it; once
  // it runs again and both nodes see it up, every start must be served in full.
  let backSeen = false;
  const starting = async (front) => {
    const b = new Browser();
    while (!stop) {
      const known = backSeen;
      const start = await b.fetch('GET', `${front}/`);
      if (start.status !== 302) {
        failures.push(`start: status ${start.status}`);
        continue;
      }
      const page = await b.fetch('GET', start.headers.location);
      if (page.status === 200 && fieldValue(page.body, 'IWEDIT3') === '') starts.push(start.headers.location);
      else if (known || page.status !== 200 || !page.body.includes(notFound)) {
        failures.push(`start ${start.headers.location}: status ${page.status} ${page.body.slice(0, 200)}`);
      }
    }
    b.close();
  };
  const load = [...sessions.map(pressing), ...cluster.fronts.map(starting)];
  try {
    await new Promise((r) => setTimeout(r, 300));
    process.kill(oldPid, 'SIGKILL');
    // The cluster starts it again on its port, as systemd would.
    await waitFor('the instance to be started again', () => victim.pid !== oldPid);
    await waitFor('both nodes to see the instance up',
      async () => (await instanceStatus(cluster.stats[0], 'i2')) === 'UP' &&
        (await instanceStatus(cluster.stats[1], 'i2')) === 'UP');
    backSeen = true;
    await waitFor('every session of the victim to end', () => onVictim.every((s) => s.ended));
    await new Promise((r) => setTimeout(r, 300));
  } finally {
    stop = true;
    await Promise.all(load);
  }
  assert.deepEqual(failures, []);
  assert.ok(starts.length > 0);

  // After the load: the victim's sessions still end cleanly, the others live.
  for (const s of onVictim) {
    const answer = await browser.press(s, 1, 1);
    assert.equal(answer.status, 200);
    assert.ok(answer.body.includes(notFound));
  }
  for (const s of elsewhere) await pressAndCheck(browser, s, 1);

  // Started again on its port, it takes new sessions.
  const fresh = [];
  for (let i = 0; i < 6; i++) fresh.push(await browser.startSession(cluster.fronts[i % 2]));
  const back = [];
  for (const s of fresh) if (await livesOn(s, victim.port)) back.push(s);
  assert.ok(back.length > 0, 'the restarted instance took no new session');
  for (const s of back) await pressAndCheck(browser, s, 2);
  assert.equal(alive(oldPid), false);
  browser.close();
});

test('the edges keep their connections to the instances', async (t) => {
  // The instances run with QUORVIA_KEEP_ALIVE; a program without it still
  // closes every connection after its answer, and nothing can be kept.
  const direct = await new Browser().fetch('GET', `http://127.0.0.1:${cluster.instances[0].port}/favicon.ico`);
  if (direct.headers.connection === 'close') {
    t.skip('this build of quorvia closes every connection (no QUORVIA_KEEP_ALIVE)');
    return;
  }
  const browser = new Browser();
  const session = await browser.startSession(cluster.fronts[0]);
  await pressAndCheck(browser, session, 20);
  browser.close();
  const instance = cluster.instances.find((i) => session.id.startsWith(i.tag));
  const reply = await adminCommand(cluster.edges[0].admin, 'show servers conn quorvia');
  const head = reply.split('\n')[0].replace(/^# /, '').split(' ');
  const row = reply.split('\n').find((l) => l.startsWith(`quorvia/${instance.name} `))?.split(' ');
  assert.ok(row, reply);
  const field = (name) => Number(row[head.indexOf(name)]);
  assert.ok(field('safe_nb') + field('unsafe_nb') > 0, `no connection kept to ${instance.name}:\n${reply}`);
});
