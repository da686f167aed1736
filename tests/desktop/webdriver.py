"""A small WebDriver client over WebKitWebDriver, for the tests that drive a real window, and the
page steps they share: waits for what the page shows (which say what it showed instead when the
wait limit passes), clicks, typing and a still window for screenshots."""
import base64
import json
import os
import signal
import socket
import struct
import subprocess
import threading
import urllib.error
import urllib.request
import zlib

from wait_limit import WAIT_LIMIT, WAIT_LIMIT_MS, until

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

# What a page wait saw when its limit passed: the screen, the texts of what matched the selector,
# and the start of the page's text.
PAGE_SEEN = """
const seen = (css) => ({
  screen: document.querySelector('[data-screen]')?.dataset.screen ?? null,
  matching: css ? [...document.querySelectorAll(css)].slice(0, 5).map(e => e.innerText.trim().slice(0, 120)) : [],
  text: (document.body?.innerText ?? '').trim().replace(/\\s+/g, ' ').slice(0, 400),
});
"""

# The first element matching a selector (holding a text), once the page shows it.
WAIT_FOR = PAGE_SEEN + """
const [css, text, limit, done] = arguments; const t0 = Date.now();
(function poll() {
  const found = [...document.querySelectorAll(css)].find(e => text === null || e.innerText.includes(text));
  if (found) return done({found: found.innerText.trim()});
  if (Date.now() - t0 > limit) return done({seen: seen(css)});
  setTimeout(poll, 20);
})();"""

WAIT_GONE = PAGE_SEEN + """
const [css, limit, done] = arguments; const t0 = Date.now();
(function poll() {
  if (!document.querySelector(css)) return done({found: true});
  if (Date.now() - t0 > limit) return done({seen: seen(css)});
  setTimeout(poll, 20);
})();"""

# A page expression, polled until it is truthy. The expression is written into the script (the
# pages' policy allows no eval).
WAIT_TRUE = PAGE_SEEN + """
const [limit, done] = arguments; const t0 = Date.now();
(function poll() {
  let v; try { v = (CONDITION); } catch (e) { v = undefined; }
  if (v) return done({found: v});
  if (Date.now() - t0 > limit) return done({seen: seen(null)});
  setTimeout(poll, 20);
})();"""

# The page booted past its loading screen: the screen's name (for wait_true).
WAIT_BOOT = ("window.__narvBridge && document.querySelector('[data-screen]')?.dataset.screen !== 'loading'"
             " && document.querySelector('[data-screen]')?.dataset.screen")

# Every animation past its delay or a second in (the window paints a delayed one only once it
# runs; the backdrop's ripples start seconds apart), the finite ones ended (the code popping in, a
# dialog fading in or out), fonts loaded: the window as a person sees it once it is still. Gives
# what still moved when the wait limit passed.
SETTLE = """
const [limit, done] = arguments; const t0 = Date.now();
const started = a => a.currentTime === null || a.currentTime >= Math.min(a.effect.getComputedTiming().delay, 1000);
const ended = a => a.effect.getComputedTiming().endTime === Infinity || a.playState !== 'running';
(function poll() {
  const all = document.getAnimations().filter(a => a.effect);
  if ((document.fonts.status === 'loaded' && all.every(started) && all.every(ended)) || Date.now() - t0 > limit)
    return requestAnimationFrame(() => requestAnimationFrame(() => done(
      all.filter(a => !started(a) || !ended(a)).map(a => a.animationName || a.constructor.name))));
  setTimeout(poll, 20);
})();"""


def drag(entered):
    """A real drag from the harness's drag source window onto the main window: waits for the
    source to be on screen, presses on it, moves onto the window and lets go once `entered()`
    says the window has seen the drag come in."""
    subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^drag source$"],
                   check=True, timeout=WAIT_LIMIT, stdout=subprocess.DEVNULL)
    xdo = ["xdotool", "mousemove", "1190", "670", "mousedown", "1"]
    for x, y in [(1180, 660), (1150, 640), (1000, 500), (700, 400), (600, 350), (590, 340)]:
        xdo += ["sleep", "0.1", "mousemove", str(x), str(y)]
    subprocess.run(xdo, check=True, timeout=WAIT_LIMIT)
    entered()
    subprocess.run(["xdotool", "mousemove", "585", "335", "mouseup", "1"], check=True, timeout=WAIT_LIMIT)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def descendants(pid):
    """The processes below `pid`, however deep."""
    children = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                # The parent's id follows the name, which may hold spaces and parentheses.
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def inspector_port(pid):
    """The loopback port WebKitWebDriver told the program `pid` to open its inspector on, if any."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            variables = f.read().split(b"\0")
    except OSError:
        return None
    for v in variables:
        if v.startswith(b"WEBKIT_INSPECTOR_SERVER="):
            return int(v.rsplit(b":", 1)[1])
    return None


def listening_sockets(port):
    """The inodes of the TCP sockets listening on `port`."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "0A":
                inodes.add(fields[9])
    return inodes


