"""The pond screens in the real window (WebKitGTK), driven by WebKitWebDriver over the desktop
harness (tests/desktop/harness.cpp). Two parts:

  graph  the harness's own pond graph (120 entities, 300 links, 4 documents with 20 more): the
         time from the Graph tab's click to the graph laid out and drawn, and each step the page
         marked on the way ("graph:…" marks), the first showing and a new payload, ROUNDS times,
         each in a window of its own
  tabs   the benchmark pond's replies (bench_pond_size replies DIR OUT): for each pond tab, the
         time from the action to its content and the page's longest task meanwhile. WebKit lists
         no long tasks, so a timer in the page beats as often as the page lets it, and the longest
         gap between two beats is the longest task (with the frames drawn in it, as a person
         waits for them); the gaps while the harness reads a reply file are left out

Run under a private X server: tests/desktop/with-display.sh python3 bench/pond_window.py
    <desktop-harness> graph [ROUNDS]
    <desktop-harness> tabs <replies folder>
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "desktop"))
from webdriver import WAIT_BOOT, Driver  # noqa: E402
from wait_limit import WAIT_LIMIT_MS  # noqa: E402

harness = sys.argv[1] if len(sys.argv) > 1 else None

# The graph laid out (the laid-out flag dropped and rose again) and drawn (its first picture after
# the layout marked), with the page's marks since the click.
GRAPH = """
const done = arguments[arguments.length - 1];
const t0 = performance.now();
let taken;
const marks = () => performance.getEntriesByType('mark').filter((m) => m.name.startsWith('graph:') && m.startTime >= t0);
(function poll() {
  const box = document.querySelector('[data-graph]');
  if (box && box.dataset.laidOut === 'false' && taken === undefined) taken = performance.now() - t0;
  const drawn = marks().find((m) => m.name === 'graph:drawn');
  if (box && box.dataset.laidOut === 'true' && taken !== undefined && drawn) {
    const cy = document.querySelector('[data-graph-drawing]')._cyreg.cy;
    const steps = marks().map((m) => m.name.slice(6) + ' ' + Math.round(m.startTime - t0) +
      (m.detail && m.detail.took !== undefined ? ' (worked ' + Math.round(m.detail.took) + ')' : ''));
    return done({ drawn: Math.round(drawn.startTime - t0), nodes: cy.nodes().length, edges: cy.edges().length, steps: steps.join(', ') });
  }
  if (performance.now() - t0 > LIMIT) return done('timeout');
  setTimeout(poll, 5);
})();""".replace("LIMIT", str(WAIT_LIMIT_MS))

POND = {"id": "5c0ffee0-0000-4000-8000-000000000001", "name": "Contracts", "folders": ["/srv/contracts"],
        "mode": "local", "template": "general", "locked": False, "closed": False, "masking": None,
        "answers": False, "entities": 120, "running": False, "documents": 4, "progress": None}


def graph_round(driver):
    run = driver.run
    run("""
