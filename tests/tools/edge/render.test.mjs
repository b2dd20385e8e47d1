// The edge's configuration: what scripts/render-haproxy-config writes, what
// it refuses, and that haproxy accepts every form with no warning.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { checkConfig, haproxyAvailable, renderConfig } from '../../../tools/edge/haproxy_config.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const script = path.join(root, 'scripts', 'render-haproxy-config');
const render = (...args) => spawnSync(script, args, { encoding: 'utf8' });
const lines = (text) => text.split('\n');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'render-test-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));
const cert = path.join(scratch, 'edge.pem');
spawnSync('sh', ['-c', `openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=edge -keyout ${scratch}/k.pem \
  -out ${scratch}/c.pem 2>/dev/null && cat ${scratch}/c.pem ${scratch}/k.pem > ${cert}`]);

function assertLines(text, expected) {
  for (const line of expected) assert.ok(lines(text).includes(line), `no line "${line}" in:\n${text}`);
}

test('instances, fronts and peers land in the configuration, which haproxy accepts', () => {
  const r = render('--front', '127.0.0.1:8080', '--peer', 'lb1=10.0.0.11:10000',
    '--peer', 'lb2=10.0.0.12:10000', '--local-peer', 'lb1', '--server-maxconn', '16',
    'app1=10.0.1.1:8001', '10.0.1.2:8001');
  assert.equal(r.status, 0, r.stderr);
  assertLines(r.stdout, ['    bind 127.0.0.1:8080', '    server app1 10.0.1.1:8001',
    '    server i2 10.0.1.2:8001', 'peers quorvia', '    peer lb1 10.0.0.11:10000',
    '    peer lb2 10.0.0.12:10000', '    localpeer lb1', '    bind 127.0.0.1:8404']);
  assert.match(r.stdout, /^\s+stick-table type string .* peers quorvia$/m);
  assert.match(r.stdout, /maxconn 16$/m);
  assert.doesNotMatch(r.stdout, /@[A-Z_]+@/);
  assert.doesNotMatch(r.stdout, /use-server/);
});

test('without peers the table stays local', () => {
  const r = render('10.0.1.1:8001');
  assert.equal(r.status, 0, r.stderr);
  assert.doesNotMatch(r.stdout, /peers/);
  assert.match(r.stdout, /^    bind \*:80$/m);
});

test('tagged instances are routed by tag, with no table and no peers', () => {
  // Peers are named, but the machine's name is none of them: with tags that
  // must not matter (nothing to share), and haproxy must not warn.
  const r = render('--peer', 'not-this-host=10.0.0.11:10000', 'a=10.0.1.1:8001/01', 'b=10.0.1.2:8001/0a');
  assert.equal(r.status, 0, r.stderr);
  assertLines(r.stdout, ['    use-server a if { var(txn.tag) -m str 01 }',
    '    use-server b if { var(txn.tag) -m str 0A }']);
  assert.doesNotMatch(r.stdout, /stick|peers|localpeer/);
  // One untagged instance brings the table back, for it alone.
  const mixed = render('a=10.0.1.1:8001/01', 'b=10.0.1.2:8001');
  assert.equal(mixed.status, 0, mixed.stderr);
  assert.match(mixed.stdout, /use-server a /);
  assert.match(mixed.stdout, /stick-table/);
});

test("Debian's global by default; a user's edge keeps its socket and state in its folder", () => {
  const debian = render('10.0.1.1:8001/01');
  assert.equal(debian.status, 0, debian.stderr);
  assertLines(debian.stdout, ['    user haproxy', '    group haproxy', '    chroot /var/lib/haproxy',
    '    stats socket /run/haproxy/admin.sock mode 660 level admin expose-fd listeners',
    '    server-state-file /var/lib/haproxy/server-state', '    load-server-state-from-file global']);
  const mine = render('--unprivileged', '--admin-socket', `${scratch}/a.sock`, '--state-file', `${scratch}/s`,
    '-o', `${scratch}/mine.cfg`, '10.0.1.1:8001/01');
  assert.equal(mine.status, 0, mine.stderr);
  const text = fs.readFileSync(`${scratch}/mine.cfg`, 'utf8');
  assert.doesNotMatch(text, /^\s*(user|group|chroot) /m);
  assertLines(text, [`    stats socket ${scratch}/a.sock mode 660 level admin expose-fd listeners`,
    `    server-state-file ${scratch}/s`]);
});

test('keep-alive to the instances unless told they close', () => {
  const on = render('10.0.1.1:8001/01');
  assertLines(on.stdout, ['    option http-keep-alive', '    http-reuse always']);
  assert.doesNotMatch(on.stdout, /^\s*option http-server-close$/m);
  const off = render('--no-keep-alive', '10.0.1.1:8001/01');
  assertLines(off.stdout, ['    option http-server-close', '    http-reuse never']);
  assert.doesNotMatch(off.stdout, /^\s*(option http-keep-alive|http-reuse always)$/m);
});

