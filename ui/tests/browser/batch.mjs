// The batch screens in Debian's chromium with a scripted core: five files of different kinds run
// step by step by "batch" events, every result view opened, the overview, the chat streaming an
// answer, the drop window dragged over and dropped on; no console error, no refused resource,
// screenshots kept. It also measures the redraw of a 200-file batch and a 2,000-piece answer.
// Usage: node batch.mjs <built site> <artefact folder>
import { existsSync, mkdirSync } from 'node:fs';
import { join, relative } from 'node:path';
import { checkAccessible, inSight } from './audit.mjs';
import * as fx from './fixtures.mjs';
import { browserPath, launch, still } from './serve.mjs';
import { WAIT_LIMIT_MS } from '../wait-limit.mjs';
import { allOperations, batchOptions, manyFiles, openPage, redrawTimes, st, streamAnswer } from './batch-load.mjs';
import { escapes, hostileAnswers } from './hostile-answers.mjs';

const [site, artefacts] = process.argv.slice(2);
if (!existsSync(browserPath)) {
  console.log('chromium is not installed: skipped');
  process.exit(77);
}
mkdirSync(artefacts, { recursive: true });

const wide = { width: 1440, height: 860 };
const narrow = { width: 900, height: 760 };
const browser = await launch();
const failures = [];
const check = (name, ok, detail = '') => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok ? '' : ' ' + detail}`);
  if (!ok) failures.push(name);
};

// The redacted picture the asset scheme serves from the outputs folder.
const picture = await (async () => {
  const page = await browser.newPage({ viewport: { width: 360, height: 240 } });
  page.setDefaultTimeout(WAIT_LIMIT_MS);
  await page.setContent(`<body style="margin:0;font:15px sans-serif;background:#fdfcf7">
    <div style="padding:18px"><b style="font-size:19px">CORNER CAFÉ</b><br>12 High Street<br><br>
    Card holder: <span style="background:#000;color:#000">Ann Berger</span><br>
    Card: <span style="background:#000;color:#000">**** 4471</span><br><br>Flat white £3.20<br>Croissant £2.60<br><b>Total £5.80</b></div></body>`);
  const png = await page.screenshot();
  await page.close();
  return png;
})();

function open(path, batch, size = wide, over = {}) {
  const snapshot = fx.snapshot({ state: 'signedIn' }, { batch, ...over });
  const scenario = { snapshot, answers: { ...fx.answers, chat_open: { id: 'chat-1', documents: names.slice(0, 4) } } };
  // Only files of the outputs folder are served, as the program's asset scope allows.
  const prepare = (context) =>
    context.route(
      (url) => url.href.startsWith('asset://localhost/'),
      (route) => {
        const path = decodeURIComponent(new URL(route.request().url()).pathname.slice(1));
        if (!path.startsWith(out + '/')) return route.fulfill({ status: 403, body: '' });
        return route.fulfill({ status: 200, headers: { 'content-type': 'image/png' }, body: picture });
      }
    );
  return openPage(browser, site, path, scenario, { size, prepare });
}

const event = (page, name, payload) => page.evaluate(([n, p]) => window.__narvBridge.event(n, p), [name, payload]);
const look = (locator) =>
  locator.evaluate((e) => {
    const s = getComputedStyle(e);
    return { opacity: Number(s.opacity), cursor: s.cursor, background: s.backgroundColor };
  });
// Room between an element's right edge and that of the region that scrolls it, where a scroll bar
// drawn over the content (as the desktop's webview draws it) goes.
const clearOfScrollBar = (locator) =>
  locator.evaluate((e) => {
    let region = e.parentElement;
    while (region && !['auto', 'scroll'].includes(getComputedStyle(region).overflowY)) region = region.parentElement;
    const edge = region ? region.getBoundingClientRect().right : innerWidth;
    return Math.round(edge - e.getBoundingClientRect().right);
  });
const sent = (page, cmd) => page.evaluate((c) => window.__fake.sent.filter((s) => s.cmd === c).map((s) => s.args), cmd);
const shot = async (page, name) => {
  await still(page);
  await page.screenshot({ path: join(artefacts, `${name}.png`) });
  await checkAccessible(page, name, check);
};

async function finish(name, { context, page, errors }) {
  const violations = await page.evaluate(() => window.__fake.violations);
  check(`${name}: no console errors`, errors.length === 0, JSON.stringify(errors));
  check(`${name}: no refused resources`, violations.length === 0, JSON.stringify(violations));
  await context.close();
}

// ---- the batch ----------------------------------------------------------------------------------

const options = batchOptions;
const selected = allOperations;
const names = ['Tenancy agreement — Flat 4B.pdf', 'board-minutes.docx', 'receipt-scan.png', 'town-hall.mp4', 'archive.zip'];
const sizes = [482_113, 38_200, 1_204_000, 58_400_000, 2_000];
const out = '/home/ann/.local/share/file-narv/outputs';
const id = (i) => `00000000-0000-4000-8000-00000000000${i}`;
const takes = {
  'archive.zip': ['share'],
  'town-hall.mp4': selected,
  'receipt-scan.png': selected
};
const item = (i, ops, extracted = null) => ({
  id: id(i),
  file: { path: `/home/ann/Documents/${names[i]}`, filename: names[i], mime_type: 'application/octet-stream', size: sizes[i] },
  ops,
  extracted,
  duration: i === 3 ? 1820 : null
});
const soon = new Date(Date.now() + 23.6 * 3600e3).toISOString();
// The run began 47 s before the scenario started it.
const runStarted = Date.now() - 47_000;

function resultFor(op, i) {
  const stem = names[i].replace(/\.[^.]+$/, '');
  switch (op) {
    case 'extract':
      return { kind: 'extract', markdown: `# ${stem}\n\nThis agreement is made between **Ann Berger** (the tenant) and Heron Lets Ltd (the landlord).\n\n` + 'The rent is £1,250 a month, paid on the first day of each month into the account ending 4471. '.repeat(9), pageCount: 6 };
    case 'chunk':
      return { kind: 'chunk', chunks: Array.from({ length: 12 }, (_, k) => `Part ${k + 1}: the tenant keeps the flat clean and tidy, and reports any damage within seven days of noticing it. The landlord repairs the structure.`), contexts: Array.from({ length: 12 }, (_, k) => (k % 2 ? '' : `Section ${k + 1} of the agreement, on upkeep`)) };
    case 'summarise':
      return { kind: 'summarise', summary: `A twelve-month tenancy of Flat 4B from 1 February 2027 at £1,250 a month, with a deposit of £1,500 held in a protection scheme.`, tokens: 41 };
    case 'chat':
      return { kind: 'chat', text: '', tokens: 18_422 };
    case 'pii-detect':
      return { kind: 'piiDetect', faces: i === 2 ? 1 : 0, entities: [
        { text: 'Ann Berger', category: 'person' }, { text: 'Ann Berger', category: 'person' }, { text: 'Tom Reed', category: 'person' },
        { text: 'ann.berger@example.org', category: 'email' }, { text: '07700 900123', category: 'phone_number' },
        { text: 'GB29 NWBK 6016 1331 9268 19', category: 'iban' }] };
    case 'pii-redact':
      return { kind: 'piiRedact', file: `${out}/${stem} (redacted)${names[i].slice(names[i].lastIndexOf('.'))}`, count: i === 3 ? 4 : 14, audio: i === 3 ? 'bleep' : undefined, captions: i === 3 ? 'WEBVTT\n\n00:00.000 --> 00:04.000\nWelcome to the town hall.\n' : undefined, isVideo: i === 3, facesCovered: i === 2 || i === 3 };
    case 'share':
      return { kind: 'share', url: `https://narvalet.example/s/${stem.slice(0, 4)}Xk29Qa`, documentId: `d${i}`, shareId: `s${i}`, expiresAt: soon, maxDownloads: 3, source: 'redacted', containsPii: i === 4 };
  }
}

