// Drives the built pages in Debian's chromium with a scripted core behind the page bridge: one
// scenario per screen, each checked for what it must show, with no console error and no refused
// resource, and a screenshot at the usual and at the smallest window size.
// Usage: node pages.mjs <built site> <artefact folder>
import { existsSync, mkdirSync } from 'node:fs';
import { join, relative } from 'node:path';
import { checkAccessible } from './audit.mjs';
import * as fx from './fixtures.mjs';
import { browserPath, launch, origin, resized, serve, withScenario } from './serve.mjs';

const [site, artefacts] = process.argv.slice(2);
if (!existsSync(browserPath)) {
  console.log('chromium is not installed: skipped');
  process.exit(77);
}
mkdirSync(artefacts, { recursive: true });

const sizes = [
  ['wide', { width: 1100, height: 720 }],
  ['min', { width: 560, height: 520 }]
];

const browser = await launch();

const failures = [];
const check = (name, ok, detail = '') => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok ? '' : ' ' + detail}`);
  if (!ok) failures.push(name);
};

async function open(scenario, path, size = sizes[0][1], reducedMotion = 'reduce') {
  const context = await browser.newContext({ viewport: size, reducedMotion });
  const errors = [];
  await serve(context, site, errors);
  await context.addInitScript(withScenario(scenario));
  const page = await context.newPage();
  page.on('console', (m) => m.type() === 'error' && errors.push('console: ' + m.text()));
  page.on('pageerror', (e) => errors.push('page error: ' + e.message));
  await page.goto(origin + path);
  await page.waitForSelector('[data-screen]:not([data-screen="loading"])');
  await page.evaluate(() => document.fonts.ready);
  return { context, page, errors };
}

const event = (page, name, payload) => page.evaluate(([n, p]) => window.__narvBridge.event(n, p), [name, payload]);
const sent = (page, cmd) => page.evaluate((c) => window.__fake.sent.filter((s) => s.cmd === c), cmd);
const text = (page, selector) => page.locator(selector).first().innerText();

// Where the words of each link of the navigation column start (its first letter, past the icon):
// one place for all of them.
const navLabelStarts = (page) =>
  page.evaluate(() => {
    const firstLetter = (link) => {
      const walk = document.createTreeWalker(link, NodeFilter.SHOW_TEXT);
      for (let node = walk.nextNode(); node; node = walk.nextNode()) {
        const at = node.data.search(/\p{L}/u);
        if (at < 0) continue;
        const range = document.createRange();
        range.setStart(node, at);
        range.setEnd(node, at + 1);
        return Math.round(range.getBoundingClientRect().left);
      }
    };
    return [...new Set([...document.querySelectorAll('nav a:not([href="/account"])')].map(firstLetter))];
  });
// How many lines an element's text takes.
const linesOf = (page, selector) => page.locator(selector).first().evaluate((e) => new Set([...e.getClientRects()].map((r) => Math.round(r.top))).size);
// Where a screen's heading starts, in the window.
const headingAt = (page) => page.locator('main h1').first().evaluate((h) => Math.round(h.getBoundingClientRect().left));

async function shots(page, name) {
  for (const [label, size] of sizes) {
    await page.setViewportSize(size);
    await page.screenshot({ path: join(artefacts, `${name}-${label}.png`) });
    await checkAccessible(page, `${name}-${label}`, check);
  }
  await page.setViewportSize(sizes[0][1]);
}

async function finish(name, { context, page, errors }, expected = []) {
  const violations = await page.evaluate(() => window.__fake.violations);
  const unexpected = errors.filter((e) => !expected.includes(e));
  check(`${name}: no console errors`, unexpected.length === 0, JSON.stringify(unexpected));
  check(`${name}: no refused resources`, violations.length === 0, JSON.stringify(violations));
  await context.close();
}

const signedIn = { state: 'signedIn' };
const base = (session, over = {}) => ({ snapshot: fx.snapshot(session, over), answers: fx.answers, ...over.__scenario });

// Signed out, with the failure of the last attempt.
{
  const s = await open(base({ state: 'signedOut', error: 'The sign-in code expired. Try again.' }), '/');
  const { page } = s;
  check('signed out: the sign-in screen', (await page.locator('[data-screen]').getAttribute('data-screen')) === 'sign-in');
  check('signed out: heading', (await text(page, 'h2')) === 'Sign in to the pond');
  check('signed out: the error alert', (await text(page, '[role=alert]')) === 'The sign-in code expired. Try again.');
  check('signed out: wordmark name', (await page.locator('h1').getAttribute('aria-label')) === 'File Narvalet');
  const styles = await page.evaluate(() => {
    const ripple = document.querySelector('.ripple');
    const letter = document.querySelector('.letter');
    return {
      ripple: getComputedStyle(ripple).animationDuration,
      letter: getComputedStyle(letter).animationDuration,
      body: getComputedStyle(document.body).userSelect
    };
  });
  check('reduced motion: animations last next to nothing', styles.ripple === '1e-05s' && styles.letter === '1e-05s', JSON.stringify(styles));
  check('text cannot be selected by dragging', styles.body === 'none', JSON.stringify(styles));
  await shots(page, 'sign-in');
  await page.getByRole('button', { name: 'Sign in with your browser' }).click();
  check('signed out: the button sends sign_in', (await sent(page, 'sign_in')).length === 1);
  await finish('signed out', s);
}

// Signing in with a code; an old error stays hidden.
{
  // The service writes its scheme's own port; the page names the host alone.
  const code = { device_code: 'dc', user_code: 'WDJB-MJHT', verification_uri: 'https://narvalet.example:443/device', verification_uri_complete: 'https://narvalet.example:443/device?code=WDJB-MJHT', expires_in: 900, interval: 5 };
  const s = await open(base({ state: 'signingIn', code, error: 'old' }), '/history');
  const { page } = s;
  check('signing in: heading', (await text(page, 'h2')) === 'Check the code');
  check('signing in: the code', (await text(page, '[data-code]')) === 'WDJB-MJHT');
  check('signing in: names the host without the port', (await page.locator('p').first().innerText()).includes('open at narvalet.example. Approve'));
  check('signing in: no alert', (await page.locator('[role=alert]').count()) === 0);
  await shots(page, 'sign-in-code');
  await page.getByRole('button', { name: 'Open the page again' }).click();
  const opened = await sent(page, 'open_sign_in_page');
  check('signing in: opens the page again', opened[0]?.args.url === code.verification_uri_complete);
  // Approval arrives: the routed screen is the one the window was on.
  await event(page, 'session', signedIn);
  await event(page, 'account', { email: 'ann.berger@example.org' });
  await page.waitForSelector('[data-screen="history"]');
  check('signing in: approval shows the shell on its route', true);
  await finish('signing in', s);
}

// Signed in, first use: the welcome dialog, then never again on this storage.
{
  const s = await open(base(signedIn), '/');
  const { page } = s;
  await page.waitForSelector('[role=dialog]');
  check('welcome: heading', (await text(page, '#welcome-title')) === 'Welcome to the pond');
  for (const height of [520, 720])
    for (const width of [560, 1100]) {
      await page.setViewportSize({ width, height });
      const box = await page.locator('[role=dialog]').boundingBox();
      check(`welcome: fits in ${width}×${height}`, box.y >= 0 && box.y + box.height <= height, JSON.stringify(box));
    }
  await page.setViewportSize(sizes[0][1]);
  await shots(page, 'welcome');
  // The keyboard stays in the dialog: it has the focus, Tab goes round its two buttons, the shell
  // behind it is inert, and Escape does nothing (only its buttons close it).
  const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim().slice(0, 40) ?? null);
  check('welcome: takes the focus', await page.evaluate(() => document.activeElement?.getAttribute('role') === 'dialog'));
  const round = [];
  for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab']) {
    await page.keyboard.press(key);
    round.push(await focused());
  }
  check('welcome: Tab goes round its buttons', round.join('|') === 'Look around|Make my first pond|Look around|Make my first pond|Look around', round.join('|'));
  check('welcome: the shell behind is inert', await page.locator('nav').evaluate((n) => n.closest('[inert]') !== null));
  await page.keyboard.press('Escape');
  check('welcome: Escape leaves it open', (await page.locator('[role=dialog]').count()) === 1);
  await page.getByRole('button', { name: 'Make my first pond' }).click();
  await page.waitForURL(`${origin}/ponds/new`);
  check('welcome: goes to the new pond', true);
  check('welcome: stored', (await page.evaluate(() => localStorage.getItem('welcomed'))) === '1');
  await page.reload();
  await page.waitForSelector('nav');
  check('welcome: not shown again', (await page.locator('[role=dialog]').count()) === 0);
  await finish('welcome', s);
}

// The welcome opening over a window in use gives the focus back where it was once it closes.
{
  const s = await open({ ...base(signedIn), snapshot: fx.snapshot(signedIn, { account: null }) }, '/');
  const { page } = s;
  await page.locator('nav a[href="/history"]').focus();
  await event(page, 'account', { email: 'ann.berger@example.org' });
  await page.waitForSelector('[role=dialog]');
  check('welcome over a window in use: takes the focus', await page.evaluate(() => document.activeElement?.getAttribute('role') === 'dialog'));
  await page.getByRole('button', { name: 'Look around' }).click();
  await page.waitForSelector('[role=dialog]', { state: 'detached' });
  check('welcome over a window in use: the focus goes back', await page.evaluate(() => document.activeElement?.getAttribute('href') === '/history'));
  check('welcome over a window in use: the shell is live again', await page.locator('nav').evaluate((n) => n.closest('[inert]') === null));
  await finish('welcome over a window in use', s);
}

const welcomed = async (s) => {
  await s.page.evaluate(() => localStorage.setItem('welcomed', '1'));
  await s.page.reload();
  await s.page.waitForSelector('[data-screen]:not([data-screen="loading"])');
  await s.page.evaluate(() => document.fonts.ready);
};

// Each screen of the shell, signed in with ponds; their headings, by window size.
const headings = {};
for (const [route, screen, extra] of [
  ['/', 'workbench', null],
  ['/history', 'history', async (page) => {
    check('history: one row per entry', (await page.locator('[data-entry]').count()) === 4);
    check('history: failure span', (await text(page, '[data-entry="22222222-2222-4222-8222-222222222222"] [data-failed]')) === '· 2 failed');
    check('history: sunk and expired', (await page.getByText('Sunk').count()) === 1 && (await page.getByText('Expired').count()) === 1);
    await page.getByRole('button', { name: 'Sink' }).click();
    const revoked = await sent(page, 'revoke_share');
    check('history: sink sends the entry id', revoked[0]?.args.historyId === '11111111-1111-4111-8111-111111111111');
  }],
  ['/videos', 'videos', async (page) => {
    check('videos: running line', (await page.getByText('Working on it… 46%').count()) === 1);
    check('videos: queued line', (await page.getByText('In the queue (2 ahead)').count()) === 1);
    check('videos: dot on the entry', (await page.locator('nav a[href="/videos"] [data-busy]').count()) === 1);
  }],
  ['/account', 'account', async (page) => {
    check('account: email', (await text(page, '[data-email]')) === 'ann.berger@example.org');
    check('account: refreshed once', (await sent(page, 'refresh_account')).length === 1);
  }],
  ['/settings', 'settings', async (page) => {
    await page.waitForSelector('[data-hot-folders]');
    await page.getByText('Let AI tools on this computer read my ponds').waitFor();
    check('settings: a typed word can be selected', (await page.locator('input[type=text]').first().evaluate((e) => getComputedStyle(e).userSelect)) === 'text');
    check('settings: default folder text', (await text(page, '[data-destination]')) === '~/Downloads/File Narvalet');
    check('settings: menu notice', (await page.locator('[data-menu-notice]').count()) === 1);
    check('settings: quoted command line', (await page.getByText('claude mcp add file-narvalet -- "/home/ann/Apps/File Narvalet.AppImage" mcp').count()) === 1);
    check('settings: absent file manager', (await page.locator('[data-integration="dolphin"]').innerText()).includes('(not here)'));
    await page.getByRole('combobox').nth(2).selectOption('mute');
    const saved = await sent(page, 'settings_set');
    check('settings: a change sends the whole settings', saved[0]?.args.settings.options.audioMode === 'mute' && saved[0]?.args.settings.dropOperations.length === 1);
  }],
  ['/ponds/nowhere/else', 'missing', async (page) => {
    check('unknown route: 404', (await text(page, '[data-screen="error"] h1')) === '404');
  }]
]) {
  const s = await open(base(signedIn), route);
  await welcomed(s);
  await s.page.waitForSelector(`[data-screen="${screen === 'missing' ? 'error' : screen}"]`);
  check(`${screen}: shown in the shell`, (await s.page.locator('nav').count()) === 1);
  if (extra) await extra(s.page);
  for (const [label, size] of sizes) {
    await resized(s.page, size);
    const starts = await navLabelStarts(s.page);
    check(`${screen}-${label}: the navigation's labels line up`, starts.length === 1, JSON.stringify(starts));
    if (screen !== 'workbench') (headings[label] ??= []).push([screen, await headingAt(s.page)]);
    if (screen === 'history') check(`history-${label}: the failure span keeps to one line`, (await linesOf(s.page, '[data-failed]')) === 1);
  }
  await s.page.setViewportSize(sizes[0][1]);
  if (screen === 'settings') {
    // Screenshots of the whole scrolling column, a piece at a time.
    await shots(s.page, screen);
    await s.page.locator('main').evaluate((m) => m.scrollBy(0, 700));
    await shots(s.page, `${screen}-2`);
    await s.page.locator('main').evaluate((m) => m.scrollBy(0, 700));
    await shots(s.page, `${screen}-3`);
    // The hot-folder editor and the disclosures, open.
    await s.page.getByRole('button', { name: 'Add a hot folder' }).click();
    for (const summary of await s.page.locator('summary').all()) await summary.click();
    await s.page.locator('[data-editor]').scrollIntoViewIfNeeded();
    await shots(s.page, `${screen}-editor`);
  } else {
    await shots(s.page, screen);
  }
  await finish(screen, s);
}
for (const [label, placed] of Object.entries(headings))
  check(`screens-${label}: every heading starts where the others do`, new Set(placed.map(([, x]) => x)).size === 1, JSON.stringify(placed));

