"""The pages over the real core: the real program in its own window, driven by WebKitWebDriver
against a small fake document service. Signs in through the device flow, reads the account,
changes a setting and finds it on disk, and opens the seeded history. Run under
tests/desktop/with-display.sh.

Usage: drive_pages.py <file-narv> <artefact folder> <scratch folder>
"""
import http.server
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from webdriver import ELEMENT, WAIT_BOOT, Driver  # noqa: E402
from json_service import JsonService  # noqa: E402
from steps import check, failures, until  # noqa: E402

program, artefacts, scratch = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]
os.makedirs(artefacts, exist_ok=True)
EMAIL = "ada@example.com"




# ---- the fake document service -----------------------------------------------------------------------
approved = threading.Event()
seen = []


class Service(JsonService):
    def do_GET(self):
        seen.append(("GET", self.path, self.headers.get("Authorization")))
        if self.path.startswith("/api/v1/account"):
            return self.reply({"isAnonymous": False, "email": EMAIL})
        self.reply([])

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = json.loads(self.rfile.read(length) or b"{}")
        seen.append(("POST", self.path, body))
        base = "http://127.0.0.1:%d" % self.server.server_address[1]
        if self.path == "/api/device/code":
            return self.reply({"device_code": "dev-secret-1", "user_code": "WDJB-MJHT",
                               "verification_uri": base + "/device",
                               "verification_uri_complete": base + "/device?code=WDJB-MJHT",
                               "expires_in": 600, "interval": 1})
        if self.path == "/api/device/token":
            if body.get("device_code") != "dev-secret-1":
                return self.reply({"error": "invalid_grant"}, 400)
            if not approved.is_set():
                return self.reply({"error": "authorization_pending"}, 400)
            return self.reply({"access_token": "device-key-1", "device_id": "d1", "email": EMAIL})
        self.reply({})


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Service)
threading.Thread(target=server.serve_forever, daemon=True).start()

# ---- private folders, a keyring and a browser of our own ---------------------------------------------
home = os.environ["HOME"]
config_home = os.environ["XDG_CONFIG_HOME"]
data_home = os.path.join(home, ".local/share")
opened = os.path.join(scratch, "browser-opened.txt")
os.makedirs(os.path.join(data_home, "applications"), exist_ok=True)
os.makedirs(config_home, exist_ok=True)
# The sign-in opens its approval page in the desktop's browser: here a script that notes the address.
browser = os.path.join(scratch, "browser")
with open(browser, "w") as f:
    f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % opened)
os.chmod(browser, 0o755)
with open(os.path.join(data_home, "applications", "narv-test-browser.desktop"), "w") as f:
    f.write("[Desktop Entry]\nType=Application\nName=Test browser\nMimeType=x-scheme-handler/http;\n"
            "Exec=%s %%u\n" % browser)
with open(os.path.join(config_home, "mimeapps.list"), "w") as f:
    f.write("[Default Applications]\nx-scheme-handler/http=narv-test-browser.desktop\n")
subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input="pw", text=True,
               stdout=subprocess.DEVNULL)

# One finished run in the history, so the history screen has an entry to show.
history_entry = {"id": "3f2c6a1e-8b4d-4c1a-9e2f-5a6b7c8d9e0f", "date": "2026-12-01T09:30:00Z",
                 "filename": "quarterly report.pdf", "source": os.path.join(home, "quarterly report.pdf"),
                 "operations": ["pii-redact"], "failed": [], "outputs": [], "piiFound": 3, "summary": None,
                 "link": None}
os.makedirs(os.path.join(data_home, "file-narv"), exist_ok=True)
with open(os.path.join(data_home, "file-narv", "history.json"), "w") as f:
    json.dump([history_entry], f)
settings_file = os.path.join(config_home, "file-narv", "settings.json")

env = dict(os.environ, NARV_AUTOMATION="1", NARV_BASE_URL="http://127.0.0.1:%d/" % server.server_address[1],
           XDG_DATA_HOME=data_home, XDG_STATE_HOME=os.path.join(home, ".local/state"), GDK_BACKEND="x11")
env.pop("WAYLAND_DISPLAY", None)

# ---- the page ----------------------------------------------------------------------------------------
driver = Driver(env)
wait_for, click = driver.wait_for, driver.click
step_number = [0]


def shot(name):
    restless = driver.settle()
    if restless:
        print("still moving at %s: %s" % (name, restless))
    step_number[0] += 1
    driver.screenshot(os.path.join(artefacts, "%02d-%s.png" % (step_number[0], name)))


