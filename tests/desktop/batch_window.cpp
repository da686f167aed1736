// The real window on the real core, for the batch screens' real-window test: the application
// state and its command router behind the page bridge, at the fake document service, with the
// save dialog's fake. A few commands of its own ("test_…") script the dialogs and the drag source.
#include <gtk/gtk.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "drag_source.hpp"
#include "narv/app/config/config.hpp"
#include "narv/app/router.hpp"
#include "narv/app/session.hpp"
#include "narv/app/shell/router_handler.hpp"
#include "narv/desktop/desktop.hpp"
#include "narv/pages.hpp"
#include "narv/platform/base64.hpp"
#include "narv/platform/runtime.hpp"
#include "narv/testing/app_harness.hpp"

using nlohmann::json;
namespace app = narv::app;
namespace desk = narv::desktop;
namespace cfg = narv::app::config;
using narv::testing::Reply;

namespace {

// Every command of the core through its router; the test's own commands beside them.
class CoreCommands : public desk::CommandHandler {
 public:
  app::shell::RouterHandler* router = nullptr;
  std::shared_ptr<narv::testing::RecordingHandle> window;
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<desk::FakeDialogs> dialogs;

  bool handle(desk::Call& call) override {
    const auto& c = call.command;
    if (c.starts_with("test_")) {
      json args = json::parse(call.args.empty() ? "{}" : call.args);
      if (c == "test_answer_save") {
        std::string to = args.at("path");
        window->grant_save(to);
        dialogs->answer_save(to);
      } else if (c == "test_saved") {
        json proposed = json::array();
        for (const auto& s : dialogs->saved()) proposed.push_back(s.default_path);
        return call.reply.ok(proposed.dump()), true;
      } else if (c == "test_opened") {
        json opened = json::array();
        for (const auto& p : window->opened_paths()) opened.push_back({"open", p.string()});
        for (const auto& p : window->revealed()) opened.push_back({"reveal", p.string()});
        return call.reply.ok(opened.dump()), true;
      } else if (c == "test_burst") {
        // Once the file `go` exists: the first file's state changes `count` times as fast as
        // the core can, an activity text with each change; then the file `done` is written.
        // Answers the process id, so that the driver can find the page's process.
        narv::runtime::Runtime::shared().tasks().post([state = state, count = args.at("count").get<int>(),
                                                       go = std::string(args.at("go")),
                                                       done = std::string(args.at("done"))] {
          while (!std::filesystem::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          auto id = state->batch().read([](const narv::core::BatchState& b) { return b.items.at(0).id; });
          for (int k = 1; k <= count; ++k) {
            state->batch().set_op(id, narv::core::Operation::Extract,
                                  narv::core::OpState::running("step " + std::to_string(k)));
            state->set_activity("step " + std::to_string(k));
          }
          state->set_activity(std::nullopt);
          std::ofstream(done) << "done";
        });
        return call.reply.ok(std::to_string(::getpid())), true;
      } else if (c == "test_history") {
        // A run of `count` files recorded at once, each entry of a summarised and redacted file.
        const int count = args.at("count").get<int>();
        const std::string summary(400, 's');
        state->change_history([&](narv::core::History& history) {
          for (int i = 0; i < count; ++i) {
            const std::string name = "file-" + std::to_string(i) + ".pdf";
            history.entries.push_back({narv::platform::Uuid::random(),
                                       narv::platform::utc_now(),
                                       name,
                                       "/d/" + name,
                                       {narv::core::Operation::Summarise, narv::core::Operation::PiiRedact},
                                       {},
                                       {"/o/" + name},
                                       0,
                                       summary,
                                       std::nullopt});
          }
          history.save();
        });
      } else if (c == "test_drag_source") {
        std::vector<std::string> uris;
        for (const auto& p : args.at("paths")) {
          gchar* uri = g_filename_to_uri(p.get<std::string>().c_str(), nullptr, nullptr);
          uris.emplace_back(uri);
          g_free(uri);
        }
        narv::desktop_tests::open_drag_source(std::move(uris), args.value("x", 1120), args.value("y", 600));
      } else {
        return false;
      }
      call.reply.ok("null");
      return true;
    }
    return router && router->handle(call);
  }
};

std::string sse(std::initializer_list<std::string> events) {
  std::string out;
  for (const auto& e : events) out += "data: " + e + "\n\n";
  return out;
}

// The service's side of one run: text out of every file, a redacted picture, a streamed answer.
void script_service(narv::testing::FakeService& service, const std::string& redacted_png) {
  service.on("POST", "/api/v1/worker/wake", Reply::json("{}"));
  service.on("POST", "/api/v1/llm/warm", Reply::json("{}"));
  service.on("GET", "/api/v1/account", Reply::json(R"({"isAnonymous":false,"email":"ann@example.org"})"));
  service.on(
      "POST", "/api/v1/documents/extract",
      Reply::json(
          R"({"results":[{"filename":"receipt.png","success":true,"content":"Corner Café. Card holder Ann Berger. Total £5.80"}]})"));
  service.on("POST", "/api/v1/pii/redact",
             Reply::json(json({{"results",
                                {{{"filename", "receipt.png"},
                                  {"success", true},
                                  {"redacted_content", narv::platform::encode_base64(redacted_png)},
                                  {"original_format", "png"},
                                  {"redactions_count", 2}}}}})
                             .dump()));
  service.on("POST", "/api/v1/chat",
             Reply::events(sse({R"({"delta":"The total "})", R"({"delta":"is **£5.80**, "})",
                                R"({"delta":"paid by card."})", R"({"done":true,"finish_reason":"stop"})"}),
                           7));
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  std::string picture;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
    if (std::strncmp(argv[i], "--redacted=", 11) == 0) picture = argv[i] + 11;
  }
  if (const char* p = std::getenv("NARV_REDACTED_PNG")) picture = p;
  std::string redacted;
  if (FILE* f = picture.empty() ? nullptr : std::fopen(picture.c_str(), "rb")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) redacted.append(buf, n);
    std::fclose(f);
  }

  narv::testing::AppHarness core({.device_key = "k", .check_records = false});
  script_service(core.service, redacted);
  core.state->set_session(app::Session::signed_in());

  const auto& pages = narv::pages::embedded();
  cfg::Context context = cfg::build_context_at_start(pages);

  CoreCommands commands;
  app::shell::RouterHandler router(*core.router);
  commands.router = &router;
  commands.window = core.handle;
  commands.state = core.state;
  commands.dialogs = std::make_shared<desk::FakeDialogs>();

  desk::DesktopOptions o = cfg::desktop_options(context);
  o.application_id += ".batchwindow";
  // The run's own outputs folder, as the program's scope names the user's.
  o.asset_scope = {(core.paths.outputs() / "**").string()};
  o.gate = [&context](std::string_view label, std::string_view command) {
    return command.starts_with("test_") || context.permissions.allows(label, command);
  };
  o.handler = &commands;
  o.dialogs = commands.dialogs;
  o.automation = automation;
  o.unique = false;
  for (const auto& w : context.config.windows) {
    auto options = cfg::window_options(w);
    options.visible = true;
    options.x = 0;
    options.y = 0;
    o.windows.push_back(options);
  }
  desk::Desktop desktop(std::move(o));
  // The core's events go to the real window as well as to the record.
  core.handle->keep_payloads(false);
  core.handle->forward_events(
      [&desktop](std::string_view event, const std::string& payload) { desktop.emit(std::string(event), payload); },
      [&desktop](std::string_view event, app::AppHandle::LatestPayload payload) {
        desktop.emit_latest(std::string(event), std::move(payload));
      });
  return desktop.run(argc, argv);
}
