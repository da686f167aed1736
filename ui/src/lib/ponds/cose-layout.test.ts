// @vitest-environment node
import cytoscape from 'cytoscape';
import { describe, expect, it } from 'vitest';
import { components, coseLayout, type CoseOptions } from './cose-layout';
import { coseOptions } from './graph-style';

// A small deterministic random source, so both layouts start from the same places.
const seeded = (seed: number) => () => (seed = (seed * 48271) % 2147483647) / 2147483647;

type Case = { nodes: { id: string; w: number; h: number }[]; edges: [number, number][] };

// Entities of several sizes, documents of another shape, a few separate components and a lone
// node: every branch of the forces and of the packing of components.
function sample(nodes: number, edges: number, seed: number): Case {
  const r = seeded(seed);
  const list = Array.from({ length: nodes }, (_, i) =>
    i % 5 === 4 ? { id: `d${i}`, w: 37, h: 45 } : { id: `e${i}`, w: 29 + Math.floor(r() * 38), h: 0 }
  ).map((n) => ({ ...n, h: n.h || n.w }));
  const pairs: [number, number][] = [];
  // Three clusters joined inside only, and the last node on its own.
  const third = Math.floor((nodes - 1) / 3);
  while (pairs.length < edges) {
    const c = Math.floor(r() * 3);
    const a = c * third + Math.floor(r() * third);
    const b = c * third + Math.floor(r() * third);
    if (a !== b) pairs.push([a, b]);
  }
  return { nodes: list, edges: pairs };
}

const options: CoseOptions = coseOptions;
const area = { w: 900, h: 500 };

function byLibrary(c: Case, start: { x: number; y: number }[]) {
  const cy = cytoscape({
    headless: true,
    styleEnabled: true,
    style: [{ selector: 'node', style: { width: 'data(w)', height: 'data(h)', 'border-width': 0 } }]
  });
  // The library measures a headless instance's area as 0 × 0 unless told otherwise.
  (cy as any).width = () => area.w;
  (cy as any).height = () => area.h;
  cy.add([
    ...c.nodes.map((n, i) => ({ group: 'nodes' as const, data: n, position: { ...start[i] } })),
    ...c.edges.map(([a, b], i) => ({ group: 'edges' as const, data: { id: `l${i}`, source: c.nodes[a].id, target: c.nodes[b].id } }))
  ]);
  cy.layout({ name: 'cose', animate: false, fit: false, randomize: false, ...options, nodeRepulsion: () => options.nodeRepulsion, idealEdgeLength: () => options.idealEdgeLength, edgeElasticity: () => options.edgeElasticity } as any).run();
  const out = cy.nodes().map((n) => n.position());
  cy.destroy();
  return out;
}

function byOurs(c: Case, start: { x: number; y: number }[]) {
  const graph = {
    width: Float64Array.from(c.nodes, (n) => n.w),
    height: Float64Array.from(c.nodes, (n) => n.h),
    x: Float64Array.from(start, (p) => p.x),
    y: Float64Array.from(start, (p) => p.y),
    source: Int32Array.from(c.edges, (e) => e[0]),
    target: Int32Array.from(c.edges, (e) => e[1]),
    area
  };
  coseLayout(graph, options);
  return Array.from(graph.x, (x, i) => ({ x, y: graph.y[i] }));
}

describe('the cose layout', () => {
  it.each([
    ['a handful', 7, 6, 3],
    ['the pond graph', 124, 320, 5],
    ['many small components', 60, 20, 9]
  ])('ends exactly where the library ends: %s', (_, nodes, edges, seed) => {
    const c = sample(nodes, edges, seed);
    const r = seeded(seed + 1);
    const start = c.nodes.map(() => ({ x: r() * area.w, y: r() * area.h }));
    expect(byOurs(c, start)).toEqual(byLibrary(c, start));
  });

  it('numbers components as the library walks them', () => {
    // 0–3 and 2–4 are joined, 1 and 5 alone. The walk starts at 0; 5 is swapped into the first
    // place of the unvisited list, then 4 (with 2), then 1.
    expect(Array.from(components(6, Int32Array.from([0, 2]), Int32Array.from([3, 4])))).toEqual([0, 3, 2, 0, 2, 1]);
    const cy = cytoscape({ headless: true });
    cy.add([...[0, 1, 2, 3, 4, 5].map((i) => ({ data: { id: `n${i}` } })), { data: { source: 'n0', target: 'n3' } }, { data: { source: 'n2', target: 'n4' } }]);
    expect(cy.elements().components().map((c) => c.nodes().map((n) => n.id()).sort())).toEqual([['n0', 'n3'], ['n5'], ['n2', 'n4'], ['n1']]);
  });
});
