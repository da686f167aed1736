// @vitest-environment node
import cytoscape from 'cytoscape';
import { describe, expect, it } from 'vitest';
import { destroyDrawing, dropClass, Hover, styleNow } from './graph-hover';
import type { GraphLink, GraphNode, GraphPayload } from '$lib/generated/page-records';
import { graphElements, graphStyle } from './graph-style';

// Entity e1 named by documents d1–d3; e2 linked to e1 and to e3; e3 alone besides.
const payload: GraphPayload = {
  nodes: [
    ...[1, 2, 3].map((i): GraphNode => ({ id: `e${i}`, label: `Entity ${i}`, kind: 'entity', ref: i, type: 'Person', weight: 1, color: '#ffadd0' })),
    ...[1, 2, 3].map((i): GraphNode => ({ id: `d${i}`, label: `Document ${i}`, kind: 'document', ref: i, type: 'Document', weight: 1, color: '#ffe27a' }))
  ],
  edges: [
    { source: 'e1', target: 'e2', weight: 1, label: null, stated: 0, kind: 'entity' },
    { source: 'e2', target: 'e3', weight: 1, label: null, stated: 0, kind: 'entity' },
    ...[1, 2, 3].map((i): GraphLink => ({ source: `d${i}`, target: 'e1', weight: 1, label: null, stated: 0, kind: 'document' }))
  ],
  emptyText: null
};
const elements = graphElements(payload);
const documentLinks = elements.filter((e) => e.group === 'edges' && e.data.kind === 'document');

function drawing() {
  const cy = cytoscape({ headless: true, styleEnabled: true, style: graphStyle });
  cy.add(elements.filter((e) => !documentLinks.includes(e)).map((e) => (e.group === 'nodes' ? { ...e, position: { x: 0, y: 0 } } : e)));
  cy.elements().forEach(styleNow);
  return cy;
}
const ids = (eles: cytoscape.Collection) => eles.map((e) => e.id()).sort();
const unstyled = (cy: cytoscape.Core) => cy.elements().filter((e: any) => e._private.styleDirty).length;

describe('the pointer on the graph', () => {
  it('takes a class only from the elements that have it, so the others are not restyled', () => {
    const cy = drawing();
    cy.$id('e1').addClass('match');
    styleNow(cy.$id('e1'));
    dropClass(cy.nodes(), 'match');
    expect([cy.nodes('.match').length, unstyled(cy)]).toEqual([0, 1]);
  });

  it("brings a large graph's document links in and fades the rest a slice at a time, each slice styled, then undoes it all", async () => {
    const cy = drawing();
    const seen: number[] = [];
    const hover = new Hover({ step: 2, budget: 0 }, async () => void seen.push(unstyled(cy)));
    expect(await hover.point(cy, cy.$id('e1'), documentLinks)).toBe(true);
    expect(ids(cy.$('.near'))).toEqual(['link2', 'link3', 'link4']);
    expect(ids(cy.$('.focus'))).toEqual(['e1']);
    // The node, its links and the nodes at their other ends stay; only e3 and its link fade.
    expect(ids(cy.$('.faded'))).toEqual(['e3', 'link1']);
    expect((cy.$id('e3') as any).pstyle('opacity').value).toBe(0.12);
    expect(seen.length).toBeGreaterThan(3);
    expect(seen.every((n) => n === 0)).toBe(true);
    expect(await hover.point(cy, null)).toBe(true);
    expect([cy.$('.near, .focus, .faded').length, cy.edges().length, unstyled(cy)]).toEqual([0, 2, 0]);
  });

  it('lets a later move of the pointer take over from one under way', async () => {
    const cy = drawing();
    const hover = new Hover({ step: 1, budget: 0 }, () => new Promise<void>((done) => setTimeout(done, 0)));
    const first = hover.point(cy, cy.$id('e3'));
    const second = hover.point(cy, cy.$id('e1'), documentLinks);
    expect(await first).toBe(false);
    expect(await second).toBe(true);
    expect([ids(cy.$('.focus')), ids(cy.$('.faded'))]).toEqual([['e1'], ['e3', 'link1']]);
  });

  it('ends cleanly when the drawing goes while the pointer is still being shown, the drawing told it went', async () => {
    const cy = drawing();
    const told: string[] = [];
    (cy as any).renderer().notify = (name: string) => void told.push(name);
    let paused: (resume: () => void) => void = () => {};
    const pausing = new Promise<() => void>((done) => (paused = done));
    const hover = new Hover({ step: 1, budget: 0 }, () => new Promise<void>((done) => paused(done)));
    const shown = hover.point(cy, cy.$id('e1'));
    const resume = await pausing;
    // Opening a node removes the view in the middle of a slice's pause.
    destroyDrawing(cy);
    resume();
    expect(await shown).toBe(false);
    expect(told).toContain('destroy');
  });
});