def socket_holder(inode, likely):
    """The id and name of a process holding the socket `inode`, of those this user may read; the
    processes `likely` are looked at first."""
    link = f"socket:[{inode}]"
    for pid in likely + [int(e) for e in filter(str.isdigit, os.listdir("/proc"))]:
        try:
            if any(os.readlink(f"/proc/{pid}/fd/{fd}") == link for fd in os.listdir(f"/proc/{pid}/fd")):
                with open(f"/proc/{pid}/comm") as f:
                    return pid, f.read().strip()
        except OSError:
            continue
    return None, None


class Driver:
    """WebKitWebDriver on a free loopback port; `env` is what the driven program inherits."""

    def __init__(self, env=None):
        port = free_port()
        # The driven program inherits the driver's error output: what it logs, and any sanitizer
        # report, belongs in the test's output.
        self.process = subprocess.Popen(["/usr/bin/WebKitWebDriver", f"--port={port}"], env=env,
                                        stdout=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{port}"
        self.session = None
        if not until(self._listening):
            raise RuntimeError(f"WebKitWebDriver did not answer within {WAIT_LIMIT} s")

    def _listening(self):
        try:
            urllib.request.urlopen(self.base + "/status", timeout=WAIT_LIMIT)
            return True
        except Exception:
            return False

    def request(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            # A script may run for its whole wait, and WebDriver's own limit is beyond that.
            with urllib.request.urlopen(req, timeout=3 * WAIT_LIMIT) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.code} {e.read()[:500]!r}")

    def start(self, binary, args, name="File Narvalet"):
        """Has WebKitWebDriver launch the program and open a session on it. The driver reaches the
        program through an inspector port it chose; when another program holds that port, the
        driver would wait on it for as long as a request may last, so the session fails at once
        with a sentence that says so."""
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": name,
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
        answer = {}

        def open_session():
            try:
                answer["value"] = self.request("POST", "/session", caps)
            except Exception as e:
                answer["error"] = e
        opening = threading.Thread(target=open_session, daemon=True)
        opening.start()
        reached = False  # the program listens on its inspector port itself
        while opening.is_alive():
            if not reached:
                reached, taken = self._inspector_port()
                if taken:
                    raise RuntimeError(taken)
            opening.join(0.05)
        if "error" in answer:
            raise answer["error"]
        self.session = answer["value"]["sessionId"]
        # Beyond the page waits' own limit, so that they report what they saw.
        self.request("POST", f"/session/{self.session}/timeouts", {"script": 2 * WAIT_LIMIT_MS})

    def _inspector_port(self):
        """Who listens on the inspector port the driver gave its program: (True, None) once the
        program does, (False, the sentence to fail with) when another program does, and
        (False, None) while no one does."""
        ours = descendants(self.process.pid)
        for pid in ours:
            port = inspector_port(pid)
            if port is None:
                continue
            for inode in listening_sockets(port):
                holder, holder_name = socket_holder(inode, ours)
                if holder in ours:
                    return True, None
                who = f"{holder_name}, process {holder}" if holder else "a process of another user"
                return False, (f"WebKitWebDriver's inspector port {port} is taken by another program ({who}), "
                               "so the driver cannot reach the program it launched")
        return False, None

    def call(self, method, path="", body=None):
        """A request on the session: call("GET", "/url")."""
        return self.request(method, f"/session/{self.session}{path}", body)

    def run(self, script, *args):
        """Runs an async script in the current window; its last argument is the done callback."""
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)})

    def _waited(self, answer, what):
        if "found" in answer:
            return answer["found"]
        print(f"waited {WAIT_LIMIT} s for {what}; the page showed {json.dumps(answer['seen'], ensure_ascii=False)}",
              flush=True)
        return None

    def wait_for(self, css, text=None):
        """The text of the first element matching `css` (holding `text`), once the page shows it;
        None when the wait limit passes first, having printed what the page showed instead."""
        what = css if text is None else f"{css} holding {text!r}"
        return self._waited(self.run(WAIT_FOR, css, text, WAIT_LIMIT_MS), what)

    def wait_gone(self, css):
        """True once nothing matches `css`; None (printing what showed) when the limit passes."""
        return self._waited(self.run(WAIT_GONE, css, WAIT_LIMIT_MS), f"no {css}")

    def wait_true(self, condition, what=None):
        """The value of the page expression `condition` once it is truthy; None (printing what
        showed) when the limit passes."""
        return self._waited(self.run(WAIT_TRUE.replace("CONDITION", condition), WAIT_LIMIT_MS), what or condition)

    def settle(self):
        """Waits for a still window; gives the animations still moving if the limit passed."""
        return self.run(SETTLE, WAIT_LIMIT_MS)

    def element(self, css, text=None):
        self.wait_for(css, text)
        self.settle()
        for e in self.call("POST", "/elements", {"using": "css selector", "value": css}):
            if text is None or text in self.call("GET", f"/element/{e[ELEMENT]}/text"):
                return e[ELEMENT]
        raise RuntimeError(f"no {css} holding {text!r}")

    def click(self, css, text=None):
        self.call("POST", f"/element/{self.element(css, text)}/click", {})

    def type_into(self, css, text):
        self.call("POST", f"/element/{self.element(css)}/value", {"text": text})

    def screenshot(self, path, drawn=None):
        """The window as a PNG file at `path`; with `drawn` (a CSS selector), taken only once that
        element shows in the window and in the picture (see `picture_of`), and the page's
        animations have come to rest, so the picture shows the page as a person sees it."""
        self.settle()
        def take():
            # WebKit answers a screenshot with the window's next paint. A window that draws its
            # page without compositing paints only what changed, so a still page would never
            # answer: a dot that no one sees changes every frame while the picture is taken.
            self.run(PULSE_START)
            try:
                return base64.b64decode(self.call("GET", "/screenshot"))
            finally:
                self.run(PULSE_STOP)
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
        # A program whose session never opened (or would not close) ends with its driver.
        launched = descendants(self.process.pid)
        self.process.terminate()
        self.process.wait(timeout=WAIT_LIMIT)
        for pid in launched:
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass


