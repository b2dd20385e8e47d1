#!/usr/bin/env node
// `make cluster` (scripts/run-cluster): a fleet on loopback until SIGINT or
// SIGTERM; the usage below says what it prints.
import fs from 'node:fs';
import { startCluster } from './cluster.mjs';

const usage = `\
usage: run-cluster [N]   (N instances, 1 to 99; default 3)

Prints "Instance K: port P, pid PID, metrics M" for every instance, then
"Edge K: URL, admin SOCKET, pid PID" for each of the two HAProxy nodes (the
pid of its master, which reloads on SIGUSR2), then "Front: URL" for each
front, and runs until Ctrl-C or SIGTERM. An instance that exits is started
again on the same port, tag and metrics port, with a new Instance line.

QUORVIA_BUILD_DIR: the build to run (default build/release).
QUORVIA_CLUSTER_DIR: the working folders and logs (default: a temporary
folder, removed at the end).
QUORVIA_TLS_CERT: a PEM (chain and key) for an HTTPS front on each node.
The edges' access logs and alerts go to standard error.`;

// Each line in one write: a reader sees it whole as soon as it is printed.
// A reader that has gone (EPIPE) ends the cluster, as SIGPIPE would.
function print(line) {
  const bytes = Buffer.from(`${line}\n`);
  for (let at = 0; at < bytes.length;) {
    try {
      at += fs.writeSync(1, bytes, at);
    } catch (e) {
      if (e.code === 'EPIPE') {
        process.kill(process.pid, 'SIGTERM');
        return;
      }
      if (e.code !== 'EAGAIN') throw e;
    }
  }
}

// The first of SIGINT, SIGTERM and SIGHUP, from now on.
function firstSignal() {
  return new Promise((resolve) => {
    for (const s of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(s, () => resolve(s));
  });
}

async function main(argv) {
  if (argv.length > 1 || (argv.length === 1 && !/^[1-9][0-9]?$/.test(argv[0]))) {
    process.stderr.write(`${usage}\n`);
    return 2;
  }
  const cert = process.env.QUORVIA_TLS_CERT || undefined;
  if (cert) {
    try {
      fs.accessSync(cert, fs.constants.R_OK);
    } catch {
      process.stderr.write(`run-cluster: cannot read QUORVIA_TLS_CERT=${cert}\n`);
      return 1;
    }
  }
  const signalled = firstSignal();
  let fleet;
  try {
    fleet = await startCluster({
      count: argv.length ? Number(argv[0]) : 3, tlsCert: cert, dir: process.env.QUORVIA_CLUSTER_DIR || undefined,
      edgeOutput: 'inherit', onLine: print, onNotice: (text) => process.stderr.write(`run-cluster: ${text}\n`),
    });
  } catch (e) {
    process.stderr.write(`run-cluster: ${e.message}\n`);
    return 1;
  }
  const signal = await signalled;
  try {
    await fleet.stop();
  } catch (e) {
    process.stderr.write(`run-cluster: ${e.message}\n`);
    return 1;
  }
  return signal === 'SIGINT' ? 130 : 143;
}

process.exitCode = await main(process.argv.slice(2));
