// Runs the graph's layouts in a worker, one at a time: a new layout stops the one still running,
// whose promise then gives null. The worker is started once and kept for the page's life, so
// a layout does not wait for it to load. Where no worker can run, the layout runs on the page.
import type { CoseOptions } from './cose-layout';
import { layOut, type LayoutJob } from './graph-layout';
import { graphMark } from './graph-marks';

export type Placed = { x: Float64Array; y: Float64Array };

export class LayoutRunner {
  private worker: Worker | null = null;
  private ticket = 0;
  private waiting: { ticket: number; job: LayoutJob; options: CoseOptions; done: (p: Placed | null) => void } | null = null;
  private broken = typeof Worker === 'undefined';

  run(job: LayoutJob, options: CoseOptions): Promise<Placed | null> {
    this.cancel();
    return new Promise((done) => {
      const ticket = ++this.ticket;
      if (this.broken) return done(inPage(job, options));
      // The job's arrays go to the worker; a copy stays in case it cannot start.
      this.waiting = { ticket, job: copy(job), options, done };
      this.start().postMessage({ ticket, job, options }, [job.x.buffer, job.y.buffer]);
      graphMark('worker-asked');
    });
  }

  // Drops the layout under way, if any: the worker is stopped rather than waited for.
  cancel() {
    if (!this.waiting) return;
    this.waiting.done(null);
    this.waiting = null;
    this.worker?.terminate();
    this.worker = null;
  }

  // Starts the worker ahead of the first layout.
  warm() {
    if (!this.broken) this.start();
  }

  private start(): Worker {
    if (this.worker) return this.worker;
    const worker = new Worker(new URL('./graph-layout.worker.ts', import.meta.url), { type: 'module' });
    worker.onmessage = (e: MessageEvent<{ ticket: number; x: Float64Array; y: Float64Array; took: number; loaded?: true }>) => {
      if (e.data.loaded) return graphMark('worker-loaded');
      graphMark('worker-back', { took: e.data.took });
      const waiting = this.waiting;
      if (!waiting || waiting.ticket !== e.data.ticket) return;
      this.waiting = null;
      waiting.done({ x: e.data.x, y: e.data.y });
    };
    worker.onerror = (e) => {
      // A worker that cannot load (or fails) leaves the layout to the page, once and for all.
      e.preventDefault();
      this.broken = true;
      this.worker = null;
      worker.terminate();
      const waiting = this.waiting;
      this.waiting = null;
      if (waiting) waiting.done(inPage(waiting.job, waiting.options));
      reportOnce(e.message);
    };
    this.worker = worker;
    return worker;
  }
}

function inPage(job: LayoutJob, options: CoseOptions): Placed {
  layOut(job, options);
  return { x: job.x, y: job.y };
}

const copy = (job: LayoutJob): LayoutJob => ({ ...job, x: job.x.slice(), y: job.y.slice() });

let reported = false;
function reportOnce(message: string) {
  if (reported) return;
  reported = true;
  // The window's handling of unhandled failures reports it to the core.
  queueMicrotask(() => {
    throw new Error(`The graph's layout worker failed: ${message}`);
  });
}
