// The pond screens in Debian's chromium with a scripted core: a pond filling from "pond-progress"
// events, a search, the graph of 120 entities laid out and searched, a question answered piece by
// piece, the lock and unlock panels, the review, the new pond and every-pond screens. Each is
// checked for what it shows, with no console error and no refused resource; screenshots are kept.
// Usage: node ponds.mjs <built site> <artefact folder>
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { checkAccessible, inSight } from './audit.mjs';
import { escapes, hostileAnswers } from './hostile-answers.mjs';
import { documents, entities, graphOf, openPage, ponds, state } from './pond-fixtures.mjs';
import { browserPath, launch, resized, still } from './serve.mjs';

const [site, artefacts] = process.argv.slice(2);
if (!existsSync(browserPath)) {
  console.log('chromium is not installed: skipped');
  process.exit(77);
}
mkdirSync(artefacts, { recursive: true });
const browser = await launch();

const failures = [];
const check = (name, ok, detail = '') => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok ? '' : ' ' + detail}`);
  if (!ok) failures.push(name);
};
const shot = async (page, name) => {
  await page.screenshot({ path: join(artefacts, `${name}.png`) });
  await checkAccessible(page, name, check);
  // The shell's routed region is the window's one main region: a screen inside it is no second.
  check(`${name}: one main region`, (await page.locator('main').count()) === 1);
};
// The same screen at the smallest size the window allows, with what must be in sight there.
async function smallShot(page, name, ...seen) {
  await page.setViewportSize({ width: 560, height: 520 });
  await shot(page, `${name}-min`);
  for (const [what, locator] of seen) check(`${name} at 560×520: ${what} in sight`, await inSight(locator));
  await page.setViewportSize({ width: 1100, height: 760 });
}
// Whether the screen's heading starts where the history's does, at the usual and the smallest
// size: moving between the screens, the headings stay put. Leaves the page on the history.
async function headingLinesUp(page, name) {
  const sizes = [{ width: 1100, height: 760 }, { width: 560, height: 520 }];
  const at = async () => {
    const placed = [];
    for (const size of sizes) {
      await resized(page, size);
      placed.push(await page.locator('[data-screen] h1').first().evaluate((h) => Math.round(h.getBoundingClientRect().left)));
    }
    return placed;
  };
  const here = await at();
  await page.locator('nav a[href="/history"]').click();
  await page.waitForSelector('[data-screen="history"]');
  const history = await at();
  await page.setViewportSize(sizes[0]);
  check(`${name}: the heading starts where the other screens' do`, here.join() === history.join(), JSON.stringify({ here, history }));
}
const publish = (page, name, payload) => page.evaluate(([n, p]) => window.__narvBridge.event(n, p), [name, payload]);
const sent = (page, cmd) => page.evaluate((c) => window.__fake.sent.filter((s) => s.cmd === c).map((s) => s.args), cmd);
const textOf = (page, selector) => page.locator(selector).first().innerText();
const tab = (page, name) => page.getByRole('tab', { name: new RegExp(`^${name}`) }).click();

async function finish(name, { context, page, errors }) {
  const violations = await page.evaluate(() => window.__fake.violations);
  check(`${name}: no console errors`, errors.length === 0, JSON.stringify(errors));
  check(`${name}: no refused resources`, violations.length === 0, JSON.stringify(violations));
  await context.close();
}

const [filling, cloud, locked] = ponds;
const progress = (over) => ({ total: 5, done: 0, current: null, failed: {}, missingFolders: [], graphTotal: 0, graphDone: 0, graphCurrent: null, ...over });

