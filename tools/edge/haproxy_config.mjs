// The edge's HAProxy configuration: options checked, the template filled,
// the result checked by haproxy itself; and the admin socket.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
// The template beside this module in the source tree; the installed command
// names its own with `template`.
export const defaultTemplate = path.resolve(here, '../../deploy/haproxy/quorvia.cfg.in');

// A refusal, with the reason and the command line's exit status: 2 for the
// options, 1 for a file that cannot be read or written.
export class RenderError extends Error {
  constructor(message, { status = 2, ...options } = {}) {
    super(message, options);
    this.status = status;
  }
}
const fail = (why) => {
  throw new RenderError(why);
};

// ADDR:PORT with a port from 1 to 65535; ADDR may be empty, *, a name, an
// IPv4 address or a bracketed IPv6 one.
function checkAddress(what, value) {
  const text = String(value);
  const colon = text.lastIndexOf(':');
  if (colon < 0) fail(`${what} '${text}' is not ADDR:PORT`);
  const port = text.slice(colon + 1);
  if (!/^[0-9]{1,5}$/.test(port) || Number(port) < 1 || Number(port) > 65535) {
    fail(`${what} '${text}' has no port from 1 to 65535`);
  }
  const addr = text.slice(0, colon);
  if (!/^(\*|[A-Za-z0-9._-]*|\[[0-9A-Fa-f:.]+\])$/.test(addr)) fail(`${what} '${text}' has a bad address`);
  return text;
}

function checkName(what, name) {
  if (!/^[A-Za-z0-9_.-]+$/.test(name)) fail(`${what} name '${name}' may hold only letters, digits, '_', '.' and '-'`);
  return name;
}

