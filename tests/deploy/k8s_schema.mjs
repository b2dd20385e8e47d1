// Strict JSON Schemas of Kubernetes objects, made from the models of
// @kubernetes/client-node, which is generated from the Kubernetes 1.32
// OpenAPI document: each model's fields with their types, the fields its
// declaration does not mark optional required, and no other field allowed,
// so that a misspelt field is refused as the API server's strict field
// validation refuses it. Checked with ajv.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import Ajv from 'ajv';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const models = path.join(root, 'node_modules/@kubernetes/client-node/dist/gen/models');
export const kubernetesVersion = /OpenAPI spec version: v(\S+)/
  .exec(fs.readFileSync(path.join(models, 'V1Pod.js'), 'utf8'))[1];

// "V1Pod" for v1 Pod, "V1PodDisruptionBudget" for policy/v1 ...
function modelName(apiVersion, kind) {
  const version = apiVersion.split('/').pop();
  return version[0].toUpperCase() + version.slice(1) + kind;
}

function typeSchema(type, format, pending) {
  let m;
  if (type === 'string' || type === 'Date') return { type: 'string' };
  if (type === 'boolean') return { type: 'boolean' };
  if (type === 'number') return { type: /^int/.test(format) ? 'integer' : 'number' };
  if (type === 'any' || type === 'object') return {};
  if (type === 'IntOrString') return { type: ['string', 'integer'] };
  if ((m = /^Array<(.+)>$/.exec(type))) return { type: 'array', items: typeSchema(m[1], '', pending) };
  if ((m = /^\{ \[key: string\]: (.+); \}$/.exec(type)))
    return { type: 'object', additionalProperties: typeSchema(m[1], '', pending) };
  if (/^[A-Z][A-Za-z0-9]+$/.test(type)) {
    pending.push(type);
    return { $ref: `#/definitions/${type}` };
  }
  throw new Error(`no schema for the model type ${type}`);
}

async function definitions(start) {
  const out = {};
  const pending = [start];
  while (pending.length > 0) {
    const name = pending.pop();
    if (out[name]) continue;
    const file = path.join(models, `${name}.js`);
    if (!fs.existsSync(file)) throw new Error(`no model ${name} in @kubernetes/client-node`);
    const model = (await import(pathToFileURL(file)))[name];
    const declaration = fs.readFileSync(path.join(models, `${name}.d.ts`), 'utf8');
    const required = [...declaration.matchAll(/^ {4}'([^']+)': /gm)].map((r) => r[1]);
    const properties = {};
    out[name] = { type: 'object', properties, additionalProperties: false,
      ...(required.length ? { required } : {}) };
    for (const { baseName, type, format } of model.attributeTypeMap)
      properties[baseName] = typeSchema(type, format, pending);
  }
  return out;
}

const validators = new Map();

// The schema errors of one object, as "PATH: MESSAGE" lines; none when it
// is valid.
export async function schemaErrors(object) {
  const name = modelName(object.apiVersion ?? '', object.kind ?? '');
  if (!validators.has(name)) {
    const ajv = new Ajv({ strict: true, allowUnionTypes: true, allErrors: true });
    validators.set(name, ajv.compile({ definitions: await definitions(name), $ref: `#/definitions/${name}` }));
  }
  const validate = validators.get(name);
  if (validate(object)) return [];
  return validate.errors.map((e) => {
    const extra = e.params?.additionalProperty ? ` (${e.params.additionalProperty})` : '';
    return `${object.kind}/${object.metadata?.name}${e.instancePath}: ${e.message}${extra}`;
  });
}
