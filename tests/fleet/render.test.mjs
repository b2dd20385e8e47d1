// scripts/render-haproxy-config: what it writes, and what it refuses.
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { root } from './support.mjs';

const script = path.join(root, 'scripts', 'render-haproxy-config');
const render = (...args) => spawnSync(script, args, { encoding: 'utf8' });

test('instances, fronts and peers land in the configuration, which haproxy accepts', () => {
  const r = render('--front', '127.0.0.1:8080', '--peer', 'lb1=10.0.0.11:10000',
    '--peer', 'lb2=10.0.0.12:10000', '--local-peer', 'lb1', '--server-maxconn', '16',
    'app1=10.0.1.1:8001', '10.0.1.2:8001');
  assert.equal(r.status, 0, r.stderr);
  for (const line of ['    bind 127.0.0.1:8080', '    server app1 10.0.1.1:8001',
    '    server instance2 10.0.1.2:8001', 'peers quorvia', '    peer lb1 10.0.0.11:10000',
    '    peer lb2 10.0.0.12:10000', '    localpeer lb1', '    bind 127.0.0.1:8404']) {
    assert.ok(r.stdout.split('\n').includes(line), `no line "${line}"`);
  }
  assert.match(r.stdout, /^\s+stick-table type string .* peers quorvia$/m);
  assert.match(r.stdout, /maxconn 16$/m);
  assert.doesNotMatch(r.stdout, /@[A-Z_]+@/);
});

test('without peers the table stays local', () => {
  const r = render('10.0.1.1:8001');
  assert.equal(r.status, 0, r.stderr);
  assert.doesNotMatch(r.stdout, /peers/);
  assert.match(r.stdout, /^    bind \*:80$/m);
});

test('bad arguments are refused with a reason', () => {
  const cases = [
    { args: [], says: 'at least one instance' },
    { args: ['10.0.1.1'], says: 'not ADDR:PORT' },
    { args: ['10.0.1.1:0'], says: 'no port from 1 to 65535' },
    { args: ['10.0.1.1:70000'], says: 'no port from 1 to 65535' },
    { args: ['--stats', '0.0.0.0:8404', '10.0.1.1:8001'], says: 'loopback' },
    { args: ['--stats', '10.0.0.1:8404', '10.0.1.1:8001'], says: 'loopback' },
    { args: ['--tls-front', '*:443', '10.0.1.1:8001'], says: '--cert' },
    { args: ['--tls-front', '*:443', '--cert', '/nonexistent.pem', '10.0.1.1:8001'], says: 'cannot read' },
    { args: ['--peer', 'lb1', '10.0.1.1:8001'], says: 'NAME=HOST:PORT' },
    { args: ['bad name=10.0.1.1:8001'], says: 'may hold only' },
    { args: ['--server-maxconn', '0', '10.0.1.1:8001'], says: 'number from 1' },
    { args: ['--front'], says: 'needs a value' },
    { args: ['--frontend', '*:80', '10.0.1.1:8001'], says: 'unknown option' },
  ];
  for (const c of cases) {
    const r = render(...c.args);
    assert.equal(r.status, 2, `${c.args.join(' ')}: ${r.stdout}`);
    assert.ok(r.stderr.includes(c.says), `${c.args.join(' ')}: ${r.stderr}`);
    assert.equal(r.stdout, '');
  }
});
