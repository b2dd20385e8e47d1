// scripts/check-layers against small trees: a sound one passes, and each
// broken rule fails with the file and the include named.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { appendFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkLayers } from '../../scripts/check-layers.mjs';

const repo = fileURLToPath(new URL('../..', import.meta.url));

// A tree with every allowed include: each layer of what is below it, Qt in
// host/desktop/ and in a test of it, standard headers anywhere.
const soundTree = {
  'web/order.txt': '# bottom up\nascii\nhttp/listen_sockets\na\niw_control\niw_app_form\npage_renderer\n',
  'calculator/a.cpp': '#include <string>\n#include "calculator/a.h"\n',
  'web/a.cpp': '#include <queue>\n#include "web/a.h"\n',
  'web/page_renderer.cpp': '#include "web/iw_app_form.h"\n#include "web/iw_control.h"\n',
  'web/http/listen_sockets.cpp': '#include "web/http/listen_sockets.h"\n#include "web/ascii.h"\n',
  'app/a.cpp': '#include "calculator/a.h"\n#include "web/a.h"\n',
  'host/main.cpp': '#include "app/a.h"\n#include "calculator/a.h"\n#include "web/a.h"\n',
  'host/calc_main.cpp': '#include "calculator/a.h"\n',
  'host/a.cpp': '#include "host/a.h"\n#include "web/a.h"\n',
  'host/desktop/a.cpp': '#include <QWidget>\n#include "host/a.h"\n',
  'tests/host/window_test.cpp': '#include "host/desktop/a.h"\n#include <QApplication>\n',
  'bench/a_bench.cpp': '#include <benchmark/benchmark.h>\n#include "calculator/a.h"\n',
  'tools/loadtest/a.cpp': '#include <thread>\n#include "tools/loadtest/a.h"\n',
};

// The sound tree with `line` added to `file`, in a folder of its own.
function tree(file, line) {
  const root = mkdtempSync(path.join(os.tmpdir(), 'quorvia-layers-'));
  for (const [name, text] of Object.entries(soundTree)) {
    mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    writeFileSync(path.join(root, name), text);
  }
  if (file) {
    mkdirSync(path.dirname(path.join(root, file)), { recursive: true });
    appendFileSync(path.join(root, file), `${line}\n`);
  }
  return root;
}

test('the sound tree and this one pass, and the command says so by its status', () => {
  const root = tree();
  try {
    assert.deepEqual(checkLayers(root), []);
    assert.equal(spawnSync(path.join(repo, 'scripts/check-layers'), [root]).status, 0);
  } finally {
    rmSync(root, { recursive: true });
  }
  assert.deepEqual(checkLayers(repo), []);
});

test('each broken rule is named with the file and the include', () => {
  const cases = [
    ['calculator/a.cpp', '#include "web/a.h"', 'calculator/a.cpp includes "web/a.h"'],
    ['calculator/b.h', '#include "host/a.h"', 'calculator/b.h includes "host/a.h"'],
    ['web/a.cpp', '#include "app/a.h"', 'web/a.cpp includes "app/a.h"'],
    ['web/a.h', '#include "calculator/a.h"', 'web/a.h includes "calculator/a.h"'],
    ['web/a.cpp', '  #  include "host/a.h"', 'web/a.cpp includes "host/a.h"'],
    ['web/iw_control.cpp', '#include "web/iw_app_form.h"', 'web/iw_control.cpp includes "web/iw_app_form.h"'],
    ['web/iw_app_form.cpp', '#include "web/page_renderer.h"', 'web/iw_app_form.cpp includes "web/page_renderer.h"'],
    ['web/page_renderer.cpp', '#include "web/b.h"', 'web/page_renderer.cpp includes "web/b.h"'],
    ['web/http/listen_sockets.h', '#include "web/page_renderer.h"', 'web/http/listen_sockets.h includes "web/page_renderer.h"'],
    ['web/b.cpp', '#include "web/ascii.h"', 'web/b.cpp: web/b has no place'],
    ['web/c.h', '#include <string>', 'web/c.h: web/c has no place'],
    ['app/a.cpp', '#include "host/a.h"', 'app/a.cpp includes "host/a.h"'],
    ['host/a.cpp', '#include "app/a.h"', 'host/a.cpp includes "app/a.h"'],
    ['host/service/a.h', '#include "calculator/a.h"', 'host/service/a.h includes "calculator/a.h"'],
    ['host/a.cpp', '#include <QString>', 'host/a.cpp includes <QString>'],
    ['web/a.cpp', '#include <QtCore/qstring.h>', 'web/a.cpp includes <QtCore/qstring.h>'],
    ['tests/web/a_test.cpp', '#include <QTimer>', 'tests/web/a_test.cpp includes <QTimer>'],
    ['bench/a_bench.cpp', '#include "web/a.h"', 'bench/a_bench.cpp includes "web/a.h"'],
    ['tools/loadtest/a.cpp', '#include "calculator/a.h"', 'tools/loadtest/a.cpp includes "calculator/a.h"'],
    ['tools/loadtest/a.h', '#include "web/a.h"', 'tools/loadtest/a.h includes "web/a.h"'],
  ];
  for (const [file, line, named] of cases) {
    const root = tree(file, line);
    try {
      const broken = checkLayers(root);
      assert.equal(broken.length, 1, `${file} with '${line}': ${broken.join('; ')}`);
      assert.ok(broken[0].startsWith(named), `${file} with '${line}' said: ${broken[0]}`);
    } finally {
      rmSync(root, { recursive: true });
    }
  }
  const root = tree('host/a.cpp', '#include "app/a.h"');
  try {
    const run = spawnSync(path.join(repo, 'scripts/check-layers'), [root], { encoding: 'utf8' });
    assert.equal(run.status, 1);
    assert.match(run.stderr, /^check-layers: host\/a\.cpp includes "app\/a\.h": host\/ includes nothing/);
  } finally {
    rmSync(root, { recursive: true });
  }
});
