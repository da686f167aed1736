// When the Graph tab asks the core for the graph again, and when a reply changes the picture.
import type { GraphPayload, PondView } from '$lib/generated/page-records';

// What the graph is made from, as the pond's entry in the list of ponds tells it: its entities
// and documents, and the documents whose graph has been built so far in its pass (each may add
// relations between entities already there). The entry changes on every "ponds" event, for
// any pond; this changes only when this pond's graph may have.
export function graphCounts(pond: Pick<PondView, 'entities' | 'documents' | 'progress'>) {
  return `${pond.entities} ${pond.documents} ${pond.progress?.graphDone ?? 0}`;
}

// Whether two replies draw the same picture.
export function sameGraph(a: GraphPayload | null, b: GraphPayload | null) {
  if (!a || !b) return a === b;
  return a.emptyText === b.emptyText && JSON.stringify(a.nodes) === JSON.stringify(b.nodes) && JSON.stringify(a.edges) === JSON.stringify(b.edges);
}
