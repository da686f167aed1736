"""Small fake desktop services on the session bus, for the application's desktop test.

Usage: fake_desktop.py <log file> [notifications[:markup]] [watcher] [file-manager]
                       [portal[:no-registry][:no-shortcuts][:bind=N]]

Each call it answers is appended to the log file as one JSON line. The control object
(org.narv.FakeDesktop at /control) lets the test press a portal shortcut: Activate(id).
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
log_path = sys.argv[1]
wanted = sys.argv[2:]
names = []


def log(kind, **fields):
    fields["call"] = kind
    with open(log_path, "a") as f:
        f.write(json.dumps(fields) + "\n")


class Notifications(dbus.service.Object):
    def __init__(self, markup):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.next = 1
        self.markup = markup

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        log("notify", title=str(summary), body=str(body))
        self.next += 1
        return self.next

    @dbus.service.method("org.freedesktop.Notifications", out_signature="as")
    def GetCapabilities(self):
        return ["body", "body-markup"] if self.markup else ["body"]

    @dbus.service.method("org.freedesktop.Notifications", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "narv", "1", "1.2")

    @dbus.service.method("org.freedesktop.Notifications", in_signature="u")
    def CloseNotification(self, nid):
        pass


class Watcher(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        name = sender if service.startswith("/") else service
        self.items.append(f"{name}{path}")
        log("tray", name=str(name), path=str(path))
        self.StatusNotifierItemRegistered(f"{name}{path}")

    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal("org.kde.StatusNotifierWatcher", signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0)}


class FileManager(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, "/org/freedesktop/FileManager1")

    @dbus.service.method("org.freedesktop.FileManager1", in_signature="ass")
    def ShowItems(self, uris, startup):
        log("reveal", uris=[str(u) for u in uris])


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, code, results):
        pass


class Portal(dbus.service.Object):
    def __init__(self, registry, shortcuts, bind_code):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.registry, self.shortcuts, self.bind_code = registry, shortcuts, bind_code
        self.sessions = []
        self.requests = []

    def _request(self, sender, token, code, results):
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)
        request = Request(bus, path)
        self.requests.append(request)
        GLib.idle_add(lambda: (request.Response(dbus.UInt32(code), results), False)[1])
        return dbus.ObjectPath(path)

    @dbus.service.method("org.freedesktop.host.portal.Registry", in_signature="sa{sv}")
    def Register(self, app_id, options):
        if not self.registry:
            raise dbus.exceptions.DBusException("No such interface", name="org.freedesktop.DBus.Error.UnknownMethod")
        log("register", app=str(app_id))

    @dbus.service.method("org.freedesktop.portal.GlobalShortcuts", in_signature="a{sv}", out_signature="o",
                         sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        session = "/org/freedesktop/portal/desktop/session/%s/%s" % (
            sender[1:].replace(".", "_"), options["session_handle_token"])
        self.sessions.append(session)
        log("session", session=session)
        return self._request(sender, options["handle_token"], 0, {"session_handle": dbus.String(session)})

    @dbus.service.method("org.freedesktop.portal.GlobalShortcuts", in_signature="oa(sa{sv})sa{sv}", out_signature="o",
                         sender_keyword="sender")
    def BindShortcuts(self, session, shortcuts, parent, options, sender=None):
        log("bind", shortcuts=[[str(i), {str(k): str(v) for k, v in p.items()}] for i, p in shortcuts])
        return self._request(sender, options["handle_token"], self.bind_code, {})

    @dbus.service.signal("org.freedesktop.portal.GlobalShortcuts", signature="osta{sv}")
    def Activated(self, session, shortcut, timestamp, options):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        if interface == "org.freedesktop.portal.GlobalShortcuts" and prop == "version" and self.shortcuts:
            return dbus.UInt32(1)
        raise dbus.exceptions.DBusException("No such interface", name="org.freedesktop.DBus.Error.InvalidArgs")


class Control(dbus.service.Object):
    def __init__(self, portal):
        super().__init__(bus, "/control")
        self.portal = portal

    @dbus.service.method("org.narv.FakeDesktop", in_signature="s")
    def Activate(self, shortcut):
        for session in self.portal.sessions:
            self.portal.Activated(dbus.ObjectPath(session), shortcut, dbus.UInt64(0), {})
        # A press of another session's shortcut must not count.
        self.portal.Activated(dbus.ObjectPath("/org/freedesktop/portal/desktop/session/other/x"), shortcut,
                              dbus.UInt64(0), {})


objects = []
portal = None
for want in wanted:
    if want.startswith("notifications"):
        objects.append(Notifications(want == "notifications:markup"))
        names.append(dbus.service.BusName("org.freedesktop.Notifications", bus))
    elif want == "watcher":
        objects.append(Watcher())
        names.append(dbus.service.BusName("org.kde.StatusNotifierWatcher", bus))
    elif want == "file-manager":
        objects.append(FileManager())
        names.append(dbus.service.BusName("org.freedesktop.FileManager1", bus))
    elif want.startswith("portal"):
        flags = want.split(":")[1:]
        bind = next((int(f[5:]) for f in flags if f.startswith("bind=")), 0)
        portal = Portal("no-registry" not in flags, "no-shortcuts" not in flags, bind)
        objects.append(portal)
        names.append(dbus.service.BusName("org.freedesktop.portal.Desktop", bus))
if portal:
    objects.append(Control(portal))
names.append(dbus.service.BusName("org.narv.FakeDesktop", bus))
log("ready")
GLib.MainLoop().run()