// A pond filling, then searched.
{
  const s = await openPage(browser, site, `/ponds/${filling.id}`, state());
  const { page } = s;
  check('filling: the heading', (await textOf(page, 'h1:has-text("Contracts 2026")')) === 'Contracts 2026');
  check('filling: the status line', (await textOf(page, '[data-pond-status]')) === '🌊 On this computer · 0 documents · ~/Contracts, ~/Notes/Leases');
  check('filling: the model banner', (await textOf(page, '[data-model-banner]')).startsWith('Getting the search model (23.4 MB of 67.2 MB)'));
  const files = ['Framework agreement.pdf', 'Lease — Lisbon office.pdf', 'Non-disclosure agreement.pdf', 'Payment schedule.pdf', 'Scan of the old lease.pdf'];
  for (let done = 0; done < 3; done++)
    await publish(page, 'pond-progress', { id: filling.id, running: true, progress: progress({ done, current: '/home/ann/Contracts/' + files[done] }) });
  await page.waitForSelector('[data-pond-progress]');
  check('filling: the count', (await textOf(page, '[data-pond-progress]')) === '2/5');
  check('filling: the file being read', await page.getByText('Reading /home/ann/Contracts/Non-disclosure agreement.pdf…').isVisible());
  check('filling: "Update now" is disabled', await page.getByRole('button', { name: 'Update now' }).isDisabled());
  await still(page);
  const offer = await page.locator('[data-answers-offer]').evaluate((o) => [o.querySelector('p'), o.querySelector('button')].map((e) => Math.round(e.getBoundingClientRect().left)));
  check('filling: the written-answers button lines up with its words', offer[0] === offer[1], JSON.stringify(offer));
  await shot(page, 'pond-filling');

  // A search answers while the pond is still filling.
  await tab(page, 'Search');
  await page.getByPlaceholder('Search Contracts 2026: words, or what you mean').fill('Alice');
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-hit]');
  check('search: three hits', (await page.locator('[data-hit]').count()) === 3);
  check('search: a "<" shows as text', (await textOf(page, '[data-hit] [data-snippet]')).includes('is < 5,000 EUR'));
  check('search: the marks are highlights', (await page.locator('[data-hit] mark').count()) === 3);
  check('search: markup in a snippet stays text', (await page.locator('[data-hit] [data-snippet] b').count()) === 0);
  check('search: a passage\'s own guillemets stay as written', (await page.locator('[data-hit] [data-snippet]').nth(2).innerText()).endsWith('« Bonjour »…'));
  check('search: an empty snippet shows the passage', (await page.locator('[data-hit]').nth(1).innerText()).includes('takes the Lisbon office'));

  await publish(page, 'pond-progress', { id: filling.id, running: true, progress: progress({ done: 5, failed: { '/home/ann/Contracts/Scan of the old lease.pdf': 'This scan needs tesseract to be read' } }) });
  const done = { ...filling, documents: 5, entities: 120, running: false, progress: progress({ done: 5, graphTotal: 5, graphDone: 1, graphCurrent: 'Lease — Lisbon office', failed: { '/home/ann/Contracts/Scan of the old lease.pdf': 'This scan needs tesseract to be read' } }) };
  await publish(page, 'ponds', [done, cloud, locked]);
  await page.waitForSelector('[data-pond-mapping]');
  check('filled: the mapping line', (await textOf(page, '[data-pond-mapping]')) === 'Mapping Lease — Lisbon office (2 of 5)…');
  check('filled: the status line', (await textOf(page, '[data-pond-status]')).includes('5 documents'));
  await shot(page, 'pond-search');
  await smallShot(page, 'pond-search', ['the search field', page.getByRole('textbox', { name: 'Search Contracts 2026' })]);

  await tab(page, 'Documents');
  await page.waitForSelector('[data-document]');
  check('documents: five cards', (await page.locator('[data-document]').count()) === 5);
  check('documents: the tab counts them', (await textOf(page, '[role=tab]:has-text("Documents")')) === 'Documents (5)');
  await page.locator('[data-tab-documents] summary').click();
  await shot(page, 'pond-documents');
  await finish('filling and search', s);
}

