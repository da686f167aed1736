// The framework's own commands ("plugin:…").
#include "framework_commands.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "windows.hpp"

namespace narv::desktop {

using nlohmann::json;

bool FrameworkCommands::handle(Call& call) {
  const std::string& c = call.command;
  json args = json::parse(call.args, nullptr, false);
  if (args.is_discarded() || !args.is_object()) args = json::object();
  auto text = [](const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (c == "plugin:event|listen") {
    call.reply.ok(std::to_string(next_listener_++));
    return true;
  }
  if (c == "plugin:event|unlisten") {
    call.reply.ok("null");
    return true;
  }
  if (c == "plugin:event|emit" || c == "plugin:event|emit_to") {
    auto payload = args.contains("payload") ? args["payload"] : json();
    impl_.self->emit(text(args, "event"), payload.dump(-1, ' ', false, json::error_handler_t::replace));
    call.reply.ok("null");
    return true;
  }
  if (c == "plugin:app|version") {
    call.reply.ok(json(impl_.options.version).dump());
    return true;
  }
  if (c == "plugin:app|name") {
    call.reply.ok(json(impl_.options.name).dump());
    return true;
  }
  if (c == "plugin:app|identifier") {
    call.reply.ok(json(impl_.options.application_id).dump());
    return true;
  }
  if (c == "plugin:window|internal_toggle_maximize") {
    if (Window* w = impl_.find(call.window)) {
      GtkWindow* win = GTK_WINDOW(w->window);
      if (gtk_window_is_maximized(win))
        gtk_window_unmaximize(win);
      else
        gtk_window_maximize(win);
    }
    call.reply.ok("null");
    return true;
  }
  if (c.starts_with("plugin:autostart|")) {
    auto& a = impl_.options.autostart;
    if (!a) {
      call.reply.fail("Starting at log-in is not available");
      return true;
    }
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
  if (c == "plugin:dialog|open" || c == "plugin:dialog|save" || c == "plugin:dialog|message") {
    json o = args.contains("options") && args["options"].is_object() ? args["options"] : args;
    void* parent = impl_.self->native_window(call.window);
    Reply reply = call.reply;
    Desktop::Impl* impl = &impl_;
    if (c == "plugin:dialog|message") {
      call.reply.ok("null");
    } else if (c == "plugin:dialog|open") {
      OpenOptions opts;
      opts.directory = o.value("directory", false);
      opts.multiple = o.value("multiple", false);
      opts.title = text(o, "title");
      if (o.contains("filters") && o["filters"].is_array())
        for (const auto& f : o["filters"]) {
          FileFilter filter{text(f, "name"), {}};
          if (f.contains("extensions") && f["extensions"].is_array())
            for (const auto& e : f["extensions"])
              if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
          opts.filters.push_back(std::move(filter));
        }
      bool multiple = opts.multiple;
      impl_.options.dialogs->open(parent, opts, [reply, impl, multiple](Chosen chosen) {
        if (!chosen || chosen->empty()) return reply.ok("null");
        for (const auto& p : *chosen) impl->scope.admit(p);
        reply.ok(multiple ? json(*chosen).dump() : json(chosen->front()).dump());
      });
    } else {
      SaveOptions opts;
      opts.default_path = text(o, "defaultPath");
      opts.title = text(o, "title");
      impl_.options.dialogs->save(parent, opts, [reply, impl](std::optional<std::string> chosen) {
        if (!chosen) return reply.ok("null");
        impl->scope.admit(*chosen);
        reply.ok(json(*chosen).dump());
      });
    }
    return true;
  }
  return false;
}

}  // namespace narv::desktop
