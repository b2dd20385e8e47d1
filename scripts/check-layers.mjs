// Keeps the layers honest: calculator/ <- web/ <- app/ <- host/.
//   calculator/  includes nothing of ours but calculator/
//   web/         nothing of app/, calculator/ or host/; and a strict stack:
//                every file has its place in web/order.txt and includes
//                only web/ files placed before its own
//   app/         nothing of host/
//   host/        nothing of app/ or calculator/ outside its two mains
//                (host/main.cpp, host/calc_main.cpp)
//   bench/       nothing of ours but calculator/
//   tools/       nothing of ours but tools/: the load tools stand apart
//   Qt           only in host/desktop/ and the tests of host/desktop/
//                (a test that includes a host/desktop/ header)
//
//   node scripts/check-layers.mjs [ROOT]   ROOT: the source tree (default: this one)
// Prints each broken rule with the file and the include, and fails.
import { readdirSync, readFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ours = ['calculator', 'web', 'app', 'host', 'tests', 'bench', 'tools'];
const includeLine = /^[ \t]*#[ \t]*include[ \t]*([<"][^>"]*[>"])/gm;
const qtHeader = /^<Q[A-Za-z]*(\/|>)/;

// Every C++ file under root/dir, as paths relative to root.
function sources(root, dir) {
  const found = [];
  const walk = (relative) => {
    const full = path.join(root, relative);
    if (!existsSync(full)) return;
    for (const entry of readdirSync(full, { withFileTypes: true })) {
      const child = path.posix.join(relative, entry.name);
      if (entry.isDirectory()) walk(child);
      else if (/\.(h|cpp)$/.test(entry.name)) found.push(child);
    }
  };
  walk(dir);
  return found.sort();
}

// The includes of a file, quotes or angle brackets kept.
function includes(root, file) {
  return [...readFileSync(path.join(root, file), 'utf8').matchAll(includeLine)].map((m) => m[1]);
}

// '"web/a.h"' -> 'web'; '<string>' -> null.
function folderOf(target) {
  const m = /^"([a-z]+)\//.exec(target);
  return m && ours.includes(m[1]) ? m[1] : null;
}

// Folders whose files a layer may not include, and the rule it breaks.
const forbidden = {
  calculator: [['web', 'app', 'host', 'tests', 'bench', 'tools'],
    'calculator/ includes nothing of ours'],
  web: [['app', 'calculator', 'host'], 'web/ includes nothing of app/, calculator/ or host/'],
  app: [['host'], 'app/ includes nothing of host/'],
  host: [['app', 'calculator'], 'host/ includes nothing of app/ or calculator/ outside its mains'],
  bench: [['web', 'app', 'host', 'tests', 'tools'], 'bench/ includes nothing of ours but calculator/'],
  tools: [['calculator', 'web', 'app', 'host', 'tests', 'bench'],
    'tools/ includes nothing of ours but tools/'],
};
const hostMains = new Set(['host/main.cpp', 'host/calc_main.cpp']);

// web/order.txt as name -> place ("http/listen_sockets" -> 11).
function readWebOrder(root) {
  const file = path.join(root, 'web', 'order.txt');
  if (!existsSync(file)) return new Map();
  const names = readFileSync(file, 'utf8')
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '' && !line.startsWith('#'));
  return new Map(names.map((name, place) => [name, place]));
}

// Each broken rule as "FILE includes TARGET: RULE" (or "FILE: RULE").
export function checkLayers(root) {
  const broken = [];
  const files = new Map();
  for (const dir of ours) {
    for (const file of sources(root, dir)) files.set(file, includes(root, file));
  }

  for (const [file, targets] of files) {
    const layer = file.split('/')[0];
    const rule = forbidden[layer];
    if (!rule || (layer === 'host' && hostMains.has(file))) continue;
    for (const target of targets) {
      if (rule[0].includes(folderOf(target))) broken.push(`${file} includes ${target}: ${rule[1]}`);
    }
  }

  const order = readWebOrder(root);
  const nameOf = (file) => file.replace(/^web\//, '').replace(/\.(h|cpp)$/, '');
  for (const [file, targets] of files) {
    if (!file.startsWith('web/')) continue;
    const name = nameOf(file);
    if (!order.has(name)) {
      broken.push(`${file}: web/${name} has no place in web/order.txt`);
      continue;
    }
    for (const target of targets) {
      const m = /^"web\/([A-Za-z0-9_/]+)\.h"$/.exec(target);
      if (!m || m[1] === name) continue;
      if (!order.has(m[1])) {
        broken.push(`${file} includes ${target}: web/${m[1]} has no place in web/order.txt`);
      } else if (order.get(m[1]) >= order.get(name)) {
        broken.push(`${file} includes ${target}: ` +
          `web/ is a stack: ${name} includes only what stands before it`);
      }
    }
  }

  for (const [file, targets] of files) {
    if (file.startsWith('host/desktop/')) continue;
    const testsOfDesktop =
      file.startsWith('tests/') && targets.some((t) => t.startsWith('"host/desktop/'));
    for (const target of targets) {
      if (qtHeader.test(target) && !testsOfDesktop)
        broken.push(`${file} includes ${target}: Qt only in host/desktop/ and its tests`);
    }
  }
  return broken;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const root = process.argv[2] ?? path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
  const broken = checkLayers(root);
  for (const line of broken) console.error(`check-layers: ${line}`);
  process.exitCode = broken.length === 0 ? 0 : 1;
}
