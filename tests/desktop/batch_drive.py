"""Drives the batch screens in the real window on the real core through WebKitWebDriver: a file
dragged onto the window reaches the batch, a run finishes, the redacted copy is shown through the
asset scheme and saved through the save dialog's fake, a question streams its answer, and the
page ends on the newest batch when changes come faster than it can take them.

Usage: batch_drive.py <harness> <artefact folder> <scratch folder>
"""
import json
import os
import signal
import struct
import sys
import zlib

from wait_limit import until as poll
from webdriver import Driver, drag

harness, artefacts, scratch = sys.argv[1:4]
failures = []


def check(name, got, want):
    if got != want:
        failures.append(name)
        print(f"FAIL {name}: got {got!r}, want {want!r}")
    else:
        print(f"ok   {name}")


def png(width, height, pixel):
    """A picture of `width` x `height` whose colour at (x, y) is pixel(x, y)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


original = os.path.join(scratch, "receipt.png")
redacted = os.path.join(scratch, "redacted.png")
saved = os.path.join(scratch, "saved copy.png")
with open(original, "wb") as f:
    f.write(png(120, 80, lambda x, y: (250, 248, 240)))
with open(redacted, "wb") as f:
    f.write(png(120, 80, lambda x, y: (0, 0, 0) if 30 <= y < 44 and 20 <= x < 100 else (250, 248, 240)))

driver = Driver()
request, run = driver.request, driver.run
session = None


def until(condition, what):
    """The value of a page expression once it is truthy. A wait that runs out, having said what
    the page showed, ends the scenario: every later step builds on what it waited for, and would
    only spend the wait limit again."""
    value = driver.wait_true(condition, what)
    if value is None:
        raise RuntimeError(f"the page never showed {what}")
    return value


def click(selector_js):
    """Clicks the element the expression finds, once the page shows it."""
    until(f"!!({selector_js})", selector_js)
    return run(f"const el = {selector_js}; if (el) el.click(); arguments[0](!!el);")


def button(name):
    return f"[...document.querySelectorAll('button')].find(b => (b.getAttribute('aria-label') ?? b.textContent.trim()) === {json.dumps(name)})"


def screenshot(name, drawn):
    """The window once the element `drawn` (what the step is about) shows in it."""
    driver.screenshot(os.path.join(artefacts, name), drawn=drawn)


try:
    driver.start(harness, ["--automation", f"--redacted={redacted}"])
    session = driver.session
    check("the workbench shows, signed in",
          until("document.querySelector('[data-screen]:not([data-screen=\"loading\"])')?.dataset.screen", "boot"),
          "workbench")
    # The welcome dialog belongs to another screen's test.
    run("localStorage.setItem('welcomed', '1'); arguments[0]();")
    request("POST", f"/session/{session}/url", {"url": "app://localhost/"})
    until("document.querySelector('[data-screen=\"workbench\"]')", "reload")

    for op in ("pii-redact", "chat"):
        click(f"document.querySelector('[data-op=\"{op}\"]')")
        check(f"{op} is selected by the core", until(
            f"document.querySelector('[data-op=\"{op}\"]').getAttribute('aria-pressed') === 'true'", op), True)

    # A real drag from another window onto the workbench.
    run("__narvBridge.invoke('test_drag_source', {paths: arguments[0], x: 1120, y: 600})"
        ".then(() => arguments[1](true), e => arguments[1]('rejected ' + e));", [original])
    drag(lambda: until("document.querySelector('[data-dragging=\"true\"]')", "the drag to enter the window"))
    check("the dropped file is on the batch",
          until("[...document.querySelectorAll('[data-item] > button > span:first-child')].map(e => e.textContent).join('|')", "drop"),
          "receipt.png")

    click(button("Feed the narv!"))
    statuses = until("""(() => {
      const chips = [...document.querySelectorAll('[data-item] [data-status]')];
      const left = chips.filter(c => c.dataset.status === 'queued' || c.dataset.status === 'running');
      return !document.querySelector('[data-clock]') && chips.length && !left.length &&
        chips.map(c => c.textContent.trim() + ' ' + c.dataset.status).join(', ');
    })()""", "run")
    check("the run finishes with the text and the redacted copy",
          all(s in str(statuses) for s in ("Extract done", "Redact done")), True)
    print(f"     chips: {statuses}")

    click("document.querySelector('[data-item] > button')")
    check("the redacted copy is shown through the asset scheme", until("""(() => {
      const img = document.querySelector('img[alt="Redacted copy"]');
      return img && img.complete && img.naturalWidth > 0 && [img.naturalWidth, img.naturalHeight, img.src.split(':')[0]];
    })()""", "preview"), [120, 80, "asset"])

    run("__narvBridge.invoke('test_answer_save', {path: arguments[0]}).then(() => arguments[1](true));", saved)
    click(button("Save as…"))
    poll(lambda: os.path.exists(saved) and os.path.getsize(saved) == os.path.getsize(redacted))
    check("Save as… copies the redacted file where the dialog said",
          open(saved, "rb").read() == open(redacted, "rb").read() if os.path.exists(saved) else "not saved", True)
    shown = run("arguments[0](document.querySelector('[data-result=\"piiRedact\"] p').textContent);")
    check("the save dialog proposed the copy's own name",
          run("__narvBridge.invoke('test_saved').then(arguments[0]);"), [shown])
    check("no save error is shown", run("arguments[0](document.querySelector('[data-error]')?.textContent ?? null);"),
          None)
    screenshot("batch-window-results.png", 'img[alt="Redacted copy"]')

    click(button("💬 Chat"))
    until("document.querySelector('[data-panel=\"chat\"]')", "chat panel")
    run("""const f = document.querySelector('textarea');
      f.value = 'What was the total?'; f.dispatchEvent(new Event('input', {bubbles: true}));
      f.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));
      arguments[0]();""")
    # The bubble draws the answer at most once a frame, so the stream's end (Send is back) can come
    # before the last words are drawn: the wait is for the whole answer drawn as Markdown.
    whole = "The total is £5.80, paid by card."
    answer = until(f"""(() => {{
      const a = document.querySelector('[data-role="assistant"]');
      const send = [...document.querySelectorAll('[data-panel="chat"] button')].some(b => b.textContent.trim() === 'Send');
      return a && send && a.innerHTML.includes('<strong>') && a.textContent.trim() === {json.dumps(whole)} && a.textContent.trim();
    }})()""", "the whole answer")
    check("the question streams its answer from the service", answer, whole)
    check("the chat shows no error", run("arguments[0](document.querySelector('[data-panel=\"chat\"] [data-error]')?.textContent ?? null);"), None)
    screenshot("batch-window-chat.png", '[data-role="assistant"]')

    # Events faster than the page can take them: its process is stopped while the file's state
    # changes 200 times, each change with an activity text. The page ends on the last state,
    # having skipped those overtaken, and gets every activity text, in order.
    run("""window.__burst = {batch: 0, activity: []};
      const deliver = __narvBridge.event;
      __narvBridge.event = (name, payload, pieces) => {
        if (name === 'batch') window.__burst.batch++;
        if (name === 'activity') window.__burst.activity.push(payload);
        return deliver(name, payload, pieces);
      };
      arguments[0]();""")
    go, done = os.path.join(scratch, "burst-go"), os.path.join(scratch, "burst-done")
    harness_pid = int(run("__narvBridge.invoke('test_burst', {count: 200, go: arguments[0], done: arguments[1]})"
                          ".then(arguments[2]);", go, done))
    page_pid = None
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/status") as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
        except (OSError, ValueError):
            continue
        if int(status.get("PPid", "0")) == harness_pid and status.get("Name", "").strip().startswith("WebKitWebProces"):
            page_pid = int(entry)
    check("the page's process is found", page_pid is not None, True)
    os.kill(page_pid, signal.SIGSTOP)
    try:
        open(go, "w").close()
        poll(lambda: os.path.exists(done))
    finally:
        os.kill(page_pid, signal.SIGCONT)
    check("the core made its 200 changes", os.path.exists(done), True)
    burst = until("document.querySelector('[data-item] [data-running-message]')?.textContent === 'step 200' && "
                  "window.__burst.activity.length === 201 && window.__burst", "the last state")
    check("the page ends on the last state, with every activity text in order", burst.get("activity"),
          [f"step {k}" for k in range(1, 201)] + [None])
    got = run("arguments[0](window.__burst.batch);")
    check("the page skipped the overtaken states", got <= 3, True)
    print(f"     \"batch\" events the page got for 200 changes: {got}")
    check("no policy violations", run("arguments[0](window.__narvViolations);"), [])
except Exception as e:  # a failure of the driver itself is a failure of the test
    failures.append(str(e))
    print(f"FAIL {e}")
finally:
    driver.close()

sys.exit(1 if failures else 0)
