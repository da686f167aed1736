#include "narv/app/anywhere.hpp"

#include <fmt/format.h>

#include "narv/api/pii.hpp"
#include "narv/app/app_state.hpp"
#include "narv/core/text_redactor.hpp"

namespace narv::app::anywhere {
namespace fs = std::filesystem;

void quick_run(AppState& state, const core::OperationSet& operations, const std::vector<fs::path>& paths,
               std::stop_token stop) {
  std::vector<fs::path> files;
  for (const auto& p : paths) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) files.push_back(p);
  }
  if (files.empty() || operations.empty()) return;
  auto app = state.handle();
  if (state.session().state != Session::State::SignedIn) {
    if (app) {
      app->show_main();
      app->notify("Sign in first", "Sign in to File Narvalet, then try again.");
    }
    return;
  }
  state.set_activity(fmt::format("Chewing {} file{}\u2026", files.size(), files.size() == 1 ? "" : "s"));
  core::Settings settings = state.settings();
  core::QuickResult result =
      state.quick_runner()->run(files, operations, settings.options, core::destination(settings, state.paths()), stop);
  state.set_activity(std::nullopt);
  std::string summary = core::quick_run::summary(result);
  state.set_last_quick_result(std::move(result));
  state.refresh_account(stop);
  std::string labels;
  for (auto op : operations) {
    if (!labels.empty()) labels += " and ";
    labels += op.label();
  }
  if (app) app->notify(labels, summary);
}

void redact_clipboard(AppState& state, std::stop_token stop) {
  auto app = state.handle();
  auto text = state.clipboard_text();
  if (!text) {
    if (app) app->notify("Nothing to redact", "Copy some text first.");
    return;
  }
  core::Settings settings = state.settings();
  try {
    auto entities = state.service()->detect_pii_in_text(*text, settings.options.pii_group, stop);
    auto redacted = core::text_redactor::redact(*text, entities, settings.options.include_words,
                                                settings.options.keep_words);
    if (auto failed = state.set_clipboard(redacted.text)) {
      if (app) app->notify("Couldn't redact the clipboard", *failed);
    } else if (app) {
      app->notify("Clipboard redacted",
                  fmt::format("{} thing{} hidden.", redacted.count, redacted.count == 1 ? "" : "s"));
    }
  } catch (const std::exception& e) {
    if (app) app->notify("Couldn't redact the clipboard", e.what());
  }
  state.refresh_account(stop);
}

}  // namespace narv::app::anywhere
