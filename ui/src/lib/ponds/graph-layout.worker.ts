// Lays the pond graph out away from the page, so that a large graph never holds the window up.
import type { CoseOptions } from './cose-layout';
import { layOut, type LayoutJob } from './graph-layout';

self.onmessage = (e: MessageEvent<{ ticket: number; job: LayoutJob; options: CoseOptions }>) => {
  const { ticket, job, options } = e.data;
  const began = performance.now();
  layOut(job, options);
  const took = performance.now() - began;
  self.postMessage({ ticket, x: job.x, y: job.y, took }, { transfer: [job.x.buffer, job.y.buffer] });
};

// Told once the module runs, so the page can see how long the worker took to load.
self.postMessage({ loaded: true });
