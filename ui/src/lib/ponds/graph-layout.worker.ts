// Lays the pond graph out away from the page, so that a large graph never holds the window up.
import type { CoseOptions } from './cose-layout';
import { layOut, type LayoutJob } from './graph-layout';

self.onmessage = (e: MessageEvent<{ ticket: number; job: LayoutJob; options: CoseOptions }>) => {
  const { ticket, job, options } = e.data;
  layOut(job, options);
  self.postMessage({ ticket, x: job.x, y: job.y }, { transfer: [job.x.buffer, job.y.buffer] });
};