// Names from outside that carry direction controls, and opens the desktop refuses.
{
  // "txt.exe" after a right-to-left override reads "exe.txt" where the override is obeyed.
  const disguised = '\u202etxt.exe';
  const shown = '[U+202E]txt.exe';
  const docs = [...documents.slice(0, 4), { ...documents[0], id: 6, title: disguised, path: `/home/ann/Contracts/${disguised}` }];
  const opener = "Couldn't open /home/ann/Contracts/Framework agreement.pdf: no program on this computer opens PDF documents";
  const manager = "No file manager answered, so the narv couldn't show that file in its folder.";
  const s = await openPage(
    browser,
    site,
    `/ponds/${filling.id}`,
    state({
      snapshot: { ...state().snapshot, ponds: [{ ...filling, documents: 5, entities: 4 }, cloud, locked] },
      documents: docs,
      entities: [{ id: 7, type: 'Person', name: `Invoice ${disguised}`, aliases: [], mentionCount: 30 }, ...entities],
      openFails: opener,
      revealFails: manager
    })
  );
  const { page } = s;
  await tab(page, 'Documents');
  await page.waitForSelector('[data-document]');
  const card = page.locator('[data-document]').nth(0);
  const titles = await page.locator('[data-document] bdi').allInnerTexts();
  check('names: a document title shows its override as a mark', titles.includes(shown), JSON.stringify(titles));
  // Drawn in the order it is stored: the mark first, then "txt.exe", left to right.
  const order = await page.locator('[data-document] bdi', { hasText: 'txt.exe' }).evaluate((b) => {
    const text = b.firstChild;
    const at = (from, to) => {
      const r = document.createRange();
      r.setStart(text, from);
      r.setEnd(text, to);
      return r.getBoundingClientRect().left;
    };
    return [at(0, 1), at(8, 9), at(text.length - 1, text.length)];
  });
  check('names: the title reads left to right as stored', order[0] < order[1] && order[1] < order[2], JSON.stringify(order));
  await shot(page, 'pond-names-documents');

  // A failed open: the sentence over the screen, and nothing on it moves.
  const tops = () => page.locator('[data-document]').evaluateAll((all) => all.map((d) => Math.round(d.getBoundingClientRect().top)));
  const before = await tops();
  await card.getByRole('button').first().click();
  await page.waitForSelector('[data-toast]');
  check('failed open: the core\'s sentence', (await textOf(page, '[data-toast] p')) === opener);
  check('failed open: the list stays where it was', JSON.stringify(await tops()) === JSON.stringify(before), JSON.stringify([before, await tops()]));
  const over = await page.locator('[data-toast]').evaluate((t) => getComputedStyle(t.parentElement).position);
  check('failed open: the sentence lies over the screen', over === 'fixed', over);
  await still(page);
  await shot(page, 'pond-open-failed');
  await card.getByRole('button', { name: 'Show in folder' }).click();
  await page.waitForFunction((m) => document.querySelector('[data-toast] p')?.textContent === m, manager);
  check('failed show in folder: no file manager answered', (await textOf(page, '[data-toast] p')) === manager);
  check('failed show in folder: the list stays where it was', JSON.stringify(await tops()) === JSON.stringify(before));
  await page.getByRole('button', { name: 'Dismiss' }).click();
  check('the sentence goes when dismissed', (await page.locator('[data-toast]').count()) === 0);

  await tab(page, 'Things');
  await page.waitForSelector('[data-entity]');
  const things = await page.locator('[data-entity] bdi').allInnerTexts();
  check('names: a thing shows its override as a mark', things.includes(`Invoice ${shown}`), JSON.stringify(things));
  await shot(page, 'pond-names-things');
  await finish('names and failed opens', s);
}

