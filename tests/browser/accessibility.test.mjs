import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useCalculator, press } from './support.mjs';

const withCalculator = useCalculator();

const kNames = ['First operand', 'Second operand', 'Result'];

test('the three fields have accessible names, in page order, and the page is English', () =>
  withCalculator(async ({ page }) => {
    assert.equal(await page.locator('html').getAttribute('lang'), 'en');
    for (const [i, name] of kNames.entries()) {
      const box = page.getByRole('textbox', { name, exact: true });
      assert.equal(await box.count(), 1, name);
      assert.equal(await box.getAttribute('name'), `IWEDIT${i + 1}`, name);
    }
    const named = await page.getByRole('textbox').evaluateAll((boxes) =>
      boxes.map((b) => b.getAttribute('aria-label')));
    assert.deepEqual(named, kNames);
    // Chromium's own tree, as a screen reader gets it.
    const cdp = await page.context().newCDPSession(page);
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const textboxes = nodes
      .filter((n) => !n.ignored && n.role?.value === 'textbox')
      .map((n) => n.name?.value);
    assert.deepEqual(textboxes, kNames);
    // Buttons keep their captions as their names.
    assert.equal(await page.getByRole('button', { name: 'Sqrt', exact: true }).count(), 1);
  }));

test('the names stay after a press, and typing into a named field is what is sent', () =>
  withCalculator(async ({ page, messages }) => {
    await page.getByRole('textbox', { name: 'First operand' }).fill('2');
    await page.getByRole('textbox', { name: 'Second operand' }).fill('3');
    await press(page, '*');
    assert.equal(await page.getByRole('textbox', { name: 'Result' }).inputValue(), '6');
    assert.deepEqual(messages, []);
  }));
