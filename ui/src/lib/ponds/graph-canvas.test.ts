// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { pictureMaker, picturesInMemory, withCanvasesInMemory } from './graph-canvas';

// A canvas that notes what each context was asked for with.
class FakeCanvas {
  static asked: [string, unknown][] = [];
  getContext(kind: string, settings?: object) {
    FakeCanvas.asked.push([kind, settings]);
    return { kind };
  }
}
const usual = FakeCanvas.prototype.getContext;

describe("the graph's canvases", () => {
  it('are drawn in memory while the library starts, and asked for as usual before and after', () => {
    FakeCanvas.asked = [];
    new FakeCanvas().getContext('2d');
    const made = withCanvasesInMemory(() => {
      const c = new FakeCanvas();
      return [c.getContext('2d'), c.getContext('2d', { alpha: false }), c.getContext('webgl', { antialias: true })];
    }, [FakeCanvas]);
    new FakeCanvas().getContext('2d');
    expect(made).toEqual([{ kind: '2d' }, { kind: '2d' }, { kind: 'webgl' }]);
    expect(FakeCanvas.asked).toEqual([
      ['2d', undefined],
      ['2d', { willReadFrequently: true }],
      ['2d', { alpha: false, willReadFrequently: true }],
      ['webgl', { antialias: true }],
      ['2d', undefined]
    ]);
    expect(FakeCanvas.prototype.getContext).toBe(usual);
  });

  it('are asked for as usual again after a start that failed', () => {
    expect(() =>
      withCanvasesInMemory(() => {
        throw new Error('no container');
      }, [FakeCanvas])
    ).toThrow('no container');
    expect(FakeCanvas.prototype.getContext).toBe(usual);
    expect(Object.hasOwn(FakeCanvas.prototype, 'getContext')).toBe(true);
  });

  it("hold the renderer's pictures in memory too, and leave a renderer without them alone", () => {
    FakeCanvas.asked = [];
    const sizes: number[][] = [];
    const renderer = {
      makeOffscreenCanvas(w: number, h: number) {
        sizes.push([w, h]);
        return new FakeCanvas();
      }
    };
    picturesInMemory(renderer);
    const picture = renderer.makeOffscreenCanvas(64, 32);
    picture.getContext('2d');
    expect(sizes).toEqual([[64, 32]]);
    // The first context asked for is the one the canvas keeps.
    expect(FakeCanvas.asked[0]).toEqual(['2d', { willReadFrequently: true }]);
    const bare = {};
    picturesInMemory(bare);
    picturesInMemory(undefined);
    expect(bare).toEqual({});
  });
});

describe("the elements' pictures made before the first frame", () => {
  const element = (name: string, node: boolean, label = '') => ({ name, isNode: () => node, style: (p: string) => (p === 'label' ? label : undefined) });

  it('are drawn in memory for nodes and labelled edges only, once what changed is worked out', () => {
    const events: string[] = [];
    const canvas = new FakeCanvas();
    FakeCanvas.asked = [];
    const make = pictureMaker(
      {
        drawCachedElement: (context: any, ele: any, ratio: number, extent: null) => events.push(`draw ${ele.name} on ${context.kind} at ${ratio} ${extent}`),
        getPixelRatio: () => 2,
        flushRenderedStyleQueue: () => events.push('flush')
      },
      canvas
    );
    expect(FakeCanvas.asked).toEqual([['2d', { willReadFrequently: true }]]);
    make!([element('a', true), element('link0', false), element('link1', false, 'works for'), element('b', true, 'B')] as any);
    expect(events).toEqual(['flush', 'draw a on 2d at 2 null', 'draw link1 on 2d at 2 null', 'draw b on 2d at 2 null']);
  });

  it('are left to the first frame where the renderer draws otherwise', () => {
    expect(pictureMaker(undefined, new FakeCanvas())).toBeNull();
    expect(pictureMaker({ getPixelRatio: () => 1 }, new FakeCanvas())).toBeNull();
    expect(pictureMaker({ drawCachedElement: () => {}, getPixelRatio: () => 1 }, { getContext: () => null })).toBeNull();
  });
});
