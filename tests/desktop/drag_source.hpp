/*
 * Builds a GTK window that is a copy-only drag source for a fixed list of URIs, handed over when a
 * drop target asks for the data.
 */
#pragma once
// A window that offers files for dragging, as a file manager would; the real-window tests drag
// from it with xdotool.
#include <gtk/gtk.h>

#include <string>
#include <utility>
#include <vector>

namespace narv::desktop_tests {

inline void open_drag_source(std::vector<std::string> uris, int x, int y) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 150, 150);
  gtk_window_move(GTK_WINDOW(window), x, y);
  // A label has no GdkWindow of its own to receive the button press; the event box supplies one.
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("files"));
  static GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  // On the heap because the handler reads it at each request, after this function has returned.
  auto* held = new std::vector<std::string>(std::move(uris));
  g_signal_connect(box, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer p) {
                     auto* list = static_cast<std::vector<std::string>*>(p);
                     std::vector<gchar*> raw;
                     for (auto& u : *list) raw.push_back(u.data());
                     // The array must end in null; its pointers borrow from the held strings.
                     raw.push_back(nullptr);
                     gtk_selection_data_set_uris(data, raw.data());
                   }),
                   held);
  gtk_widget_show_all(window);
  gtk_window_move(GTK_WINDOW(window), x, y);
}

}  // namespace narv::desktop_tests