function checkHost(name) {
  // A DNS name or an IPv4 address, or a bracketed IPv6 one, as a Host header
  // names it without its port.
  if (!/^([A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)(\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*\.?$/.test(name) &&
    !/^\[[0-9A-Fa-f:.]+\]$/.test(name)) {
    fail(`--host '${name}' is not a host name`);
  }
  // A trailing dot names the same host (the root of DNS); browsers may send it.
  return name.toLowerCase().replace(/\.$/, '');
}

function checkPath(what, file) {
  if (!file || /\s/.test(file)) fail(`${what} '${file}' must be a path without spaces`);
  return file;
}

// One instance: HOST:PORT, NAME=HOST:PORT or NAME=HOST:PORT/TAG (two hex
// digits, the instance's QUORVIA_INSTANCE_TAG); unnamed ones are iK.
export function parseInstance(text, k) {
  let name = `i${k}`;
  let rest = String(text);
  const eq = rest.indexOf('=');
  if (eq >= 0) {
    name = checkName('instance', rest.slice(0, eq));
    rest = rest.slice(eq + 1);
  }
  let tag;
  const slash = rest.indexOf('/');
  if (slash >= 0) {
    tag = rest.slice(slash + 1);
    rest = rest.slice(0, slash);
    if (!/^[0-9A-Fa-f]{2}$/.test(tag)) fail(`instance '${text}' has a tag that is not two hex digits`);
    tag = tag.toUpperCase();
  }
  return { name, address: checkAddress('instance', rest), tag };
}

function parsePeer(text) {
  const eq = String(text).indexOf('=');
  if (eq < 0) fail(`--peer '${text}' is not NAME=HOST:PORT`);
  return { name: checkName('peer', text.slice(0, eq)), address: checkAddress('--peer', text.slice(eq + 1)) };
}

// The most instances a fleet can tag: two hex digits.
const maxInstances = 256;

// COUNT instances from PATTERN, an address with %d where each instance's
// ordinal K goes (from 0): the name is the address's first label, the tag K
// in two hex digits, as a StatefulSet's pod K with QUORVIA_INSTANCE_INDEX.
export function patternInstances(count, pattern) {
  const text = String(count);
  if (!/^[0-9]+$/.test(text) || Number(text) < 1 || Number(text) > maxInstances) {
    fail(`--instances must be a count from 1 to ${maxInstances}, not '${text}'`);
  }
  if (typeof pattern !== 'string' || pattern.split('%d').length !== 2) {
    fail(`--pattern '${pattern ?? ''}' must hold %d once, where each instance's ordinal goes`);
  }
  return Array.from({ length: Number(text) }, (_, k) => {
    const address = checkAddress('--pattern', pattern.replace('%d', String(k)));
    const host = address.slice(0, address.lastIndexOf(':'));
    if (isAddressLiteral(host)) fail(`--pattern '${pattern}' must name hosts, not addresses`);
    return { name: checkName('--pattern', host.split('.')[0]), address, tag: k.toString(16).toUpperCase().padStart(2, '0') };
  });
}

// An IP address as written in a server line, which needs no resolving.
function isAddressLiteral(host) {
  return /^[0-9.]+$/.test(host) || host.startsWith('[');
}

function isLoopback(addr) {
  return /^127\./.test(addr) || addr === 'localhost' || addr === '[::1]';
}

// Checks every option and fills in the defaults; throws RenderError.
export function normalizeOptions(options = {}) {
  const o = {
    fronts: [...(options.fronts ?? [])].map((f) => checkAddress('--front', f)),
    tlsFronts: [...(options.tlsFronts ?? [])].map((f) => checkAddress('--tls-front', f)),
    cert: options.cert ?? '',
    hosts: [...(options.hosts ?? [])].map(checkHost),
    peers: [...(options.peers ?? [])].map((p) => (typeof p === 'string' ? parsePeer(p) : p)),
    localPeer: options.localPeer ?? '',
    stats: checkAddress('--stats', options.stats ?? '127.0.0.1:8404'),
    serverMaxconn: String(options.serverMaxconn ?? 64),
    keepAlive: options.keepAlive ?? true,
    adminSocket: checkPath('--admin-socket', options.adminSocket ?? '/run/haproxy/admin.sock'),
    stateFile: checkPath('--state-file', options.stateFile ?? '/var/lib/haproxy/server-state'),
    unprivileged: Boolean(options.unprivileged),
    httpsPort: options.httpsPort,
    template: options.template ?? defaultTemplate,
    agentPort: options.agentPort,
    nameservers: [...(options.nameservers ?? [])].map((n) => checkAddress('--nameserver', n)),
  };
  const instances = options.instances ?? [];
  const counted = options.count !== undefined || options.pattern !== undefined;
  if (counted && instances.length > 0) fail('give the instances as a list or as --instances N --pattern P, not both');
  if (counted && options.count === undefined) fail('--pattern needs --instances N');
  if (counted && options.pattern === undefined) fail('--instances needs --pattern HOST:PORT');
  if (counted) o.instances = patternInstances(options.count, options.pattern);
  else if (instances.length === 0) fail('name at least one instance (HOST:PORT), or --instances N --pattern P');
  else {
    o.instances = instances.map((i, k) => (typeof i === 'string' ? parseInstance(i, k + 1)
      : {
        name: checkName('instance', i.name ?? `i${k + 1}`), address: checkAddress('instance', i.address), tag: i.tag,
        agentPort: i.agentPort,
      }));
  }
  if (o.agentPort !== undefined) {
    // +N: each instance's own port plus N, for several instances on a machine.
    const text = String(o.agentPort);
    const offset = text.startsWith('+');
    const port = offset ? text.slice(1) : text;
    if (!/^[0-9]{1,5}$/.test(port) || Number(port) < 1 || Number(port) > 65535) {
      fail(`--agent-port must be a port from 1 to 65535, or +N, not '${text}'`);
    }
    const portOf = (i) => Number(i.address.slice(i.address.lastIndexOf(':') + 1));
    o.agentPort = undefined;
    o.instances = o.instances.map((i) => ({ ...i, agentPort: i.agentPort ?? (offset ? portOf(i) + Number(port) : Number(port)) }));
    for (const i of o.instances) {
      if (i.agentPort > 65535) fail(`--agent-port ${text} gives ${i.name} the port ${i.agentPort}, beyond 65535`);
      if (o.instances.some((j) => portOf(j) === i.agentPort && j.address.slice(0, j.address.lastIndexOf(':')) === i.address.slice(0, i.address.lastIndexOf(':')))) {
        fail(`--agent-port ${text} gives ${i.name} the port of an instance; the agent needs a port of its own`);
      }
    }
  }
  // Names are resolved at run time, so that an instance that comes back at
  // a new address (a recreated pod) is found again.
  o.resolved = o.instances.some((i) => !isAddressLiteral(i.address.slice(0, i.address.lastIndexOf(':'))));
  const names = new Set(o.instances.map((i) => i.name));
  if (names.size !== o.instances.length) fail('two instances have the same name');
  const tags = o.instances.filter((i) => i.tag).map((i) => i.tag);
  if (new Set(tags).size !== tags.length) fail('two instances have the same tag');
  if (o.fronts.length === 0 && o.tlsFronts.length === 0) o.fronts = ['*:80'];
  if (o.tlsFronts.length > 0) {
    if (!o.cert) fail('--tls-front needs --cert FILE');
    if (/\s/.test(o.cert)) fail("the certificate's path may not contain spaces");
    try {
      fs.accessSync(o.cert, fs.constants.R_OK);
    } catch {
      fail(`cannot read the certificate ${o.cert}`);
    }
    if (o.httpsPort === undefined) o.httpsPort = Number(o.tlsFronts[0].slice(o.tlsFronts[0].lastIndexOf(':') + 1));
    if (!Number.isInteger(Number(o.httpsPort)) || o.httpsPort < 1 || o.httpsPort > 65535) {
      fail('--https-port must be a port from 1 to 65535');
    }
  }
  if (!/^[1-9][0-9]{0,4}$/.test(o.serverMaxconn)) fail('--server-maxconn must be a number from 1');
  const statsAddr = o.stats.slice(0, o.stats.lastIndexOf(':'));
  if (!isLoopback(statsAddr)) fail(`--stats must be a loopback address (127.x.x.x or [::1]), not '${statsAddr}'`);
  // Tagged instances need no shared state; the stick table (and with it the
  // peers) serves only instances without a tag.
  o.sticky = o.instances.some((i) => !i.tag);
  if (o.sticky && o.peers.length > 0) {
    if (!o.localPeer) o.localPeer = os.hostname();
    checkName('local-peer', o.localPeer);
    if (!o.peers.some((p) => p.name === o.localPeer)) {
      fail(`this node's peer name '${o.localPeer}' is not among the --peer names (give --local-peer NAME)`);
    }
  }
  return o;
}

// What the options ask for that the configuration will not use; the
// command line says so on standard error.
export function renderNotes(options) {
  const o = normalizeOptions(options);
  return !o.sticky && o.peers.length > 0
    ? ['every instance has a tag, so no stick table is shared and the --peer options are not used'] : [];
}

function block(lines) {
  return lines.map((l) => `    ${l}\n`).join('');
}

// The front's blocks: binds, the host names, the way to HTTPS.
function frontBlocks(o) {
  const binds = [
    ...o.fronts.map((f) => `bind ${f}`),
    ...o.tlsFronts.map((f) => `bind ${f} ssl crt ${o.cert} alpn h2,http/1.1`),
  ];
  const hosts = o.hosts.length === 0 ? [] : [
    '# Only the host names this edge serves; any other gets a 421 before it',
    '# can reach an instance or a Location header.',
    '# A trailing dot names the same host.',
    `acl known_host req.hdr(host),lower,regsub(:[0-9]+$,),regsub([.]$,) -m str ${o.hosts.join(' ')}`,
    'http-request return status 421 content-type text/plain string "Unknown host name." unless known_host',
  ];
  const httpsLocation = `https://%[req.hdr(host),regsub(:[0-9]+$,)]${Number(o.httpsPort) === 443 ? '' : `:${o.httpsPort}`}%[capture.req.uri]`;
  const https = o.tlsFronts.length === 0 ? [] : [
    '# Plain HTTP only leads to HTTPS, on the same host name: 301 for GET and',
    '# HEAD, 308 for the rest, which a browser sends again with its method',
    '# and body (after a 301 it would send a POST again as a GET).',
    `http-request redirect location ${httpsLocation} code 301 if !{ ssl_fc } METH_GET`,
    `http-request redirect location ${httpsLocation} code 308 unless { ssl_fc }`,
    'http-after-response set-header Strict-Transport-Security "max-age=63072000" if { ssl_fc }',
  ];
  return { '@BINDS@': block(binds), '@HOSTS@': block(hosts), '@HTTPS@': block(https) };
}

// One server: a name is looked up again and again (and a start finds it
// through the state file, the system's resolver, or not yet: the server then
// waits, down, for the name to resolve); the agent tells its weight.
function serverLine(o, i) {
  const host = i.address.slice(0, i.address.lastIndexOf(':'));
  const { agentPort } = i;
  return [`server ${i.name} ${i.address}`,
    ...(isAddressLiteral(host) ? [] : ['resolvers instances init-addr last,libc,none']),
    ...(agentPort === undefined ? [] : [`agent-check agent-port ${agentPort} agent-inter 1s`]),
  ].join(' ');
}

// The resolvers section, when an instance is named: the system's name
// servers, or those given. A changed address is taken up within seconds.
function resolversBlock(o) {
  if (!o.resolved) return '';
  const servers = o.nameservers.length === 0 ? ['parse-resolv-conf']
    : o.nameservers.map((n, k) => `nameserver ns${k + 1} ${n}`);
  return `resolvers instances\n${block([
    '# The instances\' names, looked up every second while the edge runs: an',
    '# instance back at a new address (a recreated pod) is found within',
    '# seconds, and one whose name is gone goes down.',
    ...servers, 'resolve_retries 3', 'timeout resolve 1s',
    'timeout retry 1s', 'hold valid 5s', 'hold obsolete 0s'])}`;
}

// The backend's blocks: how a session finds its instance, by tag or by the
// stick table, and the servers.
function backendBlocks(o) {
  const tagged = o.instances.filter((i) => i.tag);
  const routes = [
    ...tagged.map((i) => `use-server ${i.name} if { var(txn.tag) -m str ${i.tag} }`),
    ...(tagged.length === 0 ? [] : [
      '# While its instance is up, a press stays on it, its retries too: one',
      '# stalled a little longer than the server timeout still answers. Once',
      '# the checks mark it down, its presses go to a live one.',
    ]),
    ...tagged.map((i) => `force-persist if { var(txn.tag) -m str ${i.tag} } { srv_is_up(quorvia/${i.name}) }`),
  ];
  const stickiness = !o.sticky ? [] : [
    '# Instances without a tag: the session start\'s 302 names the identifier',
    '# as the last segment of Location; every /EXEC/<track>/<identifier>',
    '# request names it in the path. Identifiers are found ignoring letter',
    '# case, so both sides are upper-cased. An entry outlives the instances\'',
    '# idle limit (10 minutes, swept every minute) by a little.',
    `stick-table type string len 32 size 1m expire 12m${o.peers.length ? ' peers quorvia' : ''}`,
    'stick match path,field(4,/),upper if { var(txn.tag) -m found }',
    'stick store-response res.hdr(location),field(1,?),field(-1,/),upper if { status 302 } { res.hdr(location) -m sub -i /EXEC/ }',
  ];
  return {
    '@ROUTES@': block(routes),
    '@STICKINESS@': block(stickiness),
    '@SERVERS@': block(o.instances.map((i) => serverLine(o, i))),
  };
}

// The global and defaults blocks: privileges, peers, connection reuse.
function globalBlocks(o) {
  const privileges = o.unprivileged ? [] : ['user haproxy', 'group haproxy', 'chroot /var/lib/haproxy'];
  const connection = o.keepAlive ? ['option http-keep-alive', 'http-reuse always']
    : ['option http-server-close', 'http-reuse never'];
  const peers = !o.sticky || o.peers.length === 0 ? ''
    : `peers quorvia\n${block(o.peers.map((p) => `peer ${p.name} ${p.address}`))}`;
  // Always named, so that a host name that is not a peer name cannot quietly
  // leave the node out of its own peers.
  const localpeer = peers ? block([`localpeer ${o.localPeer}`]) : '';
  return {
    '@PRIVILEGES@': block(privileges), '@LOCALPEER@': localpeer, '@CONNECTION_MODE@': block(connection), '@PEERS@': peers,
    '@RESOLVERS@': resolversBlock(o),
  };
}

// The template with each line that holds only a block's placeholder
// replaced by the block, and the words filled in.
function fillTemplate(file, blocks, words) {
  let template;
  try {
    template = fs.readFileSync(file, 'utf8');
  } catch (e) {
    throw new RenderError(`cannot read the template ${file}: ${e.code ?? e.message}`, { status: 1 });
  }
  let text = '';
  for (const line of template.split('\n')) {
    const key = line.trim();
    text += key in blocks ? blocks[key] : `${line.replace(/@[A-Z_]+@/g, (w) => words[w] ?? w)}\n`;
  }
  text = text.replace(/\n{3,}/g, '\n\n').replace(/\n+$/, '\n');
  const left = /@[A-Z_]+@/.exec(text);
  if (left) fail(`the template ${file} has an unknown placeholder ${left[0]}`);
  return text;
}

// The configuration text for `options` (see normalizeOptions and the
// command line's usage for their meaning).
export function renderConfig(options) {
  const o = normalizeOptions(options);
  return fillTemplate(o.template, { ...globalBlocks(o), ...frontBlocks(o), ...backendBlocks(o) }, {
    '@ADMIN_SOCKET@': o.adminSocket,
    '@STATE_FILE@': o.stateFile,
    '@STATS@': o.stats,
    '@SERVER_MAXCONN@': o.serverMaxconn,
  });
}

export function haproxyAvailable() {
  return spawnSync('haproxy', ['-v'], { stdio: 'ignore' }).status === 0;
}

// A server state file that holds no server yet (its format's version line).
export const emptyServerState = '1\n';

// A configuration haproxy refuses or warns about: not a fault of the
// options, and told apart from one by its exit status.
export class RefusedConfig extends RenderError {
  constructor(message) {
    super(message, { status: 3 });
  }
}

// backend/server -> host name, of the servers that resolve their name at
// run time and may start without an address (init-addr ... none).
function namesResolvedLater(text) {
  const names = new Map();
  let backend = '';
  for (const line of text.split('\n')) {
    const section = /^(backend|listen)\s+(\S+)/.exec(line);
    if (section) backend = section[2];
    else if (/^\S/.test(line)) backend = '';
    const server = /^\s+server\s+(\S+)\s+(\S+):[0-9]+\s.*\bresolvers\s+\S+.*\binit-addr\s+\S*\bnone\b/.exec(line);
    if (server && backend) names.set(`${backend}/${server[1]}`, server[2]);
  }
  return names;
}

// The one warning a name that does not resolve yet gives (a pod not yet
// created, or a check run outside the cluster): the server starts down and
// comes up once its name resolves. Only for such a server and its own name.
function isNameResolvedLater(line, waiting) {
  const m = /\[WARNING\].* : '?server ([^' ]+)'? : could not resolve address '([^']+)', disabling server\.$/.exec(line);
  return m !== null && waiting.get(m[1]) === m[2];
}

// `haproxy -c` on the configuration `text` (which will be `name`); throws
// RefusedConfig with haproxy's warnings and alerts (its notices and its
// "valid" line left out) unless it accepts it with none (any warning can mean a section it dropped, peers for one). Verbose
// (-V) so that no `quiet` can hide one. The check reads no saved server
// state: whatever the fleet's state when an edge saved it (an instance down,
// one drained, no file yet), the same options render the same file on every
// edge, and a reload applies the state.
export function checkConfig(text, name = 'the configuration', { haproxy = 'haproxy' } = {}) {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvia-check-'));
  const copy = path.join(scratch, 'edge.cfg');
  let r;
  try {
    fs.writeFileSync(copy, text.replace(/^\s*server-state-file\s.*\n/m, '')
      .replace(/^(\s*load-server-state-from-file\s+)\S+/m, '$1none'));
    r = spawnSync(haproxy, ['-c', '-V', '-f', copy], { encoding: 'utf8' });
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  if (r.error) throw new RenderError(`cannot run ${haproxy}: ${r.error.message}`, { status: 1 });
  const waiting = namesResolvedLater(text);
  const faults = `${r.stdout}${r.stderr}`.split('\n').filter((line) => /\[(WARNING|ALERT)\]/.test(line))
    .filter((line) => !isNameResolvedLater(line, waiting))
    .map((line) => line.replaceAll(copy, name));
  if (r.status !== 0 || faults.length > 0) {
    throw new RefusedConfig(`haproxy ${r.status !== 0 ? 'refuses' : 'warns about'} ${name}:\n${faults.join('\n') || `exit status ${r.status}`}`);
  }
}

// Renders, checks (when haproxy is installed) and writes to `file`, or
// returns the text; a file is replaced only by a configuration that passed.
export function writeConfig(options, file) {
  const text = renderConfig(options);
  if (haproxyAvailable()) checkConfig(text, file ?? 'the configuration');
  if (file) {
    const scratch = path.join(path.dirname(path.resolve(file)), `.${path.basename(file)}.${process.pid}.new`);
    try {
      fs.writeFileSync(scratch, text);
      fs.renameSync(scratch, file);
    } catch (e) {
      fs.rmSync(scratch, { force: true });
      throw new RenderError(`cannot write ${file}: ${e.code ?? e.message}`, { status: 1, cause: e });
    }
  }
  return text;
}

export const renderUsage = `\
usage: quorvia-render-haproxy-config [options] INSTANCE...

Fills in the HAProxy template of a Quorvia fleet's edge and checks the result
with haproxy -c.

  INSTANCE                 HOST:PORT, NAME=HOST:PORT or NAME=HOST:PORT/TAG of
                           one instance (unnamed: iK for the K-th); TAG is the
                           instance's QUORVIA_INSTANCE_TAG, two hex digits,
                           and routes its sessions to it with no shared state
  --instances N            instead of a list: N instances (1 to 256) from
  --pattern HOST:PORT      --pattern, with %d for the ordinal K from 0:
                           instance K is named by its host's first label and
                           tagged K in two hex digits (QUORVIA_INSTANCE_INDEX),
                           e.g. 'quorvia-%d.quorvia:8080' for a StatefulSet
  --agent-port PORT        the instances' QUORVIA_AGENT_PORT: each edge asks
                           it every second for the instance's weight (0 while
                           it drains on SIGTERM); +N: each instance's own
                           port plus N, for several on one machine
  --nameserver ADDR:PORT   a name server for the instances' names (may repeat;
                           default: those of /etc/resolv.conf)
  --front ADDR:PORT        a plain HTTP front (may repeat); next to a TLS
                           front it only redirects to HTTPS
  --tls-front ADDR:PORT    an HTTPS front (may repeat); needs --cert
  --cert FILE              PEM with the certificate chain and its key
  --https-port PORT        the port that redirects to HTTPS name (default:
                           the first --tls-front's)
  --host NAME              a host name this edge answers for (may repeat);
                           any other Host gets a 421 (default: any)
  --peer NAME=HOST:PORT    one HAProxy node sharing the stick table, this one
                           among them (may repeat); only instances without a
                           tag use the table: with all tagged, the peers are
                           left out (and a note says so)
  --local-peer NAME        this node's name among the peers (default: the
                           machine's host name, which must be a peer name)
  --stats ADDR:PORT        stats page and /metrics, loopback only
                           (default 127.0.0.1:8404)
  --server-maxconn N       requests at once to one instance (default 64)
  --no-keep-alive          for instances without QUORVIA_KEEP_ALIVE: a new
                           connection to an instance for every request
  --admin-socket PATH      the admin socket (default /run/haproxy/admin.sock)
  --state-file PATH        the server state file (default
                           /var/lib/haproxy/server-state)
  --unprivileged           no user, group or chroot: for an edge run by a
                           user, with the two paths above in its own folder
  --template FILE          the template (default: the one installed with
                           this command)
  -o FILE                  write there instead of standard output
  -h, --help               this text

Without any front, the edge listens on *:80. Instances named by host name
are resolved again and again while the edge runs, so that one that comes
back at a new address is found; one whose name does not resolve yet starts
down. The result is checked with \`haproxy -c\` when haproxy is installed,
without the saved server state (so the fleet's state does not change the
file), and any warning fails it but the one for a name that does not
resolve yet; -o FILE is replaced only by a configuration that passed.

Exit status: 0 written, 1 a file could not be read or written, 2 bad
options, 3 haproxy refuses the configuration or warns about it.`;

// The command line's options; throws RenderError.
export function parseRenderArgs(argv) {
  const options = { instances: [], fronts: [], tlsFronts: [], peers: [], hosts: [] };
  let out;
  const valued = {
    '--front': (v) => options.fronts.push(v),
    '--tls-front': (v) => options.tlsFronts.push(v),
    '--cert': (v) => (options.cert = v),
    '--https-port': (v) => (options.httpsPort = /^[0-9]{1,5}$/.test(v) ? Number(v) : NaN),
    '--host': (v) => options.hosts.push(v),
    '--peer': (v) => options.peers.push(v),
    '--local-peer': (v) => (options.localPeer = v),
    '--stats': (v) => (options.stats = v),
    '--server-maxconn': (v) => (options.serverMaxconn = v),
    '--admin-socket': (v) => (options.adminSocket = v),
    '--state-file': (v) => (options.stateFile = v),
    '--template': (v) => (options.template = v),
    '--instances': (v) => (options.count = v),
    '--pattern': (v) => (options.pattern = v),
    '--agent-port': (v) => (options.agentPort = v),
    '--nameserver': (v) => (options.nameservers = [...(options.nameservers ?? []), v]),
    '-o': (v) => (out = v),
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a in valued) {
      if (i + 1 >= argv.length) fail(`${a} needs a value`);
      valued[a](argv[++i]);
    } else if (a === '--no-keep-alive') options.keepAlive = false;
    else if (a === '--unprivileged') options.unprivileged = true;
    else if (a === '-h' || a === '--help') return { help: true };
    else if (a.startsWith('-')) fail(`unknown option ${a} (--help lists them)`);
    else options.instances.push(a);
  }
  return { options, out };
}
