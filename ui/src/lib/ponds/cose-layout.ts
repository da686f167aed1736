// The graph library's force-directed "cose" layout for graphs without compound nodes, worked out
// over flat arrays. The library's own version looks every node up by its id in each of its
// 700-odd steps and takes about a second for the pond's 120 entities; this one does the same
// arithmetic in the same order (so, from the same start, it ends where the library ends) in a
// few tens of milliseconds, and it needs no drawing, so it can run in a worker.

export type CoseOptions = {
  nodeRepulsion: number;
  nodeOverlap: number;
  idealEdgeLength: number;
  edgeElasticity: number;
  gravity: number;
  numIter: number;
  initialTemp: number;
  coolingFactor: number;
  minTemp: number;
  componentSpacing: number;
};

// The library's defaults for the options the graph view leaves to it.
export const coseDefaults: CoseOptions = {
  nodeRepulsion: 2048,
  nodeOverlap: 4,
  idealEdgeLength: 32,
  edgeElasticity: 32,
  gravity: 1,
  numIter: 1000,
  initialTemp: 1000,
  coolingFactor: 0.99,
  minTemp: 1.0,
  componentSpacing: 40
};

export type CoseGraph = {
  // Each node's outer width and height, as the library measures them for a layout.
  width: Float64Array;
  height: Float64Array;
  // Start positions; the layout leaves its result in them.
  x: Float64Array;
  y: Float64Array;
  // Edges as indices into the node arrays.
  source: Int32Array;
  target: Int32Array;
  // The size of the drawing area: it places the centre that gravity pulls to.
  area: { w: number; h: number };
};

// Connected components, numbered as the library numbers them: it starts each component from the
// first node still unvisited, in a list from which each visited node is swapped out with the
// last, and walks breadth-first along each node's edges in the order they were added.
export function components(n: number, source: Int32Array, target: Int32Array): Int32Array {
  const degree = new Int32Array(n + 1);
  for (let e = 0; e < source.length; e++) {
    degree[source[e] + 1]++;
    if (target[e] !== source[e]) degree[target[e] + 1]++;
  }
  for (let i = 0; i < n; i++) degree[i + 1] += degree[i];
  const start = degree;
  const fill = start.slice(0, n);
  const other = new Int32Array(start[n]);
  for (let e = 0; e < source.length; e++) {
    other[fill[source[e]]++] = target[e];
    if (target[e] !== source[e]) other[fill[target[e]]++] = source[e];
  }

  const unvisited = new Int32Array(n);
  const at = new Int32Array(n);
  for (let i = 0; i < n; i++) unvisited[i] = at[i] = i;
  let left = n;
  const drop = (v: number) => {
    const i = at[v];
    if (i < 0) return;
    const last = unvisited[--left];
    unvisited[i] = last;
    at[last] = i;
    at[v] = -1;
  };

  const cmpt = new Int32Array(n).fill(-1);
  const queue = new Int32Array(n);
  let count = 0;
  while (left > 0) {
    const root = unvisited[0];
    let head = 0;
    let tail = 0;
    queue[tail++] = root;
    cmpt[root] = count;
    drop(root);
    while (head < tail) {
      const v = queue[head++];
      for (let k = start[v]; k < start[v + 1]; k++) {
        const w = other[k];
        if (cmpt[w] !== -1) continue;
        cmpt[w] = count;
        drop(w);
        queue[tail++] = w;
      }
    }
    count++;
  }
  return cmpt;
}

// Where a ray from a node's centre (at x or y, its box halfW by halfH, their ratio `slope`) in
// the direction (dX, dY), of slope dY / dX, leaves its box: the x and the y. The library's
// expressions, with what does not change worked out once: halving before multiplying gives the
// same numbers, and the slope is the same both ways.
function clipX(x: number, halfW: number, halfH: number, slope: number, dX: number, dY: number, dirSlope: number) {
  if (0 === dX) return x;
  if (-1 * slope <= dirSlope && dirSlope <= slope) return 0 < dX ? x + halfW : x - halfW;
  return 0 < dY ? x + (halfH * dX) / dY : x - (halfH * dX) / dY;
}

function clipY(y: number, halfW: number, halfH: number, slope: number, dX: number, dY: number, dirSlope: number) {
  // Upwards and downwards alike, as the library has it.
  if (0 === dX) return y + halfH;
  if (-1 * slope <= dirSlope && dirSlope <= slope) return 0 < dX ? y + (halfW * dY) / dX : y - (halfW * dY) / dX;
  return 0 < dY ? y + halfH : y - halfH;
}

// The nodes as the layout's steps see them. Each step reads the arrays into locals once and
// clips with functions of plain numbers: written as closures over the layout's variables, made
// afresh for each layout, the same steps ran four to five times slower in the window's
// JavaScript engine than they do here.
class Bodies {
  readonly n: number;
  // The library measures its nodes with width and height the other way round.
  readonly W: Float64Array;
  readonly H: Float64Array;
  readonly halfW: Float64Array;
  readonly halfH: Float64Array;
  readonly slope: Float64Array;
  readonly minX: Float64Array;
  readonly maxX: Float64Array;
  readonly minY: Float64Array;
  readonly maxY: Float64Array;
  readonly offX: Float64Array;
  readonly offY: Float64Array;

