// @vitest-environment node
import cytoscape from 'cytoscape';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flower, layOut, layoutJob, type LayoutJob } from './graph-layout';
import { sameGraph, graphCounts } from './graph-refresh';
import { ingestProgress, pondView } from '$lib/fake-records';
import type { GraphLink, GraphNode, GraphPayload } from '$lib/generated/page-records';
import { coseOptions, graphElements, graphStyle, largeGraph, nodeSize } from './graph-style';
import { bringIn, syncElements } from './graph-sync';
import { LayoutRunner } from './layout-runner';

const seeded = (seed: number) => () => (seed = (seed * 48271) % 2147483647) / 2147483647;
const area = { w: 800, h: 500 };

const entity = (i: number, weight = 1): GraphNode => ({ id: `e${i}`, label: `Entity ${i}`, kind: 'entity', ref: i, type: 'Person', weight, color: '#ffadd0' });
const documentNode = (i: number): GraphNode => ({ id: `d${i}`, label: `Document ${i}`, kind: 'document', ref: i, type: 'Document', weight: 1, color: '#ffe27a' });
const link = (source: string, target: string, weight = 1, kind: GraphLink['kind'] = 'entity'): GraphLink => ({ source, target, weight, label: null, stated: 0, kind });

// A ring of `n` entities with a chord every few, and `docs` documents naming two or three each.
function sample(n: number, docs: number, seed = 3): GraphPayload {
  const r = seeded(seed);
  const nodes = Array.from({ length: n }, (_, i) => entity(i + 1, 1 + Math.floor(r() * 25)));
  const edges: GraphLink[] = [];
  for (let i = 1; i <= n; i++) edges.push(link(`e${i}`, `e${(i % n) + 1}`));
  for (let i = 1; i + 5 <= n; i += 4) edges.push(link(`e${i}`, `e${i + 5}`, 3));
  for (let d = 1; d <= docs; d++) {
    nodes.push(documentNode(d));
    for (let k = 0; k < 2 + (d % 2); k++) edges.push(link(`d${d}`, `e${1 + Math.floor(r() * n)}`, 1 + Math.floor(r() * 5), 'document'));
  }
  return { nodes, edges, emptyText: null };
}

const laidOut = (payload: GraphPayload, kept?: Map<string, { x: number; y: number }>, seed = 5) => {
  const job = layoutJob(payload, area, kept, seeded(seed));
  layOut(job, coseOptions, seeded(seed + 1));
  return job;
};
const placesOf = (payload: GraphPayload, job: LayoutJob) =>
  new Map(payload.nodes.map((n, i) => [n.id, { x: job.x[i], y: job.y[i] }]));

