"""The application on a desktop: the real program under a private X server and session bus, with
small fake desktop services (fake_desktop.py). Run under tests/desktop/with-display.sh.

Usage: drive_shell.py <file-narv> <scratch folder>
"""
import atexit
import json
import os
import re
import subprocess
import sys
import time

import dbus

from fakes import Fakes as FakeDesktop
from steps import WAIT_LIMIT, check, failures, until

program, scratch = os.path.abspath(sys.argv[1]), sys.argv[2]
bus = dbus.SessionBus()
# An unlocked keyring of our own on this private bus.
subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input="pw", text=True,
               stdout=subprocess.DEVNULL)




def visible(title):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                         capture_output=True, text=True)
    return out.stdout.split()


def Fakes(*services):
    return FakeDesktop(bus, scratch, *services)


def targets_of(log, text):
    """The log target and level of each line of a program's log that holds `text`."""
    out = []
    for line in log.splitlines():
        record = re.match(r"^\[[^]]*\] \[([^]]+)\] \[([a-z]+)\] (.*)$", line)
        if record and text in record.group(3):
            out.append((record.group(1), record.group(2)))
    return out


launched = []
crashed = []


def show_logs_after_a_failure():
    """What each launched program wrote to its error output (its log lines, and any sanitizer
    report), when a step failed or the scenario itself stopped."""
    if not failures and not crashed:
        return
    for app in launched:
        text = app.log()
        if text.strip():
            print("---- %s %s wrote:\n%s" % (os.path.basename(program), " ".join(app.args), text[-16384:]),
                  flush=True)
    # Last, where a report cut to its end still shows them.
    for what in failures:
        print("FAIL  " + what, flush=True)


def note_the_crash(kind, value, trace):
    crashed.append(kind)
    sys.__excepthook__(kind, value, trace)


sys.excepthook = note_the_crash
atexit.register(show_logs_after_a_failure)


class App:
    def __init__(self, *args, env=None, cwd=None):
        self.args = args
        self.err = os.path.join(scratch, "app-%d.err" % time.monotonic_ns())
        launched.append(self)
        e = dict(os.environ, NARV_BASE_URL="http://127.0.0.1:9/", GDK_BACKEND="x11")
        e.pop("WAYLAND_DISPLAY", None)
        e.update(env or {})
        self.process = subprocess.Popen([program, *args], env=e, cwd=cwd, stdout=subprocess.DEVNULL,
                                        stderr=open(self.err, "w"))
        until(lambda: bus.name_has_owner("com.quintaro.filenarv") or self.process.poll() is not None)

    def log(self):
        with open(self.err) as f:
            return f.read()

    def end(self):
        if self.process.poll() is None:
            self.process.terminate()
        return self.process.wait(timeout=WAIT_LIMIT)


def log_file():
    """The program's log file, which every run of this home writes to."""
    state = os.environ.get("XDG_STATE_HOME") or os.path.join(os.environ["HOME"], ".local", "state")
    try:
        with open(os.path.join(state, "file-narv", "file-narv.log")) as f:
            return f.read()
    except OSError:
        return ""


# What a run from the terminal says when it cannot start for want of a sign-in.
SIGN_IN_FIRST = "Sign in first: open File Narvalet and sign in to use it from here."


def launch(*args, cwd=None):
    started = time.monotonic()
    out = subprocess.run([program, *args], cwd=cwd, capture_output=True, text=True, timeout=WAIT_LIMIT,
                         env=dict(os.environ, NARV_BASE_URL="http://127.0.0.1:9/", GDK_BACKEND="x11"))
    return out, time.monotonic() - started


def menu_of(item):
    name, path = item["name"], item["path"]
    props = dbus.Interface(bus.get_object(name, path), dbus.PROPERTIES_IFACE)
    menu_path = props.Get("org.kde.StatusNotifierItem", "Menu")
    menu = dbus.Interface(bus.get_object(name, menu_path), "com.canonical.dbusmenu")
    _, layout = menu.GetLayout(0, -1, [])
    entries = []
    for child in layout[2]:
        cid, cprops, _ = child
        entries.append((int(cid), str(cprops.get("label", "")), str(cprops.get("type", "standard")),
                        bool(cprops.get("enabled", True))))
    return menu, entries


# ---- exit statuses ---------------------------------------------------------------------------------
out, _ = launch("--help")
check(out.returncode == 0 and "File Narvalet" in out.stdout, "--help prints and ends with 0")
out, _ = launch("--no-such-switch")
check(out.returncode == 2, "an unknown switch ends with 2")

