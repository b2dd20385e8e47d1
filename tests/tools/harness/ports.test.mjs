// Ports drawn by one test file are skipped by every other while it runs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { claimPort, freePorts } from '../../../tools/harness/ports.mjs';

test('a port is claimed once; a live owner keeps it, a dead one gives it up', (t) => {
  const claims = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvia-claims-'));
  t.after(() => fs.rmSync(claims, { recursive: true, force: true }));
  assert.equal(claimPort(20001, claims), true);
  assert.equal(claimPort(20001, claims), false);
  fs.writeFileSync(path.join(claims, '20002'), String(process.ppid));
  assert.equal(claimPort(20002, claims), false);
  const dead = spawnSync(process.execPath, ['-e', 'process.stdout.write(String(process.pid))'], { encoding: 'utf8' });
  fs.writeFileSync(path.join(claims, '20003'), dead.stdout);
  assert.equal(claimPort(20003, claims), true);
  assert.equal(fs.readFileSync(path.join(claims, '20003'), 'utf8'), String(process.pid));
});

test('freePorts hands out only ports it could claim', async (t) => {
  const claims = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvia-claims-'));
  t.after(() => fs.rmSync(claims, { recursive: true, force: true }));
  const ports = await freePorts(20, { claims });
  assert.equal(new Set(ports).size, 20);
  for (const p of ports) assert.equal(fs.readFileSync(path.join(claims, String(p)), 'utf8'), String(process.pid));
});
