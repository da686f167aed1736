// The built pages' weight: the whole set as served and as embedded (brotli), and the scripts the
// first screen loads, compressed; plus the page-side time from loading the boot page to the
// signed-in shell in chromium with a scripted core.
// Usage: node bench/pages.mjs [built site, default build/ui/site]
import { readFileSync } from 'node:fs';
import { brotliCompressSync, constants, gzipSync } from 'node:zlib';
import { relative, resolve } from 'node:path';
import { launch, origin, serve, walk, withScenario } from '../ui/tests/browser/serve.mjs';
import * as fx from '../ui/tests/browser/fixtures.mjs';

const site = resolve(process.argv[2] ?? 'build/ui/site');
const br = (bytes) => brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
const kb = (n) => `${(n / 1000).toFixed(1)} KB`;

const files = walk(site).map((p) => ({ path: '/' + relative(site, p), bytes: readFileSync(p) }));
const total = files.reduce((s, f) => s + f.bytes.length, 0);
const packed = files.reduce((s, f) => s + br(f.bytes), 0);
console.log(`files: ${files.length}`);
console.log(`whole set served: ${kb(total)} (embedded as brotli: ${kb(packed)})`);
for (const kind of ['.js', '.css', '.woff2', '.html']) {
  const of = files.filter((f) => f.path.endsWith(kind));
  console.log(`  ${kind.padEnd(6)} ${String(of.length).padStart(3)} files ${kb(of.reduce((s, f) => s + f.bytes.length, 0))}`);
}

const browser = await launch();
for (const [name, path, session] of [
  ['sign-in screen', '/', { state: 'signedOut', error: null }],
  ['signed-in shell', '/', { state: 'signedIn' }]
]) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 720 } });
  await serve(context, site);
  await context.addInitScript(
    withScenario({ snapshot: fx.snapshot(session), answers: fx.answers })
  );
  await context.addInitScript(() => localStorage.setItem('welcomed', '1'));
  const page = await context.newPage();
  const scripts = new Set();
  page.on('request', (r) => r.url().endsWith('.js') && scripts.add(new URL(r.url()).pathname));
  const times = [];
  for (let i = 0; i < 5; i++) {
    const t0 = Date.now();
    await page.goto(origin + path);
    await page.waitForSelector(session.state === 'signedIn' ? 'nav' : '[data-screen="sign-in"]');
    times.push(Date.now() - t0);
  }
  const loaded = files.filter((f) => scripts.has(f.path));
  const raw = loaded.reduce((s, f) => s + f.bytes.length, 0);
  const gz = loaded.reduce((s, f) => s + gzipSync(f.bytes, { level: 9 }).length, 0);
  const brs = loaded.reduce((s, f) => s + br(f.bytes), 0);
  times.sort((a, b) => a - b);
  console.log(`${name}: ${loaded.length} scripts, ${kb(raw)} raw, ${kb(gz)} gzip, ${kb(brs)} brotli; ` +
    `boot page to screen p50 ${times[2]} ms (min ${times[0]}, max ${times[4]})`);
  await context.close();
}
await browser.close();
