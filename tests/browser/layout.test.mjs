import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useCalculator, field, button, fieldTexts } from './support.mjs';

const withCalculator = useCalculator();

// Caption, Left, Top, in tab order after "+" and the fields.
const kButtons = [
  ['+', 16, 112], ['-', 64, 112], ['*', 112, 112], ['/', 160, 112],
  ['Sqr', 16, 152], ['Sqrt', 64, 152], ['Fact', 112, 152], ['Div', 160, 152],
  ['Mod', 16, 192], ['Ln', 64, 192], ['SqrX', 112, 192], ['Exp', 160, 192],
  ['Sin', 16, 232], ['Cos', 64, 232], ['Tg', 112, 232], ['Ctg', 160, 232],
  ['Sum', 16, 272], ['Log10', 64, 272], ['Pi', 112, 272], ['Clear', 160, 272],
];
const kFieldTops = [8, 40, 72];

test('the first page: no title, three empty fields, the twenty captions, nothing focused', () =>
  withCalculator(async ({ page, messages }) => {
    assert.equal(await page.title(), '');
    assert.deepEqual(await fieldTexts(page), ['', '', '']);
    const captions = await page.locator('input[type="button"]').evaluateAll((bs) =>
      bs.map((b) => b.value));
    assert.deepEqual(captions.sort(), kButtons.map(([c]) => c).sort());
    assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
    assert.deepEqual(messages, []);
  }));

test('every control at its stored place, at any window size; buttons 41 x 33', () =>
  withCalculator(async ({ page }) => {
    for (const viewport of [{ width: 1280, height: 720 }, { width: 120, height: 90 }]) {
      await page.setViewportSize(viewport);
      for (const [caption, left, top] of kButtons) {
        const box = await button(page, caption).boundingBox();
        assert.deepEqual(box, { x: left, y: top, width: 41, height: 33 }, caption);
      }
      for (const [i, top] of kFieldTops.entries()) {
        const box = await field(page, i + 1).boundingBox();
        assert.deepEqual([box.x, box.y], [16, top], `IWEdit${i + 1}`);
      }
    }
  }));

test('looks: 10pt text everywhere, 26-character fields, only "Clear" coloured', () =>
  withCalculator(async ({ page }) => {
    const looks = await page.evaluate(() => {
      const plain = document.body.appendChild(document.createElement('input'));
      plain.type = 'button';
      const face = getComputedStyle(plain).backgroundColor;
      plain.remove();
      return {
        face,
        controls: [...document.querySelectorAll('input:not([type="hidden"])')].map((e) => ({
          key: e.type === 'button' ? e.value : e.name,
          fontSize: getComputedStyle(e).fontSize,
          background: getComputedStyle(e).backgroundColor,
          size: e.type === 'text' ? e.size : undefined,
        })),
      };
    });
    assert.equal(looks.controls.length, 23);
    for (const c of looks.controls) {
      assert.equal(c.fontSize, '13.3333px', c.key);
      if (c.size !== undefined) assert.equal(c.size, 26, c.key);
    }
    const buttons = looks.controls.filter((c) => c.size === undefined);
    for (const b of buttons) {
      assert.equal(b.background, b.key === 'Clear' ? 'rgb(192, 192, 192)' : looks.face, b.key);
    }
  }));

test('Tab goes to "+" first, then the three fields, then "-" to "Clear" row by row', () =>
  withCalculator(async ({ page }) => {
    const visited = [];
    for (let i = 0; i < 23; ++i) {
      await page.keyboard.press('Tab');
      visited.push(await page.evaluate(() => {
        const e = document.activeElement;
        return e.type === 'button' ? e.value : e.name;
      }));
    }
    assert.deepEqual(visited, ['+', 'IWEDIT1', 'IWEDIT2', 'IWEDIT3',
      ...kButtons.slice(1).map(([c]) => c)]);
  }));