  constructor(
    readonly x: Float64Array,
    readonly y: Float64Array,
    width: Float64Array,
    height: Float64Array
  ) {
    const n = (this.n = x.length);
    this.W = Float64Array.from(height, (v) => v || 1);
    this.H = Float64Array.from(width, (v) => v || 1);
    this.halfW = this.W.map((v) => v / 2);
    this.halfH = this.H.map((v) => v / 2);
    this.slope = this.H.map((v, i) => v / this.W[i]);
    this.minX = new Float64Array(n);
    this.maxX = new Float64Array(n);
    this.minY = new Float64Array(n);
    this.maxY = new Float64Array(n);
    this.offX = new Float64Array(n);
    this.offY = new Float64Array(n);
    // A box of half their size around each at first, and of their full size after the first step.
    for (let i = 0; i < n; i++) {
      this.maxX[i] = x[i] + this.W[i] / 2;
      this.minX[i] = x[i] - this.W[i] / 2;
      this.maxY[i] = y[i] + this.H[i] / 2;
      this.minY[i] = y[i] - this.H[i] / 2;
    }
  }

  // Nodes push only within their component: the pairs of each component in turn, which adds up
  // each node's pushes in the library's order. `random` is asked only when two nodes sit
  // exactly on each other.
  repel(list: Int32Array, repulsion: number, nodeOverlap: number, random: () => number) {
    const { x, y, halfW, halfH, slope: nodeSlope, minX, maxX, minY, maxY, offX, offY } = this;
    const k = list.length;
    for (let i = 0; i < k; i++) {
      const a = list[i];
      // What pushes `a` is added up in a local, in the same order: no other pair touches it meanwhile.
      let ax = offX[a];
      let ay = offY[a];
      const xa = x[a];
      const ya = y[a];
      const minXa = minX[a];
      const maxXa = maxX[a];
      const minYa = minY[a];
      const maxYa = maxY[a];
      const halfWa = halfW[a];
      const halfHa = halfH[a];
      const slopeA = nodeSlope[a];
      for (let j = i + 1; j < k; j++) {
        const b = list[j];
        let dX = x[b] - xa;
        let dY = y[b] - ya;
        if (0 === dX && 0 === dY) {
          dX = -1 + 2 * random();
          dY = -1 + 2 * random();
        }
        const overlapX = dX > 0 ? maxXa - minX[b] : maxX[b] - minXa;
        const overlapY = dY > 0 ? maxYa - minY[b] : maxY[b] - minYa;
        const overlap = overlapX >= 0 && overlapY >= 0 ? Math.sqrt(overlapX * overlapX + overlapY * overlapY) : 0;
        let pushX: number;
        let pushY: number;
        if (overlap > 0) {
          // Overlapping nodes push by how much they overlap.
          const force = nodeOverlap * overlap;
          const distance = Math.sqrt(dX * dX + dY * dY);
          pushX = (force * dX) / distance;
          pushY = (force * dY) / distance;
        } else {
          // Others by the inverse square of the gap between their borders.
          const s = dY / dX;
          const distanceX =
            clipX(x[b], halfW[b], halfH[b], nodeSlope[b], -1 * dX, -1 * dY, s) - clipX(xa, halfWa, halfHa, slopeA, dX, dY, s);
          const distanceY =
            clipY(y[b], halfW[b], halfH[b], nodeSlope[b], -1 * dX, -1 * dY, s) - clipY(ya, halfWa, halfHa, slopeA, dX, dY, s);
          const distanceSqr = distanceX * distanceX + distanceY * distanceY;
          const distance = Math.sqrt(distanceSqr);
          const force = repulsion / distanceSqr;
          pushX = (force * distanceX) / distance;
          pushY = (force * distanceY) / distance;
        }
        ax -= pushX;
        ay -= pushY;
        offX[b] += pushX;
        offY[b] += pushY;
      }
      offX[a] = ax;
      offY[a] = ay;
    }
  }

  // Every edge pulls towards its ideal length.
  pull(source: Int32Array, target: Int32Array, idealEdgeLength: number, edgeElasticity: number) {
    const { x, y, halfW, halfH, slope: nodeSlope, offX, offY } = this;
    for (let e = 0; e < source.length; e++) {
      const s = source[e];
      const t = target[e];
      const dX = x[t] - x[s];
      const dY = y[t] - y[s];
      if (0 === dX && 0 === dY) continue;
      const slope = dY / dX;
      const lx = clipX(x[t], halfW[t], halfH[t], nodeSlope[t], -1 * dX, -1 * dY, slope) - clipX(x[s], halfW[s], halfH[s], nodeSlope[s], dX, dY, slope);
      const ly = clipY(y[t], halfW[t], halfH[t], nodeSlope[t], -1 * dX, -1 * dY, slope) - clipY(y[s], halfW[s], halfH[s], nodeSlope[s], dX, dY, slope);
      const l = Math.sqrt(lx * lx + ly * ly);
      const force = Math.pow(idealEdgeLength - l, 2) / edgeElasticity;
      let forceX = 0;
      let forceY = 0;
      if (0 !== l) {
        forceX = (force * lx) / l;
        forceY = (force * ly) / l;
      }
      offX[s] += forceX;
      offY[s] += forceY;
      offX[t] -= forceX;
      offY[t] -= forceY;
    }
  }

