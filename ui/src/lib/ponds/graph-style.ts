// How the pond graph is drawn and laid out.
import type { LayoutOptions, StylesheetJson } from 'cytoscape';

const ink = '#0a2a40';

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

// The layout is worked out first and then animated to its end over the animation's duration:
// drawing every step of it costs a frame each, seconds on a window drawn without a GPU.
export function layoutOptions(reducedMotion: boolean): LayoutOptions {
  return {
    name: 'cose',
    animate: reducedMotion ? false : 'end',
    animationDuration: 450,
    padding: 40,
    nodeRepulsion: () => 9000,
    idealEdgeLength: () => 90,
    edgeElasticity: () => 80,
    gravity: 0.6,
    numIter: 1500,
    randomize: true,
    fit: true,
    componentSpacing: 80
  } as LayoutOptions;
}

export type GraphNode = {
  id: string;
  label: string;
  kind: string;
  ref: number;
  type: string;
  weight: number;
  color: string;
};
export type GraphEdge = {
  source: string;
  target: string;
  weight: number;
  label: string | null;
  stated: number;
  kind: string;
};
export type GraphPayload = { nodes: GraphNode[]; edges: GraphEdge[]; emptyText: string | null };

// The payload as graph elements: nodes with every field as data, edges with theirs and an id
// from their place in the list.
export function graphElements(data: GraphPayload) {
  return [
    ...data.nodes.map((n) => ({ group: 'nodes' as const, data: { ...n } })),
    ...data.edges.map((e, i) => ({ group: 'edges' as const, data: { ...e, id: `link${i}` } }))
  ];
}
