// The README's list of what each make target installs is what the target
// really asks scripts/install-deps for: the sets named in its recipe and in
// those of the targets it depends on, as the script expands them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const repo = fileURLToPath(new URL('../..', import.meta.url));
const script = `${repo}scripts/install-deps`;

function listed(...sets) {
  const r = spawnSync(script, ['--list', ...sets], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return new Set(r.stdout.split('\n').filter(Boolean));
}

// target -> { needs: [prerequisite targets], sets: [install-deps sets] }
function makeRules(text) {
  const rules = new Map();
  let rule;
  for (const line of text.split('\n')) {
    const head = /^([\w.-]+):(?!=)\s*(.*)$/.exec(line);
    if (head) {
      rule = { needs: head[2].split(/\s+/).filter(Boolean), sets: [] };
      rules.set(head[1], rule);
    } else if (rule && line.startsWith('\t')) {
      const call = /scripts\/install-deps((?: [a-z-]+)+)/.exec(line);
      if (call) rule.sets.push(...call[1].trim().split(' '));
    } else if (!line.startsWith('\t')) {
      rule = undefined;
    }
  }
  return rules;
}

function setsOf(rules, target, seen = new Set()) {
  if (seen.has(target) || !rules.has(target)) return [];
  seen.add(target);
  const { needs, sets } = rules.get(target);
  return [...sets, ...needs.flatMap((need) => setsOf(rules, need, seen))];
}

// "- `make T`: those of `make A` and `make B`, and `p1` `p2`" -> T -> words
function readmeLists(text) {
  const lists = new Map();
  for (const item of text.split(/\n(?=- |\n)/)) {
    const m = /^- `make ([\w-]+)`: ([^]*)$/.exec(item.trim());
    if (!m) continue;
    const words = [...m[2].matchAll(/`([^`]+)`/g)].map((w) => w[1]);
    lists.set(m[1], words);
  }
  return lists;
}

test("the README's lists match what each target installs", () => {
  const rules = makeRules(readFileSync(`${repo}Makefile`, 'utf8'));
  const lists = readmeLists(readFileSync(`${repo}README.md`, 'utf8'));
  for (const needed of ['run', 'cluster', 'build', 'test', 'package']) {
    assert.ok(lists.has(needed), `the README says nothing of what make ${needed} installs`);
  }
  const resolve = (target, stack = []) => {
    assert.ok(!stack.includes(target), `the README's lists refer in a circle: ${stack.join(' -> ')}`);
    return new Set(lists.get(target).flatMap((word) => {
      const other = /^make ([\w-]+)$/.exec(word);
      return other ? [...resolve(other[1], [...stack, target])] : [word];
    }));
  };
  for (const target of lists.keys()) {
    assert.ok(rules.has(target), `the README lists make ${target}, which the Makefile lacks`);
    const sets = setsOf(rules, target);
    assert.ok(sets.length > 0, `make ${target} installs nothing`);
    assert.deepEqual([...resolve(target)].sort(), [...listed(...sets)].sort(), `make ${target} (sets ${sets.join(' ')})`);
  }
});

test('install-deps: a set includes the sets it names, and an unknown set is refused', () => {
  const run = listed('run');
  const build = listed('build');
  for (const p of run) assert.ok(build.has(p), `build lacks run's ${p}`);
  assert.ok(listed('test').has('lintian'));
  assert.ok(!listed('format').has('g++'));
  // No set names the same package twice over different routes.
  assert.equal(listed('test', 'build').size, listed('test').size);
  const bad = spawnSync(script, ['--list', 'nonesuch'], { encoding: 'utf8' });
  assert.equal(bad.status, 2);
  assert.match(bad.stderr, /unknown set 'nonesuch' \(run [a-z ]*\)/);
});
