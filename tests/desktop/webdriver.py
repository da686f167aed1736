"""A small WebDriver client over WebKitWebDriver, for the tests that drive a real window."""
import base64
import json
import socket
import struct
import subprocess
import time
import urllib.error
import urllib.request
import zlib


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Driver:
    """WebKitWebDriver on a free loopback port; `env` is what the driven program inherits."""

    def __init__(self, env=None):
        port = free_port()
        self.process = subprocess.Popen(["/usr/bin/WebKitWebDriver", f"--port={port}"], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{port}"
        self.session = None
        for _ in range(100):
            try:
                urllib.request.urlopen(self.base + "/status", timeout=1)
                break
            except Exception:
                time.sleep(0.1)

    def request(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.code} {e.read()[:500]!r}")

    def start(self, binary, args, name="File Narvalet"):
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": name,
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
        self.session = self.request("POST", "/session", caps)["sessionId"]
        self.request("POST", f"/session/{self.session}/timeouts", {"script": 60000})

    def call(self, method, path="", body=None):
        """A request on the session: call("GET", "/url")."""
        return self.request(method, f"/session/{self.session}{path}", body)

    def run(self, script, *args):
        """Runs an async script in the current window; its last argument is the done callback."""
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)})

    def screenshot(self, path, drawn=None):
        """The window as a PNG file at `path`; with `drawn` (a CSS selector), taken only once that
        element shows in the window and in the picture (see `picture_of`)."""
        take = lambda: base64.b64decode(self.call("GET", "/screenshot"))
        png = picture_of(lambda script, *args: self.run(script, *args), take, drawn) if drawn else take()
        with open(path, "wb") as out:
            out.write(png)
        return png

    def close(self):
        if self.session:
            try:
                self.call("DELETE")
            except Exception as e:
                print("closing the session:", e)
        self.process.terminate()
        self.process.wait(timeout=10)


# Answers the box of the element once it is laid out with a size, visible, inside a window that has
# its size, with the fonts loaded and two frames drawn since; null when that never comes.
WAIT_DRAWN = """
const [css, done] = arguments; const t0 = Date.now();
(function poll() {
  const e = document.querySelector(css);
  const r = e && e.getBoundingClientRect();
  if (e && r.width > 0 && r.height > 0 && innerWidth > 0 && document.fonts.status === 'loaded' &&
      (typeof e.checkVisibility !== 'function' || e.checkVisibility()))
    return requestAnimationFrame(() => requestAnimationFrame(() => {
      const b = e.getBoundingClientRect();
      done({x: b.x * devicePixelRatio, y: b.y * devicePixelRatio, width: b.width * devicePixelRatio,
            height: b.height * devicePixelRatio});
    }));
  if (Date.now() - t0 > 20000) return done(null);
  setTimeout(poll, 20);
})();"""


def drawn_in(png, box):
    """Whether an 8-bit RGB or RGBA PNG holds more than one flat colour inside `box` (device
    pixels). Read from the filtered rows, which a flat stretch leaves all zeros after the first
    pixel (or, unfiltered, one repeated pixel), so no row needs rebuilding."""
    pos, chunks, width, kind = 8, [], 0, 0
    while pos < len(png):
        size, tag = struct.unpack(">I4s", png[pos:pos + 8])
        if tag == b"IHDR":
            width, _, _, kind = struct.unpack(">IIBB", png[pos + 8:pos + 18])
        elif tag == b"IDAT":
            chunks.append(png[pos + 8:pos + 8 + size])
        pos += 12 + size
    step = 4 if kind == 6 else 3
    raw, stride = zlib.decompress(b"".join(chunks)), width * step + 1
    left, right = max(int(box["x"]), 0), min(int(box["x"] + box["width"]), width)
    busy = 0
    for y in range(max(int(box["y"]), 0), int(box["y"] + box["height"])):
        line = raw[y * stride:(y + 1) * stride]
        if not line:
            break
        data = line[1 + (left + 1) * step:1 + right * step]
        busy += len(set(data)) > step if line[0] == 0 else len(data) - data.count(0) > 2 * step
    return busy > 2


def picture_of(run, take, css, limit=20.0):
    """A screenshot taken once the element `css` is drawn in the page and shows in the picture
    itself: a window can answer with a picture from before its first paint (one flat colour)."""
    box = run(WAIT_DRAWN, css)
    if box is None:
        raise RuntimeError(f"{css} was never drawn in the page")
    end = time.monotonic() + limit
    while True:
        png = take()
        if drawn_in(png, box):
            return png
        if time.monotonic() > end:
            raise RuntimeError(f"the window's picture never showed {css}")
        run("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")


# Waits until the page has booted past its loading screen; answers the screen's name.
WAIT_BOOT = """
const done = arguments[arguments.length - 1];
const t0 = Date.now();
(function poll() {
  const screen = document.querySelector('[data-screen]');
  if (window.__narvBridge && screen && screen.dataset.screen !== 'loading') return done(screen.dataset.screen);
  if (Date.now() - t0 > 20000) return done('timeout: ' + document.body.innerText.slice(0, 200));
  setTimeout(poll, 20);
})();
"""
