#!/usr/bin/env node
// The harness's command line, behind the shell entry points in scripts/:
//
//   cli.mjs render [options] INSTANCE...   the edge's HAProxy configuration
//   cli.mjs cluster [N]                     a fleet on loopback until SIGINT
//                                           or SIGTERM
//   cli.mjs free-ports N                    N free TCP ports, one a line
//   cli.mjs read-port FILE [PID [SECONDS]]  the port of the "HTTP Port: N"
//                                           line once FILE holds it (while
//                                           PID lives; default 10 s)
//   cli.mjs median|percentile P|ratio [DIGITS] VALUE...   one figure
//   cli.mjs usable-cpus                     this process's CPUs: 0,1,2
//   cli.mjs split-cpus SIZE...              a line of CPUs per group; a
//                                           SIZE of `rest` takes the others
import fs from 'node:fs';
import { RenderError, parseRenderArgs, renderUsage, writeConfig } from './haproxy.mjs';
import { startCluster } from './cluster.mjs';
import { formatCpuList, splitCpus, usableCpus } from './cpus.mjs';
import { freePorts } from './ports.mjs';
import { alive, waitFor } from './process.mjs';
import { readPort } from './program.mjs';
import { median, percentile, ratio } from './stats.mjs';

// A refusal of the command line: its message, exit status 2.
class UsageError extends Error {}

async function readPortOf([file, pid, seconds = '10']) {
  if (!file || (pid !== undefined && !/^[0-9]+$/.test(pid)) || !/^[0-9]+(\.[0-9]+)?$/.test(seconds)) {
    throw new UsageError('read-port FILE [PID [SECONDS]]');
  }
  let gone = false;
  const port = await waitFor(`"HTTP Port: N" in ${file}`, () => {
    let text = '';
    try {
      text = fs.readFileSync(file, 'utf8');
    } catch {
      // Not written yet.
    }
    const found = readPort(text);
    if (found === undefined && pid && !alive(Number(pid))) gone = true;
    return found ?? gone;
  }, Number(seconds), { intervalMs: 50 }).catch((e) => {
    process.stderr.write(`${e.message}\n`);
    return undefined;
  });
  if (port === undefined || port === true) {
    if (gone) process.stderr.write(`process ${pid} ended before ${file} named its port\n`);
    return 1;
  }
  process.stdout.write(`${port}\n`);
  return 0;
}

function figure(command, argv) {
  const args = [...argv];
  let text;
  try {
    if (command === 'median') text = String(median(args));
    else if (command === 'percentile') text = String(percentile(args.slice(1), Number(args[0])));
    else {
      const digits = args.length === 3 ? Number(args.shift()) : 2;
      if (args.length !== 2 || !(digits >= 0 && digits <= 12)) throw new RangeError('ratio [DIGITS] A B');
      text = ratio(args[0], args[1]).toFixed(digits);
    }
  } catch (e) {
    throw new UsageError(e.message);
  }
  process.stdout.write(`${text}\n`);
  return 0;
}

function splitCommand(sizes) {
  let groups;
  try {
    groups = splitCpus(usableCpus(), sizes.map((s) => (s === 'rest' ? s : /^[0-9]+$/.test(s) ? Number(s) : NaN)));
  } catch (e) {
    throw new UsageError(e.message);
  }
  for (const g of groups) process.stdout.write(`${formatCpuList(g)}\n`);
  return 0;
}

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
  // A reader that has gone (EPIPE) ends the cluster, as SIGPIPE would.
  const print = (line) => {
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
  };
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
      edgeOutput: 'inherit', onLine: print, onNotice: (text) => process.stderr.write(`run-cluster: ${text}\n`),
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
    case 'read-port':
      return readPortOf(argv);
    case 'median':
    case 'percentile':
    case 'ratio':
      return figure(command, argv);
    case 'usable-cpus':
      process.stdout.write(`${formatCpuList(usableCpus())}\n`);
      return 0;
    case 'split-cpus':
      return splitCommand(argv);
    default:
  }
  throw new UsageError('usage: cli.mjs render|cluster|free-ports|read-port|median|percentile|ratio|usable-cpus|split-cpus ...');
}

try {
  process.exitCode = await main(process.argv.slice(2));
} catch (e) {
  if (!(e instanceof UsageError)) throw e;
  process.stderr.write(`${e.message}\n`);
  process.exitCode = 2;
}
