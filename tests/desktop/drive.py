"""Drives the harness's real window through WebKitWebDriver and checks the bridge end to end.

Usage: drive.py <harness> <artefact folder> <scratch folder>
"""
import os
import sys

from wait_limit import WAIT_LIMIT_MS, until
from webdriver import WAIT_BOOT, Driver, drag

harness, artefacts, scratch = sys.argv[1:4]
failures = []
driver = Driver()
request = driver.request
run = driver.run
session = None


def tiny_png():
    """A 2 x 1 picture."""
    import struct
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"\x00" + b"\xff\x00\x00" * 2
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 1, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def check(name, got, want):
    if got != want:
        failures.append(f"{name}: got {got!r}, want {want!r}")
        print(f"FAIL {name}: got {got!r}, want {want!r}")
    else:
        print(f"ok   {name}")



try:
    driver.start(harness, ["--automation"])
    session = driver.session
    main = request("GET", f"/session/{session}/window")

    check("main window boots on the sign-in screen while signed out", driver.wait_true(WAIT_BOOT, "the page to boot"),
          "sign-in")
    check("the boot page's address", request("GET", f"/session/{session}/url"), "app://localhost/")

    text = 'quoted "x", <b>bold</b>, \u00e9t\u00e9 \U0001F41F'
    check("a call gets its reply", run(
        "const done = arguments[1]; __narvBridge.invoke('echo', {text: arguments[0]}).then(done, e => done('rejected ' + e));",
        text), {"text": text})
    check("a waiting command replies from the runtime", run(
        "const done = arguments[0]; __narvBridge.invoke('later_echo', {n: 5}).then(done, e => done('rejected ' + e));"),
        {"n": 5})
    check("a failing command rejects with its sentence", run(
        "const done = arguments[0]; __narvBridge.invoke('fail_with', {sentence: 'That pond is gone'})"
        ".then(() => done('resolved'), e => done(e));"), "That pond is gone")
    check("an unknown command is not found", run(
        "const done = arguments[0]; __narvBridge.invoke('pond_delet', {}).then(() => done('resolved'), e => done(e));"),
        "Command pond_delet not found")
    check("a dropped reply still settles the call", run(
        "const done = arguments[0]; __narvBridge.invoke('drop_reply', {}).then(() => done('resolved'), e => done(e));"),
        "The command did not answer")
    # A reply of tens of megabytes is one task of the page when it comes in one message: it comes
    # in parts instead, each a script of its own, and is put together exactly. A list comes as runs
    # of its items, any other value as its text.
    unit = 'quoted "x", back\\slash, \u00e9t\u00e9 \u2019 \U0001F41F\n\u0001 '
    # What the page holds when the reply is put together: the parts' count, and whether they are
    # the reply's items, read already, or parts of its text.
    PIECED = ("const [cmd, args, done] = arguments; let parts = 0, form; const reply = __narvBridge.reply;"
              "__narvBridge.reply = (name, envelope, keys) => (parts = keys.length,"
              " form = keys.every((k) => typeof __narvBridge.parts[k][0] === 'object') && envelope !== null ? 'items'"
              " : keys.every((k) => typeof __narvBridge.parts[k][0] === 'string') && envelope === null ? 'text' : 'mixed',"
              " reply(name, envelope, keys));"
              "__narvBridge.invoke(cmd, args).then(r => done([CHECK, parts > 10, form]),"
              " e => done('rejected ' + e)).finally(() => (__narvBridge.reply = reply));")
    check("a reply of 30 MB arrives whole, in parts of a script each", run(
        PIECED.replace("CHECK", "r === args.unit.repeat(args.count)"), "big", {"unit": unit, "count": 700000}),
        [True, True, "text"])
    check("a list of 30 MB arrives whole, in runs of its items a script each", run(
        PIECED.replace("CHECK", "r.length === args.count && r.every((x, i) => x.n === i && x.unit === args.unit)"),
        "big_list", {"unit": unit, "count": 400000}), [True, True, "items"])
    check("main may open the file dialog", run(
        "const done = arguments[0]; __narvBridge.invoke('answer_open', {paths: ['/tmp/a b.pdf']})"
        ".then(() => __narvBridge.invoke('plugin:dialog|open', {options: {multiple: true}})).then(done, e => done('rejected ' + e));"),
        ["/tmp/a b.pdf"])

    # A second window, then an event that reaches both.
    run("const done = arguments[0]; __narvBridge.invoke('open_drop', {}).then(done, e => done('rejected ' + e));")
    handles = until(lambda: (lambda h: len(h) >= 2 and h)(request("GET", f"/session/{session}/window/handles")))
    check("two windows", len(handles or []), 2)
    drop = next(h for h in handles if h != main)
    request("POST", f"/session/{session}/window", {"handle": drop})
    check("drop window boots on its screen", driver.wait_true(WAIT_BOOT, "the drop window to boot"), "drop")
    check("drop may not open the file dialog", run(
        "const done = arguments[0]; __narvBridge.invoke('plugin:dialog|open', {options: {}}).then(() => done('resolved'), e => done(e));"),
        "Command plugin:dialog|open not allowed by ACL")
    check("drop may call an application command", run(
        "const done = arguments[0]; __narvBridge.invoke('echo', {w: 'drop'}).then(done, e => done('rejected ' + e));"),
        {"w": "drop"})
    LISTEN = ("const done = arguments[0]; window.__pings = [];"
              "__narvBridge.listen('ping', e => window.__pings.push(e.payload)).then(() => done('listening'), e => done('rejected ' + e));")
    check("drop listens", run(LISTEN), "listening")
    request("POST", f"/session/{session}/window", {"handle": main})
    check("main listens", run(LISTEN), "listening")
    run("const done = arguments[0]; __narvBridge.invoke('emit', {name: 'ping', payload: {n: 1, s: '</script>'}}).then(done);")
    WAIT_PING = "window.__pings.length && window.__pings"
    check("the event reaches main", driver.wait_true(WAIT_PING, "the ping"), [{"n": 1, "s": "</script>"}])
    request("POST", f"/session/{session}/window", {"handle": drop})
    check("the event reaches drop", driver.wait_true(WAIT_PING, "the ping"), [{"n": 1, "s": "</script>"}])
    request("POST", f"/session/{session}/window", {"handle": main})

    check("a channel delivers 1,000 messages in order before the call settles", run("""
const done = arguments[0]; const got = [];
const ch = new __narvBridge.Channel(m => got.push(m.n));
__narvBridge.invoke('stream', {count: 1000, onDelta: ch}).then(
  r => done({reply: r, count: got.length, ordered: got.every((v, i) => v === i)}),
  e => done('rejected ' + e));"""), {"reply": {"sent": 1000}, "count": 1000, "ordered": True})

    # A value only shaped as a channel is none: the bridge lists the channels it made.
    for handle in (987654, 0):
        check(f"a channel the page never made ({handle}) is refused before the command runs", run("""
const done = arguments[1];
__narvBridge.invoke('stream', {count: 3, onDelta: {__narvChannel: arguments[0]}}).then(r => done(r), e => done('rejected ' + e));""",
            handle), "rejected invalid args `onDelta` for command `stream`: expected a channel the page made")

    # A real drag from another window onto the main window.
    files = [os.path.join(scratch, "first file.txt"), os.path.join(scratch, "second one (copy).png")]
    for f in files:
        with open(f, "wb") as out:
            out.write(tiny_png())
    run("""
const done = arguments[1]; window.__drops = []; window.__entered = false;
__narvBridge.listen('drag-enter', () => { window.__entered = true; })
  .then(() => __narvBridge.listen('drag-drop', e => window.__drops.push(e.payload)))
  .then(() => __narvBridge.invoke('drag_source', {paths: arguments[0], x: 1120, y: 600})).then(done, e => done('rejected ' + e));""",
        files)
    drag(lambda: driver.wait_true("window.__entered", "the drag to enter the window"))
    check("a drop of two files reaches the page with their paths",
          driver.wait_true("window.__drops.length && window.__drops[0].paths", "the drop"), files)

    for label, handle in (("main", main), ("drop", drop)):
        request("POST", f"/session/{session}/window", {"handle": handle})
        check(f"no policy violations in {label}", run("arguments[0](window.__narvViolations);"), [])

    request("POST", f"/session/{session}/window", {"handle": main})
    # Pictures through the asset scheme: the outputs folder loads, anything else is refused.
    outputs = os.path.join(os.environ["HOME"], ".local/share/file-narv/outputs/run 1")
    os.makedirs(outputs, exist_ok=True)
    inside = os.path.join(outputs, "page 1.png")
    outside = os.path.join(scratch, "private.png")
    for path in (inside, outside):
        with open(path, "wb") as out:
            out.write(tiny_png())
    LOAD = """
const done = arguments[1]; const img = new Image();
img.onload = () => done('loaded ' + img.naturalWidth); img.onerror = () => done('refused');
img.src = 'asset://localhost/' + encodeURIComponent(arguments[0]);"""
    check("an output file loads through the asset scheme", run(LOAD, inside), "loaded 2")
    check("a file outside the outputs folder is refused", run(LOAD, outside), "refused")
    check("an escaped .. out of the outputs folder is refused", run(LOAD, outputs + "/../../../../../../private.png"),
          "refused")
    check("a dropped file is admitted to the asset scheme", run(LOAD, files[1]), "loaded 2")
    # The pond graph in the real window: 120 entities, 300 links and 4 documents with 20 more.
    pond = {"id": "5c0ffee0-0000-4000-8000-000000000001", "name": "Contracts", "folders": ["/srv/contracts"],
            "mode": "local", "template": "general", "locked": False, "closed": False, "masking": None,
            "answers": False, "entities": 120, "running": False, "documents": 4, "progress": None}
    # Times, from the action: the drawing mounted (its module loaded), the payload taken (the
    # laid-out flag drops) and the layout finished (the flag rises again).
    GRAPH = """
const done = arguments[arguments.length - 1];
const t0 = performance.now();
const at = {};
const graph = () => document.querySelector('[data-graph]');
(function poll() {
  const box = graph();
  if (box && at.mounted === undefined) at.mounted = performance.now() - t0;
  if (box && box.dataset.laidOut === 'false' && at.taken === undefined) at.taken = performance.now() - t0;
  if (box && box.dataset.laidOut === 'true' && at.taken !== undefined) {
    const cy = document.querySelector('[data-graph-drawing]')._cyreg.cy;
    const steps = performance.getEntriesByType('mark').filter((m) => m.name.startsWith('graph:') && m.startTime >= t0)
      .map((m) => m.name.slice(6) + ' ' + Math.round(m.startTime - t0) + (m.detail && m.detail.took !== undefined ? ' (worked ' + Math.round(m.detail.took) + ')' : ''));
    return done([Math.round(at.mounted), Math.round(at.taken), Math.round(performance.now() - t0), cy.nodes().length, cy.edges().length, steps.join(', ')]);
  }
  if (performance.now() - t0 > LIMIT) return done('timeout');
  setTimeout(poll, 1);
})();""".replace("LIMIT", str(WAIT_LIMIT_MS))
    run("""
const done = arguments[1];
__narvBridge.invoke('emit', {name: 'session', payload: {state: 'signedIn'}})
  .then(() => __narvBridge.invoke('emit', {name: 'ponds', payload: [arguments[0]]})).then(() => done());""", pond)
    link = "document.querySelector('a[href=\"/ponds/%s\"]')" % pond["id"]
    check("the pond shows in the side bar", bool(driver.wait_true(link, "the pond's link")), True)
    run("%s.click(); arguments[0]();" % link)
    graph_tab = "[...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.trim() === 'Graph')"
    check("its screen opens", bool(driver.wait_true(graph_tab, "the pond screen's Graph tab")), True)
    # Every element drawn lies inside the view, with the fit's padding (40 pixels) round it.
    FRAMED = """
const cy = document.querySelector('[data-graph-drawing]')._cyreg.cy;
const bb = cy.elements().renderedBoundingBox();
const pad = 40 - 1;
arguments[0]({left: bb.x1 >= pad, top: bb.y1 >= pad, right: bb.x2 <= cy.width() - pad, bottom: bb.y2 <= cy.height() - pad});"""
    whole = {"left": True, "top": True, "right": True, "bottom": True}
    first = run(graph_tab + ".click();" + GRAPH)
    check("the graph draws every node and link", first[3:5] if isinstance(first, list) else first, [124, 320])
    check("its first picture frames all of it", run(FRAMED), whole)
    # The layout began as the reply came, before the drawing loaded, and the drawing took it over
    # (its room was the size the tab had measured).
    check("its layout begins with the reply", isinstance(first, list) and "show-begun " in first[5], True)
    # The drawing's layers are drawn in memory, not through the window's graphics driver.
    check("its canvases are drawn in memory", run("""
const layers = [...document.querySelectorAll('[data-graph-drawing] canvas')];
arguments[0](layers.length > 0 && layers.every((c) => c.getContext('2d').getContextAttributes().willReadFrequently));"""), True)
    again = run("""document.querySelector('[data-tab-graph] input[type=checkbox]').click();""" + GRAPH)
    check("without documents", again[3:5] if isinstance(again, list) else again, [120, 300])
    check("the new picture frames all of it", run(FRAMED), whole)
    if isinstance(first, list) and isinstance(again, list):
        print(f"figure: graph tab: drawing mounted {first[0]} ms, payload taken {first[1]} ms, laid out {first[2]} ms; "
              f"a new payload: taken {again[1]} ms, laid out {again[2]} ms")
        print(f"figure: graph tab steps (ms from the click): {first[5]}; a new payload: {again[5]}")
    driver.screenshot(os.path.join(artefacts, "desktop-pond-graph.png"), drawn="[data-graph-drawing] canvas")
    check("no policy violations with the graph", run("arguments[0](window.__narvViolations);"), [])
    run("history.back(); arguments[0]();")
    check("back on the first page", driver.wait_true("location.href === 'app://localhost/' && location.href",
                                                     "the way back"), "app://localhost/")
    # The page tries to leave only once its script has answered: a reply the driver waits for
    # while a navigation is under way can go missing. The page marks the try as made, and its
    # address is read after it.
    run("const done = arguments[0];"
        " setTimeout(() => { location.href = 'http://127.0.0.1:9/'; window.__narvLeft = true; }, 0); done();")
    check("the page cannot leave our pages",
          driver.wait_true("window.__narvLeft && location.href", "the page's try to leave"), "app://localhost/")
    check("the window cannot be made smaller than 560 x 520", (lambda r: (r["width"] >= 560, r["height"] >= 520))(
        request("POST", f"/session/{session}/window/rect", {"width": 300, "height": 200})), (True, True))
    # An allowed inline script runs as it is added; the policy's report comes as an event.
    violations = run("arguments[0](window.__narvViolations.length);")
    check("an inline script without a hash does not run", run("""
const done = arguments[0]; window.__ran = false;
const s = document.createElement('script'); s.textContent = 'window.__ran = true'; document.body.appendChild(s);
done(window.__ran);"""), False)
    check("the policy reports it", bool(driver.wait_true("window.__narvViolations.length > %d" % violations,
                                                         "the policy's report")), True)
    png = driver.screenshot(os.path.join(artefacts, "desktop-window.png"), drawn="[data-screen]")
    check("a screenshot", png[:8], b"\x89PNG\r\n\x1a\n")
finally:
    driver.close()

if failures:
    print(f"{len(failures)} failed")
    sys.exit(1)
print("all passed")