PULSE_START = """
if (!window.__narvPulse) {
  const dot = document.createElement('div');
  dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;z-index:2147483647;pointer-events:none';
  document.documentElement.appendChild(dot);
  let odd = false;
  const timer = setInterval(() => { odd = !odd; dot.style.background = odd ? 'rgba(0,0,0,0.01)' : 'transparent'; }, 16);
  window.__narvPulse = () => { clearInterval(timer); dot.remove(); };
}
arguments[0](true);"""

PULSE_STOP = """
if (window.__narvPulse) { window.__narvPulse(); delete window.__narvPulse; }
arguments[0](true);"""


# Answers the box of the element once it is laid out with a size, visible, inside a window that has
# its size, with the fonts loaded and the same box two frames apart (a panel sliding or scaling in
# has not yet reached its place); null when that never comes.
WAIT_DRAWN = """
const [css, limit, done] = arguments; const t0 = Date.now();
const device = (b) => ({x: b.x * devicePixelRatio, y: b.y * devicePixelRatio,
                        width: b.width * devicePixelRatio, height: b.height * devicePixelRatio});
(function poll() {
  const e = document.querySelector(css);
  const r = e && e.getBoundingClientRect();
  if (e && r.width > 0 && r.height > 0 && innerWidth > 0 && document.fonts.status === 'loaded' &&
      (typeof e.checkVisibility !== 'function' || e.checkVisibility()))
    return requestAnimationFrame(() => requestAnimationFrame(() => {
      const b = e.getBoundingClientRect();
      if (b.x === r.x && b.y === r.y && b.width === r.width && b.height === r.height) return done(device(b));
      if (Date.now() - t0 > limit) return done(null);
      poll();
    }));
  if (Date.now() - t0 > limit) return done(null);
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


def picture_of(run, take, css):
    """A screenshot taken once the element `css` is drawn in the page and shows in the picture
    itself: a window can answer with a picture from before its last paint, so each try reads the
    element's box again and takes a new picture until the box is drawn in it."""
    box = None
    def drawn_picture():
        nonlocal box
        box = run(WAIT_DRAWN, css, WAIT_LIMIT_MS)
        if box is None:
            raise RuntimeError(f"{css} was never drawn in the page")
        png = take()
        return png if drawn_in(png, box) else None

    png = until(drawn_picture)
    if png is None:
        raise RuntimeError(f"the window's picture never showed {css} in {box}")
    return png
