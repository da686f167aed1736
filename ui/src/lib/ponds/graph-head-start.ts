// The first layout of the Graph tab begins as soon as the graph's reply comes, while the drawing
// and its library still load and start (a tenth of a second or more in the window): it needs
// only the reply and the size of the room it will be drawn in. The drawing takes it over when it
// draws that same reply into a room of that size with nothing on show; otherwise it lays out
// anew, and the layout begun early is dropped.
import { layoutJob, type Point } from './graph-layout';
import type { GraphPayload } from '$lib/generated/page-records';
import { coseOptions } from './graph-style';
import { LayoutRunner, type Placed } from './layout-runner';

// One layout worker for the page, which the tab and the drawing share.
export const graphLayouts = new LayoutRunner();

export type Room = { w: number; h: number };
export type HeadStart = {
  payload: GraphPayload;
  room: Room;
  // Where each node starts, which the drawing brings it in at.
  start: { x: Float64Array; y: Float64Array };
  placing: Promise<Placed | null>;
  taken: boolean;
};

export function headStart(payload: GraphPayload, room: Room, runner: Pick<LayoutRunner, 'run'> = graphLayouts, random?: () => number): HeadStart {
  const job = layoutJob(payload, room, new Map<string, Point>(), random);
  const start = { x: job.x.slice(), y: job.y.slice() };
  return { payload, room, start, placing: runner.run(job, coseOptions), taken: false };
}

// The layout begun early for exactly this reply and room, once; null for any other.
export function takeHeadStart(early: HeadStart | null | undefined, payload: GraphPayload, room: Room): HeadStart | null {
  if (!early || early.taken || early.payload !== payload || early.room.w !== room.w || early.room.h !== room.h) return null;
  early.taken = true;
  return early;
}