describe('the graph layout', () => {
  it('gives each node the room the style sheet draws it in', () => {
    const cy = cytoscape({ headless: true, styleEnabled: true, style: graphStyle });
    const nodes = [entity(1, 0), entity(2, 1), entity(3, 7), entity(4, 20), entity(5, 45), documentNode(1)];
    cy.add(graphElements({ nodes, edges: [], emptyText: null }));
    for (const n of nodes) {
      const dims = cy.$id(n.id).layoutDimensions({});
      expect(nodeSize(n)).toEqual([dims.w, dims.h]);
    }
  });

  it('starts kept nodes where they are, a new one beside its neighbours, a lone one in the area', () => {
    const payload = { nodes: [entity(1), entity(2), entity(3), entity(4)], edges: [link('e1', 'e3'), link('e2', 'e3')], emptyText: null };
    const kept = new Map([
      ['e1', { x: 100, y: 100 }],
      ['e2', { x: 300, y: 200 }]
    ]);
    const job = layoutJob(payload, area, kept, seeded(9));
    expect([job.x[0], job.y[0], job.x[1], job.y[1]]).toEqual([100, 100, 300, 200]);
    expect(Math.abs(job.x[2] - 200)).toBeLessThanOrEqual(20);
    expect(Math.abs(job.y[2] - 150)).toBeLessThanOrEqual(20);
    expect(job.x[3]).toBeGreaterThanOrEqual(0);
    expect(job.x[3]).toBeLessThanOrEqual(area.w);
  });

  it('keeps the shape of a graph that grows: its nodes move little, the new one lands by its neighbour', () => {
    const before = sample(60, 20);
    const first = placesOf(before, laidOut(before));
    const grown = { ...before, nodes: [...before.nodes, entity(61)], edges: [...before.edges, link('e61', 'e7')] };
    const second = placesOf(grown, laidOut(grown, first));
    const xs = [...first.values()].map((p) => p.x);
    const ys = [...first.values()].map((p) => p.y);
    const span = Math.hypot(Math.max(...xs) - Math.min(...xs), Math.max(...ys) - Math.min(...ys));
    const moved = before.nodes.map((n) => Math.hypot(second.get(n.id)!.x - first.get(n.id)!.x, second.get(n.id)!.y - first.get(n.id)!.y));
    moved.sort((a, b) => a - b);
    // Half the nodes move less than a twentieth of the picture; none crosses half of it.
    expect(moved[Math.floor(moved.length / 2)]).toBeLessThan(span / 20);
    expect(moved.at(-1)!).toBeLessThan(span / 2);
    const newcomer = second.get('e61')!;
    const neighbour = second.get('e7')!;
    expect(Math.hypot(newcomer.x - neighbour.x, newcomer.y - neighbour.y)).toBeLessThan(span / 4);
    // From random places the same graph takes another shape.
    const shuffled = placesOf(before, laidOut(before, undefined, 77));
    const apart = before.nodes.map((n) => Math.hypot(shuffled.get(n.id)!.x - first.get(n.id)!.x, shuffled.get(n.id)!.y - first.get(n.id)!.y));
    apart.sort((a, b) => a - b);
    expect(apart[Math.floor(apart.length / 2)]).toBeGreaterThan(span / 10);
  });

  it("puts a large graph's documents in rings round the entity they name most, clear of each other", () => {
    const payload = sample(120, 900);
    expect(largeGraph(payload.nodes.length, payload.edges.length)).toBe(true);
    // Its time is measured by bench/pond_graph.mjs: a wait here would only be a guess at this
    // machine's speed.
    const job = laidOut(payload);
    const at = placesOf(payload, job);
    const best = new Map<string, GraphLink>();
    for (const e of payload.edges)
      if (e.kind === 'document' && (!best.has(e.source) || e.weight > best.get(e.source)!.weight)) best.set(e.source, e);
    for (const n of payload.nodes.filter((n) => n.kind === 'document')) {
      const p = at.get(n.id)!;
      const owner = at.get(best.get(n.id)!.target)!;
      const [w] = nodeSize(payload.nodes.find((e) => e.id === best.get(n.id)!.target)!);
      const d = Math.hypot(p.x - owner.x, p.y - owner.y);
      expect(d).toBeGreaterThan(w / 2);
    }
    const documents = payload.nodes.filter((n) => n.kind === 'document').map((n) => at.get(n.id)!);
    let nearest = Infinity;
    for (let a = 0; a < documents.length; a++)
      for (let b = a + 1; b < documents.length; b++)
        nearest = Math.min(nearest, Math.hypot(documents[a].x - documents[b].x, documents[a].y - documents[b].y));
    expect(nearest).toBeGreaterThan(60);
    // No entity sits inside another's rings.
    const entities = payload.nodes.filter((n) => n.kind === 'entity').map((n) => at.get(n.id)!);
    let closest = Infinity;
    for (let a = 0; a < entities.length; a++)
      for (let b = a + 1; b < entities.length; b++)
        closest = Math.min(closest, Math.hypot(entities[a].x - entities[b].x, entities[a].y - entities[b].y));
    expect(closest).toBeGreaterThan(40);
  });

  it.each([0, 1, 5, 40, 300])('rings %i documents a title apart, the outer radius round them all', (count) => {
    const { dx, dy, radius } = flower(count, 64);
    for (let i = 0; i < count; i++) {
      const r = Math.hypot(dx[i], dy[i]);
      expect(r).toBeGreaterThan(32);
      expect(r).toBeLessThan(radius);
      for (let j = 0; j < i; j++) expect(Math.hypot(dx[i] - dx[j], dy[i] - dy[j])).toBeGreaterThan(75);
    }
  });
});

