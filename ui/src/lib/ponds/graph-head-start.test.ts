// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { layoutJob, type LayoutJob } from './graph-layout';
import { headStart, takeHeadStart } from './graph-head-start';
import type { GraphPayload } from '$lib/generated/page-records';

const payload = (n: number): GraphPayload => ({
  nodes: Array.from({ length: n }, (_, i) => ({ id: `e${i}`, label: `E ${i}`, kind: 'entity', ref: i, type: 'Person', weight: 1 + i, color: '#ffadd0' })),
  edges: [{ source: 'e0', target: 'e1', weight: 1, label: null, stated: 0, kind: 'entity' }],
  emptyText: null
});
const seeded = (seed: number) => () => (seed = (seed * 48271) % 2147483647) / 2147483647;

describe("the graph's layout begun as its reply comes", () => {
  it('lays out the job the drawing would, and keeps the start places the drawing brings the nodes in at', async () => {
    const jobs: LayoutJob[] = [];
    // A runner that moves every node 100 to the right of its start.
    const runner = {
      run: (job: LayoutJob) => {
        jobs.push(job);
        return Promise.resolve({ x: job.x.map((x) => x + 100), y: job.y.slice() });
      }
    };
    const reply = payload(5);
    const early = headStart(reply, { w: 300, h: 200 }, runner, seeded(4));
    const expected = layoutJob(reply, { w: 300, h: 200 }, new Map(), seeded(4));
    expect(jobs).toHaveLength(1);
    expect(jobs[0]).toEqual(expected);
    expect(early.start).toEqual({ x: expected.x, y: expected.y });
    expect(early.start.x).not.toBe(jobs[0].x);
    const placed = await early.placing;
    expect([...placed!.x]).toEqual([...expected.x].map((x) => x + 100));
  });

  it('is taken over once, for the same reply in a room of the same size only', () => {
    const runner = { run: () => Promise.resolve(null) };
    const reply = payload(3);
    const room = { w: 640, h: 480 };
    const cases: [string, GraphPayload, { w: number; h: number }, boolean][] = [
      ['an equal reply that is another one', payload(3), room, false],
      ['a room one pixel narrower', reply, { w: 639, h: 480 }, false],
      ['a room one pixel lower', reply, { w: 640, h: 479 }, false],
      ['the same reply and room', reply, { ...room }, true],
      ['the same again, once taken', reply, room, false]
    ];
    const early = headStart(reply, room, runner);
    for (const [name, p, r, taken] of cases) expect([name, takeHeadStart(early, p, r) === early]).toEqual([name, taken]);
    expect(takeHeadStart(null, reply, room)).toBeNull();
    expect(takeHeadStart(undefined, reply, room)).toBeNull();
  });
});