# ---- without a tray host: --hidden still shows the main window ------------------------------------------
fakes = Fakes("notifications")
app = App("--hidden")
check(until(lambda: visible("File Narvalet")), "--hidden without a tray host shows the main window")
check("no tray icon" not in app.log(), "no tray is tried without a tray host")
app.end()
fakes.stop()

# ---- with a tray host -----------------------------------------------------------------------------------
fakes = Fakes("notifications", "watcher", "file-manager")
app = App("--hidden")
item = until(lambda: fakes.calls("tray"))
check(bool(item), "the tray registers with the status-notifier watcher")
check(not visible("File Narvalet"), "--hidden with a tray host shows no window")
check(until(lambda: targets_of(app.log(), "the tray was up after")) == [("file_narv_lib", "info")],
      "the start-up side logs as file_narv_lib: %s" % targets_of(app.log(), "the tray was up after"))
if item:
    menu, entries = menu_of(item[0])
    labels = [(label if kind != "separator" else "-") for _, label, kind, _ in entries]
    check(labels == ["Not signed in", "-", "Open File Narvalet", "Drop window", "Redact the clipboard", "-",
                     "Quit File Narvalet"], "the tray menu: %s" % labels)
    check(entries and not entries[0][3], "the status line is not a button")

# A second launch from another folder, its relative file taken there: signed out, the run asks
# for a sign-in (a file that did not exist there would give no word at all).
other = os.path.join(scratch, "other folder")
os.makedirs(other, exist_ok=True)
with open(os.path.join(other, "note.txt"), "w") as f:
    f.write("Ada Lovelace")
out, took = launch("run", "redact", "note.txt", cwd=other)
# The second launch waits for the run and tells its terminal what became of it.
check(out.returncode == 1 and SIGN_IN_FIRST in out.stderr,
      "a second launch's run that could not start ends with 1 and says why (got %s: %r)" % (out.returncode, out.stderr))
check(until(lambda: [n for n in fakes.calls("notify") if n["title"] == "Sign in first"]),
      "the handed-over run finds its relative file and asks for a sign-in")
check(until(lambda: visible("File Narvalet")), "the sign-in prompt brings the main window")
out, _ = launch("show")
check(until(lambda: visible("File Narvalet")), "a second launch with show brings the main window")
print("second launch hand-over: %.0f ms" % (took * 1000))

# The drop window through a second launch, then through the X11 grab, once per press.
launch("toggle")
check(until(lambda: visible("File Narvalet drop")), "toggle shows the drop window")
launch("toggle")
check(until(lambda: not visible("File Narvalet drop")), "toggle again hides it")
subprocess.run(["xdotool", "key", "ctrl+alt+super+c"])
check(until(lambda: visible("File Narvalet drop")), "Ctrl+Alt+Super+C shows the drop window (one press, one toggle)")
# Held longer than the X server's repeat delay (660 ms), the key repeats; the shortcut acts on the
# press alone. The pause is how long the key is held, not a wait for the program: under load the
# hold only grows. Every press the program acts on is in its log, in the order it came.
pressed = lambda: app.log().count("the toggle-drop shortcut was pressed")
before = pressed()
subprocess.run(["xdotool", "keydown", "ctrl+alt+super+c"])
time.sleep(1.5)
subprocess.run(["xdotool", "keyup", "ctrl+alt+super+c"])
check(until(lambda: not visible("File Narvalet drop")), "holding and releasing acts once: hidden again")
subprocess.run(["xdotool", "key", "ctrl+alt+super+c"])
check(until(lambda: visible("File Narvalet drop")), "the next press shows it again")
check(pressed() - before == 2, "a held key and the next press are two presses, whatever the key repeats (got %d)" %
      (pressed() - before))

# Quit from the tray: the process ends with 0.
if item:
    quit_id = next((cid for cid, label, _, _ in entries if label == "Quit File Narvalet"), None)
    menu.Event(quit_id, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))
    try:
        status = app.process.wait(timeout=WAIT_LIMIT)
    except subprocess.TimeoutExpired:
        status = None
    check(status == 0, "Quit File Narvalet ends the process with 0 (got %s)" % status)
    if status != 0:
        print(app.log()[-6000:])
app.end()
fakes.stop()

