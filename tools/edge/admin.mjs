// An edge's admin (stats) socket: one command and its reply, and the
// server states it lists.
import net from 'node:net';

// One command on an admin (stats) socket; resolves to the reply text.
export function adminCommand(socket, command, { timeoutMs = 5000 } = {}) {
  return new Promise((resolve, reject) => {
    const conn = net.connect(socket);
    let reply = '';
    const timer = setTimeout(() => conn.destroy(new Error(`${socket}: no reply to '${command}' within ${timeoutMs} ms`)), timeoutMs);
    conn.setEncoding('utf8');
    conn.on('connect', () => conn.end(`${command}\n`));
    conn.on('data', (s) => (reply += s));
    conn.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    conn.on('close', () => {
      clearTimeout(timer);
      resolve(reply);
    });
  });
}

// `show servers state BACKEND` → Map of server name → { addr, port, up,
// admin, weight }: `up` when its health checks pass (operational state 2),
// `admin` the bits of its administrative state (8: drained by hand),
// `weight` the one in use (0 while the instance's agent says it drains).
export function parseServersState(text, backend) {
  const lines = String(text).split('\n').map((l) => l.trim()).filter(Boolean);
  const header = lines.find((l) => l.startsWith('# '));
  if (!header) throw new Error(`not a server state listing: '${lines[0] ?? ''}'`);
  const fields = header.slice(2).split(/\s+/);
  const at = (name) => {
    const k = fields.indexOf(name);
    if (k < 0) throw new Error(`the server state listing has no ${name}`);
    return k;
  };
  const [be, name, addr, op, admin, port, weight] = ['be_name', 'srv_name', 'srv_addr', 'srv_op_state',
    'srv_admin_state', 'srv_port', 'srv_uweight'].map(at);
  const servers = new Map();
  for (const line of lines) {
    if (line.startsWith('#')) continue;
    const f = line.split(/\s+/);
    if (f.length < fields.length || f[be] !== backend) continue;
    servers.set(f[name], {
      addr: f[addr], port: Number(f[port]), up: f[op] === '2', admin: Number(f[admin]), weight: Number(f[weight]),
    });
  }
  return servers;
}

const socketHints = {
  ENOENT: 'no such socket (is haproxy running, with a stats socket there?)',
  ECONNREFUSED: 'nothing listens there (is haproxy running?)',
  EACCES: 'permission denied (run as root or in the haproxy group)',
};

// One command on an edge's admin socket; the reply, or an error that says
// which edge and why.
export async function edgeCommand(socket, command) {
  try {
    return await adminCommand(socket, command, { timeoutMs: 10_000 });
  } catch (e) {
    throw new Error(`edge ${socket}: ${socketHints[e.code] ? `${socketHints[e.code]} [${e.code}]` : e.message}`);
  }
}

