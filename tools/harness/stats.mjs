// Figures from repeated runs.

function numbers(values, what) {
  const list = [...values].map(Number);
  if (list.length === 0) throw new RangeError(`${what} of no values`);
  if (list.some((v) => !Number.isFinite(v))) throw new RangeError(`${what}: not a number in ${values}`);
  return list.sort((a, b) => a - b);
}

// The middle value; for an even count, the mean of the two middle ones.
export function median(values) {
  const v = numbers(values, 'median');
  const mid = v.length >> 1;
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// The p-th percentile (0-100) by the nearest rank: a value that was seen.
export function percentile(values, p) {
  if (!(p >= 0 && p <= 100)) throw new RangeError(`percentile ${p} is not from 0 to 100`);
  const v = numbers(values, 'percentile');
  return v[Math.max(0, Math.ceil((p / 100) * v.length) - 1)];
}

// a / b; 0 when b is not above 0, so that a run that measured nothing shows
// as a zero ratio rather than Infinity.
export function ratio(a, b) {
  const x = Number(a);
  const y = Number(b);
  if (!Number.isFinite(x) || !Number.isFinite(y)) throw new RangeError(`ratio of ${a} and ${b}`);
  return y > 0 ? x / y : 0;
}