# ---- a tray that can't be made: the run goes on, and the start-up side says why ---------------------
fakes = Fakes("notifications", "watcher")
runtime = os.path.join(scratch, "runtime without room")
os.makedirs(runtime, mode=0o700, exist_ok=True)
open(os.path.join(runtime, "file-narv"), "w").close()  # where the tray's pictures would go
app = App("--hidden", env={"XDG_RUNTIME_DIR": runtime})
check(until(lambda: targets_of(app.log(), "no tray icon: ")) == [("file_narv_lib", "warning")],
      "a tray that can't be made is a warning of file_narv_lib: %s" % targets_of(app.log(), "no tray icon: "))
app.end()
fakes.stop()

# ---- the clipboard, redacted through a fake document service ---------------------------------------------
import http.server
import threading


class Service(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, body):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.reply({"isAnonymous": False, "email": "ada@example.com"} if self.path.startswith("/api/v1/account") else [])

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        if self.path.startswith("/api/v1/documents/extract"):
            return self.reply({"results": [{"filename": "run note.txt", "success": True, "content": "Call Ada now"}]})
        if not self.path.startswith("/api/v1/pii/extract/text"):
            return self.reply({})
        sent = json.loads(body)
        text = sent["text"]
        found = []
        for name in ("Ada", "Bob"):
            at = text.find(name)
            if at >= 0:
                found.append({"text": name, "category": "PERSON", "confidence_score": 0.9, "offset": at, "length": 3})
        self.reply({"entities": found})


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Service)
threading.Thread(target=server.serve_forever, daemon=True).start()
# The device key in the keyring, as a signed-in computer has it.
subprocess.run(["secret-tool", "store", "--label=File Narvalet", "service", "com.file-narv.device-key",
                "username", "device"], input="test-device-key", text=True, check=True)


def clipboard(text=None):
    if text is None:
        return subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, text=True).stdout
    subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=text, text=True)


def redaction(base, cases, status=None):
    fakes = Fakes("notifications", "watcher")
    app = App("--hidden", env={"NARV_BASE_URL": base})
    for text, title, body, after in cases:
        clipboard(text)
        restoring = time.monotonic() + WAIT_LIMIT
        while True:  # until the start-up task has restored the session
            before = len(fakes.calls("notify"))
            launch("redact-clipboard")
            said = until(lambda: fakes.calls("notify")[before:])
            if not said or said[0]["title"] != "Sign in first" or time.monotonic() > restoring:
                break
        check(bool(said) and (said[0]["title"], said[0]["body"]) == (title, body),
              "clipboard %r: %s" % (text, said[:1]))
        check(clipboard() == after, "the clipboard then holds %r (got %r)" % (after, clipboard()))
    if status:
        item = fakes.calls("tray")
        line = until(lambda: item and menu_of(item[0])[1][0][1] == status and status)
        check(bool(line), "the tray's status line reads %r" % status)
    app.end()
    fakes.stop()


redaction("http://127.0.0.1:%d/" % server.server_address[1], [
    (" \n  ", "Nothing to redact", "Copy some text first.", " \n  "),
    ("Call Ada now", "Clipboard redacted", "1 bit blacked out. Ready to paste.", "Call [PERSON] now"),
    ("Ada and Bob", "Clipboard redacted", "2 bits blacked out. Ready to paste.", "[PERSON] and [PERSON]"),
], status="Signed in as ada@example.com")
redaction("http://127.0.0.1:9/", [
    ("Call Ada now", "Couldn't redact the clipboard", "Could not reach the narv. Check your connection.", "Call Ada now"),
])

# ---- without a tray host: a run from a terminal ends once it has run and said so ---------------------
def run_without_tray():
    fakes = Fakes("notifications")
    note = os.path.join(scratch, "run note.txt")
    with open(note, "w") as f:
        f.write("Call Ada now")
    app = App("run", "redact", note)
    said = until(lambda: fakes.calls("notify"))
    return fakes, app, said