// The run, one step per event: every operation of every file in turn.
function steps() {
  const list = [];
  const ops = names.map((n) => Object.fromEntries(selected.map((op) => [op, (takes[n] ?? selected).includes(op) ? st('queued') : st('skipped', "The narv can't chew this file type")])));
  const state = (running, combinedSummary = null) => ({
    items: names.map((_, i) => item(i, structuredClone(ops[i]), ops[i].extract?.status === 'done' ? {} : null)),
    selected, options, combinedSummary, running, startedAt: new Date(runStarted).toISOString()
  });
  list.push(state(true));
  for (const op of selected)
    for (let i = 0; i < names.length; i++) {
      if (ops[i][op].status === 'skipped') continue;
      ops[i][op] = st('running', op === 'pii-redact' && i === 3 ? 'Bleeping speech… 40%' : null);
      list.push(state(true));
      ops[i][op] = i === 1 && op === 'pii-detect' ? st('error', 'The narv could not read this file: it is password-protected') : st('done', null, resultFor(op, i));
      list.push(state(true));
    }
  list.push(state(true, st('running')));
  list.push(state(false, st('done', null, { kind: 'summarise', summary: 'Across the five files: a tenancy of Flat 4B at £1,250 a month, board minutes approving the new lease, a receipt for the deposit, and a town-hall recording on the housing plan.', tokens: 60 })));
  return list;
}

