import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useCalculator, field, fill, fieldTexts, press } from './support.mjs';

const withCalculator = useCalculator();

test('typed operands and a press show the result, one press after another', () =>
  withCalculator(async ({ page, messages }) => {
    // The result field's own text travels too and is replaced.
    const cases = [
      { texts: ['2', '3', 'x'], caption: '+', shown: ['2', '3', '5'] },
      { texts: ['1', '100', ''], caption: 'Sum', shown: ['1', '100', '5050'] },
      { texts: ['1', '3', ''], caption: '/', shown: ['1', '3', '0.333333333333333'] },
      { texts: ['', '', ''], caption: 'Pi', shown: ['', '', '3.14159265358979'] },
      // Division by zero ends quietly: no result, no alert.
      { texts: ['1', '0', 'kept'], caption: '/', shown: ['1', '0', 'kept'] },
      { texts: ['7', '8', '9'], caption: 'Clear', shown: ['', '', ''] },
    ];
    for (const { texts, caption, shown } of cases) {
      for (const [i, text] of texts.entries()) {
        await field(page, i + 1).clear();
        await field(page, i + 1).pressSequentially(text);
      }
      await press(page, caption);
      assert.deepEqual(await fieldTexts(page), shown, `${texts} ${caption}`);
    }
    assert.deepEqual(messages, []);
  }));

test('a fault is shown in an alert with its message alone; the fields keep what was sent', () =>
  withCalculator(async ({ page, messages }) => {
    await fill(page, ['abc', '3', '7']);
    await press(page, '+');
    assert.deepEqual(messages, ["'abc' is not a valid floating point value"]);
    assert.deepEqual(await fieldTexts(page), ['abc', '3', '7']);
  }));

test('markup characters reach the alert and come back in the fields exactly', () =>
  withCalculator(async ({ page, messages }) => {
    const markup = `<b>"x"&'y'\\</script>`;
    const long = `${'9&<'.repeat(200)}"`;
    await fill(page, [markup, long, `</form>&amp;`]);
    await press(page, '+');
    assert.deepEqual(messages, [`'${markup}' is not a valid floating point value`]);
    assert.deepEqual(await fieldTexts(page), [markup, long, `</form>&amp;`]);
  }));

test('a text holding a NUL reaches the alert whole, past the NUL', () =>
  withCalculator(async ({ page, messages }) => {
    await fill(page, ['', '3', '']);
    await field(page, 1).evaluate((input) => (input.value = 'q\u0000z'));
    await press(page, '+');
    assert.deepEqual(messages, ["'q\u0000z' is not a valid floating point value"]);
  }));
