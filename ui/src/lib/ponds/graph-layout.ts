// Where the pond graph's nodes go. A graph of the usual size is laid out whole by the cose
// layout. A large one (a pond of many documents shows them all) would be a ball of documents
// that takes a minute to settle, so there each document is placed in rings round the entity it
// names most, and only the entities, each as large as its rings, are laid out by cose.
import { coseLayout, type CoseGraph, type CoseOptions } from './cose-layout';
import type { GraphPayload } from '$lib/generated/page-records';
import { largeGraph, nodeSize } from './graph-style';

export type LayoutJob = {
  // Per node: its size and its start position (the result is left there).
  width: Float64Array;
  height: Float64Array;
  x: Float64Array;
  y: Float64Array;
  document: Uint8Array;
  // Per edge: its ends as node indices and its weight.
  source: Int32Array;
  target: Int32Array;
  weight: Float64Array;
  // The drawing area.
  area: { w: number; h: number };
  // How many nodes start where they were drawn.
  kept: number;
};

export type Point = { x: number; y: number };

// The job for a payload. Nodes in `kept` start where they are; a new node starts next to the
// kept nodes it is linked with, and one with none of those at a random place in the area.
export function layoutJob(
  payload: GraphPayload,
  area: { w: number; h: number },
  kept: Map<string, Point> = new Map(),
  random: () => number = Math.random
): LayoutJob {
  const n = payload.nodes.length;
  const m = payload.edges.length;
  const index = new Map(payload.nodes.map((node, i) => [node.id, i]));
  const job: LayoutJob = {
    width: new Float64Array(n),
    height: new Float64Array(n),
    x: new Float64Array(n),
    y: new Float64Array(n),
    document: new Uint8Array(n),
    source: new Int32Array(m),
    target: new Int32Array(m),
    weight: new Float64Array(m),
    area,
    kept: 0
  };
  payload.nodes.forEach((node, i) => {
    [job.width[i], job.height[i]] = nodeSize(node);
    job.document[i] = node.kind === 'document' ? 1 : 0;
  });
  payload.edges.forEach((edge, e) => {
    job.source[e] = index.get(edge.source) ?? -1;
    job.target[e] = index.get(edge.target) ?? -1;
    job.weight[e] = edge.weight;
  });

  const sumX = new Float64Array(n);
  const sumY = new Float64Array(n);
  const count = new Int32Array(n);
  const known = (i: number) => kept.get(payload.nodes[i].id);
  // With nothing kept (a first picture) no node has a kept neighbour.
  for (let e = 0; e < (kept.size > 0 ? m : 0); e++) {
    const s = job.source[e];
    const t = job.target[e];
    if (s < 0 || t < 0) continue;
    for (const [here, there] of [[s, t], [t, s]]) {
      const at = known(there);
      if (!at || known(here)) continue;
      sumX[here] += at.x;
      sumY[here] += at.y;
      count[here]++;
    }
  }
  for (let i = 0; i < n; i++) {
    const at = known(i);
    if (at) {
      job.x[i] = at.x;
      job.y[i] = at.y;
      job.kept++;
    } else if (count[i] > 0) {
      // A little apart from its neighbours' middle, so two newcomers do not start on one spot.
      job.x[i] = sumX[i] / count[i] + (random() - 0.5) * 40;
      job.y[i] = sumY[i] / count[i] + (random() - 0.5) * 40;
    } else {
      job.x[i] = random() * area.w;
      job.y[i] = random() * area.h;
    }
  }
  return job;
}

// Lays the job out in place. From random places a layout may move a node across the whole
// area at first; from a picture already drawn it starts cooler, by the share of its nodes that
// were drawn, so those keep their places and the new ones find theirs.
export function layOut(job: LayoutJob, options: CoseOptions, random: () => number = Math.random) {
  if (job.kept > 0) {
    const fresh = 1 - job.kept / job.x.length;
    options = { ...options, initialTemp: Math.max(leastHeat, options.initialTemp * fresh) };
  }
  const edges = keptEdges(job, () => true);
  if (!largeGraph(job.x.length, job.source.length)) fromTheMiddle({ ...job, ...edges }, options, random);
  else layOutAroundEntities(job, options, random);
}

const leastHeat = 50;

// Cose pulls every node towards the middle of the area, so a picture that starts elsewhere (a
// graph laid out before, which cose then moved to the corner) drifts there and loses its shape
// on the way. It starts in the middle, and its result goes back to where the start was.
function fromTheMiddle(graph: CoseGraph, options: CoseOptions, random: () => number) {
  const [x0, y0] = [mean(graph.x), mean(graph.y)];
  shift(graph, graph.area.h / 2 - x0, graph.area.w / 2 - y0);
  coseLayout(graph, options, random);
  shift(graph, x0 - mean(graph.x), y0 - mean(graph.y));
}

const mean = (v: Float64Array) => v.reduce((a, b) => a + b, 0) / v.length;
function shift(graph: CoseGraph, dx: number, dy: number) {
  for (let i = 0; i < graph.x.length; i++) {
    graph.x[i] += dx;
    graph.y[i] += dy;
  }
}

