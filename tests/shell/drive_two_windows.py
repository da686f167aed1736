"""Two windows of the real program over one home folder, as two sessions of one user see it: window
A on the X server and session bus of tests/desktop/with-display.sh, window B on a private X server
and session bus of its own, so each is the first instance on its desktop. Both read and change the
same data and config folders. A lock made in A survives what B changes afterwards (a new pond, a
setting), on disk, in `file-narv mcp` and in both windows; the sharing switch turned off in A stays
off through B's next change.

Usage: drive_two_windows.py <file-narv> <tiny model folder> <scratch folder>
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from webdriver import ELEMENT, WAIT_BOOT, Driver  # noqa: E402
from json_service import SignedIn, serve  # noqa: E402
from steps import WAIT_LIMIT, check, failures, install_tiny_model, until  # noqa: E402

program, model, scratch = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]
EMAIL = SignedIn.EMAIL
PASSPHRASE = "otter-lantern"
DEVICE_KEY = "device-key-1"
SHARING = "Let AI tools on this computer read my ponds"
SUMMARY = "//label[span[text()='Summary length']]/select"


# ---- the fake document service: an account that is signed in -------------------------------------------
server = serve(SignedIn)

# ---- one home: the model in place, the folders to read ---------------------------------------------
home = os.environ["HOME"]
data_home = os.path.join(home, ".local/share")
config_home = os.environ["XDG_CONFIG_HOME"]
os.makedirs(config_home, exist_ok=True)
install_tiny_model(model, data_home)
folders = {}
for pond_name, files in {
    "Papers": {"harbour.md": "# The harbour\n\nThe lighthouse keeper counts the herring boats.\n",
               "orchard.txt": "The orchard behind the mill grows quinces and plums.\n"},
    "Notes": {"market.md": "# Market\n\nThe autumn market sells herring and quinces.\n"},
}.items():
    folders[pond_name] = os.path.join(home, pond_name)
    os.makedirs(folders[pond_name], exist_ok=True)
    for name, text in files.items():
        with open(os.path.join(folders[pond_name], name), "w") as f:
            f.write(text)

ponds_dir = os.path.join(data_home, "file-narv", "ponds")
settings_file = os.path.join(config_home, "file-narv", "settings.json")
common = dict(NARV_AUTOMATION="1", NARV_BASE_URL="http://127.0.0.1:%d/" % server.server_address[1],
              XDG_DATA_HOME=data_home, XDG_STATE_HOME=os.path.join(home, ".local/state"), GDK_BACKEND="x11")
env_a = dict(os.environ, **common)
env_a.pop("WAYLAND_DISPLAY", None)


def keep_device_key(env):
    """A keyring on the session's bus, unlocked, holding the device key: the window signs in."""
    subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input="pw", text=True,
                   stdout=subprocess.DEVNULL, env=env, check=True, timeout=WAIT_LIMIT)
    subprocess.run(["secret-tool", "store", "--label=File Narvalet", "service", "com.file-narv.device-key",
                    "username", "device"], input=DEVICE_KEY, text=True, check=True, env=env, timeout=WAIT_LIMIT)


keep_device_key(env_a)


# ---- the second session: an X server and a session bus of its own ----------------------------------
class Session:
    def __init__(self):
        self.runtime = os.path.join(scratch, "runtime-b")
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten",
                                      "tcp"], pass_fds=[write], stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            display = f.readline().strip()
        if not display:
            raise RuntimeError("the second X server gave no display")
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, text=True)
        address = self.bus.stdout.readline().strip()
        if not address:
            raise RuntimeError("the second session bus gave no address")
        self.env = dict(env_a, DISPLAY=":" + display, DBUS_SESSION_BUS_ADDRESS=address, XDG_RUNTIME_DIR=self.runtime)

    def stop(self):
        for p in (self.bus, self.xvfb):
            p.terminate()
            p.wait(timeout=WAIT_LIMIT)


# ---- what is on disk -------------------------------------------------------------------------------
def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def listed():
    """The ponds list on disk: {name: (id, locked)}."""
    entries = read_json(os.path.join(ponds_dir, "ponds.json")) or []
    if isinstance(entries, dict):
        entries = entries.get("ponds", [])
    return {e["name"]: (e["id"], bool(e.get("passphrase"))) for e in entries}


def policy():
    return read_json(os.path.join(ponds_dir, "mcp.json")) or {}