const done = arguments[1];
__narvBridge.invoke('emit', {name: 'session', payload: {state: 'signedIn'}})
  .then(() => __narvBridge.invoke('emit', {name: 'ponds', payload: [arguments[0]]})).then(() => done());""", POND)
    link = "document.querySelector('a[href=\"/ponds/%s\"]')" % POND["id"]
    driver.wait_true(link, "the pond's link")
    run("%s.click(); arguments[0]();" % link)
    tab = "[...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.trim() === 'Graph')"
    driver.wait_true(tab, "the Graph tab")
    first = run(tab + ".click();" + GRAPH)
    again = run("document.querySelector('[data-tab-graph] input[type=checkbox]').click();" + GRAPH)
    return first, again


def graph(rounds):
    for r in range(rounds):
        driver = Driver()
        try:
            driver.start(harness, ["--automation"])
            driver.wait_true(WAIT_BOOT, "the page to boot")
            first, again = graph_round(driver)
        finally:
            driver.close()
        for name, got in (("first showing", first), ("a new payload", again)):
            if not isinstance(got, dict):
                print(f"round {r + 1}, {name}: {got}")
                continue
            print(f"round {r + 1}, {name}: drawn {got['drawn']} ms ({got['nodes']} nodes, {got['edges']} edges); "
                  f"steps: {got['steps']}", flush=True)


# Beats as often as the page lets a timer run; a gap of 50 ms or more is kept as a long task.
HEARTBEAT = """
const done = arguments[0];
const beats = (window.__beats = { last: performance.now(), gaps: [] });
(function beat() {
  const now = performance.now();
  if (now - beats.last >= 50) beats.gaps.push({ start: beats.last, duration: now - beats.last });
  beats.last = now;
  setTimeout(beat, 0);
})();
// The reply files' reading is the harness's, not the page's: the time from the ask to the reply.
window.__harness = [];
const invoke = __narvBridge.invoke;
__narvBridge.invoke = (...args) => {
  const from = performance.now();
  return invoke(...args).finally(() => window.__harness.push([from, performance.now(), args[0]]));
};
done();"""

LONGEST = """
const [since, done] = arguments;
const frame = () => new Promise((next) => requestAnimationFrame(() => setTimeout(next, 0)));
frame().then(frame).then(() => {
  const inHarness = (e) => window.__harness.some(([from, to]) => e.start + e.duration > from && e.start < to && to - from > 50);
  const gaps = window.__beats.gaps.filter((e) => e.start >= since);
  const page = gaps.filter((e) => !inHarness(e));
  done({ longest: Math.max(0, ...page.map((e) => e.duration)), count: page.length,
         harness: Math.max(0, ...gaps.filter(inHarness).map((e) => e.duration)) });
});"""

READY = """
const [limit, done] = arguments; const t0 = performance.now();
(function poll() {
  let v; try { v = (CONDITION); } catch (e) { v = false; }
  if (v) return done(performance.now());
  if (performance.now() - t0 > limit) return done(null);
  requestAnimationFrame(poll);
})();"""


def tabs(replies):
    pond_id = "b3e7c0de-0000-4000-8000-000000001200"
    driver = Driver()
    rows = []
    try:
        driver.start(harness, ["--automation", "--replies", replies])
        driver.run("localStorage.setItem('welcomed', '1'); location.reload(); arguments[0]();")
        driver.wait_true(WAIT_BOOT, "the page to boot")
        driver.run(HEARTBEAT)
        now = lambda: driver.run("arguments[0](performance.now());")

        def step(name, act, ready):
            print(f"{name}…", file=sys.stderr, flush=True)
            since = now()
            driver.run("(async () => { " + act + " })().catch((e) => console.error(e)); arguments[0]();")
            at = driver.run(READY.replace("CONDITION", ready), WAIT_LIMIT_MS)
            shown = (at - since) if at is not None else None
            rows.append((name, shown, driver.run(LONGEST, since)))

        tab = lambda name: ("[...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.trim().startsWith(%r)).click()" % name)
        step("status (the pond screen opened, its documents counted)",
             "document.querySelector('a[href=\"/ponds/%s\"]').click()" % pond_id,
             "/Documents \\(\\d{3,}\\)/.test(document.querySelector('[role=tablist]')?.textContent ?? '')")
        step("documents", tab("Documents"), "document.querySelectorAll('[data-document]').length > 1000")
        step("search (\"network configuration\")", tab("Search") + """;
await new Promise((next) => setTimeout(next, 0));
const box = document.querySelector('input[placeholder^="Search "]');
box.value = 'network configuration'; box.dispatchEvent(new Event('input', { bubbles: true }));
await new Promise((next) => setTimeout(next, 0));
[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Search').click()""",
             "document.querySelectorAll('[data-hit]').length > 0")
        step("things (the list)", tab("Things"), "document.querySelectorAll('[data-entity]').length >= 500")
        step("things (the most mentioned one)", "document.querySelector('[data-entity]').click()",
             "!!document.querySelector('[data-entity-page] [data-mention]')")
        step("timeline", tab("Timeline"), "document.querySelectorAll('[data-year]').length > 0")
        step("review", tab("Review"), "document.querySelectorAll('[data-proposal]').length > 0")
        step("review (scrolled to its end once)", "document.querySelector('[data-review-more]').scrollIntoView()",
             "document.querySelectorAll('[data-proposal]').length > 40")
        step("kinds of things", "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Kinds of things…').click()",
             "!!document.querySelector('[data-ontology-editor] input')")
        step("questions (chat)", tab("Chat"), "!!document.querySelector('[data-tab-chat]')")
        step("graph (documents shown)", tab("Graph"),
             "document.querySelector('[data-graph]')?.dataset.laidOut === 'true' && performance.getEntriesByName('graph:drawn').length > 0")
    finally:
        driver.close()
    print(f"the real window (WebKitGTK); the benchmark pond's replies from {replies}")
    print("tab".padEnd(58) + "content after".padStart(14) + "longest task".padStart(14) + "  long tasks  (longest while the harness read a reply)")
    for name, shown, r in rows:
        shown_text = "timeout" if shown is None else f"{shown:.0f} ms"
        print(name.ljust(58) + shown_text.rjust(14) + f"{r['longest']:.0f} ms".rjust(14) + f"  {r['count']:10d}  ({r['harness']:.0f} ms)")


if __name__ == "__main__":
    part = sys.argv[2] if len(sys.argv) > 2 else None
    if part == "graph":
        graph(int(sys.argv[3]) if len(sys.argv) > 3 else 3)
    elif part == "tabs" and len(sys.argv) > 3:
        tabs(sys.argv[3])
    else:
        sys.exit(__doc__)