// An update waits for a restart.
{
  const scenario = base(signedIn);
  scenario.answers = { ...fx.answers, pending_update: { version: '0.3.0' } };
  const s = await open(scenario, '/history');
  await welcomed(s);
  const { page } = s;
  await page.waitForSelector('[data-update]');
  check('update: banner text', (await text(page, '[data-update] span')) === 'File Narvalet 0.3.0 is ready.');
  await shots(page, 'update');
  await page.getByRole('button', { name: 'Restart to update' }).click();
  check('update: restart sent', (await sent(page, 'restart_to_update')).length === 1);
  await finish('update', s);
}

// An error thrown: an uncaught error reaches the core and nothing shows; an open the desktop
// refuses says why in the toast, and a change the core couldn't save shows its sentence on the
// screen and is not made; neither of those is reported, since the user was told.
{
  const scenario = base(signedIn);
  scenario.fail = { reveal: 'That file is gone', history_clear: 'Couldn’t save the history: No space left on device' };
  const s = await open(scenario, '/history');
  await welcomed(s);
  const { page } = s;
  await page.waitForSelector('[data-screen="history"]');
  await page.evaluate(() => setTimeout(() => { throw new Error('boom at the page'); }));
  await page.waitForFunction(() => window.__fake.sent.some((s) => s.cmd === 'report_error'));
  const reports = (await sent(page, 'report_error')).map((r) => r.args.message);
  check('error: the uncaught error reported', reports.some((m) => m.includes('boom at the page')), JSON.stringify(reports));
  check('error: nothing shown', (await page.locator('[role=alert]').count()) === 0);
  await page.getByRole('button', { name: 'Show output' }).first().click();
  await page.waitForSelector('[data-toast]');
  check('error: the refused open said', (await text(page, '[data-toast] p')) === 'That file is gone');
  await page.getByRole('button', { name: 'Clear history' }).click();
  await page.waitForSelector('[data-screen="history"] [role=alert]');
  check('error: the failed save said',
    (await text(page, '[data-screen="history"] [role=alert]')) === 'Couldn’t save the history: No space left on device');
  check('error: the failed save kept the list', (await page.locator('[data-entry]').count()) === 4);
  const after = (await sent(page, 'report_error')).map((r) => r.args.message);
  check('error: what was said not reported', !after.some((m) => m.includes('No space left') || m.includes('That file is gone')),
    JSON.stringify(after));
  // The failure made on purpose that no one was told of is the only one.
  await finish('error', s, ['page error: boom at the page']);
}

