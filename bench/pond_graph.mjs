// The pond graph in chromium with a scripted core: how long 120 entities and 300 links (plus the
// documents that name them) take from the reply to a finished layout, with and without the
// animation, and how many frames a second panning and zooming draws.
// Usage: node bench/pond_graph.mjs [built site, default build/ui/site]
import { resolve } from 'node:path';
import { graphOf, openPage, ponds, state } from '../ui/tests/browser/pond-fixtures.mjs';
import { launch } from '../ui/tests/browser/serve.mjs';

const site = resolve(process.argv[2] ?? 'build/ui/site');
const runs = 5;
const browser = await launch();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Time from the core's reply to the end of the layout, read in the page on the next frames (a
// layout without animation ends within the reply's own task).
const untilLaidOut = (mark) =>
  new Promise((done) => {
    const box = document.querySelector('[data-graph]');
    const look = (now) => {
      if (window.__graphSentAt > mark && box.dataset.laidOut === 'true') done(now - window.__graphSentAt);
      else requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });

for (const motion of ['reduce', 'no-preference']) {
  const s = await openPage(browser, site, `/ponds/${ponds[1].id}`, state(), { reducedMotion: motion });
  const { page } = s;
  await page.getByRole('tab', { name: /^Graph/ }).click();
  await page.waitForSelector('[data-graph][data-laid-out=true]', { timeout: 30000 });
  const times = [];
  for (let i = 0; i < runs; i++) {
    const box = page.getByLabel('Documents');
    const mark = await page.evaluate(() => performance.now());
    await ((await box.isChecked()) ? box.uncheck() : box.check());
    times.push(await page.evaluate(untilLaidOut, mark));
  }
  const counts = await page.evaluate(`[${graphOf}.nodes().length, ${graphOf}.edges().length]`);
  console.log(
    `layout (${motion === 'reduce' ? 'reduced motion' : 'animated'}), ${counts[0]} nodes, ${counts[1]} edges: ` +
      `median ${median(times).toFixed(0)} ms, worst ${Math.max(...times).toFixed(0)} ms over ${runs} runs`
  );
  if (motion === 'no-preference') {
    const fps = await page.evaluate(`new Promise((done) => {
      const cy = ${graphOf};
      let frames = 0;
      const start = performance.now();
      const step = (now) => {
        frames++;
        cy.panBy({ x: Math.sin(frames / 10) * 6, y: Math.cos(frames / 10) * 4 });
        cy.zoom({ level: 1 + 0.4 * Math.sin(frames / 25), renderedPosition: { x: 400, y: 220 } });
        if (now - start < 3000) requestAnimationFrame(step);
        else done(frames / ((now - start) / 1000));
      };
      requestAnimationFrame(step);
    })`);
    console.log(`pan and zoom: ${fps.toFixed(1)} frames per second`);
  }
  await s.context.close();
}
await browser.close();
