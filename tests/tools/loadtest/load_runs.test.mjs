// The load tools' JSON as the benches and the soak read it, against the real
// program, and the pieces of the benches that decide what a run means.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { builtProgram } from '../../../tools/harness/run.mjs';
import { startInstance } from '../../../tools/harness/program.mjs';
import { rightShare, runLoad, runTool, runWrk, wrongAnswers } from '../../../tools/loadtest/load_runs.mjs';
import { nginxConfig } from '../../../bench/http_bench.mjs';
import { splitCores } from '../../../bench/cluster_bench.mjs';
import { floodShares } from '../../../bench/flood_bench.mjs';
import { growthFrom, splitSoakCpus } from '../../../tools/loadtest/soak.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const program = builtProgram();
const tools = path.join(path.dirname(program), '../tools/loadtest');
const load = path.join(tools, 'quorvia-load');
const hostile = path.join(tools, 'quorvia-hostile');
const hasWrk = spawnSync('wrk', ['-v']).error === undefined;

test('every tool reads the real program\'s answers as right, and its figures as JSON', async (t) => {
  const server = await startInstance({ program });
  t.after(() => server.stop());
  const port = String(server.port);

  const honest = await runLoad(load, ['--port', port, '--clients', '2', '--requests', '40', '--check']);
  assert.equal(honest.requests, 40);
  assert.equal(honest.checked, 40);
  assert.equal(wrongAnswers(honest), 0);
  assert.ok(honest.tool_cores >= 1 && honest.tool_cores_busy >= 0);

  const h = await runTool(hostile, ['--port', port, '--duration', '1', '--slow', '0', '--rate', '50', '--json']);
  assert.equal(h.status.code, 0, h.stderr);
  assert.equal(h.json.unexpected, 0);
  assert.ok(h.json.tried > 0 && Object.keys(h.json.kinds).length > 0);

  if (hasWrk) {
    const w = await runWrk({ script: path.join(root, 'bench/wrk/report.lua'), url: `http://127.0.0.1:${port}`, clients: 2, seconds: 1, mode: 'press' });
    assert.ok(w.good > 0);
    assert.equal(wrongAnswers(w), 0);
  }
});

test('a lost or wrong answer counts against a run, whichever tool saw it', () => {
  const right = { not_found: 0, other: 0, conn_errors: 0, mismatches: 0, resync: 0 };
  const wrkRight = { tool: 'wrk', bad: 0, connect_errors: 0, read_errors: 0, write_errors: 0, status_errors: 0, timeouts: 0 };
  const cases = [
    [right, 0],
    [{ ...right, mismatches: 2 }, 2],
    [{ ...right, not_found: 1, conn_errors: 1 }, 2],
    [{ ...right, resync: 3 }, 3],
    [wrkRight, 0],
    [{ ...wrkRight, bad: 1 }, 1],
    [{ ...wrkRight, status_errors: 2, timeouts: 1 }, 3],
  ];
  for (const [figures, wrong] of cases) assert.equal(wrongAnswers(figures), wrong, JSON.stringify(figures));
  // A dropped connection is a try that was never answered.
  const shares = [
    [{ ...right, requests: 200 }, 1],
    [{ ...right, requests: 198, conn_errors: 2 }, 0.99],
    [{ ...right, requests: 100, mismatches: 50 }, 0.5],
    [{ ...right, requests: 0 }, 0],
  ];
  for (const [figures, share] of shares) assert.equal(rightShare(figures), share, JSON.stringify(figures));
});

test("nginx's listen line keeps its own parameters and takes the bench's", () => {
  const template = 'listen 127.0.0.1:@PORT@ deferred;\nroot @ROOT@;\nworker_processes @WORKERS@;\n';
  const opts = { prefix: '/p', root: '/www', port: 8080, workers: 'auto' };
  assert.equal(nginxConfig(template, opts), 'listen 127.0.0.1:8080 deferred;\nroot /www;\nworker_processes auto;\n');
  assert.match(nginxConfig(template, { ...opts, listen: 'reuseport' }), /^listen 127\.0\.0\.1:8080 deferred reuseport;$/m);
});

test('the cluster bench gives the edge what each client mode leaves', () => {
  const cpus = [...Array(15).keys()];
  const c = splitCores(cpus);
  assert.deepEqual(c.instances, [0, 1, 2]);
  assert.deepEqual([c['keep-alive'].edge.length, c['keep-alive'].load.length], [8, 4]);
  assert.deepEqual([c.close.edge.length, c.close.load.length], [7, 5]);
  assert.deepEqual([splitCores(cpus, 4).close.edge.length, splitCores(cpus, 4).close.load.length], [4, 8]);
  assert.throws(() => splitCores([0, 1, 2, 3, 4]), /needs/);
});

test('the soak splits cores and measures memory growth from warm-up', () => {
  const cpus = [...Array(12).keys()];
  assert.deepEqual(splitSoakCpus('', cpus), { server: [0, 1, 2, 3], clients: [4, 5, 6, 7, 8, 9, 10, 11] });
  assert.deepEqual(splitSoakCpus('2-3', [0, 1, 2, 3, 4]), { server: [2, 3], clients: [0, 1, 4] });
  assert.deepEqual(splitSoakCpus('none', cpus), { server: [], clients: [] });
  assert.deepEqual(splitSoakCpus('', [0, 1]), { server: [], clients: [] });
  const samples = [{ t: 0, kb: 100 }, { t: 5, kb: 200 }, { t: 10, kb: 210 }, { t: 15, kb: 220 }];
  assert.deepEqual(growthFrom(samples, 5), { at: 5, growth: 10 });
  assert.deepEqual(growthFrom(samples, 7), { at: 10, growth: (10 * 100) / 210 });
});

test('a flood is spread over as few processes as their descriptor limit allows', () => {
  assert.deepEqual(floodShares(1000, 20000), [{ connections: 1000, from: '127.0.1.1' }]);
  assert.deepEqual(floodShares(34000, 20000), [
    { connections: 17000, from: '127.0.1.1' },
    { connections: 17000, from: '127.0.2.1' },
  ]);
  const shares = floodShares(40001, 20000);
  assert.equal(shares.length, 3);
  assert.equal(shares.reduce((n, s) => n + s.connections, 0), 40001);
  assert.ok(shares.every((s) => s.connections <= 20000 - 64));
});