{
  const empty = { items: [], selected: ['extract'], options, combinedSummary: null, running: false, startedAt: null };
  const s = await open('/', empty);
  const { page } = s;
  check('workbench: the empty card', (await page.locator('[data-empty]').innerText()).includes('Drop files in the pond'));
  check('workbench: run pill disabled', await page.getByRole('button', { name: 'Feed the narv!' }).isDisabled());
  await shot(page, 'workbench-empty');
  await event(page, 'drag-enter', { paths: ['/home/ann/a.pdf'], position: { x: 5, y: 5 } });
  await page.waitForSelector('[data-pane="files"][data-dragging="true"]');
  check('workbench: hungry while dragging', (await page.locator('[data-empty]').innerText()).includes('Let go! The narv is hungry'));
  await shot(page, 'workbench-dragging');
  await event(page, 'drag-drop', { paths: names.map((n) => `/home/ann/Documents/${n}`), position: { x: 5, y: 5 } });
  check('workbench: a drop adds the files', (await sent(page, 'batch_add')).length === 1);

  await event(page, 'batch', { ...empty, selected, items: names.map((_, i) => item(i, {})) });
  await page.getByRole('list', { name: 'Files in the pond' }).waitFor();
  check('workbench: five files listed', (await page.locator('[data-item]').count()) === 5);
  check('workbench: run pill enabled', await page.getByRole('button', { name: 'Feed the narv!' }).isEnabled());
  const operation = page.locator('[data-op="extract"]').first();
  const idle = await look(operation);
  await shot(page, 'workbench-files');
  await page.getByRole('button', { name: 'Feed the narv!' }).click();
  check('workbench: run sent', JSON.stringify(await sent(page, 'batch_run')) === '[{"resume":false}]');

  const run = steps();
  for (const [k, state] of run.entries()) {
    await event(page, 'batch', state);
    if (k === Math.floor(run.length / 2)) {
      check('workbench: operations disabled while running', await operation.isDisabled());
      const busy = await look(operation);
      check('workbench: disabled operations look disabled', busy.opacity < idle.opacity && busy.cursor === 'not-allowed', JSON.stringify({ idle, busy }));
      // It shows the time since the run began, to the nearest second: 47 s at least, and no more than has passed since.
      const clock = await page.locator('[data-clock]').innerText();
      const shown = /Chewing… (\d+):(\d\d)/.exec(clock);
      const seconds = shown ? Number(shown[1]) * 60 + Number(shown[2]) : -1;
      check('workbench: the clock runs', seconds >= 47 && seconds <= Math.round((Date.now() - runStarted) / 1000), clock);
      check('workbench: Stop while running', await page.getByRole('button', { name: 'Stop', exact: true }).isVisible());
      await shot(page, 'workbench-running');
    }
  }
  await page.waitForSelector('[data-panel="overview"]');
  check('workbench: no Stop once the run has ended', (await page.getByRole('button', { name: 'Stop', exact: true }).count()) === 0);
  check('workbench: the overview', (await page.locator('[data-panel="overview"]').innerText()).includes('Across the five files'));
  await shot(page, 'workbench-overview');

  for (let i = 0; i < names.length; i++) {
    await page.locator(`[data-item="${id(i)}"] > button`).first().click();
    await page.waitForSelector(`[data-detail="${id(i)}"]`);
    const cards = await page.locator('[data-detail] article').count();
    check(`result views of ${names[i]}: one card per operation`, cards === 7, String(cards));
    await page.evaluate(() => document.querySelector('[data-pane="detail"]').scrollTo(0, 0));
    await shot(page, `results-${i + 1}-${names[i].replace(/[^a-z0-9.]+/gi, '-')}-top`);
    for (const d of await page.locator('[data-detail] details').all()) await d.evaluate((e) => (e.open = true));
    await page.evaluate(() => {
      const pane = document.querySelector('[data-pane="detail"]');
      pane.scrollTo(0, pane.scrollHeight);
    });
    await shot(page, `results-${i + 1}-${names[i].replace(/[^a-z0-9.]+/gi, '-')}-end`);
  }
  const first = id(0);
  await page.locator(`[data-item="${first}"] > button`).first().click();
  const block = page.locator('[data-detail] [data-op="extract"] [data-text-block]');
  check('results: a long text is cut', (await block.locator('pre').getAttribute('data-cut')) === 'true');
  await block.getByRole('button', { name: 'More' }).click();
  check('results: More opens it', (await block.locator('pre').getAttribute('data-cut')) === 'false');
  await page.locator('[data-detail] [data-op="share"]').getByRole('button', { name: 'Sink it now' }).click();
  await page.locator('[data-detail] [data-op="share"]').getByText('Sunk early').waitFor();
  check('results: the link sank', JSON.stringify(await sent(page, 'revoke_share')) === JSON.stringify([{ documentId: 'd0', shareId: 's0', historyId: null }]));

  // The chat over the extracted texts, streaming its answer.
  check('chat: the pill is bloom 200', (await look(page.getByRole('button', { name: '💬 Chat' }))).background === 'rgb(255, 211, 230)');
  await page.getByRole('button', { name: '💬 Chat' }).click();
  await page.waitForSelector('[data-panel="chat"]');
  await page.getByRole('textbox', { name: 'Question' }).fill('When is the rent due, and how much is the deposit?');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__asks.length === 1);
  const answer = 'The rent of **£1,250** is due on the *first day* of each month [1].\n\nThe deposit is £1,500, held in a protection scheme:\n\n- paid before moving in\n- returned within 10 days of the end\n\nSee [the scheme](https://deposits.example/guide).';
  const pieces = answer.match(/.{1,6}/gs);
  for (const p of pieces.slice(0, 30)) await page.evaluate((t) => window.__asks[0].piece(t), p);
  await shot(page, 'chat-streaming');
  for (const p of pieces.slice(30)) await page.evaluate((t) => window.__asks[0].piece(t), p);
  await page.evaluate(() => window.__asks[0].end({ error: null }));
  await page.getByRole('button', { name: 'Send' }).waitFor();
  // The answer is drawn with the next frame.
  await page.waitForFunction(() => document.querySelector('[data-role=assistant]')?.textContent.includes('See the scheme.'));
  const link = page.locator('[data-role=assistant] a');
  check('chat: the answer rendered', (await page.locator('[data-role=assistant] strong').innerText()) === '£1,250');
  check('chat: the user bubble is lily 200', (await look(page.locator('[data-role=user]'))).background === 'rgb(201, 242, 164)');
  check('chat: links open outside', (await link.getAttribute('target')) === '_blank' && (await link.getAttribute('rel')) === 'noopener noreferrer');
  await shot(page, 'chat-answered');
  await page.setViewportSize(narrow);
  await shot(page, 'workbench-stacked');
  await finish('workbench', s);
}