note = os.path.join(scratch, "run note.txt")
missing = os.path.join(scratch, "no such note.txt")
service = "http://127.0.0.1:%d/" % server.server_address[1]
# On its terminal a run says where each result went, or why each file failed, and ends with 1
# when any file failed.
for name, base, args, status, line in [
    ("a file read", service, ("extract", note), 0, "Saved "),
    ("a missing file", service, ("extract", missing), 1, missing + ": The narv can't find a file there."),
    ("the service unreachable", "http://127.0.0.1:9/", ("extract", note), 1,
     "run note.txt: Extract: Could not reach the narv. Check your connection."),
]:
    fakes = Fakes("notifications")
    with open(note, "w") as f:
        f.write("Call Ada now")
    app = App("run", *args, env={"NARV_BASE_URL": base})
    try:
        ended = app.process.wait(timeout=WAIT_LIMIT)
    except subprocess.TimeoutExpired:
        ended = None
    said = [text for text in app.log().splitlines() if not text.startswith("[")]
    records = [text for text in app.log().splitlines() if text.startswith("[")]
    check(ended == status, "a run from the terminal, %s: ends with %s (got %s)" % (name, status, ended))
    check(any(text.startswith(line) for text in said), "a run from the terminal, %s: says %r (said %r)" % (name, line, said))
    # Its terminal says what became of its files alone: the program's records go to its log file.
    check(records == [], "a run from the terminal, %s: its terminal holds no log record (got %r)" % (name, records[:3]))
    if name == "a file read":
        saved = [text[len("Saved "):] for text in said if text.startswith("Saved ")]
        check(len(saved) == 1 and saved[0].endswith("run note.md") and os.path.isfile(saved[0]),
              "a run from the terminal says where its result went: %r" % saved)
    if name != "a missing file":
        check(len(fakes.calls("notify")) == 1, "a run from the terminal, %s: its notification went out before it ended" % name)
    app.end()
    fakes.stop()

subprocess.run(["secret-tool", "clear", "service", "com.file-narv.device-key", "username", "device"])
# Signed out, the run shows the main window to sign in: the program stays for it.
fakes, app, said = run_without_tray()
check(bool(said) and said[0]["title"] == "Sign in first", "a signed-out run asks for a sign-in")
check(bool(until(lambda: SIGN_IN_FIRST in app.log())), "and tells its terminal so")
check(until(lambda: visible("File Narvalet")), "and shows the main window")
# Its records are in its log file alone, written out as it ends: it was still there to be ended,
# having said why.
still_there = app.process.poll() is None
app.end()
check(still_there and "a window shows, so the program stays" in log_file(), "and the program stays while its window shows")
fakes.stop()

# ---- a notification server that reads markup gets a file's name as text --------------------------------
subprocess.run(["secret-tool", "store", "--label=File Narvalet", "service", "com.file-narv.device-key",
                "username", "device"], input="test-device-key", text=True, check=True)
fakes = Fakes("notifications:markup")
marked = os.path.join(scratch, "<b>bold<b> & <img src=x>.txt")
with open(marked, "w") as f:
    f.write("Call Ada now")
app = App("run", "redact", marked)
said = until(lambda: fakes.calls("notify"))
check(bool(said) and said[0]["body"].startswith("&lt;b&gt;bold&lt;b&gt; &amp; &lt;img src=x&gt;.txt: "),
      "the name reaches a markup server escaped: %s" % said[:1])
app.end()
fakes.stop()
subprocess.run(["secret-tool", "clear", "service", "com.file-narv.device-key", "username", "device"])

# ---- global shortcuts through the portal ----------------------------------------------------------------
def portal_case(services, expect, press=None):
    fakes = Fakes("notifications", *services)
    app = App(env={"WAYLAND_DISPLAY": ""})
    found = until(lambda: all(line in app.log() for line in expect))
    check(bool(found), "portal %s: %s" % (services, expect))
    for line in expect:
        check(set(targets_of(app.log(), line)) == {("file_narv_lib::hotkeys", "info")},
              "portal %s: %r is an info line of file_narv_lib::hotkeys: %s"
              % (services, line, targets_of(app.log(), line)))
    if press:
        bus.get_object("org.narv.FakeDesktop", "/control").Activate("no-such-shortcut",
                                                                   dbus_interface="org.narv.FakeDesktop")
        bus.get_object("org.narv.FakeDesktop", "/control").Activate("toggle-drop", dbus_interface="org.narv.FakeDesktop")
        check(until(lambda: visible("File Narvalet drop")), "the portal's toggle-drop shows the drop window once")
        binds = fakes.calls("bind")
        check(binds and [b[0] for b in binds[0]["shortcuts"]] == ["redact-clipboard", "toggle-drop"],
              "both shortcuts bound in order")
    app.end()
    fakes.stop()
    return app


portal_case(["portal"], ["global shortcuts bound through the portal"], press=True)
portal_case(["portal:no-registry"], ["couldn't tell the portal who we are:", "global shortcuts bound through the portal"])
portal_case(["portal:no-shortcuts"], ["no global shortcuts from the portal:"])
portal_case(["portal:bind=1"], ["no global shortcuts from the portal:"])
portal_case([], ["couldn't tell the portal who we are:", "no global shortcuts from the portal:"])

if failures:
    print("%d failed" % len(failures))
    sys.exit(1)
print("the application on the desktop: ok")
