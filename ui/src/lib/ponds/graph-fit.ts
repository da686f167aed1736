// How far the graph's view may zoom. The usual least zoom keeps a graph from shrinking to dots,
// but a graph spread wider than that zoom can show would be cut by the view's edges: while it is
// drawn, the least zoom is the one that shows all of it with its padding, so a fit (and the
// user zooming out) always reaches the whole graph.
import type { Core } from 'cytoscape';

export const zoomLimits = { minZoom: 0.2, maxZoom: 3 };

type Box = { x1: number; y1: number; x2: number; y2: number; w: number; h: number };
export type View = { zoom: number; pan: { x: number; y: number } };

// The view that shows all of `box` (in the graph's own units) with `padding` pixels round it,
// the view's least zoom brought down to it where it needs to be.
export function wholeView(cy: Core, box: Box, padding: number): View | undefined {
  const whole = Math.min((cy.width() - 2 * padding) / box.w, (cy.height() - 2 * padding) / box.h);
  cy.minZoom(whole > 0 && whole < zoomLimits.minZoom ? whole : zoomLimits.minZoom);
  return (cy as any).getFitViewport(box, padding);
}