// ---- answers that try to take the window over ----------------------------------------------------

{
  const batch = { ...manyFiles(5, 35, options), running: false };
  const s = await open('/', batch);
  const { page } = s;
  await page.getByRole('button', { name: '💬 Chat' }).click();
  await page.waitForSelector('[data-panel="chat"]');
  for (const [i, [name, answer]] of hostileAnswers.entries()) {
    await page.getByRole('textbox', { name: 'Question' }).fill(`Show me ${name}`);
    await page.keyboard.press('Enter');
    await page.waitForFunction((n) => window.__asks.length === n, i + 1);
    await page.evaluate(
      ([k, pieces]) => {
        for (const piece of pieces) window.__asks[k].piece(piece);
        window.__asks[k].end({ error: null });
      },
      [i, answer.match(/[\s\S]{1,7}/g)]
    );
    await page.getByRole('button', { name: 'Send' }).waitFor();
  }
  await page.waitForFunction((n) => document.querySelectorAll('[data-messages] > [data-role=assistant]').length === n, hostileAnswers.length);
  await still(page);
  const problems = await escapes(page, '[data-messages] > [data-role=assistant]', '[data-messages]');
  check('hostile answers: each stays text in its bubble', problems.length === 0, '\n      ' + problems.join('\n      '));
  const close = await page.getByRole('button', { name: 'Close the chat' }).evaluate((b) => {
    const r = b.getBoundingClientRect();
    return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === b;
  });
  check('hostile answers: a click on the chat\'s close button lands on it', close);
  await shot(page, 'chat-hostile');
  if (close) {
    await page.getByRole('button', { name: 'Close the chat' }).click();
    check('hostile answers: the chat closes', (await page.locator('[data-panel="chat"]').count()) === 0);
  }
  await finish('hostile answers', s);
}

