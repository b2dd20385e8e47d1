// Free TCP ports for servers that must be told their port.
import fs from 'node:fs';
import net from 'node:net';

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
export async function freePorts(n, { host = '127.0.0.1' } = {}) {
  if (!Number.isInteger(n) || n < 0) throw new RangeError(`freePorts: ${n} is not a count`);
  const [low] = ephemeralRange();
  const floor = 10_000;
  const servers = [];
  try {
    for (let tries = 0; servers.length < n; tries++) {
      const pick = low > floor + 1000 && tries < 50 * n + 100 ? floor + Math.floor(Math.random() * (low - floor)) : 0;
      const server = await listen(pick, host);
      if (server && !servers.some((s) => s.address().port === server.address().port)) servers.push(server);
      else server?.close();
    }
    return servers.map((s) => s.address().port);
  } finally {
    await Promise.all(servers.map((s) => new Promise((resolve) => s.close(resolve))));
  }
}
