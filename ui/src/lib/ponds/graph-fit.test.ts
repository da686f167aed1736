import cytoscape from 'cytoscape';
import { describe, expect, it } from 'vitest';
import { wholeView, zoomLimits } from './graph-fit';
import type { GraphPayload } from '$lib/generated/page-records';
import { graphElements, graphStyle, layoutPadding } from './graph-style';

const room = { w: 820, h: 340 };

// A drawing in a box of the graph view's size, nodes at the given places.
function drawing(places: [number, number][]) {
  const container = document.createElement('div');
  Object.defineProperty(container, 'clientWidth', { value: room.w });
  Object.defineProperty(container, 'clientHeight', { value: room.h });
  const cy = cytoscape({ container, headless: true, styleEnabled: true, style: graphStyle, ...zoomLimits });
  const payload: GraphPayload = {
    nodes: places.map((_, i) => ({ id: `e${i}`, label: `Entity ${i}`, kind: 'entity', ref: i, type: 'Person', weight: 1 + (i % 20), color: '#ffadd0' })),
    edges: places.slice(1).map((_, i) => ({ source: `e${i}`, target: `e${i + 1}`, weight: 1, label: null, stated: 0, kind: 'entity' })),
    emptyText: null
  };
  cy.add(graphElements(payload).map((e, i) => (e.group === 'nodes' ? { ...e, position: { x: places[i][0], y: places[i][1] } } : e)));
  return cy;
}

const framed = (cy: cytoscape.Core) => {
  const view = wholeView(cy, cy.elements().boundingBox(), layoutPadding);
  if (view) cy.viewport(view);
  const bb = cy.elements().renderedBoundingBox();
  return { zoom: cy.zoom(), inside: bb.x1 >= layoutPadding - 0.5 && bb.y1 >= layoutPadding - 0.5 && bb.x2 <= room.w - layoutPadding + 0.5 && bb.y2 <= room.h - layoutPadding + 0.5 };
};

describe("the graph view's fit", () => {
  it.each([
    ['a graph that fits at the usual zooms', Array.from({ length: 12 }, (_, i): [number, number] => [i * 40, (i % 3) * 30])],
    ['a graph spread wider than the least usual zoom shows', Array.from({ length: 60 }, (_, i): [number, number] => [i * 150, (i % 5) * 90])],
    ['a graph spread taller than that', Array.from({ length: 40 }, (_, i): [number, number] => [(i % 4) * 60, i * 120])]
  ])('frames all of %s with its padding', (_, places) => {
    expect(framed(drawing(places)).inside).toBe(true);
  });

  it('lets the view zoom out only as far as a wide graph needs, and back to the usual limit for the next', () => {
    const cy = drawing(Array.from({ length: 60 }, (_, i): [number, number] => [i * 150, 0]));
    const wide = framed(cy);
    expect(wide.zoom).toBeLessThan(zoomLimits.minZoom);
    expect(cy.minZoom()).toBeCloseTo(wide.zoom, 6);
    cy.elements().remove();
    cy.add(graphElements({ nodes: [{ id: 'a', label: 'A', kind: 'entity', ref: 1, type: 'Person', weight: 1, color: '#fff' }], edges: [], emptyText: null }));
    framed(cy);
    expect(cy.minZoom()).toBe(zoomLimits.minZoom);
  });
});