// axe runs beside the pages' policy, not through it: after it has audited a screen, a script the
// pages did not bring is still refused and the refusal still counted.
{
  const s = await open(base({ state: 'signedOut', error: null }), '/');
  const { page } = s;
  await checkAccessible(page, 'policy beside axe', check);
  const ran = await page.evaluate(() => {
    window.__ran = false;
    const script = document.createElement('script');
    script.textContent = 'window.__ran = true';
    document.body.append(script);
    return window.__ran;
  });
  await page.waitForFunction(() => window.__fake.violations.length > 0);
  check('policy beside axe: an unlisted script does not run', ran === false);
  check('policy beside axe: its refusal is counted', (await page.evaluate(() => window.__fake.violations)).every((v) => v.startsWith('script-src')));
  await s.context.close();
}

// The drop window keeps its own screen while signed out and after "navigate".
{
  const s = await open(base({ state: 'signedOut', error: null }), '/drop');
  await event(s.page, 'navigate', '/');
  // Events are taken in order: once the next one shows, the navigate was taken, and left alone.
  await event(s.page, 'activity', 'Chewing 1 file…');
  await s.page.locator('[data-prompt]', { hasText: 'Chewing 1 file…' }).waitFor();
  check('drop: stays on its screen', (await s.page.locator('[data-screen]').getAttribute('data-screen')) === 'drop');
  check('drop: no navigation', (await s.page.locator('nav').count()) === 0);
  await finish('drop', s);
}

// Loading: until the snapshot arrives the mascot bounces.
{
  const context = await browser.newContext({ viewport: sizes[0][1], reducedMotion: 'no-preference' });
  await serve(context, site);
  await context.addInitScript(withScenario({ ...base(signedIn), hold: ['app_state'] }));
  const page = await context.newPage();
  await page.goto(origin + '/');
  await page.waitForSelector('[data-screen="loading"]');
  check('loading: the mascot bounces', (await page.locator('.animate-bounce').evaluate((e) => getComputedStyle(e).animationDuration)) === '1s');
  check('loading: labelled', (await page.getByRole('img', { name: 'Loading' }).count()) === 1);
  await shots(page, 'loading');
  await context.close();
}

await browser.close();
console.log(`screenshots in ${relative(process.cwd(), artefacts) || '.'}`);
if (failures.length) {
  console.log(`${failures.length} failed`);
  process.exit(1);
}
