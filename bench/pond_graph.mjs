// The pond graph in chromium with a scripted core. For 120 entities and 300 links (plus the
// documents that name them): how long from opening the Graph tab to a finished layout, and from
// a new reply to its finished relayout, with and without the animation, and how many frames a
// second panning and zooming draws. For a pond at a real size (1,000 documents, see
// ui/tests/browser/big-graph.js): the time from opening the tab to a laid-out graph, to the
// first hover drawn after it, and the page's longest tasks meanwhile (long-task entries); then the
// same without its documents.
// With BIG_ONLY=1 only the pond at a real size, RUNS times (default 1).
// Usage: node bench/pond_graph.mjs [built site, default build/ui/site]
import { resolve } from 'node:path';
import { graphOf, openPage, ponds, state } from '../ui/tests/browser/pond-fixtures.mjs';
import { launch } from '../ui/tests/browser/serve.mjs';

const site = resolve(process.argv[2] ?? 'build/ui/site');
const runs = 5;
const browser = await launch();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const summary = (xs) => `median ${median(xs).toFixed(0)} ms, worst ${Math.max(...xs).toFixed(0)} ms over ${xs.length} runs`;

// Long tasks of the page from its start, kept on the window.
const watchTasks = `window.__tasks = [];
new PerformanceObserver((list) => { for (const e of list.getEntries()) window.__tasks.push(e.duration); }).observe({ type: 'longtask', buffered: true });`;
const takeTasks = (page) => page.evaluate(() => window.__tasks.splice(0));

// Waits in the page for the graph's laid-out flag to turn true after `mark`, then for the next
// frame to be drawn; answers the time from `mark`.
const laidOutSince = (mark) =>
  new Promise((done) => {
    const look = () => {
      const box = document.querySelector('[data-graph]');
      if (box && window.__graphSentAt > mark && box.dataset.laidOut === 'true')
        requestAnimationFrame(() => setTimeout(() => done(performance.now() - mark), 0));
      else setTimeout(look, 5);
    };
    look();
  });

const openTab = async (page) => {
  await page.getByRole('tab', { name: /^Chat/ }).click();
  const mark = await page.evaluate(() => performance.now());
  await page.getByRole('tab', { name: /^Graph/ }).click();
  return page.evaluate(laidOutSince, mark);
};

for (const motion of process.env.BIG_ONLY ? [] : ['reduce', 'no-preference']) {
  const s = await openPage(browser, site, `/ponds/${ponds[1].id}`, state(), { reducedMotion: motion });
  const { page } = s;
  await page.evaluate(watchTasks);
  const opened = [];
  for (let i = 0; i < runs; i++) opened.push(await openTab(page));
  const again = [];
  for (let i = 0; i < runs; i++) {
    const box = page.getByLabel('Documents');
    const mark = await page.evaluate(() => performance.now());
    await ((await box.isChecked()) ? box.uncheck() : box.check());
    again.push(await page.evaluate(laidOutSince, mark));
  }
  const counts = await page.evaluate(`[${graphOf}.nodes().length, ${graphOf}.edges().length]`);
  const name = motion === 'reduce' ? 'reduced motion' : 'animated';
  console.log(`graph tab opened (${name}), ${counts[0]} nodes, ${counts[1]} edges, until laid out and drawn: ${summary(opened)}`);
  console.log(`a new reply (${name}), until laid out and drawn: ${summary(again)}`);
  console.log(`longest task: ${Math.max(0, ...(await takeTasks(page))).toFixed(0)} ms`);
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

// A pond at a real size, with documents shown (the tab's first view).
for (let run = 0; run < Number(process.env.RUNS ?? 1); run++) {
  const s = await openPage(browser, site, `/ponds/${ponds[1].id}`, state({ bigGraph: {} }));
  const { page } = s;
  await page.evaluate(watchTasks);
  const mark = await page.evaluate(() => performance.now());
  await page.getByRole('tab', { name: /^Graph/ }).click();
  const laidOut = await page.evaluate(laidOutSince, mark);
  const counts = await page.evaluate(`[${graphOf}.nodes().length, ${graphOf}.edges().length]`);
  // Interactive: a hover on the most mentioned entity brings its document links in and fades
  // the rest (a slice a task): the time to its first frame, and to the frame that shows all of
  // it; then the same for the pointer leaving.
  const hovered = await page.evaluate(
    `new Promise((done) => {
      const cy = ${graphOf};
      const frame = () => new Promise((next) => requestAnimationFrame(() => setTimeout(next, 0)));
      const until = async (test) => { while (!test()) await new Promise((next) => setTimeout(next, 5)); await frame(); };
      const t = performance.now();
      const e1 = cy.$id('e1');
      e1.emit('mouseover');
      frame().then(async () => {
        const first = performance.now() - t;
        await until(() => cy.$('.near').length > 0 && cy.$('.faded').length === cy.elements().length - e1.closedNeighborhood().length);
        const all = performance.now() - t;
        const u = performance.now();
        e1.emit('mouseout');
        await until(() => cy.$('.faded, .near').length === 0);
        done([first, all, performance.now() - u]);
      });
    })`
  );
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
  const tasks = await takeTasks(page);
  console.log(
    `real size, ${counts[0]} nodes, ${counts[1]} edges: laid out and drawn ${laidOut.toFixed(0)} ms after opening the tab, ` +
      `a hover's first frame ${hovered[0].toFixed(0)} ms later, all of it ${hovered[1].toFixed(0)} ms, undone ${hovered[2].toFixed(0)} ms; longest task ${Math.max(0, ...tasks).toFixed(0)} ms, ` +
      `${tasks.filter((t) => t > 200).length} of ${tasks.length} long tasks over 200 ms`
  );
  // The documents switched off: the reply without them replaces the graph with them. With
  // PROFILE=FILE, the page's processor profile of this step is written to FILE (.cpuprofile).
  const profiling = process.env.PROFILE ? await page.context().newCDPSession(page) : null;
  if (profiling) {
    await profiling.send('Profiler.enable');
    await profiling.send('Profiler.setSamplingInterval', { interval: 200 });
    await profiling.send('Profiler.start');
  }
  const off = await page.evaluate(() => performance.now());
  await page.getByLabel('Documents').uncheck();
  const without = await page.evaluate(laidOutSince, off);
  await page.evaluate(() => new Promise((done) => setTimeout(done, 600)));
  if (profiling) {
    const { profile } = await profiling.send('Profiler.stop');
    (await import('node:fs')).writeFileSync(process.env.PROFILE, JSON.stringify(profile));
  }
  const offTasks = await takeTasks(page);
  const offCounts = await page.evaluate(`[${graphOf}.nodes().length, ${graphOf}.edges().length]`);
  console.log(
    `real size without documents, ${offCounts[0]} nodes, ${offCounts[1]} edges: laid out and drawn ${without.toFixed(0)} ms after the switch; ` +
      `longest task ${Math.max(0, ...offTasks).toFixed(0)} ms, ${offTasks.filter((t) => t > 200).length} of ${offTasks.length} long tasks over 200 ms`
  );
  await s.context.close();
}
await browser.close();