describe('bringing the drawing to a new reply', () => {
  const draw = (payload: GraphPayload) => {
    const cy = cytoscape({ headless: true, styleEnabled: true, style: graphStyle });
    cy.add(graphElements(payload).map((e) => (e.group === 'nodes' ? { ...e, position: { x: e.data.ref * 10, y: 5 } } : e)));
    return cy;
  };
  const never = () => Promise.resolve();

  it('removes what went, updates what changed, adds what is new at its start, and keeps the rest', async () => {
    const before = { nodes: [entity(1), entity(2), entity(3)], edges: [link('e1', 'e2'), link('e2', 'e3')], emptyText: null };
    const cy = draw(before);
    const kept = cy.$id('e1');
    const after = {
      nodes: [{ ...entity(1), label: 'Alice' }, entity(2), entity(4)],
      edges: [link('e1', 'e2', 4), link('e4', 'e2')],
      emptyText: null
    };
    expect(await syncElements(cy, after, (i) => ({ x: 1000 + i, y: 0 }), () => true, never)).toBe(true);
    expect(cy.nodes().map((n) => n.id())).toEqual(['e1', 'e2', 'e4']);
    expect(cy.$id('e1')).toBe(kept);
    expect(cy.$id('e1').data('label')).toBe('Alice');
    expect(cy.$id('e1').position()).toEqual({ x: 10, y: 5 });
    expect(cy.$id('e4').position()).toEqual({ x: 1002, y: 0 });
    // The link at place 1 now joins other nodes: it is made anew.
    expect(cy.edges().map((e) => [e.id(), e.data('source'), e.data('target'), e.data('weight')])).toEqual([
      ['link0', 'e1', 'e2', 4],
      ['link1', 'e4', 'e2', 1]
    ]);
  });

  it('adds a graph that fits in a slice at once, with no frame to wait for', async () => {
    const cy = cytoscape({ headless: true, styleEnabled: true, style: graphStyle });
    let pauses = 0;
    const payload = sample(120, 4);
    const all = payload.nodes.length + payload.edges.length;
    expect(await syncElements(cy, payload, () => ({ x: 0, y: 0 }), () => true, async () => void pauses++, { step: 10, budget: 1e9 })).toBe(true);
    expect([cy.nodes().length, cy.edges().length, pauses]).toEqual([payload.nodes.length, payload.edges.length, 0]);
    // With no time to spend, a pause before each of the two steps (the sorting out before the
    // first one used the budget) and none after the last.
    cy.elements().remove();
    pauses = 0;
    expect(await syncElements(cy, payload, () => ({ x: 0, y: 0 }), () => true, async () => void pauses++, { step: all - 1, budget: 0 })).toBe(true);
    expect([cy.elements().length, pauses]).toEqual([all, 2]);
  });

  it('adds a large change in slices, each styled as it comes, a pause between them, and stops when told', async () => {
    const payload = sample(200, 0);
    const cy = cytoscape({ headless: true, styleEnabled: true, style: graphStyle });
    const all = payload.nodes.length + payload.edges.length;
    const unstyled: number[] = [];
    const pause = async () => void unstyled.push(cy.elements().filter((e: any) => e._private.styleDirty).length);
    // A budget a step uses up: one step a slice.
    expect(await syncElements(cy, payload, () => ({ x: 0, y: 0 }), () => true, pause, { step: 30, budget: 0 })).toBe(true);
    expect(cy.elements().length).toBe(all);
    expect(unstyled).toEqual(new Array(Math.ceil(all / 30)).fill(0));
    // A budget no step uses up: one slice.
    cy.elements().remove();
    unstyled.length = 0;
    expect(await syncElements(cy, payload, () => ({ x: 0, y: 0 }), () => true, pause, { step: 30, budget: 1e9 })).toBe(true);
    expect([cy.elements().length, unstyled.length]).toEqual([all, 0]);
    cy.elements().remove();
    let left = 2;
    expect(await syncElements(cy, payload, () => ({ x: 0, y: 0 }), () => --left > 0, never, { step: 30, budget: 0 })).toBe(false);
    expect(cy.nodes().length).toBe(30);
  });
});