// The tabs from the keyboard: a tab list whose arrows move the choice, each tab with its panel.
{
  const s = await openPage(browser, site, `/ponds/${cloud.id}`, state());
  const { page } = s;
  const chosen = () =>
    page.evaluate(() => {
      const tabs = [...document.querySelectorAll('[role=tablist] [role=tab]')];
      const on = tabs.filter((t) => t.getAttribute('aria-selected') === 'true');
      const panel = document.querySelector('[role=tabpanel]');
      return {
        label: on.map((t) => t.textContent.trim()).join(),
        focused: document.activeElement === on[0],
        stops: tabs.filter((t) => t.tabIndex === 0).length,
        panel: panel !== null && panel.getAttribute('aria-labelledby') === on[0]?.id && on[0]?.getAttribute('aria-controls') === panel.id
      };
    });
  await page.getByRole('tab', { name: 'Chat' }).focus();
  const seen = [];
  for (const key of ['ArrowRight', 'ArrowRight', 'End', 'Home', 'ArrowLeft']) {
    await page.keyboard.press(key);
    seen.push(await chosen());
  }
  check('tabs: the arrows, Home and End choose', seen.map((c) => c.label).join('|') === 'Graph|Things (130)|Documents (5)|Chat|Documents (5)', JSON.stringify(seen));
  check('tabs: the chosen tab keeps the focus and is the only Tab stop', seen.every((c) => c.focused && c.stops === 1), JSON.stringify(seen));
  check('tabs: each chosen tab has its panel', seen.every((c) => c.panel), JSON.stringify(seen));
  await page.keyboard.press('ArrowLeft');
  const ring = await page.getByRole('tab', { name: 'Search' }).evaluate((t) => {
    const s = getComputedStyle(t);
    return { outline: `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}`, shadow: s.boxShadow };
  });
  check('tabs: the focused pill has a dark line round a yellow ring', ring.outline === 'solid 2px rgb(10, 42, 64)' && ring.shadow.includes('rgb(255, 226, 122)'), JSON.stringify(ring));
  await page.locator('[data-pond-header]').evaluate((h) => h.scrollIntoView());
  await page.screenshot({ path: join(artefacts, 'pond-tabs-focus.png'), clip: await page.locator('[role=tablist]').evaluate((l) => {
    const r = l.parentElement.getBoundingClientRect();
    return { x: r.x - 12, y: r.y - 12, width: r.width + 24, height: r.height + 24 };
  }) });
  await shot(page, 'pond-tabs-keyboard');
  await finish('tabs from the keyboard', s);
}

// The graph of 120 entities and 300 links, with the documents that name them.
{
  const s = await openPage(browser, site, `/ponds/${cloud.id}`, state());
  const { page } = s;
  await tab(page, 'Graph');
  await page.waitForSelector('[data-graph][data-laid-out=true]');
  const shown = await page.evaluate(`(() => { const cy = ${graphOf}; return { nodes: cy.nodes().length, entities: cy.nodes('[kind = "entity"]').length, edges: cy.edges().length, big: cy.$id('e1').numericStyle('width'), small: cy.$id('e120').numericStyle('width'), doc: [cy.$id('d1').numericStyle('width'), cy.$id('d1').numericStyle('height')] }; })()`);
  check('graph: 120 entities and 4 documents', shown.entities === 120 && shown.nodes === 124, JSON.stringify(shown));
  check('graph: 300 links and 20 document links', shown.edges === 320, JSON.stringify(shown));
  check('graph: sizes follow the weight', shown.big === 64 && shown.small === 26 && shown.doc.join() === '34,42', JSON.stringify(shown));
  check('graph: no notice once laid out', (await page.locator('[data-graph-notice]').count()) === 0);
  await page.locator('[data-graph]').scrollIntoViewIfNeeded();
  await shot(page, 'pond-graph');

  await page.getByPlaceholder('Find in the graph').fill('  ALI ');
  // The marks come at once; the view then moves to them (an animation queued, then running).
  await page.waitForFunction(() => {
    const cy = document.querySelector('[data-graph-drawing]')._cyreg.cy;
    const moving = cy._private.animation;
    return cy.nodes('.match').length > 0 && moving.queue.length === 0 && moving.current.length === 0;
  });
  const found = await page.evaluate(`${graphOf}.nodes('.match').map((n) => n.data('label'))`);
  check('graph: "  ALI " marks Alice and Salim', found.sort().join() === 'Alice Martin,Salim Haddad', JSON.stringify(found));
  await shot(page, 'pond-graph-found');
  await page.getByPlaceholder('Find in the graph').fill('zzz');
  check('graph: a find of nothing removes the marks', (await page.evaluate(`${graphOf}.nodes('.match').length`)) === 0);

  await page.getByLabel('Documents').uncheck();
  // A function, not a string: when the wait has to poll, a string is evaluated in the page, which
  // its policy refuses (no eval), so the wait failed whenever the graph was not yet redrawn.
  await page.waitForFunction(() => {
    const cy = document.querySelector('[data-graph-drawing]')._cyreg.cy;
    return cy.nodes('[kind = "document"]').length === 0 && cy.nodes().length === 120;
  });
  check('graph: without documents', (await sent(page, 'pond_graph')).at(-1).documents === false);

  await page.evaluate(`${graphOf}.$id('e1').emit('tap')`);
  await page.waitForSelector('[data-entity-page]');
  check('graph: a tapped entity opens in Things', (await textOf(page, '[data-entity-page] h2')) === 'Alice Martin');
  check('things: the chips by direction', (await page.locator('[data-chip]').allInnerTexts()).join('|') === 'works for → Acme Holdings|← reports to Salim Haddad|together ×3 Berta Kowalski');
  await shot(page, 'pond-things-entity');
  await finish('graph', s);
}

