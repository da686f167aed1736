// File drops: WebKit would open a dropped file as a page, so the window takes the drag itself,
// admits the dropped paths to the asset scope and tells the page ("drag-enter", "drag-over",
// "drag-leave", "drag-drop" with the paths and the position).
#include <string>
#include <vector>

#include "windows.hpp"

namespace narv::desktop {

std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris) {
  std::vector<std::string> out;
  for (const auto& uri : uris) {
    if (uri.empty() || uri[0] == '#') continue;
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (path) {
      out.emplace_back(path);
      g_free(path);
    }
  }
  return out;
}

namespace {

void drag_event(Window& w, const char* name, double x, double y, bool with_paths) {
  nlohmann::json payload = nlohmann::json::object();
  if (with_paths) payload["paths"] = w.drag_paths;
  payload["position"] = {{"x", x}, {"y", y}};
  w.impl->page_event(w, name, payload);
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->leave_source) {
    g_source_remove(w->leave_source);
    w->leave_source = 0;
  }
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  if (!w->drag_known) {
    w->dropping = false;
    gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  } else if (w->entered) {
    drag_event(*w, "drag-over", x, y, false);
  }
  return TRUE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // GTK sends a leave just before a drop: wait a moment to see which it is.
  if (w->leave_source) g_source_remove(w->leave_source);
  w->leave_source = g_timeout_add(
      100,
      [](gpointer d) -> gboolean {
        auto* win = static_cast<Window*>(d);
        win->leave_source = 0;
        if (win->entered) drag_event(*win, "drag-leave", 0, 0, false);
        win->entered = false;
        win->drag_known = false;
        win->drag_paths.clear();
        return G_SOURCE_REMOVE;
      },
      w);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->leave_source) {
    g_source_remove(w->leave_source);
    w->leave_source = 0;
  }
  w->dropping = true;
  g_object_set_data(G_OBJECT(ctx), "narv-x", GINT_TO_POINTER(x));
  g_object_set_data(G_OBJECT(ctx), "narv-y", GINT_TO_POINTER(y));
  gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data(GtkWidget*, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* selection, guint, guint time,
                  gpointer data) {
  auto* w = static_cast<Window*>(data);
  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = list; *u; ++u) uris.emplace_back(*u);
    g_strfreev(list);
  }
  if (!w->dropping) {
    w->drag_paths = paths_from_uris(uris);
    w->drag_known = true;
    w->entered = true;
    drag_event(*w, "drag-enter", x, y, true);
    return;
  }
  double dx = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(ctx), "narv-x"));
  double dy = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(ctx), "narv-y"));
  w->drag_paths = paths_from_uris(uris);
  for (const auto& p : w->drag_paths) w->impl->scope.admit(p);
  drag_event(*w, "drag-drop", dx, dy, true);
  gtk_drag_finish(ctx, TRUE, FALSE, time);
  w->dropping = false;
  w->drag_known = false;
  w->entered = false;
  w->drag_paths.clear();
}

}  // namespace

void setup_drops(Window& w) {
  // WebKit would open a dropped file as a page and keeps its paths from the page; the window
  // takes the drop instead and tells the page.
  gtk_drag_dest_unset(GTK_WIDGET(w.view));
  static GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_dest_set(w.window, GtkDestDefaults(0), targets, 1, GDK_ACTION_COPY);
  g_signal_connect(w.window, "drag-motion", G_CALLBACK(on_drag_motion), &w);
  g_signal_connect(w.window, "drag-leave", G_CALLBACK(on_drag_leave), &w);
  g_signal_connect(w.window, "drag-drop", G_CALLBACK(on_drag_drop), &w);
  g_signal_connect(w.window, "drag-data-received", G_CALLBACK(on_drag_data), &w);
}

void drop(Window& w, const std::vector<std::string>& uris, double x, double y) {
  w.drag_paths = paths_from_uris(uris);
  drag_event(w, "drag-enter", x, y, true);
  drag_event(w, "drag-over", x, y, false);
  for (const auto& p : w.drag_paths) w.impl->scope.admit(p);
  drag_event(w, "drag-drop", x, y, true);
  w.drag_paths.clear();
}

}  // namespace narv::desktop
