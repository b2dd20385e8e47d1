import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useCalculator, field, button, fill, fieldTexts, press } from './support.mjs';

const withCalculator = useCalculator();

const kResync =
  'You have attempted to post or refresh data from a page that  depends on information that is ' +
  'no longer available to the server application.\r\n\r\nYour attempted changes will be ignored. ' +
  'You will now be resynced to the current place in the application.';
// Chromium reports an alert's line breaks as bare line feeds.
const kResyncShown = kResync.replaceAll('\r\n', '\n');

const action = (page) => page.locator('#IWForm').getAttribute('action');

function sessionRequests(page) {
  const seen = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname.startsWith('/EXEC/')) seen.push(r);
  });
  return seen;
}

test('Enter in a field sends nothing and changes nothing', () =>
  withCalculator(async ({ page, messages }) => {
    const track = await action(page);
    const sent = sessionRequests(page);
    await page.evaluate(() => (window.stillHere = true));
    for (const [n, text] of [[1, '2'], [2, '3'], [3, 'x']]) {
      await field(page, n).pressSequentially(text);
      await field(page, n).press('Enter');
    }
    assert.equal(await page.evaluate(() => window.stillHere), true);
    assert.deepEqual(await fieldTexts(page), ['2', '3', 'x']);
    assert.equal(await action(page), track);
    // Had Enter sent the form, this press would be the second request.
    await press(page, '+');
    assert.deepEqual(sent.map((r) => [r.method(), new URL(r.url()).pathname]), [['POST', track]]);
    assert.deepEqual(await fieldTexts(page), ['2', '3', '5']);
    assert.deepEqual(messages, []);
  }));

test('Back leads forward again to the current page, which goes on working', () =>
  withCalculator(async ({ page, messages }) => {
    await fill(page, ['2', '3', '']);
    await press(page, '+');
    await fill(page, ['4', '5', '']);
    await press(page, '*');
    const current = page.url();
    const track = await action(page);
    const length = await page.evaluate(() => history.length);
    await page.goBack({ waitUntil: 'commit' });
    await page.waitForURL(current);
    assert.equal(await page.evaluate(() => history.length), length);
    assert.deepEqual(await fieldTexts(page), ['4', '5', '20']);
    // The old pages were sent again on the way; the session kept its place.
    assert.equal(await action(page), track);
    assert.ok(messages.every((m) => m === kResyncShown), messages.join('\n'));
    messages.length = 0;
    await press(page, '-');
    assert.deepEqual(await fieldTexts(page), ['4', '5', '-1']);
    assert.deepEqual(messages, []);
  }));

test('an older page sent again gets the resync alert and the current page', () =>
  withCalculator(
    async ({ page, messages }) => {
      await fill(page, ['2', '3', '']);
      const older = await action(page);
      await press(page, '+');
      await fill(page, ['4', '5', '']);
      await press(page, '*');
      const track = await action(page);
      // The older page's form, with new texts: none of them is taken over.
      await fill(page, ['7', '8', '9']);
      await page.locator('#IWForm').evaluate((f, a) => f.setAttribute('action', a), older);
      await press(page, '+');
      assert.deepEqual(await fieldTexts(page), ['4', '5', '20']);
      assert.equal(await action(page), track);
      // Refreshing the answer sends it once more.
      await page.reload();
      assert.deepEqual(await fieldTexts(page), ['4', '5', '20']);
      assert.deepEqual(messages, [kResyncShown, kResyncShown]);
      assert.deepEqual(await page.evaluate(() => JSON.parse(sessionStorage.alerts)),
        [kResync, kResync]);
    },
    {
      // The text as the page hands it to alert(), before chromium reports it.
      beforeOpen: (context) => context.addInitScript(() => {
        const alert = window.alert;
        window.alert = (text) => {
          sessionStorage.alerts = JSON.stringify([...JSON.parse(sessionStorage.alerts ?? '[]'), text]);
          alert(text);
        };
      }),
    },
  ));

// Holds every press in the browser until released. Meanwhile the page is
// reached through input events only: chromium leaves a script evaluation
// unanswered while a navigation is held.
async function holdPresses(page) {
  const held = [];
  let release;
  const released = new Promise((r) => (release = r));
  await page.route('**/EXEC/**', async (route) => {
    if (route.request().method() === 'POST') {
      held.push(route.request().postData());
      await released;
    }
    await route.continue().catch(() => {}); // a superseded press is gone
  });
  return { held, release };
}

async function until(condition, what) {
  for (const start = Date.now(); !condition(); await new Promise((r) => setTimeout(r, 10))) {
    if (Date.now() - start > 5000) throw new Error(`still waiting for ${what}`);
  }
}

// A mouse click that does not wait for the navigation it starts, unlike
// locator.click.
async function clickAt(page, caption) {
  const box = await button(page, caption).boundingBox();
  return () => page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
}

test('a second press while the first is under way is not sent', () =>
  withCalculator(async ({ page, messages }) => {
    await fill(page, ['2', '3', '']);
    const [plus, minus] = [await clickAt(page, '+'), await clickAt(page, '-')];
    const { held, release } = await holdPresses(page);
    const answered = page.waitForNavigation({ waitUntil: 'load' });
    await plus();
    await until(() => held.length === 1, 'the first press');
    await minus();
    release();
    await answered;
    // Sent, the second would have replaced the first and been held too.
    assert.equal(held.length, 1);
    assert.match(held[0], /(^|&)IW_Action=IWBUTTON1(&|$)/);
    assert.deepEqual(await fieldTexts(page), ['2', '3', '5']);
    assert.deepEqual(messages, []);
  }));

test('the pending press is forgotten when the window loses the focus', () =>
  withCalculator(async ({ page, messages }) => {
    await fill(page, ['2', '3', '']);
    const [plus, minus] = [await clickAt(page, '+'), await clickAt(page, '-')];
    // Headless pages all keep the focus; a key stands in for leaving the window.
    await page.evaluate(() => document.addEventListener('keydown', (e) => {
      if (e.key === 'F2') window.dispatchEvent(new FocusEvent('blur'));
    }));
    const { held, release } = await holdPresses(page);
    await plus();
    await until(() => held.length === 1, 'the first press');
    await page.keyboard.press('F2');
    await minus();
    await until(() => held.length === 2, 'the press after the focus was lost');
    release();
    await page.waitForURL(/\/EXEC\/1\//, { waitUntil: 'load' });
    assert.deepEqual(await fieldTexts(page), ['2', '3', '-1']);
    assert.deepEqual(messages, []);
  }));
