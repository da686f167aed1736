"""Every way the window's run ends leaves each pond one file: Quit from the tray, closing the last
window, and the signals of a log-out (SIGTERM), Ctrl+C (SIGINT) and a closed terminal (SIGHUP).
Each road starts the real program signed in over a pond that narv-dev made, lets its first pass
read a note added since, and ends the run; then no write-ahead log or its index may stay beside the
pond, and a copy of the pond file alone must hold the note. Run under tests/desktop/with-display.sh.

Usage: drive_endings.py <file-narv> <narv-dev> <tiny model folder> <scratch folder>
"""
import ctypes
import ctypes.util
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys

import dbus

from fakes import Fakes as FakeDesktop
from steps import WAIT_LIMIT, check, failures, until

program, narv_dev, model, scratch = (os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3],
                                     sys.argv[4])
bus = dbus.SessionBus()
MODEL_FILES = ["model_optimized.onnx", "tokenizer.json", "config.json", "special_tokens_map.json",
               "tokenizer_config.json"]
MODEL_REVISION = "aa8f8b060edb00e03bfdd08813a2949946c8ba55"
NOWHERE = "http://127.0.0.1:9/"  # the service is never reached: account refreshes change nothing

subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input="pw", text=True,
               stdout=subprocess.DEVNULL)
subprocess.run(["secret-tool", "store", "--label=File Narvalet", "service", "com.file-narv.device-key",
                "username", "device"], input="device-key-1", text=True, check=True)


def Fakes(*services):
    return FakeDesktop(bus, scratch, *services)


def close_window(xid):
    """Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW)."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    display = x11.XOpenDisplay(None)
    event = Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = xid
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, xid, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def visible(title):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                         capture_output=True, text=True)
    return [int(w) for w in out.stdout.split()]


def quit_from_tray(fakes):
    item = until(lambda: fakes.calls("tray"))
    if not item:
        return False
    name, path = item[0]["name"], item[0]["path"]
    props = dbus.Interface(bus.get_object(name, path), dbus.PROPERTIES_IFACE)
    menu = dbus.Interface(bus.get_object(name, props.Get("org.kde.StatusNotifierItem", "Menu")),
                          "com.canonical.dbusmenu")
    _, layout = menu.GetLayout(0, -1, [])
    quit_id = next(int(c[0]) for c in layout[2] if str(c[1].get("label", "")) == "Quit File Narvalet")
    menu.Event(quit_id, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))
    return True


def close_the_window(fakes):
    windows = until(lambda: visible("File Narvalet"))
    for xid in windows:
        close_window(xid)
    return bool(windows)


def send(sig):
    return lambda fakes, app: app.send_signal(sig) or True


ROADS = [
    # (name, desktop services, arguments, how it ends, exit status)
    ("Quit from the tray", ["notifications", "watcher"], ["--hidden"], lambda fakes, app: quit_from_tray(fakes), 0),
    ("closing the last window", ["notifications"], [], lambda fakes, app: close_the_window(fakes), 0),
    ("SIGTERM", ["notifications"], ["--hidden"], send(signal.SIGTERM), 128 + signal.SIGTERM),
    ("SIGINT", ["notifications"], ["--hidden"], send(signal.SIGINT), 128 + signal.SIGINT),
    ("SIGHUP", ["notifications"], ["--hidden"], send(signal.SIGHUP), 128 + signal.SIGHUP),
]


def documents(pond):
    """The documents of a pond file, read as another program would while the run goes on."""
    try:
        db = sqlite3.connect("file:%s?mode=ro" % pond, uri=True)
        try:
            return db.execute("SELECT count(*) FROM documents").fetchone()[0]
        finally:
            db.close()
    except sqlite3.Error:
        return 0


for number, (road, services, args, end, status_wanted) in enumerate(ROADS):
    root = os.path.join(scratch, "road-%d" % number)
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(root, "data"), XDG_CONFIG_HOME=os.path.join(root, "config"),
               XDG_STATE_HOME=os.path.join(root, "state"), NARV_BASE_URL=NOWHERE, GDK_BACKEND="x11")
    env.pop("WAYLAND_DISPLAY", None)
    models = os.path.join(root, "data", "file-narv", "models", "bge-small-en-v1.5-q", MODEL_REVISION)
    os.makedirs(models)
    for name in MODEL_FILES:
        os.symlink(os.path.abspath(os.path.join(model, name)), os.path.join(models, name))
    docs = os.path.join(root, "notes")
    os.makedirs(docs)
    for i in range(3):
        with open(os.path.join(docs, "note%d.txt" % i), "w") as f:
            f.write("Ada Keeper visited the lighthouse on day %d.\n" % i)
    made = subprocess.run([narv_dev, "call", "pond_create",
                           json.dumps({"name": "Harbour", "folders": [docs], "mode": "local", "template": "general"}),
                           "--state", root], env=env, capture_output=True, text=True, timeout=WAIT_LIMIT)
    if made.returncode != 0:
        check(False, "%s: narv-dev made the pond (%s)" % (road, made.stderr[-2000:]))
        continue
    pond_id = json.loads(made.stdout)["id"]
    pond = os.path.join(root, "data", "file-narv", "ponds", pond_id.upper() + ".narv")
    with open(os.path.join(docs, "note3.txt"), "w") as f:
        f.write("Ada Keeper came back to the lighthouse.\n")

    fakes = Fakes(*services)
    err_path = os.path.join(scratch, "app-%d.err" % number)
    app = subprocess.Popen([program, *args], env=env, stdout=subprocess.DEVNULL, stderr=open(err_path, "w"))
    read = until(lambda: documents(pond) == 4)
    check(bool(read), "%s: the run's first pass read the new note" % road)
    ended = end(fakes, app)
    check(bool(ended), "%s: the run was asked to end" % road)
    try:
        status = app.wait(timeout=WAIT_LIMIT)
    except subprocess.TimeoutExpired:
        app.kill()
        status = app.wait()
    # Popen gives a death by a signal as the signal's number negated: only an end of the program's
    # own gives 128 and the number.
    check(status == status_wanted, "%s: the program ends with %d (got %s)" % (road, status_wanted, status))
    left = [name for name in os.listdir(os.path.dirname(pond)) if name.startswith(os.path.basename(pond) + "-")]
    check(not left, "%s: the pond is one file again (left beside it: %s)" % (road, left))
    copy = os.path.join(root, "copy.narv")
    shutil.copyfile(pond, copy)
    check(documents(copy) == 4, "%s: a copy of the pond file alone holds the new note (%d documents)" %
          (road, documents(copy)))
    if failures:
        with open(err_path) as f:
            print("---- the program wrote:\n" + f.read()[-6000:], flush=True)
    fakes.stop()

if failures:
    print("%d failed" % len(failures))
    sys.exit(1)
print("every road out of the window's run: ok")
