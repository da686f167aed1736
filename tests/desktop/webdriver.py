"""A small WebDriver client over WebKitWebDriver, for the tests that drive a real window."""
import base64
import json
import socket
import subprocess
import time
import urllib.error
import urllib.request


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

    def screenshot(self, path):
        png = base64.b64decode(self.call("GET", "/screenshot"))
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
