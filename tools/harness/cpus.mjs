// The CPUs this process may run on, and splitting them between servers and
// load tools.
import fs from 'node:fs';
import os from 'node:os';

// "0-3,8,10-11" → [0, 1, 2, 3, 8, 10, 11]
export function parseCpuList(text) {
  const cpus = [];
  for (const part of String(text).trim().split(',')) {
    const m = /^(\d+)(?:-(\d+))?$/.exec(part.trim());
    if (!m) throw new Error(`bad CPU list '${text}'`);
    const lo = Number(m[1]);
    const hi = m[2] === undefined ? lo : Number(m[2]);
    if (hi < lo) throw new Error(`bad CPU range '${part}' in '${text}'`);
    for (let c = lo; c <= hi; c++) cpus.push(c);
  }
  return cpus;
}

// [0, 1, 2, 5] → "0,1,2,5", as taskset -c and CPUAffinity= take it.
export function formatCpuList(cpus) {
  return cpus.join(',');
}

// This process's CPU affinity (what taskset or a cgroup left it), from
// /proc; every CPU the machine reports where /proc says nothing.
export function usableCpus() {
  try {
    const status = fs.readFileSync('/proc/self/status', 'utf8');
    const m = /^Cpus_allowed_list:\s*(\S+)$/m.exec(status);
    if (m) return parseCpuList(m[1]);
  } catch {
    // Not Linux, or no /proc: fall through.
  }
  return os.cpus().map((_, i) => i);
}

// Consecutive groups of `sizes[i]` CPUs each, in order; a size of Infinity
// (or 'rest') takes whatever the others leave, at least one.
export function splitCpus(cpus, sizes) {
  const fixed = sizes.filter((s) => s !== Infinity && s !== 'rest');
  if (fixed.some((s) => !Number.isInteger(s) || s < 0)) throw new RangeError(`bad CPU counts ${sizes}`);
  if (sizes.length - fixed.length > 1) throw new RangeError('only one group may take the rest');
  const wanted = fixed.reduce((a, b) => a + b, 0);
  const rest = cpus.length - wanted;
  if (rest < (fixed.length < sizes.length ? 1 : 0)) {
    throw new RangeError(`${wanted} CPUs wanted${fixed.length < sizes.length ? ' and some left' : ''}, ${cpus.length} usable`);
  }
  const groups = [];
  let at = 0;
  for (const s of sizes) {
    const n = s === Infinity || s === 'rest' ? rest : s;
    groups.push(cpus.slice(at, at + n));
    at += n;
  }
  return groups;
}

// CPU seconds (user + system) a live process has used, from /proc/PID/stat.
export function cpuSeconds(pid, { ticksPerSecond = 100 } = {}) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  // The command name may hold spaces and parentheses: fields follow the last ')'.
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
}
