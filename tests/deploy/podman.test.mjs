// The images of `make image` on podman: the fleet of
// deploy/kubernetes/podman/fleet.yaml (three instances, two edges, all on
// the host's loopback) serving browsers through both edges, draining an
// instance that podman stops, and finding it again at a new address; and one
// instance alone for what a container runtime does to it: its CPU quota,
// its stop. Skipped, saying why, where podman cannot run a container.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import YAML from 'yaml';
import { loopbackCopy } from '../../deploy/kubernetes/render_edge_config.mjs';
import { checkConfig, renderConfig } from '../../tools/edge/haproxy_config.mjs';
import { startNameServer } from '../../tools/harness/dns.mjs';
import { Browser, instanceStatus, notFound, randomOperand, request, root, waitFor } from '../fleet/support.mjs';

const version = /project\(quorvia VERSION (\S+)/.exec(fs.readFileSync(path.join(root, 'CMakeLists.txt'), 'utf8'))[1];
const image = `localhost/quorvia:${version}`;
const fleetFile = path.join(root, 'deploy/kubernetes/podman/fleet.yaml');
const env = { ...process.env, CONTAINERS_CONF: path.join(root, 'deploy/containers/containers.conf') };
const podman = (...args) => spawnSync('podman', args, { env, encoding: 'utf8', timeout: 120_000 });

// Why podman cannot run the images here, or nothing. Missing images are no
// reason: `make test-deploy` builds them first.
function whyNoPodman() {
  const probe = podman('info', '--format', '{{.Host.OCIRuntime.Name}}');
  if (probe.error) return `podman is not installed (scripts/install-deps image): ${probe.error.message}`;
  if (probe.status !== 0) return `podman does not work here: ${probe.stderr.trim()}`;
  // The fleet binds the host's loopback, which rootless podman's host network
  // reaches as well, but its emptyDir volumes and ulimits need root here.
  if (process.getuid() !== 0) return 'the fleet runs under root\'s podman; run as root';
  return false;
}
const skip = whyNoPodman();

const instances = [0, 1, 2].map((k) => ({
  name: `quorvia-${k}`, host: `quorvia-${k}.quorvia`, port: 29082 + k, agentPort: 29095 + k, tag: `0${k}`,
}));
// The name server the edges' resolvers ask (fleet.yaml's hostAliases give
// the names they start with).
const nameServerPort = 29053;
const edges = [{ name: 'a', port: 29080, stats: 29090 }, { name: 'b', port: 29081, stats: 29091 }];
const fronts = edges.map((e) => `http://127.0.0.1:${e.port}`);
const fleetPods = [...instances.map((i) => i.name), ...edges.map((e) => `quorvia-edge-${e.name}`)];

// Every pod and volume of the fleet's names, left by an earlier run or this.
function removeFleet() {
  podman('pod', 'rm', '--force', '--ignore', ...fleetPods);
  podman('volume', 'rm', '--force', ...edges.map((e) => `quorvia-edge-${e.name}`), ...fleetPods.map((p) => `${p}-state`));
}

// One edge's view of an instance, from its stats page: status, weight and
// address.
async function edgeView(edge, name) {
  const { body } = await request(new http.Agent(), 'GET', `http://127.0.0.1:${edge.stats}/;csv`);
  const rows = body.split('\n').map((l) => l.split(','));
  const header = rows[0].map((h) => h.replace(/^# /, ''));
  const row = rows.find((f) => f[0] === 'quorvia' && f[1] === name);
  const at = (column) => row?.[header.indexOf(column)];
  return { status: at('status'), weight: Number(at('weight')), addr: at('addr') };
}

describe('the fleet on podman', { skip }, () => {
  let scratch;
  let nameServer;
  const anonymous = [];

  before(async () => {
    assert.equal(podman('image', 'exists', image).status, 0, `no ${image}: run make image`);
    removeFleet();
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvia-podman-'));
    nameServer = await startNameServer(Object.fromEntries(instances.map((i) => [i.host, '127.0.0.1'])), { port: nameServerPort });
    // Each edge's configuration, rendered as for any fleet (by name, each
    // instance with its agent port), checked with the names on loopback so
    // that nothing is looked up outside, and given to podman as the
    // ConfigMap the pod names.
    const configMaps = [];
    for (const edge of edges) {
      const text = renderConfig({
        unprivileged: true, adminSocket: '/var/lib/quorvia-edge/admin.sock', stateFile: '/var/lib/quorvia-edge/server-state',
        fronts: [`127.0.0.1:${edge.port}`], stats: `127.0.0.1:${edge.stats}`, nameservers: [`127.0.0.1:${nameServerPort}`],
        instances: instances.map((i) => ({ name: i.name, address: `${i.host}:${i.port}`, tag: i.tag, agentPort: i.agentPort })),
      });
      checkConfig(loopbackCopy(text, scratch), `${edge.name}.cfg`);
      const file = path.join(scratch, `${edge.name}.yaml`);
      fs.writeFileSync(file, YAML.stringify({ apiVersion: 'v1', kind: 'ConfigMap',
        metadata: { name: `quorvia-edge-${edge.name}` }, data: { 'haproxy.cfg': text } }));
      configMaps.push('--configmap', file);
    }
    const play = podman('kube', 'play', ...configMaps, fleetFile);
    assert.equal(play.status, 0, play.stderr);
    for (const c of podman('ps', '--all', '--format', '{{.Names}}').stdout.split('\n')) {
      if (!fleetPods.some((p) => c.startsWith(`${p}-`))) continue;
      const mounts = JSON.parse(podman('inspect', '--format', '{{json .Mounts}}', c).stdout || '[]');
      anonymous.push(...mounts.filter((m) => m.Type === 'volume' && /^[0-9a-f]{64}$/.test(m.Name)).map((m) => m.Name));
    }
    for (const edge of edges) {
      for (const i of instances)
        await waitFor(`${i.name} up at edge ${edge.name}`, async () => (await instanceStatus(edge.stats, i.name).catch(() => '')) === 'UP', 30);
    }
  });

  after(() => {
    const down = podman('kube', 'play', '--down', fleetFile);
    removeFleet();
    if (anonymous.length) podman('volume', 'rm', '--force', ...anonymous);
    if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
    nameServer?.close();
    assert.equal(down.status, 0, down.stderr);
  });

  test('presses go right through both edges, and a session started at one goes on at the other', async () => {
    const browsers = Array.from({ length: 6 }, () => new Browser());
    try {
      const sessions = await Promise.all(browsers.map((b, k) => b.startSession(fronts[k % 2])));
      // Each pod's ordinal is its tag, and new sessions spread over all three.
      assert.deepEqual([...new Set(sessions.map((s) => s.id.slice(0, 2)))].sort(), ['00', '01', '02']);
      await Promise.all(browsers.map(async (browser, k) => {
        for (let n = 0; n < 10; n++) {
          const a = randomOperand();
          const via = fronts[(k + n + 1) % 2];
          const answer = await browser.press(sessions[k], a, 7, { via });
          assert.equal(answer.status, 200, `${sessions[k].id} via ${via}`);
          assert.equal(answer.result, String(a + 7), `${sessions[k].id} via ${via}: ${answer.body.slice(0, 200)}`);
        }
      }));
    } finally {
      for (const b of browsers) b.close();
    }
  });

  test("the manifests' probe starts no session", async () => {
    const sessions = async (i) => {
      const { body } = await request(new http.Agent(), 'GET', `http://127.0.0.1:${i.port + 10}/metrics`);
      return Number(/^quorvia_sessions (\d+)$/m.exec(body)?.[1]);
    };
    for (const i of instances) {
      const before = await sessions(i);
      assert.ok(Number.isInteger(before), `no quorvia_sessions from ${i.name}`);
      for (let n = 0; n < 3; n++)
        assert.equal((await request(new http.Agent(), 'GET', `http://127.0.0.1:${i.port}/favicon.ico`)).status, 200);
      assert.equal(await sessions(i), before, i.name);
    }
  });

  // `podman stop` as a rolling update's SIGTERM: the instance drains under
  // load, then comes back as a new pod at a new address (127.0.0.2, its name
  // moved), which the edges find by resolving the name again.
  test('podman stop drains an instance under load, losing no session in use; replaced at a new address it serves again', { timeout: 200_000 }, async (t) => {
    const [, moved] = instances;
    const tally = { presses: 0, started: 0, lost: [], errors: [], onMoved: 0 };
    let running = true;
    // Users: each starts a session through one front, presses on it about a
    // second and a half, and leaves it.
    const user = async (browser, k) => {
      for (let round = 0; running; round++) {
        let session;
        try {
          session = await browser.startSession(fronts[(k + round) % 2]);
        } catch (e) {
          tally.errors.push(`start: ${e.message}`);
          await new Promise((r) => setTimeout(r, 100));
          continue;
        }
        tally.started++;
        for (let n = 0; n < 15 && running; n++) {
          const a = randomOperand();
          const answer = await browser.press(session, a, 3, { via: fronts[(k + round + n) % 2] });
          if (answer.status >= 500) tally.errors.push(`${answer.status} for ${session.id}`);
          if (answer.status !== 200 || answer.result !== String(a + 3)) {
            tally.lost.push(`${session.id}: ${answer.status} ${answer.body.includes(notFound) ? notFound : answer.body.slice(0, 120)}`);
            break;
          }
          tally.presses++;
          if (session.id.startsWith(moved.tag)) tally.onMoved++;
          await new Promise((r) => setTimeout(r, 100));
        }
      }
    };
    const browsers = Array.from({ length: 6 }, () => new Browser());
    t.after(() => browsers.forEach((b) => b.close()));
    const users = browsers.map(user);
    await waitFor(`sessions in use on ${moved.name}`, () => tally.onMoved > 5, 10);

    const container = `${moved.name}-quorvia`;
    const stopped = new Promise((resolve) => {
      spawn('podman', ['stop', '--time', '150', container], { env, stdio: 'ignore' }).on('exit', resolve);
    });
    const signalled = Date.now();
    for (const edge of edges)
      await waitFor(`${moved.name} at weight 0 on edge ${edge.name}`, async () => (await edgeView(edge, moved.name)).weight === 0, 5);
    // No new session reaches it; its own go on until their users leave.
    const onMovedThen = tally.onMoved;
    await new Promise((r) => setTimeout(r, 2500));
    assert.ok(tally.onMoved > onMovedThen, 'the draining instance served no press');
    const startedDuring = [];
    for (let k = 0; k < 6; k++) startedDuring.push((await browsers[0].startSession(fronts[k % 2])).id.slice(0, 2));
    assert.ok(!startedDuring.includes(moved.tag), `new sessions on the draining instance: ${startedDuring}`);
    running = false;
    await Promise.all(users);
    assert.equal(await stopped, 0);
    const drainedFor = Date.now() - signalled;
    assert.equal(podman('inspect', '--format', '{{.State.ExitCode}}', container).stdout.trim(), '0');
    assert.match(podman('logs', container).stdout, /Drained for [0-9.]+ s \(no session in use\): \d+ sessions? ended, 0 of them in use\./);
    assert.deepEqual(tally.lost, [], 'sessions in use were lost');
    assert.deepEqual(tally.errors, [], '5xx answers or failed starts');

    // The pod made again, as a StatefulSet does: same name, new address.
    assert.equal(podman('pod', 'rm', '--force', moved.name).status, 0);
    podman('volume', 'rm', '--force', `${moved.name}-state`);
    nameServer.set(moved.host, '127.0.0.2');
    const pod = YAML.parseAllDocuments(fs.readFileSync(fleetFile, 'utf8')).map((d) => d.toJS())
      .find((d) => d?.metadata?.name === moved.name);
    pod.spec.containers[0].env.push({ name: 'QUORVIA_BOUND_IP', value: '127.0.0.2' });
    const file = path.join(scratch, 'moved.yaml');
    fs.writeFileSync(file, YAML.stringify(pod));
    const play = podman('kube', 'play', file);
    assert.equal(play.status, 0, play.stderr);
    for (const edge of edges) {
      await waitFor(`${moved.name} up at 127.0.0.2 on edge ${edge.name}`, async () => {
        const v = await edgeView(edge, moved.name);
        return v.status === 'UP' && v.addr === `127.0.0.2:${moved.port}` && v.weight === 1;
      }, 20);
    }
    const browser = new Browser();
    t.after(() => browser.close());
    await waitFor(`a new session on the new ${moved.name}`, async () => {
      const s = await browser.startSession(fronts[1]);
      if (!s.id.startsWith(moved.tag)) return false;
      const answer = await browser.press(s, 40, 2, { via: fronts[0] });
      return answer.status === 200 && answer.result === '42';
    }, 10);
    t.diagnostic(`drained in ${drainedFor} ms; ${tally.started} sessions started, ${tally.presses} presses, 0 lost, 0 5xx`);
  });
});

describe('one instance in a container', { skip }, () => {
  const names = [];
  const start = (name, options = [], ref = image) => {
    names.push(name);
    podman('rm', '--force', '--ignore', name);
    // As the manifests run them: read-only, no capability, no new privilege.
    const r = podman('run', '--detach', '--name', name, '--read-only', '--cap-drop', 'ALL',
      '--security-opt', 'no-new-privileges', ...options, ref);
    assert.equal(r.status, 0, r.stderr);
    return name;
  };
  const threads = (name) => {
    const pid = podman('inspect', '--format', '{{.State.Pid}}', name).stdout.trim();
    return fs.readdirSync(`/proc/${pid}/task`).length;
  };
  before(() => assert.equal(podman('image', 'exists', image).status, 0, `no ${image}: run make image`));
  after(() => {
    for (const name of names) podman('rm', '--force', '--volumes', '--ignore', name);
  });

  test('a quota of one CPU runs as many threads as QUORVIA_THREADS=1', async () => {
    const one = start('quorvia-test-quota-1', ['--cpus', '1']);
    const set = start('quorvia-test-threads-1', ['--env', 'QUORVIA_THREADS=1']);
    const two = start('quorvia-test-quota-2', ['--cpus', '1.5']);
    for (const name of [one, set, two])
      await waitFor(`${name} listening`, () => podman('logs', name).stdout.includes('Open http://'), 10);
    assert.equal(threads(one), threads(set));
    assert.equal(threads(two), threads(one) + 1);
  });

  test('SIGTERM to the instance or the edge as PID 1 ends it with status 0', async (t) => {
    const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvia-podman-'));
    t.after(() => fs.rmSync(scratch, { recursive: true, force: true }));
    const r = spawnSync(path.join(root, 'scripts/render-haproxy-config'), ['--unprivileged',
      '--admin-socket', '/var/lib/quorvia-edge/admin.sock', '--state-file', '/var/lib/quorvia-edge/server-state',
      '--front', '0.0.0.0:8080', '127.0.0.1:29099', '-o', path.join(scratch, 'haproxy.cfg')], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    fs.chmodSync(scratch, 0o755);
    const instance = start('quorvia-test-stop');
    const edge = start('quorvia-test-edge-stop', ['--network', 'none', '--volume', `${scratch}:/etc/quorvia-edge:ro`],
      `localhost/quorvia-edge:${version}`);
    await waitFor(`${instance} listening`, () => podman('logs', instance).stdout.includes('Open http://'), 10);
    await waitFor(`${edge} running`, () => /Server quorvia\/i1/.test(podman('logs', edge).stderr), 10);
    for (const name of [instance, edge]) {
      // No SIGKILL within 10 s: the status tells a kill (137).
      assert.equal(podman('stop', '--time', '10', name).status, 0);
      assert.equal(podman('inspect', '--format', '{{.State.ExitCode}}', name).stdout.trim(), '0', podman('logs', name).stderr);
    }
  });
});

describe('the images', { skip }, () => {
  for (const [name, main] of [['quorvia', 'quorvia'], ['quorvia-edge', 'haproxy']]) {
    test(`${name} lists its Debian packages to dpkg and holds no shell`, (t) => {
      const ref = `localhost/${name}:${version}`;
      const mount = podman('image', 'mount', ref);
      assert.equal(mount.status, 0, `${ref}: ${mount.stderr} (make image builds it)`);
      t.after(() => podman('image', 'unmount', ref));
      const dir = mount.stdout.trim();
      const listed = spawnSync('dpkg-query', [`--admindir=${dir}/var/lib/dpkg`, '-W', '-f', '${Package} ${Status}\n'],
        { encoding: 'utf8' });
      assert.equal(listed.status, 0, listed.stderr);
      const packages = new Map(listed.stdout.trim().split('\n').map((l) => [l.split(' ')[0], l.slice(l.indexOf(' ') + 1)]));
      for (const p of [main, 'libc6', 'libsystemd0', 'base-files'])
        assert.equal(packages.get(p), 'install ok installed', `${p} in ${[...packages.keys()]}`);
      // Every file a package lists is there, but what was left out on purpose.
      const missing = spawnSync('dpkg-query', [`--admindir=${dir}/var/lib/dpkg`, '-L', main], { encoding: 'utf8' })
        .stdout.split('\n').filter((f) => f && !/^\/usr\/share\/(man|doc|info|locale|lintian|bug|menu|gcc|gdb)(\/|$)/.test(f) && !fs.existsSync(dir + f));
      assert.deepEqual(missing, []);
      // What a scanner reads to know the release the packages are from.
      assert.match(fs.readFileSync(`${dir}/etc/os-release`, 'utf8'), /^VERSION_ID="12"$/m);
      for (const shell of ['/bin/sh', '/usr/bin/sh', '/bin/bash', '/usr/bin/dash'])
        assert.equal(fs.existsSync(dir + shell), false, shell);
      const config = JSON.parse(podman('image', 'inspect', ref).stdout)[0].Config;
      assert.equal(config.User, '65532:65532');
    });
  }

  test('the quorvia image is at most 50 MB', () => {
    const size = Number(podman('image', 'inspect', '--format', '{{.Size}}', image).stdout);
    assert.ok(size > 0 && size <= 50e6, `${size} bytes`);
  });
});
