// The lines a test fleet (scripts/run-cluster) prints for its instances,
// edges and fronts, which the rolling restart's --cluster reads.

export const clusterLine = {
  instance: (i) => `Instance ${i.index}: port ${i.port}, pid ${i.pid}, metrics ${i.metricsPort}`,
  edge: (e) => `Edge ${e.index}: ${e.front}/, admin ${e.admin}, pid ${e.pid}`,
  front: (url) => `Front: ${url}/`,
};

export function parseClusterLine(line) {
  let m = /^Instance (\d+): port (\d+), pid (\d+), metrics (\d+)$/.exec(line);
  if (m) return { kind: 'instance', index: +m[1], port: +m[2], pid: +m[3], metricsPort: +m[4] };
  m = /^Edge (\d+): (\S+)\/, admin (.+), pid (\d+)$/.exec(line);
  if (m) return { kind: 'edge', index: +m[1], front: m[2], admin: m[3], pid: +m[4] };
  m = /^Front: (\S+)\/$/.exec(line);
  if (m) return { kind: 'front', url: m[1] };
  return undefined;
}

