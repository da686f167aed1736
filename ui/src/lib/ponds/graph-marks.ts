// Named moments of the graph's drawing on the page's timeline ("graph:…"), so a slow window can
// be asked where its time went (performance.getEntriesByType('mark')). A page kept open for
// hours keeps only the last few hundred.
const prefix = 'graph:';
const kept = 300;
let count = 0;

export function graphMark(step: string, detail?: Record<string, number>) {
  if (typeof performance === 'undefined' || typeof performance.mark !== 'function') return;
  if (++count > kept) {
    count = 1;
    for (const m of performance.getEntriesByType('mark')) if (m.name.startsWith(prefix)) performance.clearMarks(m.name);
  }
  try {
    performance.mark(prefix + step, detail ? { detail } : undefined);
  } catch {
    performance.mark(prefix + step);
  }
}