test('TLS: redirect to the HTTPS port, HSTS, and only the given host names', () => {
  const r = render('--front', '*:80', '--tls-front', '*:8443', '--cert', cert,
    '--host', 'Quorvia.Example', '--host', '192.0.2.1', '10.0.1.1:8001/01');
  assert.equal(r.status, 0, r.stderr);
  // 301 for GET and HEAD; 308 for the rest, which keeps a POST a POST.
  assert.match(r.stdout, /http-request redirect location https:\/\/%\[req\.hdr\(host\),regsub\(:\[0-9\]\+\$,\)\]:8443%\[capture\.req\.uri\] code 301 if !\{ ssl_fc \} METH_GET\n.*code 308 unless \{ ssl_fc \}$/m);
  assert.match(r.stdout, /Strict-Transport-Security .* if \{ ssl_fc \}/);
  assert.match(r.stdout, /-m str quorvia\.example 192\.0\.2\.1$/m);
  // A trailing dot names the same host, given or asked for.
  assert.match(r.stdout, /acl known_host req\.hdr\(host\),lower,regsub\(:\[0-9\]\+\$,\),regsub\(\[\.\]\$,\) /);
  assert.match(render('--host', 'quorvia.example.', '10.0.1.1:8001/01').stdout, /-m str quorvia\.example$/m);
  const standard = render('--tls-front', '*:443', '--cert', cert, '10.0.1.1:8001/01');
  assert.match(standard.stdout, /redirect location https:\/\/%\[req\.hdr\(host\),regsub\(:\[0-9\]\+\$,\)\]%\[capture/);
  assert.doesNotMatch(render('10.0.1.1:8001/01').stdout, /http-request redirect|Strict-Transport|known_host/);
});

test('bad arguments are refused with a reason', () => {
  const cases = [
    { args: [], says: 'at least one instance' },
    { args: ['10.0.1.1'], says: 'not ADDR:PORT' },
    { args: ['10.0.1.1:0'], says: 'no port from 1 to 65535' },
    { args: ['10.0.1.1:70000'], says: 'no port from 1 to 65535' },
    { args: ['a=10.0.1.1:8001/1'], says: 'not two hex digits' },
    { args: ['a=10.0.1.1:8001/0g'], says: 'not two hex digits' },
    { args: ['a=10.0.1.1:8001/0a', 'b=10.0.1.2:8001/0A'], says: 'same tag' },
    { args: ['a=10.0.1.1:8001', 'a=10.0.1.2:8001'], says: 'same name' },
    { args: ['--stats', '0.0.0.0:8404', '10.0.1.1:8001'], says: 'loopback' },
    { args: ['--stats', '10.0.0.1:8404', '10.0.1.1:8001'], says: 'loopback' },
    { args: ['--tls-front', '*:443', '10.0.1.1:8001'], says: '--cert' },
    { args: ['--tls-front', '*:443', '--cert', '/nonexistent.pem', '10.0.1.1:8001'], says: 'cannot read' },
    { args: ['--tls-front', '*:443', '--cert', cert, '--https-port', 'x', '10.0.1.1:8001'], says: '--https-port' },
    { args: ['--peer', 'lb1', '10.0.1.1:8001'], says: 'NAME=HOST:PORT' },
    { args: ['--peer', 'lb1=10.0.0.1:1000', '--local-peer', 'lb2', '10.0.1.1:8001'], says: 'not among the --peer names' },
    { args: ['--host', 'evil example', '10.0.1.1:8001'], says: 'not a host name' },
    { args: ['--admin-socket', '/a b', '10.0.1.1:8001'], says: 'without spaces' },
    { args: ['bad name=10.0.1.1:8001'], says: 'may hold only' },
    { args: ['--server-maxconn', '0', '10.0.1.1:8001'], says: 'number from 1' },
    { args: ['--front'], says: 'needs a value' },
    { args: ['--frontend', '*:80', '10.0.1.1:8001'], says: 'unknown option' },
    { args: ['--instances', '0', '--pattern', 'q-%d.q:8080'], says: 'count from 1 to 256' },
    { args: ['--instances', '257', '--pattern', 'q-%d.q:8080'], says: 'count from 1 to 256' },
    { args: ['--instances', 'three', '--pattern', 'q-%d.q:8080'], says: 'count from 1 to 256' },
    { args: ['--instances', '3', '--pattern', 'q.q:8080'], says: 'must hold %d once' },
    { args: ['--instances', '3', '--pattern', 'q-%d-%d.q:8080'], says: 'must hold %d once' },
    { args: ['--instances', '3', '--pattern', 'q-%d.q'], says: 'not ADDR:PORT' },
    { args: ['--instances', '3', '--pattern', '10.0.1.%d:8080'], says: 'must name hosts' },
    { args: ['--instances', '3'], says: '--instances needs --pattern' },
    { args: ['--pattern', 'q-%d.q:8080'], says: '--pattern needs --instances' },
    { args: ['--instances', '2', '--pattern', 'q-%d.q:8080', '10.0.1.1:8001'], says: 'not both' },
    { args: ['--agent-port', '0', '10.0.1.1:8001'], says: '--agent-port must be a port' },
    { args: ['--agent-port', '8001', '10.0.1.1:8001'], says: 'a port of its own' },
    { args: ['--agent-port', '+1', '10.0.1.1:8001', '10.0.1.1:8002'], says: 'a port of its own' },
    { args: ['--agent-port', '+65000', '10.0.1.1:8001'], says: 'beyond 65535' },
    { args: ['--agent-port', '-1', '10.0.1.1:8001'], says: '--agent-port must be a port' },
    { args: ['--nameserver', 'dns', 'q.q:8001'], says: 'not ADDR:PORT' },
  ];
  for (const c of cases) {
    const r = render(...c.args);
    assert.equal(r.status, 2, `${c.args.join(' ')}: ${r.stdout}`);
    assert.ok(r.stderr.includes(c.says), `${c.args.join(' ')}: ${r.stderr}`);
    assert.equal(r.stdout, '');
  }
  // A file that cannot be written is not an option refused.
  const unwritable = render('-o', '/nonexistent/x.cfg', '10.0.1.1:8001');
  assert.equal(unwritable.status, 1);
  assert.match(unwritable.stderr, /cannot write \/nonexistent\/x\.cfg: ENOENT/);
  // -o is left alone when the options are refused.
  fs.writeFileSync(`${scratch}/kept.cfg`, 'old');
  assert.equal(render('-o', `${scratch}/kept.cfg`, '10.0.1.1').status, 2);
  assert.equal(fs.readFileSync(`${scratch}/kept.cfg`, 'utf8'), 'old');
});

test('a configuration haproxy warns about or refuses has exit status 3, its message naming the file', { skip: !haproxyAvailable() && 'no haproxy' }, () => {
  // A peers section without this node among its peers: haproxy drops it with
  // only a warning, and the edge would run without sharing.
  const text = renderConfig({ instances: ['127.0.0.1:8001'], peers: ['lb1=127.0.0.1:10000'], localPeer: 'lb1' })
    .replace('    localpeer lb1\n', '    localpeer elsewhere\n');
  assert.throws(() => checkConfig(text, 'edge.cfg'), (e) => e.status === 3 && /^haproxy warns about edge\.cfg:\n[^]*peers/.test(e.message));
  assert.throws(() => checkConfig('global\n    bogus-keyword\n', 'edge.cfg'), (e) => e.status === 3
    && /refuses edge\.cfg/.test(e.message) && /\[edge\.cfg:2\]/.test(e.message)
    && !/quorvia-check-|Configuration file is valid|NOTICE/.test(e.message));
  // Through the command line: -o names the file, which is left alone.
  fs.writeFileSync(`${scratch}/refused.cfg`, 'old');
  const r = render('--template', `${scratch}/bad.cfg.in`, '-o', `${scratch}/refused.cfg`, '10.0.1.1:8001/01');
  assert.equal(r.status, 1, r.stderr); // no template there yet
  fs.writeFileSync(`${scratch}/bad.cfg.in`, 'global\n    bogus-keyword\n');
  const refused = render('--template', `${scratch}/bad.cfg.in`, '-o', `${scratch}/refused.cfg`, '10.0.1.1:8001/01');
  assert.equal(refused.status, 3, refused.stderr);
  assert.match(refused.stderr, new RegExp(`refuses ${scratch}/refused\\.cfg`));
  assert.equal(fs.readFileSync(`${scratch}/refused.cfg`, 'utf8'), 'old');
});

// The render must not depend on the fleet's state as an edge last saved it:
// the check reads no state file, whatever it holds.
test('the render passes whatever the saved server state: none yet, a server drained or down', { skip: !haproxyAvailable() && 'no haproxy' }, () => {
  const state = path.join(scratch, 'saved-state');
  const header = ['# be_id be_name srv_id srv_name srv_addr srv_op_state srv_admin_state srv_uweight',
    'srv_iweight srv_time_since_last_change srv_check_status srv_check_result srv_check_health',
    'srv_check_state srv_agent_state bk_f_forced_id srv_f_forced_id srv_fqdn srv_port srvrecord',
    'srv_use_ssl srv_check_port srv_check_addr srv_agent_addr srv_agent_port'].join(' ');
  // As `show servers state` writes it: i1 drained (administrative state 8),
  // i2 up or down (operational state 2 or 0).
  const saved = (i2) => `1
${header}
3 quorvia 1 i1 127.0.0.1 2 8 1 1 0 15 3 3 6 0 0 0 - 8001 - 0 0 - - 0
3 quorvia 2 i2 127.0.0.1 ${i2} 0 1 1 4 15 3 3 6 0 0 0 - 8002 - 0 0 - - 0
`;
  const args = ['--unprivileged', '--admin-socket', path.join(scratch, 'saved.sock'), '--state-file', state,
    'i1=127.0.0.1:8001/01', 'i2=127.0.0.1:8002/02'];
  const outputs = [];
  for (const content of [undefined, saved(2), saved(0)]) {
    if (content === undefined) fs.rmSync(state, { force: true });
    else fs.writeFileSync(state, content);
    const r = render(...args);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stderr, '');
    outputs.push(r.stdout);
  }
  assert.equal(new Set(outputs).size, 1);
});