// A pond without entities says so, and lays nothing out.
{
  const s = await openPage(browser, site, `/ponds/${filling.id}`, state({ graphSize: [0, 0] }));
  const { page } = s;
  await tab(page, 'Graph');
  await page.waitForSelector('[data-graph][data-laid-out=true]');
  check('empty graph: its sentence', (await textOf(page, '[data-graph-notice]')) === "No graph yet: it grows as the narv reads the pond's documents.");
  check('empty graph: no mapping notice', (await page.getByText('Mapping the pond…').count()) === 0);
  await smallShot(page, 'pond-graph-empty');
  await finish('empty graph', s);
}

// A question answered piece by piece, with its sources.
{
  const s = await openPage(browser, site, `/ponds/${cloud.id}`, state());
  const { page } = s;
  await page.getByPlaceholder('Ask Research notes anything about its documents').fill('What does Alice do?');
  await page.keyboard.press('Enter');
  // The scripted core holds the answer until the scenario lets it go: first its first piece, then the rest.
  await page.waitForSelector('[data-pulse]');
  check('ask: "Thinking…" while it is written', await page.getByRole('button', { name: 'Thinking…' }).isDisabled());
  await page.waitForFunction(() => window.__fake.letGo());
  await page.waitForSelector('[data-answer-text]');
  await shot(page, 'pond-ask-streaming');
  await page.waitForFunction(() => window.__fake.letGo());
  await page.getByRole('button', { name: 'Ask' }).waitFor();
  // The answer is drawn with the next frame.
  await page.waitForFunction(() => document.querySelector('[data-answer-text]')?.textContent.includes('payment schedule'));
  const answer = await textOf(page, '[data-answer-text]');
  check('ask: the whole answer', answer.includes('Alice Martin reports to Northwind every month') && answer.includes('each instalment'), answer);
  check('ask: citations raised', (await page.locator('[data-answer-text] sup').allInnerTexts()).join() === '[1],[3]');
  check('ask: cited sources in citing order', (await page.locator('[data-source]').allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim()).join('|') === '[1] Framework agreement, page 3|[3] Payment schedule, page 2');
  await shot(page, 'pond-ask');
  await finish('ask', s);
}

// Answers that try to take the window over, all in one.
{
  const pieces = hostileAnswers.map(([, answer]) => answer).join('\n\n').match(/[\s\S]{1,7}/g);
  const s = await openPage(browser, site, `/ponds/${cloud.id}`, state({ answerPieces: pieces }));
  const { page } = s;
  await page.getByPlaceholder('Ask Research notes anything about its documents').fill('Show me everything');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__fake.letGo());
  await page.waitForFunction(() => window.__fake.letGo());
  await page.getByRole('button', { name: 'Ask' }).waitFor();
  await page.waitForFunction(() => document.querySelector('[data-answer-text]')?.textContent.includes('web'));
  await still(page);
  const problems = await escapes(page, '[data-answer]', '[data-tab-chat]');
  check('hostile answers: they stay text in their box', problems.length === 0, '\n      ' + problems.join('\n      '));
  await shot(page, 'pond-ask-hostile');
  await finish('hostile answers', s);
}

