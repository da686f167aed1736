// The pages under replies of the service's size, in chromium with a scripted core: for each case,
// the longest main-thread task from the data's arrival to the page settled (long-task entries list
// every task of 50 ms or more; none is "under 50") and how far the page's renderer process grew
// above its size on the same screen just before, the data already made (its resident memory). The cases: a file's
// personal-data findings (100,000, one group then opened), 2,000 video jobs with names of 100 KB,
// 10,000 history entries, a batch of 10,000 files, "More" on a 1 MB one-line extract and on a
// 10,000-row summary, and a redaction preview of a 12,000 × 12,000 picture.
// Run it on a site built before a change and on one built after, to compare.
// A pond's documents and things at a real size are measured by bench/pond_tabs.mjs.
// Usage: node bench/page_sizes.mjs [built site, default build/ui/site]
import { readdirSync, readFileSync } from 'node:fs';
import { createDeflate, crc32 } from 'node:zlib';
import { resolve } from 'node:path';
import { launch } from '../ui/tests/browser/serve.mjs';
import * as fx from '../ui/tests/browser/fixtures.mjs';
import { batchOptions, openPage } from '../ui/tests/browser/batch-load.mjs';
import { WAIT_LIMIT_MS } from '../ui/tests/wait-limit.mjs';

const site = resolve(process.argv[2] ?? 'build/ui/site');
const browser = await launch();

// The resident memory of the renderers of the chromium this program started, in bytes.
function rendererBytes() {
  const procs = new Map();
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      const cmdline = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      const rss = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0) * 1024;
      procs.set(Number(pid), { ppid, cmdline, rss });
    } catch {
      // A process that ended while it was read counts for nothing.
    }
  }
  const ours = (pid) => {
    for (let p = procs.get(pid); p; p = procs.get(p.ppid)) if (p.ppid === process.pid) return true;
    return false;
  };
  let bytes = 0;
  for (const [pid, p] of procs) if (p.cmdline.includes('--type=renderer') && ours(pid)) bytes += p.rss;
  return bytes;
}

const longTasks = `(() => {
  window.__longTasks = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: 'longtask', buffered: true });
})();`;

// The page settled: two frames drawn and a quiet moment for the long-task entries to come in.
const settled = (page) =>
  page.evaluate(
    () =>
      new Promise((done) =>
        requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 500)))
      )
  );

const batchOf = (items) => ({ items, selected: items.length ? Object.keys(items[0].ops) : ['extract'], options: batchOptions, combinedSummary: null, running: false, startedAt: null });
const file = (i, ops) => ({
  id: `10000000-0000-4000-8000-${String(i).padStart(12, '0')}`,
  file: { path: `/d/file-${i}.pdf`, filename: `file-${i}.pdf`, mime_type: 'application/pdf', size: 1000 * (i + 1) },
  ops,
  extracted: null,
  duration: null
});
const done = (result) => ({ status: 'done', message: null, result });

