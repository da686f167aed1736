"""The pages under replies of the service's size in the real window (WebKitGTK), driven by
WebKitWebDriver over the desktop harness (tests/desktop/harness.cpp), which hands the page every
event it is asked to send as the program sends its events. For each case: the page's longest task
from the data's arrival to the page still (WebKit lists no long tasks, so the longest gap between
two beats of a timer, as bench/pond_window.py measures it) and how far the window's web process
grew above its size on the same screen just before (its resident memory). The cases are those of
bench/page_sizes.mjs, which measures the same in chromium. Run it with the harness of a build
before a change and of one after, to compare.

Run under a private X server: tests/desktop/with-display.sh python3 bench/page_window.py
    <desktop-harness> [CASE…]
"""
import os
import struct
import sys
import time
import zlib

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "desktop"))
sys.path.insert(0, here)
from webdriver import WAIT_BOOT, Driver  # noqa: E402
from wait_limit import WAIT_LIMIT_MS  # noqa: E402
from pond_window import HEARTBEAT, LONGEST, web_process  # noqa: E402

# A task that began with the data's arrival started before the beat that follows it: a gap counts
# when it ends after the arrival.
LONGEST = LONGEST.replace("e.start >= since", "e.start + e.duration > since")

PICTURE = os.path.join(os.environ.get("HOME", "/tmp"), ".local/share/file-narv/outputs/scan-redacted.png")


def big_picture(path, side):
    """A white picture of side × side pixels with black bands, as a PNG of a few hundred KB."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    white = b"\0" + b"\xff" * (side * 3)
    black = b"\0" + b"\0" * (side * 3)
    deflate = zlib.compressobj(6)
    data = b"".join(deflate.compress(black if y % 1000 < 100 else white) for y in range(side)) + deflate.flush()

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", data) + chunk(b"IEND", b""))


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


# In the page: a file of the batch, and the batch event the harness sends back as the core would.
HELPERS = """
window.__file = (i, ops) => ({ id: '10000000-0000-4000-8000-' + String(i).padStart(12, '0'),
  file: { path: '/d/file-' + i + '.pdf', filename: 'file-' + i + '.pdf', mime_type: 'application/pdf', size: 1000 * (i + 1) },
  ops, extracted: null, duration: null });
window.__batch = (items) => ({ items, selected: Object.keys(items[0]?.ops ?? { extract: 1 }), combinedSummary: null, running: false, startedAt: null,
  options: { piiGroup: 'common_pii', audioMode: 'bleep', faces: false, imageStyle: 'solid', includeWords: [], keepWords: [], shareExpiry: 86400,
    shareMaxDownloads: null, shareSource: 'redacted', enrichChunks: false, enrichWindow: 2, summaryLength: 'medium', combineSummaries: true } });
