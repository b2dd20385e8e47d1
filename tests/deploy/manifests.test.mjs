// The Kubernetes manifests of deploy/kubernetes: each kustomization renders
// with `kubectl kustomize`, every object holds to the Kubernetes schemas,
// the edge's configuration is what the render writes, and the podman fleet
// runs the same containers as the StatefulSet and the Deployment.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import YAML from 'yaml';
import { kubernetesVersion, schemaErrors } from './k8s_schema.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const k8s = path.join(root, 'deploy/kubernetes');
const version = /project\(quorvia VERSION (\S+)/.exec(fs.readFileSync(path.join(root, 'CMakeLists.txt'), 'utf8'))[1];
const noKubectl = spawnSync('kubectl', ['version', '--client'], { stdio: 'ignore' }).status === 0
  ? false : 'kubectl is not installed: `kubectl kustomize` renders the manifests';
const kustomizations = ['instances', 'edge', 'base', 'overlays/nodeport', 'overlays/tls'];

const documents = (text) => YAML.parseAllDocuments(text).map((d) => d.toJS()).filter(Boolean);
function kustomize(dir) {
  const r = spawnSync('kubectl', ['kustomize', path.join(k8s, dir)], { encoding: 'utf8' });
  assert.equal(r.status, 0, `kubectl kustomize ${dir}: ${r.stderr}`);
  return documents(r.stdout);
}
const fleet = () => documents(fs.readFileSync(path.join(k8s, 'podman/fleet.yaml'), 'utf8'));
const kinds = (objects) => objects.map((o) => `${o.kind}/${o.metadata.name}`).sort();

test(`every kustomization renders and holds to the Kubernetes ${kubernetesVersion} schemas`, { skip: noKubectl }, async () => {
  const errors = [];
  for (const dir of kustomizations) {
    for (const object of kustomize(dir)) errors.push(...(await schemaErrors(object)).map((e) => `${dir}: ${e}`));
  }
  assert.deepEqual(errors, []);
  const base = kustomize('base');
  assert.deepEqual(kinds(base).map((k) => k.replace(/-[a-z0-9]{10}$/, '')), [
    'ConfigMap/quorvia-edge-config', 'Deployment/quorvia-edge', 'PodDisruptionBudget/quorvia',
    'PodDisruptionBudget/quorvia-edge', 'Service/quorvia', 'Service/quorvia-edge', 'StatefulSet/quorvia']);
  const tls = kustomize('overlays/tls');
  const config = tls.find((o) => o.kind === 'ConfigMap').data['haproxy.cfg'];
  assert.match(config, /^ {4}bind 0\.0\.0\.0:8443 ssl crt \/etc\/quorvia-edge-tls\/edge\.pem /m);
  assert.equal(tls.find((o) => o.kind === 'Service' && o.metadata.name === 'quorvia-edge').spec.ports[1].port, 443);
  assert.equal(kustomize('overlays/nodeport').find((o) => o.metadata.name === 'quorvia-edge' && o.kind === 'Service')
    .spec.type, 'NodePort');
});

test('a misspelt, missing or mistyped field is refused', async () => {
  const [statefulSet] = documents(fs.readFileSync(path.join(k8s, 'instances/statefulset.yaml'), 'utf8'));
  assert.deepEqual(await schemaErrors(statefulSet), []);
  const bad = structuredClone(statefulSet);
  bad.spec.template.spec.terminationGracePeriod = 60;
  bad.spec.template.spec.containers[0].readinesProbe = bad.spec.template.spec.containers[0].readinessProbe;
  bad.spec.template.spec.containers[0].securityContext.capabilities.drop = 'ALL';
  bad.spec.replicas = '3';
  delete bad.spec.selector;
  assert.deepEqual((await schemaErrors(bad)).sort(), [
    'StatefulSet/quorvia/spec/replicas: must be integer',
    "StatefulSet/quorvia/spec: must have required property 'selector'",
    'StatefulSet/quorvia/spec/template/spec/containers/0/securityContext/capabilities/drop: must be array',
    'StatefulSet/quorvia/spec/template/spec/containers/0: must NOT have additional properties (readinesProbe)',
    'StatefulSet/quorvia/spec/template/spec: must NOT have additional properties (terminationGracePeriod)',
  ].sort());
});

test('the edge configuration in the manifests is what the render writes for three instances', () => {
  const r = spawnSync(path.join(k8s, 'render-edge-config'), ['--check'], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const r2 = spawnSync(path.join(k8s, 'render-edge-config'), ['--check', '0'], { encoding: 'utf8' });
  assert.equal(r2.status, 2);
  assert.match(r2.stderr, /COUNT must be 1 to 256 instances, not '0'/);
});

// podman plays Pods on the host's network, so each has ports of its own
// where the pods of a cluster all have 8080, 8090 and 8091: those settings
// aside, a pod of the fleet runs what the cluster's pods run.
const hostNetworkOnly = new Set(['QUORVIA_PORT', 'QUORVIA_METRICS_PORT', 'QUORVIA_METRICS_ADDRESS', 'QUORVIA_AGENT_PORT']);
const same = (pod, template) => {
  const [a] = pod.spec.containers;
  const [b] = template.spec.containers;
  const where = pod.metadata.name;
  assert.equal(a.image, b.image, where);
  assert.equal(a.image.split(':')[1], version, `${where}: the image of the package's version`);
  assert.deepEqual(a.env?.filter((e) => !hostNetworkOnly.has(e.name)), b.env?.filter((e) => !hostNetworkOnly.has(e.name)), where);
  // Each of those the pod sets, as the cluster's pods do.
  for (const e of b.env ?? []) if (hostNetworkOnly.has(e.name)) assert.ok(a.env.some((f) => f.name === e.name), `${where}: ${e.name}`);
  assert.deepEqual(a.resources, b.resources, where);
  assert.deepEqual(a.securityContext, b.securityContext, where);
  assert.deepEqual(a.volumeMounts.map((m) => [m.mountPath, !!m.readOnly]), b.volumeMounts.map((m) => [m.mountPath, !!m.readOnly]), where);
  assert.equal(pod.spec.terminationGracePeriodSeconds, template.spec.terminationGracePeriodSeconds, where);
  for (const key of ['runAsNonRoot', 'runAsUser', 'runAsGroup'])
    assert.equal(pod.spec.securityContext[key], template.spec.securityContext[key], `${where}: ${key}`);
  for (const [key, value] of Object.entries(template.metadata.labels))
    assert.equal(pod.metadata.labels[key], value, `${where}: label ${key}`);
};

test('the podman fleet runs the containers of the StatefulSet and the Deployment', { skip: noKubectl }, async () => {
  const base = kustomize('base');
  const statefulSet = base.find((o) => o.kind === 'StatefulSet');
  const deployment = base.find((o) => o.kind === 'Deployment');
  const pods = fleet();
  for (const pod of pods) assert.deepEqual(await schemaErrors(pod), []);
  const instances = pods.filter((p) => p.metadata.labels['app.kubernetes.io/component'] === 'instance');
  const edges = pods.filter((p) => p.metadata.labels['app.kubernetes.io/component'] === 'edge');
  assert.equal(instances.length, statefulSet.spec.replicas);
  assert.equal(edges.length, deployment.spec.replicas);
  instances.forEach((pod, k) => {
    assert.equal(pod.metadata.name, `${statefulSet.metadata.name}-${k}`);
    // The label the StatefulSet controller sets on its pods.
    assert.equal(pod.metadata.labels['apps.kubernetes.io/pod-index'], String(k));
    same(pod, statefulSet.spec.template);
  });
  for (const pod of edges) same(pod, deployment.spec.template);
});