// ---- every window size from the smallest the window allows --------------------------------------

{
  const seven = [...names, 'lease-notes.txt', 'budget-2027.pptx'];
  const files = (n) =>
    seven.slice(0, n).map((filename, i) => ({
      id: `20000000-0000-4000-8000-00000000000${i}`,
      file: { path: `/home/ann/Documents/${filename}`, filename, mime_type: 'application/octet-stream', size: 40_000 * (i + 1) },
      ops: { extract: st('done', null, resultFor('extract', 0)) },
      extracted: {},
      duration: null
    }));
  const batchOf = (n) => ({ items: files(n), selected: ['extract', 'chat'], options, combinedSummary: null, running: false, startedAt: null });
  for (const [width, height] of [[560, 520], [800, 600], [1100, 720], [1440, 860]]) {
    const size = `${width}×${height}`;
    const s = await open('/', batchOf(0), { width, height });
    const { page } = s;
    const pill = page.getByRole('button', { name: 'Feed the narv!' });
    check(`${size}, no files: the run pill in sight`, await inSight(pill));
    if (width === 560) await shot(page, 'workbench-min-empty');
    await event(page, 'batch', batchOf(7));
    await page.locator('[data-count]').waitFor();
    check(`${size}, 7 files: the run pill in sight`, await inSight(pill));
    check(`${size}, 7 files: the count in sight`, await inSight(page.locator('[data-count]')));
    if (width === 560) await shot(page, 'workbench-min-7-files');
    await page.getByRole('button', { name: '💬 Chat' }).click();
    await page.waitForSelector('[data-panel="chat"]');
    const question = page.getByRole('textbox', { name: 'Question' });
    check(`${size}, the chat open: its heading and question box in sight`, (await inSight(page.locator('[data-panel="chat"] h2'))) && (await inSight(question)));
    check(`${size}, the chat open: its question box has the keys`, await question.evaluate((box) => box === document.activeElement));
    // Beside the workbench the panel leaves the run pill and the count where they were; below it,
    // in a narrow window, the panel is what comes into view.
    if (width >= 1024) {
      check(`${size}, the chat open: the run pill in sight`, await inSight(pill));
      check(`${size}, the chat open: the count in sight`, await inSight(page.locator('[data-count]')));
    }
    const clearance = Math.min(await clearOfScrollBar(page.locator('[data-pane="files"]')), await clearOfScrollBar(page.locator('[data-pane="detail"]')));
    check(`${size}, the chat open: the panes keep clear of their column's scroll bar`, clearance >= 6, `${clearance}px`);
    if (width === 1100) await shot(page, 'workbench-1100-chat');
    if (width === 800) await shot(page, 'workbench-800-chat');
    await finish(`workbench at ${size}`, s);
  }
}

// ---- a large batch, and a long answer (their timings are the benchmark's) ---------------------

{
  const s = await open('/', manyFiles(200, 0, options));
  const { page } = s;
  const times = await redrawTimes(page, Array.from({ length: 40 }, (_, k) => manyFiles(200, 100 + k * 5, options)));
  const drawn = await page.locator('[data-item]').count();
  check('200 files: only the rows in view drawn', drawn > 0 && drawn < 60, String(drawn));
  check('200 files: the last batch drawn', (await page.locator('[data-item]').first().locator('[data-status="done"]').count()) === allOperations.length);
  console.log(`200 files: "batch" redraws took ${Math.min(...times).toFixed(1)}–${Math.max(...times).toFixed(1)} ms here (figures: bench/batch_screens.mjs)`);
  await event(page, 'batch', { ...manyFiles(200, 1400, options), running: false });
  await page.getByRole('button', { name: '💬 Chat' }).click();
  await page.getByRole('textbox', { name: 'Question' }).fill('Count to two thousand');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__asks.length === 1);
  const streamed = await streamAnswer(page, 2000);
  check('2,000 pieces: none dropped, in order', streamed.words === 2000 && streamed.inOrder, JSON.stringify(streamed));
  await shot(page, 'workbench-200-files');
  await finish('large batch', s);
}