// The edges whose ends are both known and pass.
function keptEdges(job: LayoutJob, passes: (i: number) => boolean) {
  const source: number[] = [];
  const target: number[] = [];
  for (let e = 0; e < job.source.length; e++) {
    const s = job.source[e];
    const t = job.target[e];
    if (s < 0 || t < 0 || !passes(s) || !passes(t)) continue;
    source.push(s);
    target.push(t);
  }
  return { source: Int32Array.from(source), target: Int32Array.from(target) };
}

// Each document goes to the entity it names in the most passages (the most mentioned one of
// those, that is the first in the list, on a tie); the rest (entities, and documents naming no
// entity shown) are the core that cose lays out.
function layOutAroundEntities(job: LayoutJob, options: CoseOptions, random: () => number) {
  const n = job.x.length;
  const owner = new Int32Array(n).fill(-1);
  const best = new Float64Array(n);
  for (let e = 0; e < job.source.length; e++) {
    const d = job.source[e];
    const entity = job.target[e];
    if (d < 0 || entity < 0 || !job.document[d] || job.document[entity]) continue;
    const w = job.weight[e];
    if (owner[d] < 0 || w > best[d] || (w === best[d] && entity < owner[d])) {
      owner[d] = entity;
      best[d] = w;
    }
  }
  const core: number[] = [];
  const place = new Int32Array(n).fill(-1);
  for (let i = 0; i < n; i++) if (owner[i] < 0) place[i] = core.push(i) - 1;
  const around: number[][] = core.map(() => []);
  for (let i = 0; i < n; i++) if (owner[i] >= 0) around[place[owner[i]]].push(i);

  const rings = core.map((i, c) => flower(around[c].length, Math.max(job.width[i], job.height[i])));
  const edges = keptEdges(job, (i) => place[i] >= 0);
  const graph = {
    width: Float64Array.from(core, (i, c) => Math.max(job.width[i], 2 * rings[c].radius)),
    height: Float64Array.from(core, (i, c) => Math.max(job.height[i], 2 * rings[c].radius)),
    x: Float64Array.from(core, (i) => job.x[i]),
    y: Float64Array.from(core, (i) => job.y[i]),
    source: Int32Array.from(edges.source, (i) => place[i]),
    target: Int32Array.from(edges.target, (i) => place[i]),
    area: job.area
  };
  fromTheMiddle(graph, options, random);
  // Cose lets large nodes overlap a little; rings must not.
  separate(graph.x, graph.y, Float64Array.from(rings, (r, c) => Math.max(r.radius, graph.width[c] / 2)));
  core.forEach((i, c) => {
    job.x[i] = graph.x[c];
    job.y[i] = graph.y[c];
    around[c].forEach((d, k) => {
      job.x[d] = graph.x[c] + rings[c].dx[k];
      job.y[d] = graph.y[c] + rings[c].dy[k];
    });
  });
}

// A document's place in the rings: wide enough apart along a ring for its title, and rings far
// enough apart for a document and its title below it.
const slotWidth = 130;
const ringGap = 80;

// The places of `count` documents in rings round a node `size` across, from its centre, and
// the radius that holds them all with their titles.
export function flower(count: number, size: number) {
  const dx = new Float64Array(count);
  const dy = new Float64Array(count);
  let radius = size / 2;
  let placed = 0;
  for (let ring = 0; placed < count; ring++) {
    radius += ringGap;
    const room = Math.max(1, Math.floor((2 * Math.PI * radius) / slotWidth));
    const here = Math.min(room, count - placed);
    // Every other ring turns by half a place, so titles do not line up from ring to ring.
    const turn = ring % 2 === 1 ? Math.PI / here : 0;
    for (let j = 0; j < here; j++) {
      const angle = turn + (2 * Math.PI * j) / here - Math.PI / 2;
      dx[placed + j] = radius * Math.cos(angle);
      dy[placed + j] = radius * Math.sin(angle);
    }
    placed += here;
  }
  return { dx, dy, radius: count > 0 ? radius + ringGap / 2 : size / 2 };
}

// Pushes overlapping circles apart (each by half of what they overlap, along the line between
// their centres, a little more for a gap) until none overlap, or for at most `rounds` rounds.
export function separate(x: Float64Array, y: Float64Array, radius: Float64Array, gap = 10, rounds = 200) {
  const n = x.length;
  for (let round = 0; round < rounds; round++) {
    let moved = false;
    for (let a = 0; a < n; a++) {
      for (let b = a + 1; b < n; b++) {
        const dx = x[b] - x[a];
        const dy = y[b] - y[a];
        const want = radius[a] + radius[b] + gap;
        const d2 = dx * dx + dy * dy;
        if (d2 >= want * want) continue;
        const d = Math.sqrt(d2) || 1;
        const push = (want - d) / 2 + 0.5;
        const ux = d2 > 0 ? dx / d : 1;
        const uy = d2 > 0 ? dy / d : 0;
        x[a] -= ux * push;
        y[a] -= uy * push;
        x[b] += ux * push;
        y[b] += uy * push;
        moved = true;
      }
    }
    if (!moved) return;
  }
}
