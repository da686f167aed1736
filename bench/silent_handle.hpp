#pragma once
// A window layer with no window: every call does nothing and finds nothing, so that a
// benchmark of the application's parts overrides only the events it counts.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "narv/app/app_handle.hpp"

namespace narv::bench {

class SilentHandle : public app::AppHandle {
 public:
  void emit(std::string_view, std::string) override {}
  bool has_window(std::string_view) override { return false; }
  std::optional<bool> is_focused(std::string_view) override { return std::nullopt; }
  void show_main() override {}
  void toggle_drop() override {}
  void notify(std::string_view, std::string_view) override {}
  void refresh_tray(const app::TrayStatus&) override {}
  std::optional<std::string> open_url(const std::string&) override { return std::nullopt; }
  std::optional<std::string> reveal(const std::filesystem::path&) override { return std::nullopt; }
  std::optional<std::string> open_path(const std::filesystem::path&) override { return std::nullopt; }
  std::optional<std::string> set_clipboard_text(const std::string&) override { return std::nullopt; }
  std::optional<std::string> clipboard_text() override { return std::nullopt; }
  bool chosen_for_saving(const std::filesystem::path&) override { return false; }
};

}  // namespace narv::bench