def stored_settings():
    try:
        with open(settings_file) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def core_settings():
    return driver.run("const done = arguments[0];"
                      "__narvBridge.invoke('app_state', {}).then(s => done(s.settings), e => done('rejected ' + e));")


def violations():
    return driver.run("arguments[0](window.__narvViolations);")


try:
    started = time.monotonic()
    driver.start(program, [])
    driver.call("POST", "/window/rect", {"width": 1100, "height": 720})
    check(driver.wait_true(WAIT_BOOT, "the page to boot") == "sign-in", "signed out, the window opens on the sign-in screen")
    check(wait_for("button", "Sign in with your browser") is not None, "the sign-in button shows")
    shot("sign-in")

    click("button", "Sign in with your browser")
    code = wait_for("[data-code]")
    check(code == "WDJB-MJHT", "the code from the service shows (got %r)" % code)
    check(until(lambda: os.path.exists(opened) and open(opened).read().strip()) ==
          "http://127.0.0.1:%d/device?code=WDJB-MJHT" % server.server_address[1],
          "the browser was sent to the approval page")
    check("dev-secret-1" not in driver.run("arguments[0](document.body.innerHTML);"),
          "the device code's secret never reaches the page")
    shot("code")

    approved.set()
    check(wait_for("a[href='/account']", EMAIL) is not None, "approved, the shell shows the account's email")
    signed_in = time.monotonic() - started
    check(any(m == "GET" and p.startswith("/api/v1/account") and a == "Bearer device-key-1" for m, p, a in seen),
          "the account is asked for with the new device key")
    check(wait_for("[role='dialog']", "Welcome to the pond") is not None, "the first sign-in here is welcomed")
    shot("welcome")
    click("button", "Look around")
    check(driver.wait_gone("[role='dialog']"), "Look around closes the welcome")
    kept = subprocess.run(["secret-tool", "lookup", "service", "com.file-narv.device-key", "username", "device"],
                          capture_output=True, text=True).stdout
    check(kept == "device-key-1", "the device key is kept in the keyring")
    check("device-key-1" not in driver.run("arguments[0](document.documentElement.outerHTML);"),
          "the device key never reaches the page")
    shot("signed-in")

    click("a[href='/account']")
    check(wait_for("[data-screen='account'] [data-email]") == EMAIL, "the account screen shows the email")
    shot("account")

    click("nav a[href='/settings']")
    check(wait_for("[data-screen='settings'] select") is not None, "the settings screen shows its choices")
    before = core_settings()
    shot("settings")
    summary = "//label[span[text()='Summary length']]/select"
    select = driver.call("POST", "/element", {"using": "xpath", "value": summary})[ELEMENT]
    check(driver.call("GET", f"/element/{select}/property/value") == "medium", "the summary length starts at Medium")
    option = driver.call("POST", "/element", {"using": "xpath", "value": summary + "/option[@value='long']"})[ELEMENT]
    driver.call("POST", f"/element/{option}/click", {})
    stored = until(lambda: (stored_settings() or {}).get("options", {}).get("summaryLength") == "long" and stored_settings())
    check(bool(stored), "choosing Long stores summaryLength \"long\" in settings.json")
    want = json.loads(json.dumps(before))
    want["options"]["summaryLength"] = "long"
    check(stored == want, "the file holds the settings as they were, with only that changed" +
          ("" if stored == want else " (got %r)" % stored))
    check(core_settings() == want, "the core's state holds the change too")
    check(driver.call("GET", f"/element/{select}/property/value") == "long", "the screen then reads Long")
    shot("settings-changed")

    click("nav a[href='/history']")
    check(wait_for("[data-screen='history'] [data-entry='%s']" % history_entry["id"], "quarterly report.pdf")
          is not None, "the history screen shows the seeded entry")
    shot("history")

    check(violations() == [], "no policy violations (got %r)" % violations())
    print("from start to the signed-in shell (with one poll of the service): %.0f ms" % (signed_in * 1000))
finally:
    driver.close()
    if failures:
        log = os.path.join(env["XDG_STATE_HOME"], "file-narv", "file-narv.log")
        if os.path.exists(log):
            print(open(log).read()[-4000:])
    server.shutdown()

if failures:
    print("%d failed" % len(failures))
    sys.exit(1)
print("the pages over the real core: ok")
