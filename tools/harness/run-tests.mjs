#!/usr/bin/env node
// Runs the *.test.mjs files under the given folders or files with node:test,
// printing TAP, and exits non-zero when any test fails. `node --test` takes
// --test-concurrency and --test-timeout only from node 20, and Debian 12
// ships node 18, whose run() takes both.
//
//   node tools/harness/run-tests.mjs [--concurrency N] [--timeout MS] PATH...
import fs from 'node:fs';
import path from 'node:path';
import { run } from 'node:test';
import { tap } from 'node:test/reporters';

function usage(why) {
  process.stderr.write(`run-tests: ${why}\nusage: run-tests.mjs [--concurrency N] [--timeout MS] PATH...\n`);
  process.exit(2);
}

function testFiles(at) {
  let stat;
  try {
    stat = fs.statSync(at);
  } catch (e) {
    usage(`cannot read ${at}: ${e.code ?? e.message}`);
  }
  if (!stat.isDirectory()) return [path.resolve(at)];
  return fs.readdirSync(at, { withFileTypes: true })
    .sort((a, b) => a.name.localeCompare(b.name))
    .flatMap((entry) => {
      const full = path.join(at, entry.name);
      if (entry.isDirectory()) return testFiles(full);
      return /\.test\.mjs$/.test(entry.name) ? [path.resolve(full)] : [];
    });
}

function whole(option, text) {
  if (!/^[1-9][0-9]{0,8}$/.test(text ?? '')) usage(`${option} needs a whole number from 1, not "${text ?? ''}"`);
  return Number(text);
}

const args = process.argv.slice(2);
// As `node --test`: test files in parallel, one fewer than the CPUs.
const options = { files: [], concurrency: true };
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--concurrency') options.concurrency = whole(args[i], args[++i]);
  else if (args[i] === '--timeout') options.timeout = whole(args[i], args[++i]);
  else if (args[i].startsWith('--')) usage(`unknown option ${args[i]}`);
  else options.files.push(...testFiles(args[i]));
}
if (options.files.length === 0) usage('no test files');

run(options)
  .on('test:fail', () => {
    process.exitCode = 1;
  })
  .compose(tap)
  .pipe(process.stdout);
