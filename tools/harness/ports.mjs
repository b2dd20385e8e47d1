// Free TCP ports, as the kernel hands them out for port 0.
import net from 'node:net';

function listen(host) {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen({ port: 0, host, exclusive: true }, () => resolve(server));
  });
}

// `n` distinct ports: all are held at once, so the kernel cannot hand out one
// twice, then released for the caller to bind.
export async function freePorts(n, { host = '127.0.0.1' } = {}) {
  if (!Number.isInteger(n) || n < 0) throw new RangeError(`freePorts: ${n} is not a count`);
  const servers = [];
  try {
    for (let i = 0; i < n; i++) servers.push(await listen(host));
    return servers.map((s) => s.address().port);
  } finally {
    await Promise.all(servers.map((s) => new Promise((resolve) => s.close(resolve))));
  }
}
