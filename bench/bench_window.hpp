#pragma once
// The real window of the benchmarks that drive the pages on the real core: the program's own
// configuration with its main window shown, the benchmark's own commands ("bench_…") let through
// beside the pages' own, a script run in each page as it loads, and the core's events handed on
// to the window.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "narv/app/config/config.hpp"
#include "narv/desktop/desktop.hpp"
#include "narv/testing/app_harness.hpp"

namespace narv::bench {

inline std::unique_ptr<desktop::Desktop> bench_window(const app::config::Context& context,
                                                      desktop::CommandHandler& handler, std::string_view name,
                                                      std::string when_loaded) {
  desktop::DesktopOptions o = app::config::desktop_options(context);
  o.application_id += ".bench" + std::string(name);
  o.gate = [&context](std::string_view label, std::string_view command) {
    return command.starts_with("bench_") || context.permissions.allows(label, command);
  };
  o.handler = &handler;
  o.unique = false;
  auto main_window = app::config::window_options(context.config.windows.at(0));
  main_window.visible = true;
  o.windows = {main_window};
  auto window = std::make_shared<desktop::Desktop*>(nullptr);
  o.on_page_loaded = [window, when_loaded](const std::string& label) { (*window)->evaluate(label, when_loaded); };
  auto desktop = std::make_unique<desktop::Desktop>(std::move(o));
  *window = desktop.get();
  return desktop;
}

// The core's events reach the window as they are recorded (by name alone); `latest` sees the
// name of each event sent as the latest of its kind.
inline void forward_events(testing::RecordingHandle& handle, desktop::Desktop& window,
                           std::function<void(std::string_view)> latest = {}) {
  handle.keep_payloads(false);
  handle.forward_events(
      [&window](std::string_view event, const std::string& payload) { window.emit(std::string(event), payload); },
      [&window, latest](std::string_view event, app::AppHandle::LatestPayload payload) {
        if (latest) latest(event);
        window.emit_latest(std::string(event), std::move(payload));
      });
}

}  // namespace narv::bench
