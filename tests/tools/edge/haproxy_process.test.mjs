// The one haproxy start and stop: ready once it listens, a refusal told with
// its log, a stop that leaves no socket behind.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { emptyServerState, haproxyAvailable, writeConfig } from '../../../tools/edge/haproxy_config.mjs';
import { connects, startHaproxy } from '../../../tools/edge/haproxy_process.mjs';
import { alive } from '../../../tools/edge/process.mjs';
import { freePorts } from '../../../tools/harness/ports.mjs';

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'haproxy-process-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

test('started, it listens on its front and its socket; stopped, both are gone', { skip: !haproxyAvailable() && 'no haproxy' }, async () => {
  const [front, stats, instance] = await freePorts(3);
  const files = { config: path.join(scratch, 'edge.cfg'), admin: path.join(scratch, 'edge.sock'), log: path.join(scratch, 'edge.log') };
  fs.writeFileSync(path.join(scratch, 'state'), emptyServerState);
  writeConfig({ instances: [`i1=127.0.0.1:${instance}/01`], fronts: [`127.0.0.1:${front}`], stats: `127.0.0.1:${stats}`,
    adminSocket: files.admin, stateFile: path.join(scratch, 'state'), unprivileged: true }, files.config);
  const edge = await startHaproxy({ ...files, port: front });
  assert.ok(await connects(front));
  assert.ok(fs.existsSync(files.admin));
  assert.equal((await edge.stop()).killed, false);
  assert.equal(alive(edge.pid), false);
  assert.equal(fs.existsSync(files.admin), false);
  assert.equal(await connects(front), false);

  // A configuration it cannot run: the error says how it ended and what it
  // logged.
  const bad = path.join(scratch, 'bad.cfg');
  fs.writeFileSync(bad, 'global\n    bogus-keyword\n');
  await assert.rejects(startHaproxy({ config: bad, log: path.join(scratch, 'bad.log'), port: front }),
    /haproxy on .*bad\.cfg did not start: exit status \d+\n[^]*bogus-keyword/);
});
