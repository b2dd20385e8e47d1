// deploy/kubernetes/render-edge-config's command line, the copies it checks
// outside the cluster, and what --check says of files the render would not
// write. That the manifests' files are the render's is manifests.test.mjs's.
import fs from 'node:fs';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { haproxyAvailable } from '../../tools/edge/haproxy_config.mjs';
import { loopbackCopy, main, parseArgs, targets } from '../../deploy/kubernetes/render_edge_config.mjs';

test('the command line takes --check first and COUNT from 1 to 256', () => {
  const good = [
    [[], { check: false, count: 3 }],
    [['--check'], { check: true, count: 3 }],
    [['--check', ''], { check: true, count: 3 }],
    [['1'], { check: false, count: 1 }],
    [['--check', '256'], { check: true, count: 256 }],
  ];
  for (const [argv, want] of good) assert.deepEqual(parseArgs(argv), want, String(argv));
  for (const [argv, count] of [[['0'], '0'], [['257'], '257'], [['03'], '03'], [['-1'], '-1'], [['3x'], '3x'],
    [['--check', '--check'], '--check'], [['99999999999999999999'], '99999999999999999999']]) {
    assert.throws(() => parseArgs(argv),
      (e) => e.status === 2 && e.message === `COUNT must be 1 to 256 instances, not '${count}'`, String(argv));
  }
});

test('the copy that is checked has the instances on loopback and the certificate in the scratch folder', () => {
  const server = (k, host) => `    server quorvia-${k} ${host}:8080 resolvers instances init-addr last,libc,none agent-check agent-port 8091\n`;
  const text = `backend quorvia\n    use-server quorvia-0 if { var(txn.tag) -m str 00 }\n${server(0, 'quorvia-0.quorvia')}${server(12, 'quorvia-12.quorvia')}`
    + '    bind 0.0.0.0:8443 ssl crt /etc/quorvia-edge-tls/edge.pem alpn h2,http/1.1\n';
  assert.equal(loopbackCopy(text, '/tmp/s'), `backend quorvia\n    use-server quorvia-0 if { var(txn.tag) -m str 00 }\n${server(0, '127.0.0.1')}${server(12, '127.0.0.1')}`
    + '    bind 0.0.0.0:8443 ssl crt /tmp/s/edge.pem alpn h2,http/1.1\n');
});

test('--check names each file the render would write otherwise, and leaves it as it is', { skip: !haproxyAvailable() && 'haproxy is not installed' }, () => {
  const before = Object.values(targets).map((f) => fs.readFileSync(f, 'utf8'));
  let said = '';
  assert.equal(main(['--check', '4'], { stderr: { write: (s) => { said += s; } } }), 1);
  assert.equal(said, ['edge/haproxy.cfg', 'overlays/tls/haproxy.cfg'].map((f) => `render-edge-config: deploy/kubernetes/${f} `
    + 'is not what the render writes for 4 instances; run deploy/kubernetes/render-edge-config 4\n').join(''));
  assert.deepEqual(Object.values(targets).map((f) => fs.readFileSync(f, 'utf8')), before);
  assert.equal(main(['--check', '3'], { stderr: { write: (s) => assert.fail(s) } }), 0);
});
