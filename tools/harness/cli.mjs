#!/usr/bin/env node
// The harness's command line, behind the shell entry points in scripts/:
//
//   cli.mjs render [options] INSTANCE...   the edge's HAProxy configuration
//   cli.mjs cluster [N]                     a fleet on loopback until SIGINT
//                                           or SIGTERM
//   cli.mjs free-ports N                    N free TCP ports, one a line
import fs from 'node:fs';
import { RenderError, parseRenderArgs, renderUsage, writeConfig } from './haproxy.mjs';
import { startCluster } from './cluster.mjs';
import { freePorts } from './ports.mjs';

async function render(argv) {
  try {
    const parsed = parseRenderArgs(argv);
    if (parsed.help) {
      process.stderr.write(`${renderUsage}\n`);
      return 2;
    }
    const text = writeConfig(parsed.options, parsed.out);
    if (!parsed.out) process.stdout.write(text);
    return 0;
  } catch (e) {
    if (!(e instanceof RenderError)) throw e;
    process.stderr.write(`render-haproxy-config: ${e.message}\n`);
    return 2;
  }
}

const clusterUsage = `\
usage: run-cluster [N]   (N instances, 1 to 99; default 3)

Prints "Instance K: port P, pid PID, metrics M" for every instance, then
"Edge K: URL, admin SOCKET, pid PID" for each of the two HAProxy nodes (the
pid of its master, which reloads on SIGUSR2), then "Front: URL" for each
front, and runs until Ctrl-C or SIGTERM. An instance that exits is started
again on the same port, tag and metrics port, with a new Instance line.

QUORVIA_BUILD_DIR: the build to run (default build/release, else build/ci).
QUORVIA_CLUSTER_DIR: the working folders and logs (default: a temporary
folder, removed at the end).
QUORVIA_TLS_CERT: a PEM (chain and key) for an HTTPS front on each node.
The edges' access logs and alerts go to standard error.`;

async function cluster(argv) {
  if (argv.length > 1 || (argv.length === 1 && !/^[1-9][0-9]?$/.test(argv[0]))) {
    process.stderr.write(`${clusterUsage}\n`);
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
  // Each line in one write: a reader sees it whole as soon as it is printed.
  const print = (line) => fs.writeSync(1, `${line}\n`);
  let fleet;
  let signalled;
  const waiting = new Promise((resolve) => {
    for (const s of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
      process.on(s, () => {
        signalled = s;
        resolve();
      });
    }
  });
  try {
    fleet = await startCluster({
      count: argv.length ? Number(argv[0]) : 3, tlsCert: cert, dir: process.env.QUORVIA_CLUSTER_DIR || undefined,
      edgeOutput: 'inherit', onLine: print,
    });
  } catch (e) {
    process.stderr.write(`run-cluster: ${e.message}\n`);
    return 1;
  }
  if (!signalled) await waiting;
  try {
    await fleet.stop();
  } catch (e) {
    process.stderr.write(`run-cluster: ${e.message}\n`);
    return 1;
  }
  return signalled === 'SIGINT' ? 130 : 143;
}

async function main([command, ...argv]) {
  switch (command) {
    case 'render':
      return render(argv);
    case 'cluster':
      return cluster(argv);
    case 'free-ports':
      if (!/^[0-9]+$/.test(argv[0] ?? '')) break;
      for (const p of await freePorts(Number(argv[0]))) process.stdout.write(`${p}\n`);
      return 0;
    default:
  }
  process.stderr.write('usage: cli.mjs render|cluster|free-ports ...\n');
  return 2;
}

process.exitCode = await main(process.argv.slice(2));
