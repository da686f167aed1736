// How the pond graph is drawn and laid out.
import type { StylesheetJson } from 'cytoscape';
import { coseDefaults, type CoseOptions } from './cose-layout';
import { outsideName } from '$lib/names';
import type { GraphPayload } from '$lib/generated/page-records';

const ink = '#0a2a40';

// The graph's box fills the pond screen's remaining height, but is never taller than the
// window (less the screen's padding), so scrolling to it shows all of it; and it keeps 20 rem
// where the window has them.
export const graphBox = 'min-h-[min(20rem,calc(100vh-3rem))] max-h-[calc(100vh-3rem)]';

export const graphStyle: StylesheetJson = [
  {
    selector: 'node',
    style: {
      'background-color': 'data(color)',
      'border-width': 3,
      'border-color': ink,
      width: 'mapData(weight, 1, 20, 26, 64)',
      height: 'mapData(weight, 1, 20, 26, 64)',
      label: 'data(label)',
      'font-family': 'Fredoka Variable, ui-rounded, sans-serif',
      'font-size': 13,
      'font-weight': 600,
      color: ink,
      'text-valign': 'bottom',
      'text-margin-y': 6,
      'text-background-color': '#ffffff',
      'text-background-opacity': 0.85,
      'text-background-padding': '3',
      'text-background-shape': 'roundrectangle',
      'text-wrap': 'ellipsis',
      'text-max-width': '160'
    }
  },
  {
    selector: 'node[kind = "document"]',
    style: {
      shape: 'round-rectangle',
      'background-color': '#ffe27a',
      width: 34,
      height: 42,
      'font-size': 12,
      'font-weight': 500
    }
  },
  {
    selector: 'edge',
    style: {
      width: 'mapData(weight, 1, 10, 1.5, 6)',
      'line-color': '#6cd2f5',
      opacity: 0.55,
      'curve-style': 'bezier'
    }
  },
  {
    selector: 'edge[stated = 1]',
    style: {
      'line-color': ink,
      opacity: 0.85,
      'target-arrow-shape': 'triangle',
      'target-arrow-color': ink,
      label: 'data(label)',
      'font-size': 11,
      color: '#0e5e8b',
      'text-rotation': 'autorotate',
      'text-background-color': '#eefbff',
      'text-background-opacity': 1,
      'text-background-padding': '2'
    }
  },
  {
    selector: 'edge[kind = "document"]',
    style: { 'line-style': 'dashed', 'line-color': '#ffd23f', opacity: 0.7, width: 2 }
  },
  { selector: '.faded', style: { opacity: 0.12 } },
  { selector: '.focus', style: { 'border-width': 5, 'border-color': '#f7559a', 'z-index': 10 } },
  { selector: '.match', style: { 'border-width': 5, 'border-color': '#5fb827' } }
];

// A graph of more than 300 nodes or 3,000 links is large. It draws its documents' links only for
// the node under the pointer (ten thousand dashed lines take most of a second to style and to
// draw, and show only a haze), and a label only where it is large enough to read; it is laid
// out round its entities (see graph-layout.ts).
export const largeGraph = (nodes: number, edges: number) => nodes > 300 || edges > 3000;
export const largeGraphStyle: StylesheetJson = [...graphStyle, { selector: 'node', style: { 'min-zoomed-font-size': 7 } }];

// The cose layout's settings for the pond graph; the rest are the library's own. Every layout
// starts from random places but a new picture of a graph already drawn, which starts where its
// nodes are; it is worked out away from the page and then animated to its end.
export const coseOptions: CoseOptions = {
  ...coseDefaults,
  nodeRepulsion: 9000,
  idealEdgeLength: 90,
  edgeElasticity: 80,
  gravity: 0.6,
  numIter: 1500,
  componentSpacing: 80
};
export const layoutPadding = 40;
export const layoutAnimation = 450;

// The size the style sheet gives a node, border included: the room a layout keeps for it.
export function nodeSize(node: { kind: string; weight: number }): [number, number] {
  if (node.kind === 'document') return [34 + 3, 42 + 3];
  const share = Math.min(1, Math.max(0, (node.weight - 1) / 19));
  const side = 26 + 38 * share + 3;
  return [side, side];
}

// The payload as graph elements: nodes with every field as data (names with their direction
// controls shown), edges with theirs and an id from their place in the list.
export function graphElements(data: GraphPayload) {
  return [
    ...data.nodes.map((n) => ({ group: 'nodes' as const, data: { ...n, label: outsideName(n.label) } })),
    ...data.edges.map((e, i) => ({ group: 'edges' as const, data: { ...e, id: `link${i}` } }))
  ];
}
