// The real server and Debian's chromium for the browser tests. Each test file
// starts one server and one browser; each test gets a context of its own, and
// with it a session of its own.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';
import { startInstance } from '../../tools/harness/program.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// Starts `quorvia -noservice` as the console host: no display in its
// environment and stdin not a terminal. The OS picks the port; the host
// prints it.
export async function startServer() {
  const buildDir = path.resolve(root, process.env.QUORVIA_BUILD_DIR || 'build/release');
  const server = await startInstance({ program: path.join(buildDir, 'host', 'quorvia') });
  return {
    url: `http://127.0.0.1:${server.port}`,
    // SIGTERM is the console host's orderly stop; anything but exit 0 fails.
    stop: () => server.stop(),
  };
}

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('which', ['chromium'], { encoding: 'utf8' }).trim();
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Every alert the page opens, accepted at once so the page goes on loading.
export function recordDialogs(page) {
  const messages = [];
  page.on('dialog', (dialog) => {
    messages.push(dialog.message());
    dialog.accept().catch(() => {});
  });
  return messages;
}

export function field(page, n) {
  return page.locator(`input[name="IWEDIT${n}"]`);
}

export function button(page, caption) {
  return page.locator(`input[type="button"][value="${caption.replace(/["\\]/g, '\\$&')}"]`);
}

// The calculator's first page, reached through the start address.
export async function openCalculator(context, url) {
  const page = await context.newPage();
  const messages = recordDialogs(page);
  await page.goto(`${url}/`);
  assert.match(new URL(page.url()).pathname, /^\/EXEC\/0\/[0-9A-F]{24}$/);
  return { page, messages };
}

export async function fieldTexts(page) {
  return Promise.all([1, 2, 3].map((n) => field(page, n).inputValue()));
}

export async function fill(page, texts) {
  for (const [i, text] of texts.entries()) await field(page, i + 1).fill(text);
}

// Clicks the button and waits until the answer has loaded, its alert (if
// any) included: the alert opens on load, so it has been seen by then.
export async function press(page, caption) {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), button(page, caption).click()]);
}

// One server and one browser for the calling test file, started before its
// first test and stopped after its last. The returned function runs `fn` on
// the calculator's first page in a fresh context, so every test has a session
// of its own; `beforeOpen` may prepare the context (routes, say) before the
// first request.
export function useCalculator() {
  let server;
  let browser;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });
  return async function withCalculator(fn, { beforeOpen } = {}) {
    const context = await browser.newContext();
    try {
      await beforeOpen?.(context);
      await fn(await openCalculator(context, server.url));
    } finally {
      await context.close();
    }
  };
}