def sharing_stored():
    return (read_json(settings_file) or {}).get("sharePondsWithAi")


def mcp_list():
    """What `file-narv mcp` over this home answers an AI tool's list_ponds."""
    talk = "\n".join(json.dumps(m) for m in [
        {"jsonrpc": "2.0", "id": 1, "method": "initialize",
         "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}},
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
        {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "list_ponds", "arguments": {}}},
    ]) + "\n"
    out = subprocess.run([program, "mcp"], input=talk, capture_output=True, text=True, env=env_a,
                         timeout=WAIT_LIMIT).stdout
    for line in out.splitlines():
        reply = json.loads(line)
        if reply.get("id") == 2:
            result = reply.get("result", {})
            return result.get("isError", False), " ".join(c.get("text", "") for c in result.get("content", []))
    return True, "no answer: " + out


# ---- the windows -----------------------------------------------------------------------------------
class Window:
    def __init__(self, name, env):
        self.name = name
        self.driver = Driver(env)

    def open(self):
        d = self.driver
        d.start(program, [])
        d.call("POST", "/window/rect", {"width": 1100, "height": 760})
        d.wait_true(WAIT_BOOT, "the page to boot")
        check(d.wait_for("a[href='/account']", EMAIL) is not None, f"{self.name}: the kept device key signs it in")
        # The welcome opens as the account shows, on a home whose page storage has not yet seen it.
        if d.wait_true("document.querySelector(\"a[href='/account']\") &&"
                       " (document.querySelector(\"[role='dialog']\") ? 'dialog' : 'none')") == "dialog":
            d.click("button", "Look around")
            check(d.wait_gone("[role='dialog']"), f"{self.name}: Look around closes the welcome")

    def invoke(self, command, args):
        return self.driver.run("const [c, a, done] = arguments;"
                               "__narvBridge.invoke(c, a).then(r => done({ok: r}), e => done({error: String(e)}));",
                               command, args)

    def state(self):
        return self.invoke("app_state", {}).get("ok") or {}

    def core_pond(self, pond_id):
        return next((p for p in self.state().get("ponds", []) if p.get("id") == pond_id), None)

    def settings_screen(self):
        self.driver.click("nav a[href='/settings']")
        return self.driver.wait_for("[data-screen='settings'] label", SHARING) is not None

    def sharing_box(self):
        xpath = f"//label[span[text()='{SHARING}']]/input"
        return self.driver.call("POST", "/element", {"using": "xpath", "value": xpath})[ELEMENT]

    def sharing_shown(self):
        return self.driver.call("GET", f"/element/{self.sharing_box()}/property/checked")

    def shows_sharing(self, on):
        return self.driver.wait_true(
            "[...document.querySelectorAll('[data-screen=settings] label')].find(l => l.innerText.includes(%s))"
            "?.querySelector('input').checked === %s" % (json.dumps(SHARING), "true" if on else "false"),
            f"the sharing box {'ticked' if on else 'clear'}")

    def choose_summary(self, value):
        option = self.driver.call("POST", "/element", {"using": "xpath",
                                                       "value": SUMMARY + f"/option[@value='{value}']"})[ELEMENT]
        self.driver.call("POST", f"/element/{option}/click", {})

    def close(self):
        self.driver.close()


def served(names):
    error, text = mcp_list()
    return {n for n in names if not error and n in text}