  // Gravity pulls every node towards the centre by the same amount.
  attract(centerX: number, centerY: number, gravity: number) {
    const { x, y, offX, offY } = this;
    for (let i = 0; i < this.n; i++) {
      const dx = centerX - x[i];
      const dy = centerY - y[i];
      const d = Math.sqrt(dx * dx + dy * dy);
      if (d > 1) {
        offX[i] += (gravity * dx) / d;
        offY[i] += (gravity * dy) / d;
      }
    }
  }

  // Each node moves by its forces, at most the temperature.
  move(temperature: number) {
    const { x, y, W, H, minX, maxX, minY, maxY, offX, offY } = this;
    for (let i = 0; i < this.n; i++) {
      const fx = offX[i];
      const fy = offY[i];
      const force = Math.sqrt(fx * fx + fy * fy);
      if (force > temperature) {
        x[i] += (temperature * fx) / force;
        y[i] += (temperature * fy) / force;
      } else {
        x[i] += fx;
        y[i] += fy;
      }
      offX[i] = 0;
      offY[i] = 0;
      minX[i] = x[i] - W[i];
      maxX[i] = x[i] + W[i];
      minY[i] = y[i] - H[i];
      maxY[i] = y[i] + H[i];
    }
  }
}

// Lays the graph out in place. `random` is asked only when two nodes sit exactly on each other.
export function coseLayout(graph: CoseGraph, options: CoseOptions, random: () => number = Math.random) {
  const { x, y, source, target } = graph;
  const n = x.length;
  if (n === 0) return;
  const bodies = new Bodies(x, y, graph.width, graph.height);
  const cmpt = components(n, source, target);
  const repulsion = options.nodeRepulsion + options.nodeRepulsion;
  const { nodeOverlap, idealEdgeLength, edgeElasticity, gravity } = options;
  // And its centre of gravity is the area's height and width halved, in that order.
  const centerX = graph.area.h / 2;
  const centerY = graph.area.w / 2;

  const members: number[][] = [];
  for (let i = 0; i < n; i++) (members[cmpt[i]] ??= []).push(i);
  const lists = members.map((list) => Int32Array.from(list));

  let temperature = options.initialTemp;
  for (let step = 0; step < options.numIter; step++) {
    for (const list of lists) bodies.repel(list, repulsion, nodeOverlap, random);
    bodies.pull(source, target, idealEdgeLength, edgeElasticity);
    if (gravity !== 0) bodies.attract(centerX, centerY, gravity);
    bodies.move(temperature);
    temperature = temperature * options.coolingFactor;
    if (temperature < options.minTemp) break;
  }

  separateComponents(x, y, bodies.W, bodies.H, cmpt, graph.area, options.componentSpacing);
}

// Places the components in rows, the largest first, as the library does at the end.
function separateComponents(
  x: Float64Array,
  y: Float64Array,
  W: Float64Array,
  H: Float64Array,
  cmpt: Int32Array,
  area: { w: number; h: number },
  spacing: number
) {
  const n = x.length;
  let count = 0;
  for (let i = 0; i < n; i++) count = Math.max(count, cmpt[i] + 1);
  const boxes = Array.from({ length: count }, (_, id) => ({ id, x1: Infinity, x2: -Infinity, y1: Infinity, y2: -Infinity, w: 0, h: 0 }));
  for (let i = 0; i < n; i++) {
    const c = boxes[cmpt[i]];
    c.x1 = Math.min(c.x1, x[i] - W[i] / 2);
    c.x2 = Math.max(c.x2, x[i] + W[i] / 2);
    c.y1 = Math.min(c.y1, y[i] - H[i] / 2);
    c.y2 = Math.max(c.y2, y[i] + H[i] / 2);
  }
  let totalA = 0;
  for (const c of boxes) {
    c.w = c.x2 - c.x1;
    c.h = c.y2 - c.y1;
    totalA += c.w * c.h;
  }
  const order = [...boxes].sort((c1, c2) => c2.w * c2.h - c1.w * c1.h);
  const shiftX = new Float64Array(count);
  const shiftY = new Float64Array(count);
  let px = 0;
  let py = 0;
  let usedW = 0;
  let rowH = 0;
  const maxRowW = (Math.sqrt(totalA) * area.w) / area.h;
  for (const c of order) {
    shiftX[c.id] = px - c.x1;
    shiftY[c.id] = py - c.y1;
    px += c.w + spacing;
    usedW += c.w + spacing;
    rowH = Math.max(rowH, c.h);
    if (usedW > maxRowW) {
      py += rowH + spacing;
      px = 0;
      usedW = 0;
      rowH = 0;
    }
  }
  for (let i = 0; i < n; i++) {
    x[i] += shiftX[cmpt[i]];
    y[i] += shiftY[cmpt[i]];
  }
}

