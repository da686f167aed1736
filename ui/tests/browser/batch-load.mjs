// What the batch scenario and its benchmark share: a core whose chat answers are held until the
// script ends them, a window opened on the built pages, a batch of many files at a given step of
// its run, and the two measures (the redraw of a "batch" event, a streamed answer).
import { serve, origin, withScenario } from './serve.mjs';
import { WAIT_LIMIT_MS } from '../wait-limit.mjs';

export const allOperations = ['extract', 'chunk', 'summarise', 'chat', 'pii-detect', 'pii-redact', 'share'];
export const batchOptions = {
  piiGroup: 'common_pii', audioMode: 'bleep', faces: true, imageStyle: 'pixelate', includeWords: ['Project Heron'],
  keepWords: ['ACME'], shareExpiry: 86400, shareMaxDownloads: null, shareSource: 'redacted', enrichChunks: true,
  enrichWindow: 2, summaryLength: 'medium', combineSummaries: true
};
export const st = (status, message = null, result = null) => ({ status, message, result });

// chat_ask is held until the script ends it; its pieces go out on the page's channel.
const heldAsk = `(() => {
  const core = window.webkit.messageHandlers.core;
  const post = core.postMessage;
  window.__asks = [];
  core.postMessage = (message) => {
    const { cmd, args } = JSON.parse(message);
    if (cmd !== 'chat_ask') return post(message);
    window.__fake.sent.push({ cmd, args });
    return new Promise((resolve) => {
      const channel = args.onDelta.__narvChannel;
      const ask = { sent: 0 };
      ask.piece = (text) => window.__narvBridge.channel(channel, ask.sent++, text);
      ask.end = (reply) => resolve(JSON.stringify({ ok: reply, ch: [[channel, ask.sent]] }));
      window.__asks.push(ask);
    });
  };
  localStorage.setItem('welcomed', '1');
})();`;

// A window on `path` whose core answers with `scenario`; `prepare` may add routes first.
export async function openPage(browser, site, path, scenario, { size, prepare } = {}) {
  const context = await browser.newContext({ viewport: size ?? { width: 1440, height: 860 }, reducedMotion: 'reduce' });
  const errors = [];
  await serve(context, site, errors);
  if (prepare) await prepare(context);
  await context.addInitScript(withScenario(scenario) + '\n' + heldAsk);
  const page = await context.newPage();
  page.on('console', (m) => m.type() === 'error' && errors.push('console: ' + m.text()));
  page.on('pageerror', (e) => errors.push('page error: ' + e.message));
  await page.goto(origin + path);
  await page.waitForSelector('[data-screen]:not([data-screen="loading"])');
  await page.evaluate(() => document.fonts.ready);
  return { context, page, errors };
}

// `n` PDFs with every operation selected, the run `step` operations in.
export function manyFiles(n, step, options) {
  return {
    items: Array.from({ length: n }, (_, i) => ({
      id: `10000000-0000-4000-8000-${String(i).padStart(12, '0')}`,
      file: { path: `/d/file-${i}.pdf`, filename: `file-${i}.pdf`, mime_type: 'application/pdf', size: 1000 * (i + 1) },
      ops: Object.fromEntries(
        allOperations.map((op, k) => {
          const at = i * 7 + k;
          return [op, at < step ? st('done') : at === step ? st('running', 'Reading page 3') : st('queued')];
        })
      ),
      extracted: i * 7 < step ? {} : null,
      duration: null
    })),
    selected: allOperations,
    options,
    combinedSummary: null,
    running: true,
    startedAt: new Date().toISOString()
  };
}

// Milliseconds from each "batch" event to the page drawn and laid out again.
export function redrawTimes(page, states) {
  return page.evaluate(async (list) => {
    // A task boundary that timers do not clamp.
    const yieldTask = () =>
      new Promise((r) => {
        const c = new MessageChannel();
        c.port1.onmessage = () => r();
        c.port2.postMessage(0);
      });
    const out = [];
    for (const state of list) {
      await yieldTask();
      const t0 = performance.now();
      window.__narvBridge.event('batch', state);
      await yieldTask();
      document.body.getBoundingClientRect();
      out.push(performance.now() - t0);
    }
    return out;
  }, states);
}

export const percentile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

// Streams `n` pieces into the held answer, yielding now and then as the bridge would, and reads
// what the screen shows once its last piece is drawn (the answer is drawn once a frame).
export function streamAnswer(page, n) {
  return page.evaluate(
    async ([count, limit]) => {
      const t0 = performance.now();
      for (let i = 0; i < count; i++) {
        window.__asks[0].piece(`w${i} `);
        if (i % 50 === 49) await new Promise((r) => setTimeout(r, 0));
      }
      window.__asks[0].end({ error: null });
      const shown = () => document.querySelector('[data-role=assistant]').textContent.trim();
      while (!shown().endsWith(`w${count - 1}`) && performance.now() - t0 < limit)
        await new Promise((r) => requestAnimationFrame(r));
      const words = shown().split(/\s+/);
      return { ms: performance.now() - t0, words: words.length, inOrder: words.every((w, i) => w === `w${i}`) };
    },
    [n, WAIT_LIMIT_MS]
  );
}
