// Application and shell commands.
#include <fmt/format.h>

#include "narv/app/anywhere.hpp"
#include "narv/app/command.hpp"
#include "narv/app/crash.hpp"
#include "narv/core/settings.hpp"
#include "narv/platform/best_effort.hpp"
#include "narv/platform/http.hpp"
#include "narv/platform/runtime.hpp"

namespace narv::app {
namespace fs = std::filesystem;

namespace args {

// Builds the table of application and shell commands, along with the argument decoders in args
// that other command files use too. A handler receives a Call, decodes its arguments first, acts
// through call.state() and answers with JSON, where null means there is nothing to report. A
// refusal is thrown as a Failure. Work that should not hold up the reply goes to after_reply,
// whose closures hold shared ownership of the state because the Call is only borrowed by the
// handler.
std::string text(const json::Node& n) { return json::read_string(n); }
bool boolean(const json::Node& n) { return json::read_bool(n); }
platform::Uuid uuid(const json::Node& n) { return platform::Uuid::read(n); }
fs::path path(const json::Node& n) { return json::read_path(n); }
std::vector<fs::path> paths(const json::Node& n) { return json::read_list(n, path); }

}  // namespace args

namespace {

json::Json report_error(Call& call) {
  const std::string message = call.required("message", args::text);
  json::Json body = json::Json::object();
  // The sentence carries platform and version itself, so a message "x" is sent as "linux app
  // <kVersion> interface: x". The message goes through crash::clean before it enters the body.
  body["message"] = fmt::format("linux app {} interface: {}", crash::kVersion, crash::clean(message));
  body["route"] = "linux";
  platform::best_effort("a report that can't be sent is lost; the page is not told", [&] {
    // A client of its own: no device key, no user agent, and a short wait.
    http::Settings settings;
    settings.connect_timeout = std::chrono::seconds(10);
    settings.timeout = std::chrono::seconds(30);
    http::Client client(settings);
    http::Request request;
    request.method = http::Method::Post;
    request.url = crash::errors_url(call.state().base_url());
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = json::dump(body);
    client.send(request);
  });
  return nullptr;
}

json::Json settings_set(Call& call) {
  core::Settings settings = call.required("settings",
                                          [](const json::Node& n) { return core::Settings::read(n, args::kRecord); });
  // A value coming back from set_settings is the failure sentence, not a result. An empty one
  // falls through to the null reply.
  if (auto failed = call.state().set_settings(std::move(settings))) throw Failure(*failed);
  return nullptr;
}

json::Json quick_drop(Call& call) {
  std::vector<fs::path> paths = call.required("paths", args::paths);
  // Copied before the reply, so this drop runs with the operations that were set when it was made,
  // even if the settings change before the task starts.
  core::OperationSet operations = call.state().settings().drop_operations;
  call.after_reply([state = call.shared_state(), operations, paths](std::stop_token stop) {
    anywhere::quick_run(*state, operations, paths, stop);
  });
  return nullptr;
}

json::Json redact_clipboard(Call& call) {
  call.after_reply([state = call.shared_state()](std::stop_token stop) { anywhere::redact_clipboard(*state, stop); });
  return nullptr;
}

// Lends back the same callable once it is known to be set, so callers can write service(f)(...).
// An empty one becomes a Failure instead of std::bad_function_call. The result is a reference,
// valid only as long as the shell's own member.
template <class F>
const F& service(const F& f) {
  if (!f) throw Failure(kUnavailable);
  return f;
}

// The four targets of the desktop integration.
std::string target(const json::Node& n) {
  static const std::vector<std::string_view> names = {"dolphin", "nautilus", "nemo", "menu"};
  // read_variant gives a position in names, so position 2 yields "nemo". The string is a copy, and
  // the handlers below can compare and pass on one of these four spellings only.
  return std::string(names[json::read_variant(n, names)]);
}

}  // namespace

std::vector<Command> app_commands() {
  return {
      {"app_state", false, {}, [](Call& call) { return call.state().snapshot_json(); }},
      {"pending_update", false,
       [](Call& call) -> json::Json {
         const auto& pending = call.state().shell().pending_update;
         // Null covers two cases: the shell has no such callback, or the callback has no update to
         // tell of. Neither is an error here, so service() is not used.
         if (!pending) return nullptr;
         auto update = pending();
         return update ? *update : json::Json(nullptr);
       }},
      {"restart_to_update", false,
       [](Call& call) -> json::Json {
         service(call.state().shell().restart_to_update)();
         return nullptr;
       }},
      {"report_error", true, report_error},
      {"settings_set", false, settings_set},
      {"quick_drop", false, quick_drop},
      {"redact_clipboard", false, redact_clipboard},
      {"show_main", false,
       [](Call& call) -> json::Json {
         // Without an app handle there is no window to act on; the command then does nothing and
         // still answers null.
         if (auto app = call.state().handle()) app->show_main();
         return nullptr;
       }},
      {"toggle_drop", false,
       [](Call& call) -> json::Json {
         if (auto app = call.state().handle()) app->toggle_drop();
         return nullptr;
       }},
      {"integration_status", false,
       [](Call& call) -> json::Json { return service(call.state().shell().integration_status)(); }},
      {"integration_install", false,
       [](Call& call) -> json::Json {
         std::string which = call.required("target", target);
         const auto& shell = call.state().shell();
         // The callback returns a sentence only on failure, so the steps below run only after a
         // successful install.
         if (auto failed = service(shell.integration_install)(which)) throw Failure("Couldn't add it: " + *failed);
         // Tested directly rather than through service(), so a shell without hotkeys does not turn
         // a finished install into a failure.
         if (which == "menu" && shell.hotkeys_start) shell.hotkeys_start();
         return service(shell.integration_status)();
       }},
      {"integration_uninstall", false,
       [](Call& call) -> json::Json {
         std::string which = call.required("target", target);
         const auto& shell = call.state().shell();
         if (auto failed = service(shell.integration_uninstall)(which)) {
           throw Failure("Couldn't remove it: " + *failed);
         }
         return service(shell.integration_status)();
       }},
      {"mcp_setup", false,
       [](Call& call) -> json::Json {
         auto [command, arguments] = service(call.state().shell().mcp_command)();
         json::Json out = json::Json::object();
         // The command and its arguments are given even while sharing is off; "enabled" lets the
         // page tell the two states apart.
         out["enabled"] = call.state().ponds().sharing();
         out["command"] = command;
         out["args"] = arguments;
         return out;
       }},
  };
}

}  // namespace narv::app
