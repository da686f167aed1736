// The workbench under load in chromium with a scripted core: the time from a "batch" event to the
// page drawn and laid out again with 200 files on the batch (target: p95 ≤ 16 ms, one frame), and
// a streamed answer of 2,000 pieces (every piece on screen, in order).
// Usage: node bench/batch_screens.mjs [built site, default build/ui/site]
import { resolve } from 'node:path';
import { launch } from '../ui/tests/browser/serve.mjs';
import * as fx from '../ui/tests/browser/fixtures.mjs';
import { batchOptions, manyFiles, openPage, percentile, redrawTimes, streamAnswer } from '../ui/tests/browser/batch-load.mjs';

const site = resolve(process.argv[2] ?? 'build/ui/site');
const options = batchOptions;
const browser = await launch();

for (const files of [50, 200]) {
  const snapshot = fx.snapshot({ state: 'signedIn' }, { batch: manyFiles(files, 0, options) });
  const { context, page } = await openPage(browser, site, '/', { snapshot, answers: fx.answers });
  // Each event moves the run five operations on, as a running batch does.
  const states = Array.from({ length: 220 }, (_, k) => manyFiles(files, 20 + ((k * 5) % (files * 7 - 20)), options));
  const sorted = (await redrawTimes(page, states)).slice(20).sort((a, b) => a - b);
  const p95 = percentile(sorted, 0.95);
  console.log(
    `"batch" redraw, ${files} files: p50 ${percentile(sorted, 0.5).toFixed(2)} ms, p95 ${p95.toFixed(2)} ms, ` +
      `max ${sorted.at(-1).toFixed(2)} ms over ${sorted.length} events` +
      (files === 200 ? ` (target p95 ≤ 16 ms: ${p95 <= 16 ? 'met' : 'missed'})` : '')
  );
  await context.close();
}

{
  const batch = { ...manyFiles(5, 35, options), running: false };
  const snapshot = fx.snapshot({ state: 'signedIn' }, { batch });
  const scenario = { snapshot, answers: { ...fx.answers, chat_open: { id: 'c', documents: ['a.pdf'] } } };
  const { context, page } = await openPage(browser, site, '/', scenario);
  await page.getByRole('button', { name: '💬 Chat' }).click();
  await page.getByRole('textbox', { name: 'Question' }).fill('Count');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__asks.length === 1);
  const r = await streamAnswer(page, 2000);
  console.log(`streamed answer, 2000 pieces: ${r.ms.toFixed(0)} ms to the last piece drawn, ${r.words} on screen, ${r.inOrder ? 'in order' : 'OUT OF ORDER'}`);
  await context.close();
}

await browser.close();
