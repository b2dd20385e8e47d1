// A name server for tests: answers A queries for the names it is given
// (case ignored), NXDOMAIN for the rest, on a UDP port of loopback. Enough
// for HAProxy's resolvers to follow an instance that moves.
import dgram from 'node:dgram';

const typeA = 1;
const classIn = 1;

// The question's name (lower-cased), type and where the question ends;
// undefined for what cannot be read.
function question(msg) {
  if (msg.length < 12 || msg.readUInt16BE(4) !== 1) return undefined;
  const labels = [];
  let at = 12;
  for (;;) {
    if (at >= msg.length) return undefined;
    const n = msg[at];
    if (n === 0) break;
    if (n > 63 || at + 1 + n > msg.length) return undefined;
    labels.push(msg.toString('latin1', at + 1, at + 1 + n));
    at += 1 + n;
  }
  at += 1;
  if (at + 4 > msg.length) return undefined;
  return { name: labels.join('.').toLowerCase(), type: msg.readUInt16BE(at), end: at + 4 };
}

// The answer to `msg` from `records` (name -> IPv4 address).
export function dnsAnswer(msg, records) {
  const q = question(msg);
  if (!q) return undefined;
  const address = records.get(q.name);
  const header = Buffer.alloc(12);
  msg.copy(header, 0, 0, 2);
  // A response, authoritative, the query's recursion wish; NXDOMAIN when
  // the name is unknown, no answer for another type of a known name.
  header.writeUInt16BE(0x8400 | (msg.readUInt16BE(2) & 0x0100) | (address === undefined ? 3 : 0), 2);
  header.writeUInt16BE(1, 4);
  const answers = address !== undefined && q.type === typeA ? 1 : 0;
  header.writeUInt16BE(answers, 6);
  const parts = [header, msg.subarray(12, q.end)];
  if (answers) {
    const rr = Buffer.alloc(16);
    rr.writeUInt16BE(0xc00c, 0); // the question's name
    rr.writeUInt16BE(typeA, 2);
    rr.writeUInt16BE(classIn, 4);
    rr.writeUInt32BE(1, 6); // a second: a moved instance is seen at once
    rr.writeUInt16BE(4, 10);
    address.split('.').forEach((b, k) => rr.writeUInt8(Number(b), 12 + k));
    parts.push(rr);
  }
  return Buffer.concat(parts);
}

// Starts the server on 127.0.0.1:port (0: any free one); resolves to
// { port, set(name, address), remove(name), close() }.
export function startNameServer(entries = {}, { port = 0 } = {}) {
  const records = new Map(Object.entries(entries).map(([n, a]) => [n.toLowerCase(), a]));
  const socket = dgram.createSocket('udp4');
  socket.on('message', (msg, from) => {
    const answer = dnsAnswer(msg, records);
    if (answer) socket.send(answer, from.port, from.address);
  });
  return new Promise((resolve, reject) => {
    socket.once('error', reject);
    socket.bind(port, '127.0.0.1', () => {
      resolve({
        port: socket.address().port,
        set: (name, address) => records.set(name.toLowerCase(), address),
        remove: (name) => records.delete(name.toLowerCase()),
        close: () => new Promise((r) => socket.close(r)),
      });
    });
  });
}