test('instances from a count and a pattern, resolved at run time, with the agent on every server line', () => {
  const r = render('--instances', '12', '--pattern', 'quorvia-%d.quorvia.default.svc:8080', '--agent-port', '8091');
  assert.equal(r.status, 0, r.stderr);
  assertLines(r.stdout, [
    '    server quorvia-0 quorvia-0.quorvia.default.svc:8080 resolvers instances init-addr last,libc,none agent-check agent-port 8091 agent-inter 1s',
    '    server quorvia-11 quorvia-11.quorvia.default.svc:8080 resolvers instances init-addr last,libc,none agent-check agent-port 8091 agent-inter 1s',
    // Tags as QUORVIA_INSTANCE_INDEX makes them: the ordinal in two hex digits.
    '    use-server quorvia-0 if { var(txn.tag) -m str 00 }',
    '    use-server quorvia-10 if { var(txn.tag) -m str 0A }',
    '    force-persist if { var(txn.tag) -m str 0B } { srv_is_up(quorvia/quorvia-11) }',
    'resolvers instances', '    parse-resolv-conf', '    balance leastconn', '    retries 1']);
  assert.equal(lines(r.stdout).filter((l) => /^\s+server /.test(l)).length, 12);
  // The same instances as a list render the same file.
  const list = Array.from({ length: 12 }, (_, k) => `quorvia-${k}=quorvia-${k}.quorvia.default.svc:8080/${k.toString(16).padStart(2, '0')}`);
  assert.equal(render('--agent-port', '8091', ...list).stdout, r.stdout);
  // Name servers of one's own instead of the system's; addresses need no resolvers.
  const own = render('--nameserver', '127.0.0.1:5353', 'a=q-0.q:8080/00');
  assertLines(own.stdout, ['    nameserver ns1 127.0.0.1:5353']);
  assert.doesNotMatch(own.stdout, /parse-resolv-conf/);
  const literal = render('10.0.1.1:8001/01');
  assert.doesNotMatch(literal.stdout, /resolvers|agent-check/);
  // Two instances on a machine, each agent beside its instance's port.
  assertLines(render('--agent-port', '+100', 'a=10.0.1.1:8001/01', 'b=10.0.1.1:8002/02').stdout, [
    '    server a 10.0.1.1:8001 agent-check agent-port 8101 agent-inter 1s',
    '    server b 10.0.1.1:8002 agent-check agent-port 8102 agent-inter 1s']);
});

test("the check lets through a name that does not resolve yet, and nothing else", { skip: !haproxyAvailable() && 'no haproxy' }, () => {
  const options = { instances: ['a=q-0.quorvia.invalid:8080/00', 'b=127.0.0.1:8081/01'], agentPort: 8091 };
  checkConfig(renderConfig(options), 'edge.cfg');
  // Without resolvers and init-addr none, the same name is refused.
  const unresolved = renderConfig(options).replace(' resolvers instances init-addr last,libc,none', '');
  assert.throws(() => checkConfig(unresolved, 'edge.cfg'), (e) => e.status === 3 && /q-0\.quorvia\.invalid/.test(e.message));
  // Another warning beside it still fails: a peers section haproxy drops.
  const peers = renderConfig({ instances: ['a=q-0.quorvia.invalid:8080', 'b=127.0.0.1:8081'], peers: ['lb1=127.0.0.1:10000'], localPeer: 'lb1' })
    .replace('    localpeer lb1\n', '    localpeer elsewhere\n');
  assert.throws(() => checkConfig(peers, 'edge.cfg'), (e) => e.status === 3 && /peers/.test(e.message)
    && !/could not resolve/.test(e.message));
});
