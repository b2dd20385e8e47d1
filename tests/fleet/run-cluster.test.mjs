// scripts/run-cluster as `make cluster` runs it: its lines, each as soon as
// it holds, an instance started again after it dies, and a clean stop.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { parseClusterLine } from '../../tools/edge/cluster_lines.mjs';
import { alive, stopProcess, waitFor } from '../../tools/edge/process.mjs';
import { buildDir, edgePids, root } from './support.mjs';

test('run-cluster prints its lines, starts a dead instance again and stops everything', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvia-run-cluster-'));
  const child = spawn(path.join(root, 'scripts', 'run-cluster'), ['2'], {
    env: { ...process.env, QUORVIA_BUILD_DIR: buildDir, QUORVIA_CLUSTER_DIR: dir },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (s) => (stderr += s));
  const lines = [];
  readline.createInterface({ input: child.stdout }).on('line', (l) => lines.push(l));
  try {
    await waitFor('four Front and Edge lines', () => lines.filter((l) => /^(Front|Edge)/.test(l)).length === 4, 30);
    const parsed = lines.map(parseClusterLine);
    assert.ok(parsed.every(Boolean), lines.join('\n'));
    assert.deepEqual(parsed.map((p) => p.kind), ['instance', 'instance', 'edge', 'edge', 'front', 'front']);
    const [i1, i2, e1, e2] = parsed;
    assert.deepEqual([i1.index, i2.index, e1.index, e2.index], [1, 2, 1, 2]);
    assert.deepEqual(parsed.slice(4).map((p) => p.url), [e1.front, e2.front]);
    for (const e of [e1, e2]) assert.ok(fs.existsSync(e.admin), `no admin socket ${e.admin}`);
    const answer = await fetch(`${e2.front}/favicon.ico`);
    assert.equal(answer.status, 200);
    // Tag and metrics port as the instance was started with.
    const environ = fs.readFileSync(`/proc/${i2.pid}/environ`, 'utf8').split('\0');
    assert.ok(environ.includes('QUORVIA_INSTANCE_TAG=02'), environ.join(' '));
    assert.ok(environ.includes(`QUORVIA_METRICS_PORT=${i2.metricsPort}`));
    for (const i of [i1, i2]) {
      const metrics = await (await fetch(`http://127.0.0.1:${i.metricsPort}/metrics`)).text();
      assert.match(metrics, /^quorvia_sessions \d+$/m, `instance ${i.index}'s metrics`);
    }

    process.kill(i1.pid, 'SIGKILL');
    await waitFor('a new Instance 1 line', () => lines.length === 7, 15);
    const again = parseClusterLine(lines[6]);
    assert.deepEqual({ ...again, pid: 0 }, { ...i1, pid: 0 });
    assert.notEqual(again.pid, i1.pid);
    await waitFor('the instance to serve again', async () => (await fetch(`http://127.0.0.1:${again.port}/favicon.ico`)).ok, 10);
    assert.equal((await fetch(`http://127.0.0.1:${again.metricsPort}/metrics`)).status, 200);

    const running = [again.pid, i2.pid, ...edgePids(dir)];
    assert.ok(running.length >= 6, `masters and workers: ${running}`);
    const status = await stopProcess(child, { timeoutMs: 20_000 });
    assert.deepEqual(status, { code: 143, signal: null, killed: false }, stderr);
    assert.deepEqual(running.filter(alive), []);
  } finally {
    if (child.exitCode === null) child.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