window.__done = (result) => ({ status: 'done', message: null, result });
// The data is handed to the page's bridge as the window's delivery of an event ends: the figures
// are the page's own (the window layer's delivery of a large event is bench_bridge's).
window.__emit = async (name, payload) => {
  window.__sent = performance.now();
  __narvBridge.event(name, payload);
};
window.__go = async (path) => {
  const link = document.querySelector('a[href="' + path + '"]');
  if (link) link.click();
  while (location.pathname !== path) await new Promise((next) => setTimeout(next, 20));
};
arguments[0]();"""

# Each case: the screen, the data made in the page (before what is measured), then its arrival
# and what the user does, and what the page shows once it is drawn.
# The batch handed over, the first file's result opened and its long text's "More" pressed.
OPEN_FIRST_AND_MORE = """await __emit('batch', window.__data);
        while (!document.querySelector('[data-item] > button')) await new Promise((next) => setTimeout(next, 10));
        document.querySelector('[data-item] > button').click();
        let more;
        while (!(more = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'More'))) await new Promise((next) => setTimeout(next, 10));
        more.click();"""

CASES = [
    ("findings", "100,000 personal-data findings: the file opened, then its group", "/",
     """window.__data = __batch([__file(0, { 'pii-detect': __done({ kind: 'piiDetect', faces: 0,
          entities: Array.from({ length: 100000 }, (_, i) => ({ text: 'Person ' + i, category: 'NAME', start: 0, end: 1, score: 1 })) }) })]);""",
     """await __emit('batch', window.__data);
        while (!document.querySelector('[data-item] > button')) await new Promise((next) => setTimeout(next, 10));
        document.querySelector('[data-item] > button').click();
        while (!document.querySelector('details summary')) await new Promise((next) => setTimeout(next, 10));
        document.querySelector('details summary').click();""",
     "!!document.querySelector('details[open] li')"),
    ("jobs", "2,000 video jobs, names of 100 KB", "/videos",
     """const long = 'n'.repeat(100000);
        window.__data = Array.from({ length: 2000 }, (_, i) => ({ id: 'job-' + i, filename: long + i + '.mp4', status: 'done', queue_position: null, progress: 1, error: null }));""",
     "await __emit('jobs', window.__data);",
     "!!document.querySelector('[data-job]')"),
    ("history", "10,000 history entries", "/history",
     """window.__data = Array.from({ length: 10000 }, (_, i) => ({ id: 'h-' + i, date: new Date().toISOString(), filename: 'file-' + i + '.pdf',
          source: '/d/file-' + i + '.pdf', operations: ['extract', 'summarise'], failed: [], outputs: ['/o/' + i], piiFound: 0, summary: null, link: null }));""",
     "await __emit('history', window.__data);",
     "!!document.querySelector('[data-entry=\"h-0\"]')"),
    ("batch", "a batch of 10,000 files", "/",
     "window.__data = __batch(Array.from({ length: 10000 }, (_, i) => __file(i, { extract: __done(null) })));",
     "await __emit('batch', window.__data);",
     "!!document.querySelector('[data-item]')"),
    ("extract", '"More" on a 1 MB one-line extract', "/",
     "window.__data = __batch([__file(0, { extract: __done({ kind: 'extract', markdown: 'word '.repeat(200000), pageCount: 1 }) })]);",
     OPEN_FIRST_AND_MORE,
     "[...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Less')"),
    ("summary", '"More" on a 10,000-row summary', "/",
     """window.__data = __batch([__file(0, { summarise: __done({ kind: 'summarise',
          summary: Array.from({ length: 10000 }, (_, i) => '| row ' + i + ' | value ' + i * 7 + ' |').join('\\n') }) })]);""",
     OPEN_FIRST_AND_MORE,
     "[...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Less')"),
    ("picture", "a redaction preview of a 12,000 × 12,000 picture", "/",
     "window.__data = __batch([__file(0, { 'pii-redact': __done({ kind: 'piiRedact', file: %r, count: 2, isVideo: false, facesCovered: false }) }), "
     "__file(1, { 'pii-redact': __done({ kind: 'piiRedact', file: '/o/x-redacted.pdf', count: 0, isVideo: false, facesCovered: false }) })]);" % PICTURE,
     """await __emit('batch', window.__data);
        while (!document.querySelector('[data-item] > button')) await new Promise((next) => setTimeout(next, 10));
        document.querySelector('[data-item] > button').click();""",
     "(() => { const img = document.querySelector('img[alt=\"Redacted copy\"]'); return img && img.complete && img.naturalWidth > 0; })()"),
]

READY = """
const [limit, done] = arguments; const t0 = performance.now();
(function poll() {
  let v; try { v = (CONDITION); } catch (e) { v = false; }
  if (v) return requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now())));
  if (performance.now() - t0 > limit) return done(null);
  setTimeout(poll, 20);
})();"""


def main(harness, wanted):
    if any(name == "picture" for name, *_ in CASES if not wanted or name in wanted):
        big_picture(PICTURE, 12000)
    rows = []
    for name, title, path, make, act, ready in CASES:
        if wanted and name not in wanted:
            continue
        print(f"{title}…", file=sys.stderr, flush=True)
        driver = Driver()
        try:
            driver.start(harness, ["--automation"])
            driver.wait_true(WAIT_BOOT, "the page to boot")
            driver.run("localStorage.setItem('welcomed', '1'); arguments[0]();")
            driver.run(HELPERS)
            driver.run("__narvBridge.invoke('emit', { name: 'session', payload: { state: 'signedIn' } }).then(() => arguments[0]());")
            driver.run("__go(%r).then(() => arguments[0]());" % path)
            driver.run(make + " arguments[0]();")
            driver.run(HEARTBEAT)
            time.sleep(1)
            page = web_process(driver)
            idle = rss(page)
            since = driver.run("arguments[0](performance.now());")
            driver.run("(async () => { " + act + " })().catch((e) => console.error(e)); arguments[0]();")
            at = driver.run(READY.replace("CONDITION", ready), WAIT_LIMIT_MS)
            since = driver.run("arguments[0](window.__sent);")
            result = driver.run(LONGEST, since)
            shown = rss(page)
            extra = ""
            if name == "picture":
                # Another file's results take the picture's place: the preview goes, and with it
                # (a few seconds on) what its drawing held.
                driver.run("document.querySelectorAll('[data-item]')[1].querySelector('button').click(); arguments[0]();")
                driver.wait_true("!document.querySelector('img[alt=\"Redacted copy\"]')", "the preview gone")
                time.sleep(5)
                extra = f", {(rss(page) - idle) / 2**20:.0f} MB once another file is shown"
            took = "timeout" if at is None else f"{at - since:.0f} ms to drawn"
            rows.append(f"{title}: longest task {result['longest']:.0f} ms, web process {(shown - idle) / 2**20:.0f} MB above idle{extra} ({took})")
            print(rows[-1], flush=True)
        finally:
            driver.close()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2:])