describe('bringing a graph into an empty drawing while it is laid out', () => {
  const places = (n: number) => ({ x: Float64Array.from({ length: n }, (_, i) => 500 + i), y: Float64Array.from({ length: n }, (_, i) => -i) });

  it('brings the nodes in at their start while the layout is worked out, and each edge only between its ends at their places', async () => {
    const payload = sample(40, 6);
    const cy = cytoscape({ headless: true, styleEnabled: true, style: graphStyle });
    const placed = places(payload.nodes.length);
    const index = new Map(payload.nodes.map((n, i) => [n.id, i]));
    let layout!: (p: typeof placed) => void;
    const placing = new Promise<typeof placed | null>((done) => (layout = done));
    const atFinal = (id: string) => {
      const i = index.get(id)!;
      const p = cy.$id(id).position();
      return p.x === placed.x[i] && p.y === placed.y[i];
    };
    const wrong: string[] = [];
    cy.on('add', 'edge', (e) => {
      if (!atFinal(e.target.data('source')) || !atFinal(e.target.data('target'))) wrong.push(e.target.id());
    });
    let pauses = 0;
    const pause = async () => {
      // The layout comes after the nodes' second slice.
      if (++pauses === 2) {
        expect(cy.edges().length).toBe(0);
        expect(cy.$id('e3').position()).toEqual({ x: 2, y: 20 });
        layout(placed);
      }
    };
    const brought = bringIn(cy, payload, (i) => ({ x: i, y: 10 * i }), placing, () => true, pause, { step: 10, budget: 0 });
    expect(await brought).toBe(true);
    expect(pauses).toBeGreaterThan(2);
    expect(wrong).toEqual([]);
    expect(cy.nodes().map((n) => atFinal(n.id())).every(Boolean)).toBe(true);
    expect(cy.edges().length).toBe(payload.edges.length);
    // Every element is styled as it came, none left for a frame.
    expect(cy.elements().filter((e: any) => e._private.styleDirty).length).toBe(0);
  });

  it('leaves out the edges it is told to, and stops when the layout is dropped or when told', async () => {
    const payload = sample(30, 4);
    const run = async (placing: Promise<ReturnType<typeof places> | null>, carryOn = () => true, leftOut: (e: any) => boolean = () => false) => {
      const cy = cytoscape({ headless: true, styleEnabled: true, style: graphStyle });
      const result = await bringIn(cy, payload, () => ({ x: 0, y: 0 }), placing, carryOn, async () => {}, { step: 10, budget: 0 }, leftOut);
      return [result, cy.nodes().length, cy.edges().length];
    };
    const documents = payload.edges.filter((e) => e.kind === 'document').length;
    expect(await run(Promise.resolve(places(34)), undefined, (e: any) => e.data.kind === 'document')).toEqual([true, 34, payload.edges.length - documents]);
    expect(await run(Promise.resolve(null))).toEqual([false, 34, 0]);
    let left = 5;
    expect(await run(Promise.resolve(places(34)), () => --left > 0)).toEqual([false, 34, 0]);
  });
});

describe('when the graph is asked for and drawn again', () => {
  it('follows only the counts of the pond', () => {
    const pond = pondView({ entities: 4, documents: 2, name: 'a' });
    expect(graphCounts(pondView({ ...pond, running: true, name: 'b' }))).toBe(graphCounts(pond));
    expect(graphCounts({ ...pond, progress: ingestProgress({ graphDone: 0, done: 3 }) })).toBe(graphCounts(pond));
    for (const changed of [{ entities: 5 }, { documents: 3 }, { progress: ingestProgress({ graphDone: 1 }) }])
      expect(graphCounts({ ...pond, ...changed })).not.toBe(graphCounts(pond));
  });

  it('tells a reply that draws the same picture', () => {
    const a = sample(5, 2);
    expect(sameGraph(a, JSON.parse(JSON.stringify(a)))).toBe(true);
    expect(sameGraph(a, { ...a, edges: a.edges.slice(1) })).toBe(false);
    expect(sameGraph(a, { ...a, nodes: a.nodes.map((n, i) => (i ? n : { ...n, weight: 9 })) })).toBe(false);
    expect(sameGraph(null, a)).toBe(false);
  });
});

describe('the layout worker', () => {
  afterEach(() => vi.unstubAllGlobals());

  // A worker that lays out on the next turn, as the real one answers later.
  class LayingWorker {
    static made = 0;
    static ended = 0;
    onmessage: ((e: any) => void) | null = null;
    onerror: ((e: any) => void) | null = null;
    constructor() {
      LayingWorker.made++;
    }
    postMessage({ ticket, job, options }: any) {
      setTimeout(() => {
        layOut(job, options);
        this.onmessage?.({ data: { ticket, x: job.x, y: job.y } });
      }, 0);
    }
    terminate() {
      LayingWorker.ended++;
    }
  }

  it('answers the newest layout, drops the one it replaced, and keeps its worker', async () => {
    vi.stubGlobal('Worker', LayingWorker);
    const runner = new LayoutRunner();
    const payload = sample(10, 0);
    const first = runner.run(layoutJob(payload, area), coseOptions);
    const second = runner.run(layoutJob(payload, area), coseOptions);
    expect(await first).toBeNull();
    const placed = await second;
    expect(placed?.x.length).toBe(10);
    expect(LayingWorker.ended).toBe(1);
    const made = LayingWorker.made;
    expect(await runner.run(layoutJob(payload, area), coseOptions)).not.toBeNull();
    expect(LayingWorker.made).toBe(made);
  });

  it('lays out on the page when the worker cannot start', async () => {
    class Refused extends LayingWorker {
      postMessage() {
        setTimeout(() => this.onerror?.({ message: 'refused', preventDefault() {} }), 0);
      }
    }
    vi.stubGlobal('Worker', Refused);
    vi.stubGlobal('queueMicrotask', () => {});
    const runner = new LayoutRunner();
    const job = layoutJob(sample(10, 0), area);
    const placed = await runner.run(job, coseOptions);
    expect(placed?.x.length).toBe(10);
    expect(Number.isFinite(placed!.x[3])).toBe(true);
  });
});
