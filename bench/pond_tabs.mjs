// The pond tabs in chromium on the benchmark pond's own replies: for each tab, how long from the
// click to its content, and the longest main-thread task meanwhile (long-task entries, which list
// every task of 50 ms or more). The replies are those bench_pond_size wrote; a scripted core hands
// them to the page as the program does, as JSON text, or a large list as runs of its items; the
// tasks of the scripted core's own reading of its files, and of its cutting of a list, are not
// counted. The Graph tab is measured by
// bench/pond_graph.mjs.
// Usage: node bench/pond_tabs.mjs <built site> <replies folder>
//   (build/bench/bench_pond_size replies DIR REPLIES first)
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { launch, origin, serve } from '../ui/tests/browser/serve.mjs';

const site = resolve(process.argv[2] ?? 'build/ui/site');
const replies = resolve(process.argv[3] ?? '/tmp/pond-replies');
const pondId = 'b3e7c0de-0000-4000-8000-000000001200';

// Every reply is read from a file when the page asks, so the page gets text to parse as from the
// program; app_state is the pond's own snapshot, signed in.
const replyFile = (cmd, args) => {
  if (cmd === 'pond_graph') return args.documents ? 'pond_graph-documents' : 'pond_graph';
  return cmd;
};
const core = `(() => {
  let nextListen = 1;
  const files = ${JSON.stringify(['app_state', 'ponds_list', 'pond_documents', 'pond_entities', 'pond_entity', 'pond_timeline', 'pond_graph', 'pond_graph-documents', 'pond_proposals', 'pond_ontology', 'pond_search'])};
  const fileOf = ${replyFile.toString()};
  window.__longTasks = [];
  window.__harness = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: 'longtask', buffered: true });
  window.webkit = { messageHandlers: { core: { postMessage: async (message) => {
    const { cmd, args } = JSON.parse(message);
    if (cmd === 'plugin:event|listen') return JSON.stringify({ ok: nextListen++, ch: [] });
    const file = fileOf(cmd, args);
    if (!files.includes(file)) return JSON.stringify({ ok: null, ch: [] });
    // The harness's own reading of the file (tens of megabytes for the proposals) is not the
    // page's: the window hands the page its reply as one text, so the time from the body's
    // first byte to that text is kept apart and its tasks are left out of the page's.
    const response = await fetch('http://ipc.localhost/__bench/' + file);
    const from = performance.now();
    const text = await response.text();
    const reply = '{"ok":' + text + ',"ch":[]}';
    /^/.test(reply); // one flat text, as the window gives
    window.__harness.push([from, performance.now()]);
    // The page takes the reply in a task of its own, as from the window.
    const task = () => new Promise((next) => setTimeout(next, 0));
    await task();
    if (cmd !== 'app_state' && (reply.length <= 1 << 20 || text[0] !== '[')) return reply;
    if (cmd !== 'app_state') {
      // A list of more than a megabyte comes as the window sends it: runs of about a megabyte of
      // its items, each read by the page in a task of its own, then put together under a name.
      // The cutting is the window's work, not the page's.
      const from = performance.now();
      const items = JSON.parse(text);
      const runs = [];
      for (let i = 0, size = 0, run = []; i < items.length; i++) {
        const item = JSON.stringify(items[i]);
        run.push(item);
        size += item.length + 1;
        if (size >= 1 << 20 || i + 1 === items.length) runs.push('[' + run.join(',') + ']'), (run = []), (size = 0);
      }
      window.__harness.push([from, performance.now()]);
      const name = 'reply:bench' + nextListen++;
      const keys = [];
      for (const run of runs) {
        await task();
        const key = 1000000 + nextListen++;
        window.__narvBridge.parts[key] = JSON.parse(run);
        keys.push(key);
      }
      await task();
      window.__narvBridge.reply(name, { ok: [], ch: [] }, keys);
      return JSON.stringify({ pieced: name });
    }
    const snapshot = JSON.parse(text);
    snapshot.session = { state: 'signedIn' };
    snapshot.account = { isAnonymous: false, email: 'ann@example.org' };
    snapshot.model = { ready: true, downloading: false, done: 0, total: 0, error: null };
    return JSON.stringify({ ok: snapshot, ch: [] });
  } } } };
})();`;