// A picture of `side` × `side` pixels, white but for a black band, as a PNG.
async function bigPicture(side) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'latin1');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])) >>> 0, 0);
    return Buffer.concat([head, data, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(side, 0);
  header.writeUInt32BE(side, 4);
  header.set([8, 2, 0, 0, 0], 8); // 8-bit RGB
  const deflate = createDeflate({ level: 6 });
  const parts = [];
  deflate.on('data', (d) => parts.push(d));
  const ended = new Promise((r) => deflate.on('end', r));
  const white = Buffer.alloc(1 + side * 3, 0xff);
  white[0] = 0;
  const black = Buffer.alloc(1 + side * 3, 0);
  for (let y = 0; y < side; y++) if (!deflate.write(y % 1000 < 100 ? black : white)) await new Promise((r) => deflate.once('drain', r));
  deflate.end();
  await ended;
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return Buffer.concat([signature, chunk('IHDR', header), chunk('IDAT', Buffer.concat(parts)), chunk('IEND', Buffer.alloc(0))]);
}

// Each case: the screen, what the core holds at first, then the data of the service's size
// arriving (built in the page) and what the user does with it.
const cases = [
  {
    name: '100,000 personal-data findings: the file opened, then its group',
    path: '/',
    make: ([f, options]) => {
      const entities = Array.from({ length: 100_000 }, (_, i) => ({ text: `Person ${i}`, category: 'NAME', start: 0, end: 1, score: 1 }));
      const item = { ...f, ops: { 'pii-detect': { status: 'done', message: null, result: { kind: 'piiDetect', entities, faces: 0 } } } };
      window.__data = ['batch', { items: [item], selected: ['pii-detect'], options, combinedSummary: null, running: false, startedAt: null }];
    },
    given: [file(0, {}), batchOptions],
    async act(page) {
      await page.locator('[data-item] > button').first().click();
      await page.locator('details summary').first().click();
      await page.locator('details[open]').first().waitFor();
    }
  },
  {
    name: '2,000 video jobs, names of 100 KB',
    path: '/videos',
    make: () => {
      const long = 'n'.repeat(100_000);
      const jobs = Array.from({ length: 2_000 }, (_, i) => ({ id: `job-${i}`, filename: `${long}${i}.mp4`, status: 'done', queue_position: null, progress: 1, error: null }));
      window.__data = ['jobs', jobs];
    },
    async act(page) {
      await page.locator('[data-job]').first().waitFor();
    }
  },
  {
    name: '10,000 history entries',
    path: '/history',
    make: (entry) => {
      window.__data = ['history', Array.from({ length: 10_000 }, (_, i) => ({ ...entry, id: `h-${i}`, filename: `file-${i}.pdf` }))];
    },
    given: fx.history[1],
    async act(page) {
      await page.locator('[data-entry="h-0"]').waitFor();
    }
  },
  {
    name: 'a batch of 10,000 files',
    path: '/',
    make: ([one, options]) => {
      const items = Array.from({ length: 10_000 }, (_, i) => ({ ...one, id: `10000000-0000-4000-8000-${String(i).padStart(12, '0')}`, file: { ...one.file, filename: `file-${i}.pdf` } }));
      window.__data = ['batch', { items, selected: ['extract'], options, combinedSummary: null, running: false, startedAt: null }];
    },
    given: [file(0, { extract: { status: 'done', message: null, result: null } }), batchOptions],
    async act(page) {
      await page.locator('[data-item]').first().waitFor();
    }
  },
  {
    name: '"More" on a 1 MB one-line extract',
    path: '/',
    snapshot: batchOf([file(0, { extract: done({ kind: 'extract', markdown: 'word '.repeat(200_000), pageCount: 1 }) })]),
    async act(page) {
      await page.locator('[data-item] > button').first().click();
      await page.getByRole('button', { name: 'More', exact: true }).click();
      await page.getByRole('button', { name: 'Less', exact: true }).waitFor();
    }
  },
  {
    name: '"More" on a 10,000-row summary',
    path: '/',
    snapshot: batchOf([file(0, { summarise: done({ kind: 'summarise', summary: Array.from({ length: 10_000 }, (_, i) => `| row ${i} | value ${i * 7} |`).join('\n') }) })]),
    async act(page) {
      await page.locator('[data-item] > button').first().click();
      await page.getByRole('button', { name: 'More', exact: true }).click();
      await page.getByRole('button', { name: 'Less', exact: true }).waitFor();
    }
  },
  {
    name: 'a redaction preview of a 12,000 × 12,000 picture, then another file',
    path: '/',
    picture: true,
    snapshot: batchOf([
      file(0, { 'pii-redact': done({ kind: 'piiRedact', file: '/home/ann/Downloads/File Narvalet/scan-redacted.png', count: 2, isVideo: false, facesCovered: false }) }),
      file(1, { 'pii-redact': done({ kind: 'piiRedact', file: '/home/ann/Downloads/File Narvalet/x-redacted.pdf', count: 0, isVideo: false, facesCovered: false }) })
    ]),
    async act(page) {
      await page.locator('[data-item] > button').first().click();
      await page.locator('img[alt="Redacted copy"]').evaluate((img) => img.decode?.().catch(() => {}));
      await settled(page);
      this.shown = rendererBytes();
      await page.locator('[data-item]').nth(1).locator('button').first().click();
      await page.waitForFunction(() => !document.querySelector('img[alt="Redacted copy"]'));
    }
  }
];

const picture = cases.some((c) => c.picture) ? await bigPicture(12_000) : null;
const mb = (bytes) => `${(bytes / 2 ** 20).toFixed(0)} MB`;
console.log(`site: ${site}`);
for (const c of cases) {
  const snapshot = fx.snapshot({ state: 'signedIn' }, c.snapshot ? { batch: c.snapshot } : {});
  const prepare = async (context) => {
    await context.addInitScript(longTasks);
    if (c.picture)
      await context.route(
        (url) => url.href.startsWith('asset://localhost/'),
        (route) => route.fulfill({ status: 200, headers: { 'content-type': 'image/png' }, body: picture })
      );
  };
  const { context, page } = await openPage(browser, site, c.path, { snapshot, answers: fx.answers }, { prepare });
  page.setDefaultTimeout(WAIT_LIMIT_MS);
  await settled(page);
  // The data is made in the page first, outside what is measured, and handed over as an event.
  if (c.make) await page.evaluate(c.make, c.given);
  await settled(page);
  const idle = rendererBytes();
  const from = await page.evaluate(() => performance.now());
  const t0 = Date.now();
  if (c.make) await page.evaluate(() => window.__narvBridge.event(...window.__data));
  await c.act(page);
  await settled(page);
  const wall = Date.now() - t0;
  const after = rendererBytes();
  const longest = await page.evaluate((t) => Math.max(0, ...window.__longTasks.filter((e) => e.start >= t).map((e) => e.duration)), from);
  const shown = c.shown ? `, ${mb(c.shown - idle)} while shown` : '';
  console.log(`${c.name}: longest task ${longest ? longest.toFixed(0) + ' ms' : 'under 50 ms'}, renderer ${mb(after - idle)} above idle${shown} (${wall} ms to settled)`);
  await context.close();
}
await browser.close();
