// Brings the drawing to a new reply without starting it over: elements that are gone are
// removed, those that changed take their new data, and new ones come in at their start places.
// A large change comes in slices with a pause (a frame of the page) between them, so that no
// frame has a great many new elements to draw; each frame of a slow window's page costs.
import type { Core, ElementDefinition } from 'cytoscape';
import { graphElements, type GraphPayload } from './graph-style';
import type { Point } from './graph-layout';

const nodeFields = ['label', 'kind', 'ref', 'type', 'weight', 'color'] as const;
const edgeFields = ['source', 'target', 'weight', 'label', 'stated', 'kind'] as const;

// How much is added before the page gets a frame: the first slice's size, then as many as fit
// in `budget` milliseconds at the pace of the slices before.
export type Slices = { nodes: number; edges: number; budget: number };
export const slices: Slices = { nodes: 150, edges: 1500, budget: 60 };
// A large graph starts smaller: each new node is drawn in the frame after it comes.
export const largeSlices: Slices = { nodes: 60, edges: 400, budget: 60 };

// Edges that `leftOut` picks are not drawn (nor kept). Gives false when `carryOn` said to stop
// between two slices.
export async function syncElements(
  cy: Core,
  payload: GraphPayload,
  start: (index: number) => Point,
  carryOn: () => boolean,
  pause: () => Promise<void>,
  size: Slices = slices,
  leftOut: (edge: ElementDefinition) => boolean = () => false
): Promise<boolean> {
  const elements: ElementDefinition[] = graphElements(payload).filter((e) => e.group === 'nodes' || !leftOut(e));
  const wanted = new Map(elements.map((e) => [e.data.id as string, e]));
  const order = new Map(payload.nodes.map((n, i) => [n.id, i]));
  const fresh: ElementDefinition[] = [];
  cy.batch(() => {
    // An edge is known by its place in the list, so one whose ends differ is made anew; a node
    // that goes takes its edges with it.
    const gone = cy.collection();
    cy.elements().forEach((ele) => {
      const want = wanted.get(ele.id());
      const fields = ele.isNode() ? nodeFields : edgeFields;
      if (!want || want.group !== ele.group() || (ele.isEdge() && (ele.data('source') !== want.data.source || ele.data('target') !== want.data.target))) {
        gone.merge(ele);
      } else if (fields.some((f) => ele.data(f) !== want.data[f])) {
        const changed: Record<string, unknown> = {};
        for (const f of fields) if (f !== 'source' && f !== 'target') changed[f] = want.data[f];
        ele.data(changed);
      }
    });
    gone.remove();
    for (const e of elements) {
      if (cy.hasElementWithId(e.data.id as string)) continue;
      fresh.push(e.group === 'nodes' ? { ...e, position: { ...start(order.get(e.data.id as string)!) } } : e);
    }
  });
  // Nodes first, then edges (whose ends must be in); a slice with room left after the last
  // nodes takes edges too. The page gets its frame between two slices only: after the last one
  // the caller goes on and the next frame draws it, so a small graph comes in at once.
  const nodes = fresh.filter((e) => e.group === 'nodes');
  const edges = fresh.filter((e) => e.group === 'edges');
  let nodeCount = size.nodes;
  let edgeCount = size.edges;
  let atNode = 0;
  let atEdge = 0;
  while (atNode < nodes.length || atEdge < edges.length) {
    const began = performance.now();
    const nodePart = nodes.slice(atNode, atNode + nodeCount);
    atNode += nodePart.length;
    const edgePart = atNode < nodes.length ? [] : edges.slice(atEdge, atEdge + edgeCount);
    atEdge += edgePart.length;
    cy.add([...nodePart, ...edgePart]);
    if (atNode >= nodes.length && atEdge >= edges.length) break;
    // The frame that draws them counts too.
    await pause();
    if (!carryOn()) return false;
    const took = Math.max(1, performance.now() - began);
    if (nodePart.length) nodeCount = Math.max(10, Math.round((nodePart.length * size.budget) / took));
    if (edgePart.length) edgeCount = Math.max(10, Math.round((edgePart.length * size.budget) / took));
  }
  return true;
}
