// The framework's own commands ("plugin:…"), their arguments read by the typed readers.
#include "framework_commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "narv/platform/json.hpp"
#include "windows.hpp"

namespace narv::desktop {

namespace {

using narv::json::Node;
using narv::json::Record;
using narv::json::SortedJson;

// What a page passes to emit an event: its name and any payload (null when none).
struct Emitted {
  std::string event;
  std::string payload = "null";
};

// Fills the defaults in place: an absent event leaves an empty name and an absent payload leaves
// "null", so emit is handed valid JSON either way.
Emitted read_emitted(const Node& args) {
  Emitted e;
  Record("struct EmitArgs")
      .optional("event", [&](const Node& n) { e.event = json::read_string(n); })
      .optional("payload",
                [&](const Node& n) {
                  // The payload travels on as compact JSON text. With replace, bytes that are not
                  // UTF-8 become U+FFFD, where the default handler would throw.
                  e.payload = SortedJson(n.to_json()).dump(-1, ' ', false, SortedJson::error_handler_t::replace);
                })
      .read(args);
  return e;
}

FileFilter read_filter(const Node& n) {
  FileFilter f;
  Record("struct DialogFilter")
      .optional("name", [&](const Node& v) { f.name = json::read_string(v); })
      .optional("extensions", [&](const Node& v) { f.extensions = json::read_list(v, json::read_string); })
      .read(n);
  return f;
}

// A dialog's options are under "options", or are the arguments themselves.
Node dialog_options(const Node& args) {
  // Both {"options":{"title":"Pick"}} and {"title":"Pick"} give the title Pick; a null "options"
  // counts as absent.
  std::optional<Node> options = args.find("options");
  return options && !options->is_null() ? *options : args;
}

OpenOptions read_open(const Node& n) {
  OpenOptions o;
  Record("struct OpenDialogOptions")
      .optional("directory", [&](const Node& v) { o.directory = json::read_bool(v); })
      .optional("multiple", [&](const Node& v) { o.multiple = json::read_bool(v); })
      .optional("title", [&](const Node& v) { o.title = json::read_string(v); })
      .optional("filters", [&](const Node& v) { o.filters = json::read_list(v, read_filter); })
      .read(n);
  return o;
}

SaveOptions read_save(const Node& n) {
  SaveOptions o;
  Record("struct SaveDialogOptions")
      .optional("defaultPath", [&](const Node& v) { o.default_path = json::read_string(v); })
      .optional("title", [&](const Node& v) { o.title = json::read_string(v); })
      .read(n);
  return o;
}

// Replies are JSON text, so a bare string has to be quoted and escaped: a"b becomes "a\"b".
std::string text(const std::string& value) { return SortedJson(value).dump(); }

}  // namespace

// True means that the command has been taken, with its reply given here or left to a dialog's
// callback; false means that the command is not known here and no reply was made.
bool FrameworkCommands::handle(Call& call) {
  const std::string& c = call.command;
  // The bridge hands over the page's arguments as an object; only the commands that take any
  // read them.
  auto args = [&call] { return json::parse(call.args.empty() ? std::string_view("{}") : std::string_view(call.args)); };
  try {
    if (c == "plugin:event|listen") {
      // Each listen gets the next number, 1 first, sent as a bare JSON number; the number is not
      // stored, so unlisten has nothing to look up.
      call.reply.ok(std::to_string(next_listener_++));
      return true;
    }
    if (c == "plugin:event|unlisten") {
      call.reply.ok("null");
      return true;
    }
    if (c == "plugin:event|emit" || c == "plugin:event|emit_to") {
      Emitted e = read_emitted(args());
      impl_.self->emit(std::move(e.event), std::move(e.payload));
      call.reply.ok("null");
      return true;
    }
    if (c == "plugin:app|version") {
      call.reply.ok(text(impl_.options.version));
      return true;
    }
    if (c == "plugin:app|name") {
      call.reply.ok(text(impl_.options.name));
      return true;
    }
    if (c == "plugin:app|identifier") {
      call.reply.ok(text(impl_.options.application_id));
      return true;
    }
    if (c == "plugin:window|internal_toggle_maximize") {
      if (Window* w = impl_.find(call.window)) {
        GtkWindow* win = GTK_WINDOW(w->window);
        if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
        else gtk_window_maximize(win);
      }
      call.reply.ok("null");
      return true;
    }
    if (c.starts_with("plugin:autostart|")) {
      auto& a = impl_.options.autostart;
      // Tested before the command's own name, so without autostart even an unknown name under this
      // prefix is answered with the failure.
      if (!a) {
        call.reply.fail("Starting at log-in is not available");
        return true;
      }
      // Changing the entry touches files and can throw; the message becomes the reply instead of
      // leaving handle.
      try {
        if (c == "plugin:autostart|is_enabled") {
          call.reply.ok(a->is_enabled() ? "true" : "false");
        } else if (c == "plugin:autostart|enable") {
          a->enable();
          call.reply.ok("null");
        } else if (c == "plugin:autostart|disable") {
          a->disable();
          call.reply.ok("null");
        } else {
          return false;
        }
      } catch (const std::exception& e) {
        call.reply.fail(e.what());
      }
      return true;
    }
    if (c == "plugin:dialog|message") {
      call.reply.ok("null");
      return true;
    }
    if (c == "plugin:dialog|open") {
      OpenOptions opts = read_open(dialog_options(args()));
      void* parent = impl_.self->native_window(call.window);
      // Copied out because the callback may run after handle has returned, when opts is gone; the
      // reply is captured by value for the same reason, while impl is a bare pointer and has to
      // outlive the dialog.
      bool multiple = opts.multiple;
      impl_.options.dialogs->open(parent, opts, [reply = call.reply, impl = &impl_, multiple](Chosen chosen) {
        if (!chosen || chosen->empty()) return reply.ok("null");
        for (const auto& p : *chosen) impl->scope.admit(p);
        // With multiple, one chosen file still comes as a list: ["/a.png"], otherwise "/a.png".
        reply.ok(multiple ? SortedJson(*chosen).dump() : text(chosen->front()));
      });
      return true;
    }
    if (c == "plugin:dialog|save") {
      SaveOptions opts = read_save(dialog_options(args()));
      void* parent = impl_.self->native_window(call.window);
      impl_.options.dialogs->save(parent, opts, [reply = call.reply, impl = &impl_](std::optional<std::string> chosen) {
        if (!chosen) return reply.ok("null");
        // As with open, the scope must know the path before the page does.
        impl->scope.admit(*chosen);
        reply.ok(text(*chosen));
      });
      return true;
    }
  } catch (const json::Error& e) {
    // Malformed arguments are met before the command acts, so this is its only reply.
    call.reply.fail(fmt::format("invalid args for command `{}`: {}", c, e.what()));
    return true;
  }
  return false;
}

}  // namespace narv::desktop
