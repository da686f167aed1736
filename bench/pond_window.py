"""The pond screens in the real window (WebKitGTK), driven by WebKitWebDriver over the desktop
harness (tests/desktop/harness.cpp). Two parts:

  graph  the harness's own pond graph (120 entities, 300 links, 4 documents with 20 more): the
         time from the Graph tab's click to the graph laid out and drawn, and each step the page
         marked on the way ("graph:…" marks), the first showing and a new payload, ROUNDS times,
         each in a window of its own; with the processor time the window's web process used
         meanwhile (all its threads), which a loaded machine does not stretch as it does the wall
         times
  tabs   the benchmark pond's replies (bench_pond_size replies DIR OUT): for each pond tab, the
         time from the action to its first screenful and the page's longest task until the page
         is still (the whole list drawn). WebKit lists
         no long tasks, so a timer in the page beats as often as the page lets it, and the longest
         gap between two beats is the longest task (with the frames drawn in it, as a person
         waits for them). The harness reads the reply files in the window's process, so none of
         the page's time is the harness's; with --detail, each step's tasks of 200 ms or more
         and when its replies came

Run under a private X server: tests/desktop/with-display.sh python3 bench/pond_window.py
    <desktop-harness> graph [ROUNDS]
    <desktop-harness> tabs <replies folder> [--detail]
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


def web_process(driver):
    """The pid of the window's web process (the page's JavaScript, its worker and its drawing),
    among the driver's descendants, or None."""
    children = {}
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/comm") as f:
                children.setdefault(int(fields[1]), []).append((int(entry), f.read().strip()))
        except (OSError, ValueError, IndexError):
            continue
    todo = [driver.process.pid]
    while todo:
        for pid, name in children.get(todo.pop(), []):
            if name.startswith("WebKitWebProces"):
                return pid
            todo.append(pid)
    return None


def cpu_ms(pid):
    """The processor time a process has used so far (all its threads), in milliseconds; on a
    loaded machine the wall times above stretch, this does not."""
    if pid is None:
        return 0
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def graph_round(driver):
    run = driver.run
    page = web_process(driver)
    run("""
const done = arguments[1];
__narvBridge.invoke('emit', {name: 'session', payload: {state: 'signedIn'}})
  .then(() => __narvBridge.invoke('emit', {name: 'ponds', payload: [arguments[0]]})).then(() => done());""", POND)
    link = "document.querySelector('a[href=\"/ponds/%s\"]')" % POND["id"]
    driver.wait_true(link, "the pond's link")
    run("%s.click(); arguments[0]();" % link)
    tab = "[...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.trim() === 'Graph')"
    driver.wait_true(tab, "the Graph tab")
    used = cpu_ms(page)
    first = run(tab + ".click();" + GRAPH)
    if isinstance(first, dict):
        first["cpu"] = cpu_ms(page) - used
    used = cpu_ms(page)
    again = run("document.querySelector('[data-tab-graph] input[type=checkbox]').click();" + GRAPH)
    if isinstance(again, dict):
        again["cpu"] = cpu_ms(page) - used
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
            print(f"round {r + 1}, {name}: drawn {got['drawn']} ms, web process busy {got['cpu']:.0f} ms "
                  f"({got['nodes']} nodes, {got['edges']} edges); "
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
// When each reply reached the page (the window hands it over in a task of its own), and its size.
window.__replies = [];
const core = window.webkit.messageHandlers.core;
const post = core.postMessage.bind(core);
core.postMessage = (message) => {
  const from = performance.now();
  return post(message).then((raw) => {
    window.__replies.push([JSON.parse(message).cmd, Math.round(from), Math.round(performance.now()), typeof raw === 'string' ? raw.length : 0]);
    return raw;
  });
};
done();"""

LONGEST = """
const [since, done] = arguments;
// Still: half a second without a task of 50 ms or more (the rest of a long list drawn by then).
const began = performance.now();
const still = () => new Promise((next) => (function look() {
  const ends = window.__beats.gaps.map((e) => e.start + e.duration);
  if (performance.now() - Math.max(began, ...ends) > 500 || performance.now() - began > 60000) return next();
  setTimeout(look, 50);
})());
still().then(() => {
  const page = window.__beats.gaps.filter((e) => e.start >= since);
  const replies = window.__replies.filter((r) => r[1] >= since).map(([cmd, from, to, size]) => `${cmd} ${size} chars asked ${Math.round(from - since)} came ${Math.round(to - since)}`);
  done({ longest: Math.max(0, ...page.map((e) => e.duration)), count: page.length, replies,
         gaps: page.filter((e) => e.duration >= 200).map((e) => `${Math.round(e.start - since)}+${Math.round(e.duration)}`) });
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
        driver.wait_true(WAIT_BOOT, "the page to boot")
        # Welcomed already: the page starts again without its welcome. A wait begun on the page
        # that goes is ended by its going, so it is asked again on the new page.
        driver.run("localStorage.setItem('welcomed', '1'); window.__old = true; arguments[0](); setTimeout(() => location.reload(), 0);")
        for _ in range(20):
            try:
                if driver.wait_true("!window.__old && (" + WAIT_BOOT + ")", "the page to boot again"):
                    break
            except RuntimeError:
                time.sleep(0.1)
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
        step("documents", tab("Documents"), "document.querySelectorAll('[data-document]').length >= 40")
        step("search (\"network configuration\")", tab("Search") + """;
let box;
while (!(box = document.querySelector('input[placeholder^="Search "]'))) await new Promise((next) => setTimeout(next, 20));
box.value = 'network configuration'; box.dispatchEvent(new Event('input', { bubbles: true }));
await new Promise((next) => setTimeout(next, 0));
box.form.requestSubmit()""",
             "document.querySelectorAll('[data-hit]').length > 0")
        step("things (the list)", tab("Things"), "document.querySelectorAll('[data-entity]').length >= 40")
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
        # The switch off: the reply without documents replaces the one with them.
        step("graph (without documents)", """
window.__drawnBefore = performance.getEntriesByName('graph:drawn').length;
document.querySelector('[data-tab-graph] input[type=checkbox]').click()""",
             "document.querySelector('[data-graph]')?.dataset.laidOut === 'true' && performance.getEntriesByName('graph:drawn').length > window.__drawnBefore")
    finally:
        driver.close()
    print(f"the real window (WebKitGTK); the benchmark pond's replies from {replies}")
    print("tab".ljust(58) + "first screen".rjust(14) + "longest task".rjust(14) + "  tasks of 50 ms or more")
    for name, shown, r in rows:
        shown_text = "timeout" if shown is None else f"{shown:.0f} ms"
        print(name.ljust(58) + shown_text.rjust(14) + f"{r['longest']:.0f} ms".rjust(14) + f"  {r['count']}")
    if "--detail" in sys.argv:
        for name, _, r in rows:
            print(f"{name}: tasks of 200 ms or more (from the action, ms): {', '.join(r['gaps']) or 'none'}; replies: {'; '.join(r['replies'])}")


if __name__ == "__main__":
    part = sys.argv[2] if len(sys.argv) > 2 else None
    if part == "graph":
        graph(int(sys.argv[3]) if len(sys.argv) > 3 else 3)
    elif part == "tabs" and len(sys.argv) > 3:
        tabs(sys.argv[3])
    else:
        sys.exit(__doc__)