const browser = await launch();
const context = await browser.newContext({ viewport: { width: 1100, height: 760 } });
await serve(context, site);
await context.route('http://ipc.localhost/__bench/**', (route) => {
  const name = new URL(route.request().url()).pathname.split('/').pop();
  return route.fulfill({ status: 200, headers: { 'content-type': 'application/json', 'access-control-allow-origin': '*' }, body: readFileSync(join(replies, `${name}.json`)) });
});
await context.addInitScript(`localStorage.setItem('welcomed', '1');\n${core}`);
const page = await context.newPage();

// The page has drawn twice more, a task after each frame, so that work queued by the last task
// has run too. (An idle callback may never come on a busy machine.)
const idle = () =>
  page.evaluate(() => {
    const frame = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
    return frame().then(frame);
  });
const longest = (since) =>
  page.evaluate((t) => {
    const harness = (e) => window.__harness.some(([from, to]) => e.start + e.duration > from && e.start < to);
    const tasks = window.__longTasks.filter((e) => e.start >= t && !harness(e));
    return { longest: Math.max(0, ...tasks.map((e) => e.duration)), count: tasks.length };
  }, since);
const now = () => page.evaluate(() => performance.now());
const rows = [];
async function step(name, act, ready) {
  process.stderr.write(`${name}…\n`);
  const since = await now();
  await act();
  await page.waitForFunction(ready, null, { timeout: 600000, polling: 'raf' });
  const shown = (await now()) - since;
  await idle();
  rows.push({ name, shown, ...(await longest(since)) });
}
const tab = (name) => () => page.getByRole('tab', { name: new RegExp(`^${name}`) }).click();

await step(
  'status (the pond screen opened, its documents counted)',
  () => page.goto(`${origin}/ponds/${pondId}`),
  () => /Documents \(\d{3,}\)/.test(document.querySelector('[role=tablist]')?.textContent ?? '')
);
await step('documents', tab('Documents'), () => document.querySelectorAll('[data-document]').length > 1000);
await step('search ("network configuration")', async () => {
  await tab('Search')();
  await page.getByPlaceholder(/^Search /).fill('network configuration');
  await page.getByRole('button', { name: 'Search', exact: true }).click();
}, () => document.querySelectorAll('[data-hit]').length > 0);
await step('things (the list)', tab('Things'), () => document.querySelectorAll('[data-entity]').length >= 500);
await step('things (the most mentioned one)', () => page.locator('[data-entity]').first().click(), () => !!document.querySelector('[data-entity-page] [data-mention]'));
await step('timeline', tab('Timeline'), () => document.querySelectorAll('[data-year]').length > 0);
await step('review', tab('Review'), () => document.querySelectorAll('[data-proposal]').length > 0);
await step('review (scrolled to its end once)', () => page.locator('[data-review-more]').scrollIntoViewIfNeeded(), () => document.querySelectorAll('[data-proposal]').length > 40);
await step('kinds of things', () => page.getByRole('button', { name: 'Kinds of things…' }).click(), () => !!document.querySelector('[data-ontology-editor] input'));
await step('questions (chat)', tab('Chat'), () => !!document.querySelector('[data-tab-chat]'));

const proposals = JSON.parse(readFileSync(join(replies, 'pond_proposals.json'), 'utf8')).length;
console.log(`chromium ${browser.version()}; the benchmark pond's replies from ${replies} (${proposals} proposals)`);
console.log('tab'.padEnd(58) + 'content after'.padStart(14) + 'longest task'.padStart(14) + '  long tasks');
for (const r of rows)
  console.log(r.name.padEnd(58) + `${r.shown.toFixed(0)} ms`.padStart(14) + `${r.longest.toFixed(0)} ms`.padStart(14) + `  ${r.count}`);
await browser.close();