session_b = None
a = b = None
try:
    a = Window("A", env_a)
    a.open()
    check(a.settings_screen(), "A: the settings screen shows the sharing switch")
    if not a.sharing_shown():
        a.driver.click("[data-screen='settings'] label", SHARING)
    check(until(lambda: sharing_stored() is True), "A: ticking the sharing switch stores it on")

    made = a.invoke("pond_create", {"name": "Papers", "folders": [folders["Papers"]], "mode": "local",
                                    "template": "general", "masking": None, "passphrase": None})
    check("ok" in made, "A: the pond Papers is made" + ("" if "ok" in made else " (got %r)" % made))
    papers = made["ok"]["id"]
    check(until(lambda: served({"Papers"}) == {"Papers"}), "file-narv mcp serves Papers while it has no lock")

    # B starts now: it reads Papers without a lock and sharing on, and opens Papers.
    session_b = Session()
    keep_device_key(session_b.env)
    b = Window("B", session_b.env)
    b.open()
    b.driver.click(f"a[href='/ponds/{papers}']")
    check(b.driver.wait_for("[data-screen='pond'] [data-pond-header]", "Papers") is not None,
          "B: Papers opens, without a lock")

    a.driver.click(f"a[href='/ponds/{papers}']")
    a.driver.click("button", "Lock…")
    a.driver.type_into("[data-panel='lock'] input[aria-label='Passphrase']", PASSPHRASE)
    a.driver.type_into("[data-panel='lock'] input[aria-label='Again']", PASSPHRASE)
    a.driver.click("[data-panel='lock'] button", "Lock")
    check(a.driver.wait_for("button", "Locked") is not None, "A: locking Papers marks it locked")
    check(listed().get("Papers", (None, False))[1], "the list on disk holds Papers' lock")

    # B changes other things straight away, whether or not it has noticed the lock yet.
    made = b.invoke("pond_create", {"name": "Notes", "folders": [folders["Notes"]], "mode": "local",
                                    "template": "general", "masking": None, "passphrase": None})
    check("ok" in made, "B: the pond Notes is made" + ("" if "ok" in made else " (got %r)" % made))
    notes = made.get("ok", {}).get("id")
    check(b.settings_screen(), "B: the settings screen shows its choices")
    b.choose_summary("long")
    check(until(lambda: (read_json(settings_file) or {}).get("options", {}).get("summaryLength") == "long"),
          "B: choosing Long stores it")

    on_disk = listed()
    check(on_disk.get("Papers") == (papers, True) and on_disk.get("Notes") == (notes, False),
          "on disk Papers is still locked beside B's Notes (got %r)" % on_disk)
    check(sharing_stored() is True, "on disk sharing is still on")
    shared = policy()
    check(shared.get("access") == "full" and papers not in shared.get("ponds", []) and notes in shared.get("ponds", []),
          "mcp.json shares Notes and not the locked Papers (got %r)" % shared)
    check(served({"Papers", "Notes"}) == {"Notes"}, "file-narv mcp serves Notes and not the locked Papers")
    check(until(lambda: (b.core_pond(papers) or {}).get("locked") is True),
          "B: its state holds Papers locked, without a restart")
    b.driver.click(f"a[href='/ponds/{papers}']")
    check(b.driver.wait_for("[data-screen='pond-locked'] [data-pond-unlock]", "is locked") is not None,
          "B: Papers shows locked, asking for its passphrase")
    check(a.driver.wait_for("button", "Locked") is not None and (a.core_pond(papers) or {}).get("locked") is True,
          "A: Papers is still locked after B's changes")
    check(until(lambda: (a.core_pond(notes) or {}).get("name") == "Notes"), "A: B's Notes appears")

    # A switches sharing off; B, which read it on, changes another setting.
    check(a.settings_screen(), "A: back on the settings screen")
    check(a.shows_sharing(True), "A: the sharing box is ticked")
    a.driver.click("[data-screen='settings'] label", SHARING)
    check(until(lambda: sharing_stored() is False), "A: clearing the sharing switch stores it off")
    check(b.settings_screen(), "B: back on its settings screen")
    b.choose_summary("short")
    check(until(lambda: (read_json(settings_file) or {}).get("options", {}).get("summaryLength") == "short"),
          "B: choosing Short stores it")
    check(sharing_stored() is False, "on disk sharing stays off after B's change")
    check(policy().get("access") == "none", "mcp.json shares nothing (got %r)" % policy())
    error, text = mcp_list()
    check(error and "Papers" not in text and "Notes" not in text, "file-narv mcp serves no pond (got %r)" % text)
    check(b.shows_sharing(False), "B: its sharing box shows off, without a restart")
    check(until(lambda: b.state().get("settings", {}).get("sharePondsWithAi") is False), "B: its state holds sharing off")
    check(a.shows_sharing(False), "A: the sharing box stays clear")
    check(listed().get("Papers", (None, False))[1], "on disk Papers is still locked at the end")

    for w in (a, b):
        seen = w.driver.run("arguments[0](window.__narvViolations);")
        check(seen == [], f"{w.name}: no policy violations (got {seen!r})")
finally:
    for w in (b, a):
        if w:
            w.close()
    if session_b:
        session_b.stop()
    if failures:
        log = os.path.join(common["XDG_STATE_HOME"], "file-narv", "file-narv.log")
        if os.path.exists(log):
            print(open(log).read()[-6000:])
    server.shutdown()

if failures:
    print("%d failed" % len(failures))
    sys.exit(1)
print("two windows over one home: ok")
