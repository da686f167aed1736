// Serves a built page set to chromium as the program does: every route answered by the boot page,
// the pages' policy with the hashes of their scripts, nothing from the network.
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { extname, join } from 'node:path';
import { chromiumSaid } from './chromium-output.mjs';
import { chromium } from 'playwright-core';
import { WAIT_LIMIT_MS } from '../wait-limit.mjs';

export const browserPath = '/usr/bin/chromium';
export const origin = 'https://app.narv.test';

// The program's built-in policy; the hashes are added to script-src as the program adds them.
const basePolicy =
  "default-src 'self'; img-src 'self' asset: http://asset.localhost data: blob:; " +
  "style-src 'self' 'unsafe-inline'; font-src 'self' data:; connect-src ipc: http://ipc.localhost";
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.json': 'application/json', '.svg': 'image/svg+xml' };

export const walk = (dir) =>
  readdirSync(dir).flatMap((n) => (statSync(join(dir, n)).isDirectory() ? walk(join(dir, n)) : [join(dir, n)]));

export function policyFor(site) {
  const hash = (bytes) => `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;
  const scripts = walk(site).filter((p) => p.endsWith('.js')).map((p) => hash(readFileSync(p)));
  const index = readFileSync(join(site, 'index.html'), 'utf8');
  const inline = [...index.matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/g)].map((m) => hash(m[1]));
  return `${basePolicy}; script-src 'self' ${[...scripts, ...inline].join(' ')}`;
}

// Answers the context's requests from the site; anything else is refused and noted. Every wait
// in the context (selectors, functions, navigations) has the one wait limit.
export async function serve(context, site, refused = []) {
  context.on('page', (page) =>
    page.on('crash', () => console.log(`the page at ${page.url()} crashed; what chromium said last:\n${chromiumSaid()}`))
  );
  context.setDefaultTimeout(WAIT_LIMIT_MS);
  context.setDefaultNavigationTimeout(WAIT_LIMIT_MS);
  const policy = policyFor(site);
  await context.route(`${origin}/**`, (route) => {
    const url = new URL(route.request().url());
    let file = join(site, decodeURIComponent(url.pathname));
    if (!file.startsWith(site) || !existsSync(file) || statSync(file).isDirectory()) file = join(site, 'index.html');
    const type = types[extname(file)] ?? 'application/octet-stream';
    const headers = { 'content-type': type };
    if (type === 'text/html') headers['content-security-policy'] = policy;
    return route.fulfill({ status: 200, headers, body: readFileSync(file) });
  });
  await context.route((url) => !url.href.startsWith(origin), (route) => {
    refused.push('network: ' + route.request().url());
    return route.abort();
  });
}

// Chromium, which says what it printed last if it ends before the scenario closes it. A chromium
// that dies while it starts (seen once, by a signal, before any page existed) is started once more,
// having printed what happened: the scenarios test the pages, not chromium's start.
export async function launch() {
  try {
    return await launchOnce();
  } catch (error) {
    console.log(`chromium did not start; starting it once more. What happened:\n${error.message}`);
    return launchOnce();
  }
}

async function launchOnce() {
  const browser = await chromium.launch({
    executablePath: browserPath,
    headless: true,
    timeout: WAIT_LIMIT_MS,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      // The compositor on a thread of the browser. A separate GPU process that ends is started
      // again, but after a few such ends chromium gives up ("GPU process isn't usable") and every
      // waiting step fails with "Target page, context or browser has been closed".
      '--in-process-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync'
    ]
  });
  let closing = false;
  let ended = false;
  const close = browser.close.bind(browser);
  browser.close = (...options) => {
    closing = true;
    return close(...options);
  };
  browser.on('disconnected', () => (ended = !closing));
  process.on('exit', () => {
    if (ended) console.log(`chromium ended before the scenario did; what it said last:\n${chromiumSaid()}`);
  });
  return browser;
}

// The animations and transitions that end (pops, wiggles, a bar filling), those a change just
// started included (they start with the next frame), have ended: the picture taken next is still.
export const still = (page) =>
  page.evaluate(async () => {
    await new Promise((r) => requestAnimationFrame(() => r()));
    const ending = document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity);
    await Promise.all(ending.map((a) => a.finished.catch(() => {})));
  });

export const fakeBridge = readFileSync(new URL('./fake-bridge.js', import.meta.url), 'utf8');
export const withScenario = (scenario) => `window.__scenario = ${JSON.stringify(scenario)};\n${fakeBridge}`;

// The window's new size, laid out and drawn: under load the resize can reach the page after the
// call that asked for it has returned.
export async function resized(page, size) {
  await page.setViewportSize(size);
  await page.waitForFunction((width) => window.innerWidth === width, size.width);
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}
