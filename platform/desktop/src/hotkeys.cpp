/*
 * Grabs key combinations on the X11 root window, so that they act whichever program has the focus.
 * grab_accelerator turns text such as "Ctrl+Shift+K" into a keycode and a modifier mask, asks the
 * X server for them and stores the callback in a process-wide list. on_event, a GDK filter on the
 * root window, then matches key events against that list. The list has no lock, which is why
 * grab_accelerator insists on the window thread.
 */
#include "narv/desktop/hotkeys.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <memory>
#include <sstream>
#include <vector>

#include "narv/desktop/window_thread.hpp"

namespace narv::desktop {
namespace {

struct Grab {
  unsigned keycode = 0;
  unsigned modifiers = 0;
  std::function<void()> pressed;
  // Pressed and not yet let go: a press now is the X server repeating the held key (GDK asks for
  // repeats without their releases), which must not act again.
  bool held = false;
};

// Held by pointer, so that a Grab keeps its address when a callback adds another one and the
// vector grows.
std::vector<std::unique_ptr<Grab>>& grabs() {
  static std::vector<std::unique_ptr<Grab>> all;
  return all;
}

// Caps Lock and Num Lock must not stop a grab from matching.
constexpr unsigned kIgnored[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

GdkFilterReturn on_event(GdkXEvent* raw, GdkEvent*, gpointer) {
  auto* event = static_cast<XEvent*>(raw);
  if (event->type == KeyRelease) {
    // Whatever modifiers are still down: they are often let go before the key.
    for (auto& g : grabs())
      if (g->keycode == event->xkey.keycode) g->held = false;
    return GDK_FILTER_CONTINUE;
  }
  if (event->type != KeyPress) return GDK_FILTER_CONTINUE;
  // Dropped from the event just as grab_accelerator adds them to the grab: with Num Lock on,
  // Ctrl+K arrives as ControlMask | Mod2Mask and still equals ControlMask.
  unsigned state = event->xkey.state & ~(LockMask | Mod2Mask);
  for (auto& g : grabs())
    if (g->keycode == event->xkey.keycode &&
        g->modifiers == (state & (ControlMask | Mod1Mask | Mod4Mask | ShiftMask))) {
      if (!g->held) {
        g->held = true;
        if (g->pressed) g->pressed();
      }
      // A repeat is swallowed too; the return also ends the walk, which matters if the callback
      // has just added to the list.
      return GDK_FILTER_REMOVE;
    }
  return GDK_FILTER_CONTINUE;
}

}  // namespace

// Returns an empty string on success, otherwise the reason; nothing is stored unless all four
// grabs succeed.
std::string grab_accelerator(const std::string& accelerator, std::function<void()> pressed) {
  assert_window_thread();
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return "not an X11 display";
  unsigned modifiers = 0;
  std::string key;
  std::stringstream parts(accelerator);
  for (std::string part; std::getline(parts, part, '+');) {
    if (part == "Ctrl" || part == "Control") modifiers |= ControlMask;
    else if (part == "Alt") modifiers |= Mod1Mask;
    else if (part == "Super") modifiers |= Mod4Mask;
    else if (part == "Shift") modifiers |= ShiftMask;
    else key = part;
  }
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') key[0] = char(key[0] - 'A' + 'a');
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  KeySym sym = XStringToKeysym(key.c_str());
  if (sym == NoSymbol) return "unknown key " + key;
  KeyCode code = XKeysymToKeycode(x, sym);
  if (code == 0) return "no key for " + key;
  Window root = DefaultRootWindow(x);
  gdk_x11_display_error_trap_push(display);
  for (unsigned extra : kIgnored) XGrabKey(x, code, modifiers | extra, root, False, GrabModeAsync, GrabModeAsync);
  // Grab errors come back asynchronously; the sync brings them in while the trap is still set.
  XSync(x, False);
  if (int error = gdk_x11_display_error_trap_pop(display)) {
    for (unsigned extra : kIgnored) XUngrabKey(x, code, modifiers | extra, root);
    XSync(x, False);
    return error == BadAccess ? "the keys are taken by another program" : "the X server refused the grab";
  }
  if (grabs().empty()) {
    GdkWindow* root_window = gdk_get_default_root_window();
    gdk_window_set_events(root_window, GdkEventMask(gdk_window_get_events(root_window) | GDK_KEY_PRESS_MASK));
    gdk_window_add_filter(root_window, on_event, nullptr);
  }
  grabs().push_back(std::make_unique<Grab>(Grab{code, modifiers, std::move(pressed)}));
  return {};
}

}  // namespace narv::desktop
