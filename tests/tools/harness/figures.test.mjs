// The harness's arithmetic: medians, percentiles, ratios, CPU lists.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { median, percentile, ratio } from '../../../tools/harness/stats.mjs';
import { formatCpuList, parseCpuList, splitCpus, usableCpus } from '../../../tools/harness/cpus.mjs';

test('median, percentile and ratio, decimals included', () => {
  assert.equal(median([3, 1, 2]), 2);
  assert.equal(median([4, 1, 3, 2]), 2.5);
  assert.equal(median(['130.5', '7', '12.25']), 12.25, 'text from a load tool is a number');
  assert.equal(percentile([5, 1, 4, 2, 3], 50), 3);
  assert.equal(percentile([1, 2, 3, 4, 5, 6, 7, 8, 9, 10], 99), 10);
  assert.equal(percentile([1, 2, 3, 4], 0), 1);
  assert.equal(ratio(130.5, 100), 1.305);
  assert.equal(ratio(5, 0), 0, 'nothing measured shows as 0, not Infinity');
  for (const bad of [() => median([]), () => median([1, 'x']), () => percentile([1], 101), () => ratio('a', 1)]) {
    assert.throws(bad, RangeError);
  }
});

test('CPU lists parse, format and split in order', () => {
  assert.deepEqual(parseCpuList('0-3,8,10-11\n'), [0, 1, 2, 3, 8, 10, 11]);
  assert.equal(formatCpuList([0, 1, 5]), '0,1,5');
  for (const bad of ['', '3-1', 'a', '1,,2']) assert.throws(() => parseCpuList(bad), /bad CPU/);
  const cpus = [0, 1, 2, 3, 4, 5];
  assert.deepEqual(splitCpus(cpus, [1, 2, 'rest']), [[0], [1, 2], [3, 4, 5]]);
  assert.deepEqual(splitCpus(cpus, [Infinity, 2]), [[0, 1, 2, 3], [4, 5]]);
  assert.deepEqual(splitCpus(cpus, [6]), [cpus]);
  assert.throws(() => splitCpus(cpus, [7]), /7 CPUs wanted, 6 usable/);
  assert.throws(() => splitCpus(cpus, [6, 'rest']), /and some left/);
  assert.throws(() => splitCpus(cpus, ['rest', 'rest']), /only one/);
});