// Locking, closing and opening a pond.
{
  const s = await openPage(browser, site, `/ponds/${filling.id}`, state());
  const { page } = s;
  await page.getByRole('button', { name: 'Lock…' }).click();
  await page.getByPlaceholder('Passphrase').fill('lily');
  await page.getByPlaceholder('Again').fill('lilx');
  await page.getByRole('button', { name: 'Lock', exact: true }).click();
  check('lock: two that differ', (await textOf(page, '[data-export-lock] [role=alert]')) === "The two don't match");
  // The dots of a typed passphrase: as tall as the browser's own field draws them, or taller.
  const dots = await page.getByPlaceholder('Passphrase').evaluate((field) => {
    const ink = (element) => {
      const s = getComputedStyle(element);
      const pen = document.createElement('canvas').getContext('2d');
      pen.font = `${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
      const m = pen.measureText('\u2022');
      return Math.round((m.actualBoundingBoxAscent + m.actualBoundingBoxDescent) * 10) / 10;
    };
    const plain = document.createElement('input');
    plain.type = 'password';
    plain.value = 'x';
    plain.style.all = 'revert';
    document.body.append(plain);
    const sizes = { ours: ink(field), browser: ink(plain) };
    plain.remove();
    return sizes;
  });
  check('lock: the passphrase dots are readable', dots.ours >= dots.browser, JSON.stringify(dots));
  await shot(page, 'pond-lock-panel');
  await page.getByPlaceholder('Again').fill('lily');
  await page.getByRole('button', { name: 'Lock', exact: true }).click();
  await page.getByRole('button', { name: '🔒 Locked' }).waitFor();
  check('lock: sent as typed', (await sent(page, 'pond_set_passphrase'))[0].passphrase === 'lily');
  await page.getByRole('button', { name: '🔒 Locked' }).click();
  await page.getByRole('button', { name: 'Close it now' }).click();
  await page.waitForSelector('[data-pond-unlock]');
  check('unlock: the card is focused on its field', await page.evaluate(() => document.activeElement?.getAttribute('placeholder') === 'Passphrase'));
  await page.getByPlaceholder('Passphrase').fill('lily ponds');
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-pond-unlock] [role=alert]');
  check('unlock: a wrong passphrase', (await textOf(page, '[data-pond-unlock] [role=alert]')) === "That's not the passphrase");
  await shot(page, 'pond-unlock');
  await page.getByPlaceholder('Passphrase').fill('lily pads');
  await page.getByRole('button', { name: 'Open' }).click();
  await page.waitForSelector('[data-pond-header]');
  check('unlock: the screen is back', await page.getByRole('button', { name: '🔒 Locked' }).isVisible());
  await finish('lock and unlock', s);
}

// The review of proposals, the timeline and the kinds editor.
{
  const s = await openPage(browser, site, `/ponds/${cloud.id}`, state());
  const { page } = s;
  await tab(page, 'Review');
  await page.waitForSelector('[data-proposal]');
  check('review: two proposals', (await page.locator('[data-proposal]').count()) === 2);
  await shot(page, 'pond-review');
  await page.getByRole('button', { name: 'Same: keep Alice Martin (24)' }).click();
  await page.waitForFunction(() => document.querySelectorAll('[data-proposal]').length === 1);
  check('review: accepted, keeping the first', (await sent(page, 'pond_accept'))[0].keep === 1);
  await tab(page, 'Timeline');
  await page.waitForSelector('[data-year]');
  check('timeline: years ascending', (await page.locator('[data-year]').evaluateAll((e) => e.map((x) => x.dataset.year))).join() === '2025,2026');
  await shot(page, 'pond-timeline');
  await page.getByRole('button', { name: 'Kinds of things…' }).click();
  await page.waitForSelector('[data-ontology-editor]');
  await page.getByRole('button', { name: '＋ Add' }).first().click();
  check('kinds: a new row disables saving', await page.getByRole('button', { name: 'Save and rebuild the graph' }).isDisabled());
  await page.getByLabel('Name').nth(6).fill('Contract clause');
  check('kinds: named rows save again', await page.getByRole('button', { name: 'Save and rebuild the graph' }).isEnabled());
  await shot(page, 'pond-kinds');
  await finish('review', s);
}

// The new pond and every-pond screens.
{
  const s = await openPage(browser, site, '/ponds/new', state());
  const { page } = s;
  check('new pond: the heading', (await textOf(page, 'h1:has-text("New pond")')) === 'New pond');
  await page.getByPlaceholder('Contracts').fill('Leases');
  await page.getByLabel('Lock it with a passphrase').check();
  await page.getByPlaceholder('Passphrase').fill('🐊🐊🐊');
  check('new pond: the code-point rule', (await textOf(page, '[data-passphrase-hint]')) === 'At least 4 characters');
  await shot(page, 'ponds-new');
  await smallShot(page, 'ponds-new');
  await headingLinesUp(page, 'new pond');
  await finish('new pond', s);
}
{
  const s = await openPage(browser, site, '/ponds/all', state());
  const { page } = s;
  check('every pond: the note', (await textOf(page, '[data-closed-note]')) === '1 locked pond is left out until opened.');
  await page.getByPlaceholder('Search every pond: words, or what you mean').fill('Alice');
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-hit]');
  check('every pond: three hits with their pond', (await page.locator('[data-hit] a').allInnerTexts()).join('|') === 'Contracts 2026|Research notes|Contracts 2026');
  await shot(page, 'ponds-all');
  await headingLinesUp(page, 'every pond');
  await finish('every pond', s);
}

// Names and addresses of any length stay inside their boxes: a pond named in 10,000 characters
// keeps its tabs near its heading, an e-mail of 100 KB its card inside the side bar.
{
  const long = 'Long pond name '.repeat(700).slice(0, 10_000);
  const email = `${'a'.repeat(100_000)}@example.org`;
  const scenario = state({ snapshot: { ...state().snapshot, account: { email }, ponds: [{ ...filling, name: long }, cloud, locked] } });
  const s = await openPage(browser, site, `/ponds/${filling.id}`, scenario);
  const { page } = s;
  const box = (selector) => page.locator(selector).first().evaluate((e) => e.getBoundingClientRect().toJSON());
  const [heading, tabs] = [await box('main h1'), await box('[role=tablist]')];
  check('a long pond name: cut to a few lines', heading.height < 160, JSON.stringify(heading));
  check('a long pond name: the tabs stay near the heading', tabs.top - heading.top < 400, JSON.stringify({ heading, tabs }));
  const within = async (inner, outer) => {
    const [i, o] = [await box(inner), await box(outer)];
    return i.left >= o.left - 0.5 && i.right <= o.right + 0.5 && i.bottom <= o.bottom + 0.5;
  };
  check('a long e-mail: inside its card', await within('nav a[href="/account"] .font-bold', 'nav a[href="/account"]'));
  check('a long e-mail: its card inside the side bar', await within('nav a[href="/account"]', 'nav'));
  await shot(page, 'ponds-long-names');
  await page.locator('nav a[href="/account"]').click();
  await page.waitForSelector('[data-screen="account"] [data-email]');
  check('a long e-mail: inside its card on the account screen', await within('[data-screen="account"] [data-email]', '[data-screen="account"] > div'));
  const shownEmail = await box('[data-screen="account"] [data-email]');
  check('a long e-mail: cut to a few lines on the account screen', shownEmail.height < 120, JSON.stringify(shownEmail));
  const label = await page.getByText('Signed in as').evaluate((e) => e.getBoundingClientRect().toJSON());
  check('a long e-mail: "Signed in as" keeps its width before it', label.right <= shownEmail.left && label.width > 40, JSON.stringify({ label, shownEmail }));
  await shot(page, 'account-long-email');
  await finish('long names', s);
}

await browser.close();
if (failures.length) {
  console.log(`${failures.length} failed`);
  process.exit(1);
}
console.log('all pond scenarios passed');
