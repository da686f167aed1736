// Brings the drawing to a new reply without starting it over: elements that are gone are
// removed, those that changed take their new data, and new ones come in at their start places.
// A large change comes in slices with a pause (a frame of the page) between them, so that no
// frame has a great many new elements to draw; each frame of a slow window's page costs.
import type { CollectionArgument, Core, ElementDefinition, NodeSingular, SingularElementArgument } from 'cytoscape';
import type { GraphPayload } from '$lib/generated/page-records';
import { graphElements } from './graph-style';
import type { Point } from './graph-layout';
import { graphMark } from './graph-marks';
import type { Placed } from './layout-runner';

const nodeFields = ['label', 'kind', 'ref', 'type', 'weight', 'color'] as const;
const edgeFields = ['source', 'target', 'weight', 'label', 'stated', 'kind'] as const;

// How much is added in one task: `step` elements at a time, until `budget` milliseconds have
// gone; then the page gets a frame. Each step is styled and measured as it comes (its shapes,
// labels and bounds), so that cost is spread over the steps rather than falling on the frame
// that first draws them all.
export type Slices = { step: number; budget: number };
export const slices: Slices = { step: 10, budget: 40 };

// A pause that lets the page handle what waits (input, a frame that is due) and no more.
export function nextTask(): Promise<void> {
  return new Promise((done) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      done();
    };
    channel.port2.postMessage(null);
  });
}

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
  const began = performance.now();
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
  // Nodes come first, then edges (whose ends must be in), as the payload lists them.
  return inSlices(fresh, (part) => void cy.add(part).boundingBox(), size, pause, carryOn, began);
}

// A collection of these elements (the library takes a list of them, which its types leave out).
export function collectionOf(cy: Core, part: SingularElementArgument[]) {
  return cy.collection(part as unknown as CollectionArgument);
}

// Works through `items` `step` at a time, and gives the page a pause whenever `budget`
// milliseconds have gone since `began` (what the caller did before in this task counts) or since
// the last pause; never after the last step, so the caller goes on and the next frame draws what
// came, and a small graph comes in at once. Gives false when `carryOn` said to stop after a pause.
export async function inSlices<T>(
  items: T[],
  work: (part: T[]) => void,
  size: Slices,
  pause: () => Promise<void>,
  carryOn: () => boolean,
  began = performance.now()
): Promise<boolean> {
  let at = 0;
  while (at < items.length) {
    if (performance.now() - began >= size.budget) {
      await pause();
      if (!carryOn()) return false;
      began = performance.now();
    }
    const part = items.slice(at, at + size.step);
    at += part.length;
    work(part);
  }
  return true;
}

// Brings a graph into a drawing that shows nothing yet, while `placing` (its layout) is worked
// out: its nodes come in at their start places, a slice a task, each styled and measured as it
// comes; once placed, they go to their places, a slice a task, measured there; then the edges
// come in between their ends' final places, a slice a task, each styled and measured once. (An
// edge that came in with its ends at their start places was measured there too, by the call and
// by the frames meanwhile, and again at its ends' places.) Gives false when the layout was
// dropped or `carryOn` said to stop.
export async function bringIn(
  cy: Core,
  payload: GraphPayload,
  start: (index: number) => Point,
  placing: Promise<Placed | null>,
  carryOn: () => boolean,
  pause: () => Promise<void>,
  size: Slices = slices,
  leftOut: (edge: ElementDefinition) => boolean = () => false
): Promise<boolean> {
  const nodesOnly = () => true;
  const [added, placed] = await Promise.all([syncElements(cy, payload, start, carryOn, pause, size, nodesOnly), placing]);
  if (!added || !placed || !carryOn()) return false;
  graphMark('placed');
  const index = new Map(payload.nodes.map((n, i) => [n.id, i]));
  const place = (part: NodeSingular[]) => {
    for (const node of part) {
      const i = index.get(node.id())!;
      node.position({ x: placed.x[i], y: placed.y[i] });
    }
    collectionOf(cy, part).boundingBox();
  };
  if (!(await inSlices(cy.nodes().toArray(), place, size, pause, carryOn))) return false;
  return syncElements(cy, payload, start, carryOn, pause, size, leftOut);
}
