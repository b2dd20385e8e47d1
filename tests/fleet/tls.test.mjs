// Two instances behind two HAProxy nodes with HTTPS fronts, answering only
// for the names they are given.
import fs from 'node:fs';
import http2 from 'node:http2';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { before, after, test } from 'node:test';
import { pressForm } from '../../tools/harness/program.mjs';
import { Browser, fieldValue, makeCertificate, startCluster, userAgent } from './support.mjs';

let cluster;
let certificate;
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvia-fleet-tls-'));

before(async () => {
  certificate = makeCertificate(scratch);
  cluster = await startCluster({ count: 2, tlsCert: certificate.pem, hosts: ['127.0.0.1', 'quorvia.example'] });
});

after(async () => {
  try {
    await cluster?.stop();
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});

const protective = {
  'referrer-policy': 'no-referrer',
  'x-content-type-options': 'nosniff',
  'x-frame-options': 'DENY',
};

function assertProtected(answer, what, { tls }) {
  for (const [name, value] of Object.entries(protective)) assert.equal(answer.headers[name], value, `${name} on ${what}`);
  if (tls) assert.match(answer.headers['strict-transport-security'] ?? '', /^max-age=\d{7,}/, `HSTS on ${what}`);
}

test('redirects lead to the address and scheme the browser used', async () => {
  const [tls] = cluster.tlsFronts;
  const tlsPort = new URL(tls).port;
  const cases = [
    { host: undefined, query: '', expect: `https://127.0.0.1:${tlsPort}/EXEC/0/` },
    { host: 'quorvia.example', query: '?a=1', expect: 'https://quorvia.example/EXEC/0/' },
    { host: 'quorvia.example:443', query: '', expect: 'https://quorvia.example:443/EXEC/0/' },
  ];
  const browser = new Browser({ ca: certificate.ca });
  for (const c of cases) {
    const headers = c.host ? { Host: c.host } : {};
    const answer = await browser.fetch('GET', `${tls}/${c.query}`, { headers });
    assert.equal(answer.status, 302, JSON.stringify(c));
    const location = answer.headers.location;
    assert.ok(location.startsWith(c.expect), `${JSON.stringify(c)}: ${location}`);
    assert.match(location.slice(c.expect.length), new RegExp(`^[0-9A-F]{24}${c.query.replace('?', '\\?')}$`));
  }
  browser.close();
});

test('plain HTTP only redirects to HTTPS, on the same name and path', async () => {
  const [plain] = cluster.fronts;
  const tlsPort = new URL(cluster.tlsFronts[0]).port;
  const browser = new Browser();
  const cases = [
    { path: '/', host: undefined, expect: `https://127.0.0.1:${tlsPort}/` },
    { path: '/?lang=fr', host: 'quorvia.example', expect: `https://quorvia.example:${tlsPort}/?lang=fr` },
    { path: '/EXEC/3/0100000000000000000000AB', host: 'quorvia.example:80',
      expect: `https://quorvia.example:${tlsPort}/EXEC/3/0100000000000000000000AB` },
  ];
  for (const c of cases) {
    const answer = await browser.fetch('GET', `${plain}${c.path}`, { headers: c.host ? { Host: c.host } : {} });
    assert.equal(answer.status, 301, JSON.stringify(c));
    assert.equal(answer.headers.location, c.expect);
    assertProtected(answer, `the redirect of ${c.path}`, { tls: false });
    assert.equal(answer.headers['strict-transport-security'], undefined, 'HSTS over plain HTTP means nothing');
  }
  // A press is not served over plain HTTP either; it is sent on as a POST.
  const press = await browser.fetch('POST', `${plain}/EXEC/1/0100000000000000000000AB`, { body: 'IW_Action=IWBUTTON1' });
  assert.equal(press.status, 308);
  browser.close();
});

test('every answer over HTTPS carries the protective headers', async () => {
  const front = cluster.tlsFronts[1];
  const browser = new Browser({ ca: certificate.ca });
  const start = await browser.fetch('GET', `${front}/`);
  assertProtected(start, 'the session start', { tls: true });
  const page = await browser.fetch('GET', start.headers.location);
  assertProtected(page, 'the first page', { tls: true });
  const id = start.headers.location.split('/').pop();
  const press = await browser.fetch('POST', `${front}/EXEC/1/${id}`,
    { body: pressForm(2, 3) });
  assert.equal(press.status, 200);
  assert.equal(fieldValue(press.body, 'IWEDIT3'), '5');
  assertProtected(press, 'a press', { tls: true });
  for (const url of [`${front}/favicon.ico`, `${front}/EXEC/0/FF0000000000000000000000`, `${front}/no/such/file`]) {
    assertProtected(await browser.fetch('GET', url), url, { tls: true });
  }
  const refused = await browser.fetch('GET', `${front}/`, { headers: { Host: 'evil.example' } });
  assertProtected(refused, "the edge's own refusal", { tls: true });
  browser.close();
});

test('a foreign Host is refused with a 4xx and never reaches a Location', async () => {
  const browser = new Browser({ ca: certificate.ca });
  for (const front of [...cluster.fronts, ...cluster.tlsFronts]) {
    for (const host of ['evil.example', 'evil.example:443', 'quorvia.example.evil', '127.0.0.2']) {
      for (const path of ['/', '/EXEC/0/0100000000000000000000AB']) {
        const answer = await browser.fetch('GET', `${front}${path}`, { headers: { Host: host } });
        assert.ok(answer.status >= 400 && answer.status < 500, `${host} at ${front}${path}: ${answer.status}`);
        assert.equal(answer.headers.location, undefined);
        assert.doesNotMatch(answer.body, /evil/);
      }
    }
  }
  // The names it was given work in any case.
  const answer = await browser.fetch('GET', `${cluster.tlsFronts[0]}/`, { headers: { Host: 'QUORVIA.example' } });
  assert.equal(answer.status, 302);
  browser.close();
});

test('a whole session over HTTPS, with HTTP/1.1 and with HTTP/2', async () => {
  for (const front of cluster.tlsFronts) {
    const browser = new Browser({ ca: certificate.ca });
    const session = await browser.startSession(front);
    assert.equal(session.base, front);
    for (let i = 0; i < 3; i++) {
      const answer = await browser.press(session, i, 40);
      assert.equal(answer.status, 200);
      assert.equal(answer.result, String(i + 40));
    }
    browser.close();
  }

  const client = http2.connect(cluster.tlsFronts[0], { ca: certificate.ca });
  const h2 = (headers, body) => new Promise((resolve, reject) => {
    const stream = client.request({ 'user-agent': userAgent, ...headers });
    let text = '';
    let head;
    stream.setEncoding('utf8');
    stream.on('response', (h) => (head = h));
    stream.on('data', (s) => (text += s));
    stream.on('end', () => resolve({ head, text }));
    stream.on('error', reject);
    stream.end(body);
  });
  try {
    const start = await h2({ ':path': '/' });
    assert.equal(start.head[':status'], 302);
    assert.equal(start.head['strict-transport-security'] !== undefined, true);
    const location = new URL(start.head.location);
    assert.equal(location.origin, cluster.tlsFronts[0]);
    const first = await h2({ ':path': location.pathname });
    assert.equal(fieldValue(first.text, 'IWEDIT3'), '');
    const id = location.pathname.split('/').pop();
    const press = await h2({ ':method': 'POST', ':path': `/EXEC/1/${id}`,
      'content-type': 'application/x-www-form-urlencoded' },
    pressForm(40, 2));
    assert.equal(press.head[':status'], 200);
    assert.equal(fieldValue(press.text, 'IWEDIT3'), '42');
    const foreign = await h2({ ':path': '/', ':authority': 'evil.example' });
    assert.ok(foreign.head[':status'] >= 400 && foreign.head[':status'] < 500, `h2 evil.example: ${foreign.head[':status']}`);
  } finally {
    client.close();
  }
});