// ---- names from outside: direction controls shown, each name isolated ---------------------------

{
  // "txt.exe" after a right-to-left override reads "exe.txt" where the override is obeyed.
  const named = (i, filename) => ({ id: id(i), file: { path: `/home/ann/Downloads/${filename}`, filename, mime_type: 'application/octet-stream', size: 2_000 * i }, ops: {}, extracted: null, duration: null });
  const files = ['\u202etxt.exe', 'عقد الإيجار.pdf', 'minutes.docx'].map((f, i) => named(i + 1, f));
  const s = await open('/', { items: files, selected: ['extract'], options, combinedSummary: null, running: false, startedAt: null });
  const { page } = s;
  const rows = await page.locator('[data-item] bdi').allInnerTexts();
  check('names: the override shows as a mark', rows[0] === '[U+202E]txt.exe', JSON.stringify(rows));
  check('names: a right-to-left name stays as written', rows[1] === 'عقد الإيجار.pdf', JSON.stringify(rows));
  check('names: the remove button names the file as shown', (await page.locator('[data-item]').first().locator('button[aria-label^="Remove"]').getAttribute('aria-label')) === 'Remove [U+202E]txt.exe');
  await page.locator('[data-item]').first().getByRole('button').first().click();
  check('names: the detail heading shows the mark too', (await page.locator('[data-detail] h2').innerText()) === '[U+202E]txt.exe');
  await shot(page, 'workbench-names');
  await finish('names from outside', s);
}

// ---- the drop window ----------------------------------------------------------------------------

{
  const s = await open('/drop', fx.snapshot({ state: 'signedIn' }).batch, { width: 300, height: 380 }, {
    lastQuickResult: { items: [], written: ['/o/a.pdf', '/o/b.pdf'], links: ['https://l'], failures: [], skipped: [] }
  });
  const { page } = s;
  const prompt = () => page.locator('[data-prompt]').innerText();
  check('drop: the prompt', (await prompt()) === 'Drop files here');
  check('drop: last time', (await page.locator('[data-last]').innerText()) === 'Last time: 2 files saved, 1 link copied');
  await shot(page, 'drop-idle');
  await event(page, 'drag-enter', { paths: ['/home/ann/scan.png'], position: { x: 100, y: 100 } });
  await event(page, 'drag-over', { position: { x: 120, y: 110 } });
  await page.waitForSelector('[data-zone][data-dragging="true"]');
  check('drop: let go', (await prompt()) === 'Let go!');
  await shot(page, 'drop-dragging');
  await event(page, 'drag-drop', { paths: ['/home/ann/scan.png', '/home/ann/Contracts'], position: { x: 120, y: 110 } });
  check('drop: quick_drop sent', JSON.stringify(await sent(page, 'quick_drop')) === JSON.stringify([{ paths: ['/home/ann/scan.png', '/home/ann/Contracts'] }]));
  await event(page, 'activity', 'Chewing 2 files…');
  check('drop: busy prompt', (await prompt()) === 'Chewing 2 files…');
  check('drop: last line hidden while busy', (await page.locator('[data-last]').count()) === 0);
  await shot(page, 'drop-busy');
  await event(page, 'activity', null);
  await event(page, 'quick-result', { items: [], written: ['/o/scan (redacted).png'], links: [], failures: ['Contracts: not a file'], skipped: [] });
  check('drop: the newest result', (await page.locator('[data-last]').innerText()) === 'Last time: 1 file saved, 1 failed');
  await page.getByRole('button', { name: 'Summarise' }).click();
  const saved = await sent(page, 'settings_set');
  check('drop: the choice saved at once', JSON.stringify(saved.at(-1)?.settings.dropOperations) === '["pii-redact","summarise"]');
  await page.getByRole('button', { name: 'Open File Narvalet' }).click();
  check('drop: asks for the main window', (await sent(page, 'show_main')).length === 1);
  await shot(page, 'drop-done');
  await finish('drop', s);
}

await browser.close();
console.log(`screenshots in ${relative(process.cwd(), artefacts) || '.'}`);
if (failures.length) {
  console.log(`${failures.length} failed`);
  process.exit(1);
}
