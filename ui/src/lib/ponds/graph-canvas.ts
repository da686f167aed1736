// The graph's canvases are drawn in the processor's memory, not handed to the graphics card. The
// library draws hundreds of small shapes and pictures a frame; where the window draws through a
// software graphics driver (no graphics card), every one of them went through that driver, and
// the graph's first showing and its moves spent as long there as in the page itself. A canvas
// drawn in memory is passed to the window once a frame, which costs a graph of this size little
// on any machine. The library asks for its contexts with no settings of its own, so they are
// asked for here first: a canvas keeps the context it was first given.
type Canvas = { getContext(kind: string, settings?: object): unknown };
type Maker = { prototype: Canvas };

const inMemory = { willReadFrequently: true };

// Runs `make` (the library's start, which makes its layers' canvases) with every 2D context
// asked for meanwhile drawn in memory; the usual way is back once it has run, or thrown.
export function withCanvasesInMemory<T>(make: () => T, makers: Maker[] = canvasMakers()): T {
  const own = makers.map((m) => [m, Object.getOwnPropertyDescriptor(m.prototype, 'getContext')] as const);
  for (const [m] of own) {
    const usual = m.prototype.getContext;
    m.prototype.getContext = function (kind: string, settings?: object) {
      return usual.call(this, kind, kind === '2d' ? { ...settings, ...inMemory } : settings);
    };
  }
  try {
    return make();
  } finally {
    for (const [m, descriptor] of own) {
      if (descriptor) Object.defineProperty(m.prototype, 'getContext', descriptor);
      else delete (m.prototype as Partial<Canvas>).getContext;
    }
  }
}

// The canvases the renderer makes later, for its pictures of elements, are drawn in memory too.
export function picturesInMemory(renderer: { makeOffscreenCanvas?: (w: number, h: number) => Canvas } | undefined) {
  const make = renderer?.makeOffscreenCanvas;
  if (!renderer || typeof make !== 'function') return;
  renderer.makeOffscreenCanvas = function (w: number, h: number) {
    const canvas = make.call(this, w, h);
    canvas.getContext('2d', inMemory);
    return canvas;
  };
}

type Renderer = {
  drawCachedElement?: (context: unknown, ele: unknown, pixelRatio: number, extent: null) => void;
  getPixelRatio?: () => number;
  flushRenderedStyleQueue?: () => void;
};
type Element = { isNode(): boolean; style(name: string): unknown };

// Draws elements as the drawing does, onto a canvas of one pixel, so that the renderer makes and
// keeps their pictures for the present zoom; null where the renderer draws otherwise. The
// renderer keeps no picture of an edge's line (it draws it afresh in every frame): of an edge,
// only a label is worth drawing here.
export function pictureMaker(renderer: Renderer | undefined, canvas: Canvas = onePixel()) {
  const r = renderer;
  if (typeof r?.drawCachedElement !== 'function' || typeof r.getPixelRatio !== 'function') return null;
  const context = canvas.getContext('2d', inMemory);
  if (!context) return null;
  return (part: Element[]) => {
    // What the library still has to work out for elements that changed would throw their
    // pictures away in the next frame: it is worked out first.
    r.flushRenderedStyleQueue?.();
    for (const ele of part) if (ele.isNode() || String(ele.style('label') ?? '') !== '') r.drawCachedElement!(context, ele, r.getPixelRatio!(), null);
  };
}

function onePixel(): Canvas {
  return Object.assign(document.createElement('canvas'), { width: 1, height: 1 });
}

function canvasMakers(): Maker[] {
  const out: Maker[] = [];
  if (typeof HTMLCanvasElement !== 'undefined') out.push(HTMLCanvasElement as unknown as Maker);
  if (typeof OffscreenCanvas !== 'undefined') out.push(OffscreenCanvas as unknown as Maker);
  return out;
}
