/*
 * Runs quick operations on files and redacts the clipboard without the main window, telling the
 * outcome through notifications. Both roads pass the signed_in() guard before they ask the service
 * for anything, work on a copy of the settings, and refresh the account after their work.
 * run_from_terminal() wraps quick_run() and turns its result into lines and an exit status for the
 * launching terminal. The calls block until the work is done or stopped, so they belong on a task
 * and not on the window's thread.
 */
#include "narv/app/anywhere.hpp"

#include <glib.h>

#include <algorithm>

#include <fmt/format.h>

#include "narv/api/pii.hpp"
#include "narv/app/app_state.hpp"
#include "narv/app/crash.hpp"
#include "narv/core/quick_run.hpp"
#include "narv/core/text_redactor.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::app::anywhere {
namespace fs = std::filesystem;

namespace {

// The first character in upper case, by the full Unicode mapping (it may become several).
std::string capitalised(const std::string& text) {
  if (text.empty()) return text;
  // The length is in bytes, so a character of several bytes is not split: "ßa" has a first
  // character of 2 bytes, which becomes "SS", giving "SSa".
  std::size_t first = platform::utf8::sequence_length(text, 0);
  gchar* upper = g_utf8_strup(text.data(), gssize(first));
  std::string out = upper ? upper : text.substr(0, first);
  g_free(upper);
  return out + text.substr(first);
}

}  // namespace

bool signed_in(AppState& state) {
  // Looks at the held session only and doesn't ask the service, so a key refused since the last
  // refresh still passes.
  if (state.session().state == Session::State::SignedIn) return true;
  if (auto app = state.handle()) {
    // The window first: whoever waits for the notice finds the window already asked for.
    app->show_main();
    app->notify("Sign in first", "Open File Narvalet and sign in to use it from here.");
  }
  return false;
}

std::string title(const core::OperationSet& operations) {
  std::vector<std::string> labels;
  for (auto op : operations) labels.emplace_back(op.label());
  // Sorted by label, so the heading doesn't depend on the set's own order: labels "B" and "A" give
  // "A and B".
  if (labels.size() >= 2) std::sort(labels.begin(), labels.end());
  std::string out;
  for (const auto& l : labels) out += (out.empty() ? "" : " and ") + l;
  return out;
}

std::string body(const core::QuickResult& result) {
  // One failure hides the summary, even when other files of the run were saved.
  if (!result.failures.empty()) return result.failures.front();
  return capitalised(core::quick_run::summary(result));
}

void report(AppState& state, const core::QuickResult& result, const std::string& heading) {
  auto app = state.handle();
  if (!result.links.empty()) {
    std::string links;
    for (const auto& l : result.links) links += (links.empty() ? "" : "\n") + l;
    (void)state.set_clipboard(links);
  }
  std::string text = body(result);
  if (!result.links.empty()) text += ". The link is on the clipboard.";
  if (!app) return;
  app->notify(heading, text);
  // One file is shown, however many were written, so a run over many files asks for a single
  // reveal.
  if (!result.written.empty()) (void)app->reveal(result.written.front());
}

// None means that no run took place: no regular file among the paths, no operation, or not signed
// in. A run with failures still returns its result.
std::optional<core::QuickResult> quick_run(AppState& state, const core::OperationSet& operations,
                                           const std::vector<fs::path>& paths, std::stop_token stop) {
  std::vector<fs::path> files;
  for (const auto& p : paths) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) files.push_back(p);
  }
  for (const auto& f : files) crash::known_names().remember(f);
  if (files.empty() || operations.empty()) return std::nullopt;
  if (!signed_in(state)) return std::nullopt;
  // This copy serves the whole run; settings changed meanwhile count from the next one.
  core::Settings settings = state.settings();
  auto destination = core::destination(settings, state.paths());
  // While this text is set, busy() is true and the tray status carries it, so it must be cleared
  // once the run returns.
  state.set_activity(fmt::format("Chewing {} file{}\u2026", files.size(), files.size() == 1 ? "" : "s"));
  core::QuickResult result = state.quick_runner()->run(files, operations, settings.options, destination, stop);
  state.set_activity(std::nullopt);
  state.set_last_quick_result(result);
  state.refresh_account(stop);
  report(state, result, title(operations));
  return result;
}

// A missing path gets its own line and doesn't hold up the others: with a.pdf there and b.pdf not,
// a.pdf is still run, and the status is 1.
TerminalReport run_from_terminal(AppState& state, const core::OperationSet& operations,
                                 const std::vector<fs::path>& paths, std::stop_token stop) {
  TerminalReport out;
  bool any_file = false;
  for (const auto& p : paths) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) any_file = true;
    else out.lines.push_back(fmt::format("{}: {}", p.string(), kNoFileThere));
  }
  auto result = quick_run(state, operations, paths, stop);
  if (!result) {
    // With files to chew, only the sign-in guard stops a run before it starts.
    if (any_file) out.lines.emplace_back(kSignInFirst);
    out.status = 1;
    return out;
  }
  // Taken before the result's lines are added, as a "Saved" line would otherwise count as a
  // missing file.
  const bool missing = !out.lines.empty();
  for (const auto& path : result->written) out.lines.push_back("Saved " + path.string());
  for (const auto& link : result->links) out.lines.push_back("Link on the clipboard: " + link);
  for (const auto& line : result->failures) out.lines.push_back(line);
  for (const auto& line : result->skipped) out.lines.push_back(line);
  out.status = missing || !result->failures.empty() || !result->skipped.empty() ? 1 : 0;
  return out;
}

void redact_clipboard(AppState& state, std::stop_token stop) {
  if (!signed_in(state)) return;
  auto app = state.handle();
  auto text = state.clipboard_text();
  // Trimmed for this test only: the text goes to the service, and into the later comparison, with
  // its white space intact.
  if (!text || platform::utf8::trim_white_space(*text).empty()) {
    if (app) app->notify("Nothing to redact", "Copy some text first.");
    return;
  }
  core::Settings settings = state.settings();
  std::vector<api::PiiEntity> entities;
  try {
    // The clipboard isn't locked during this call, and a failure leaves it untouched.
    entities = state.service()->detect_pii_in_text(*text, settings.options.pii_group, stop);
  } catch (const std::exception& e) {
    if (app) app->notify("Couldn't redact the clipboard", e.what());
    return;
  }
  auto redacted = core::text_redactor::redact(*text, entities, settings.options.include_words,
                                              settings.options.keep_words);
  // The service took a while: what the user copied meanwhile is theirs, not the redaction's.
  auto replaced = state.replace_clipboard(*text, redacted.text);
  if (replaced.changed) {
    if (app)
      app->notify("Clipboard left alone",
                  "You copied something new while the narv was looking, so it stays as you copied it. Redact the "
                  "clipboard again to black that out.");
  } else if (replaced.error) {
    if (app) app->notify("Couldn't redact the clipboard", *replaced.error);
  } else if (app) {
    // Also reached when another redaction had already put the same text there. A count of 1 reads
    // "1 bit blacked out", 3 reads "3 bits blacked out".
    app->notify("Clipboard redacted", redacted.count == 0
                                          ? std::string("No personal data found.")
                                          : fmt::format("{} bit{} blacked out. Ready to paste.", redacted.count,
                                                        redacted.count == 1 ? "" : "s"));
  }
  // Runs even when the clipboard was left alone, since the service has done its detection by then.
  state.refresh_account(stop);
}

}  // namespace narv::app::anywhere
