// Free TCP ports for servers that must be told their port.
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { alive } from '../edge/process.mjs';

function listen(port, host) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(undefined));
    server.listen({ port, host, exclusive: true }, () => resolve(server));
  });
}

// The kernel's range for port 0 and for the local end of outgoing
// connections.
function ephemeralRange() {
  try {
    const [lo, hi] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
    if (lo > 0 && hi >= lo) return [lo, hi];
  } catch {
    // Not Linux: assume the usual range.
  }
  return [32768, 60999];
}

// `n` distinct ports, all held at once (so none is handed out twice), then
// released for the caller to bind. They are drawn at random below the
// ephemeral range: a port from there, once released, can be taken by the
// local end of any outgoing connection on a busy machine before the caller
// binds it, while ports below it are only ever bound on purpose.
//
// Test files run side by side, each drawing its own ports, and a port drawn
// by two of them before either binds it is not always refused to the
// second: haproxy and the program's shared sockets both set SO_REUSEPORT, so
// the kernel would split one port's connections between two servers. So a
// port is also claimed, for this process's life, by a file in `claims`
// that other processes of the harness skip while its owner lives.
export const portClaims = path.join(os.tmpdir(), 'quorvia-port-claims');
const claimed = new Set();

export function claimPort(port, claims = portClaims) {
  const file = path.join(claims, String(port));
  if (claimed.has(file)) return false;
  try {
    fs.mkdirSync(claims, { recursive: true });
    for (let attempt = 0; attempt < 2; attempt++) {
      try {
        fs.writeFileSync(file, String(process.pid), { flag: 'wx' });
        if (claimed.size === 0) process.once('exit', releaseClaims);
        claimed.add(file);
        return true;
      } catch (e) {
        if (e.code !== 'EEXIST') throw e;
        const owner = Number(fs.readFileSync(file, 'utf8'));
        if (Number.isInteger(owner) && owner > 0 && alive(owner)) return false;
        fs.rmSync(file, { force: true });  // its owner has ended
      }
    }
    return false;
  } catch (e) {
    // A folder of another user's: the bind alone decides, as without claims.
    if (e.code === 'EACCES' || e.code === 'EPERM') return true;
    throw e;
  }
}

function releaseClaims() {
  for (const file of claimed) fs.rmSync(file, { force: true });
  claimed.clear();
}

export async function freePorts(n, { host = '127.0.0.1', claims = portClaims } = {}) {
  if (!Number.isInteger(n) || n < 0) throw new RangeError(`freePorts: ${n} is not a count`);
  const [low] = ephemeralRange();
  const floor = 10_000;
  const servers = [];
  try {
    for (let tries = 0; servers.length < n; tries++) {
      const pick = low > floor + 1000 && tries < 50 * n + 100 ? floor + Math.floor(Math.random() * (low - floor)) : 0;
      const server = await listen(pick, host);
      if (server && !servers.some((s) => s.address().port === server.address().port) &&
          claimPort(server.address().port, claims)) servers.push(server);
      else server?.close();
    }
    return servers.map((s) => s.address().port);
  } finally {
    await Promise.all(servers.map((s) => new Promise((resolve) => s.close(resolve))));
  }
}
