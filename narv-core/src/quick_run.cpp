/*
 * Runs a set of operations over files in one go and saves the results in a destination folder.
 * QuickRunner::run builds a fresh Batch, runs it, then takes one snapshot and sorts what it finds
 * into written files, links, failures and skipped lines. write_outputs turns one item's finished
 * operations into files and throws OutputError, naming the operation to blame if there is one; run
 * turns that into a failure line and goes on to the next item. summary condenses the outcome into
 * one short text.
 */
#include "narv/core/quick_run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "narv/core/batch.hpp"
#include "narv/core/writing.hpp"
#include "narv/platform/files.hpp"
#include "narv/platform/log.hpp"

namespace narv::core {
namespace fs = std::filesystem;

namespace {

// Copies `source` into `folder` under its own name made free; streamed, so a large video is
// never held in memory, and removed again when the copy fails half-way.
fs::path copy_out(const fs::path& source, const fs::path& folder) {
  auto opened = platform::files::open_regular(source);
  if (!opened) throw std::system_error(opened.error);
  const int in = opened.file.fd();
  auto out = writing::create(source.filename().string(), folder);
  std::string buffer(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category());
    }
    if (n == 0) break;
    // A read may fill just part of the 1 MiB buffer, so the view is cut to n bytes; otherwise
    // leftovers of the previous round would be written too.
    out.append(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  // Reached after the whole source has been read; an exception in the loop skips it and leaves the
  // copy unfinished.
  out.finish();
  return out.path();
}

// Writes `text` under the first free name of `base` + `extension`, the number going between the
// two: "report 2.summary.md", "clip_redacted 2.vtt".
fs::path save_as(std::string_view text, const std::string& base, const std::string& extension, const fs::path& folder) {
  std::error_code ec;
  for (unsigned long n = 1;; ++n) {
    auto name = n == 1 ? base + extension : fmt::format("{} {}{}", base, n, extension);
    // symlink_status looks at the entry itself, so a link whose target is gone still counts as a
    // taken name. The numbers start at 2, since n == 1 stands for the plain name.
    if (fs::exists(fs::symlink_status(folder / name, ec))) continue;
    return writing::save(text, name, folder);
  }
}

std::string counted(std::size_t n, std::string_view noun, std::string_view tail) {
  return fmt::format("{} {}{} {}", n, noun, n == 1 ? "" : "s", tail);
}

}  // namespace

QuickRunner::QuickRunner(std::shared_ptr<NarvService> service, fs::path working,
                         std::shared_ptr<const VideoJobRunner> videos, media::Probe probe, OnFinished on_finished)
    : service_(std::move(service)),
      working_(std::move(working)),
      videos_(std::move(videos)),
      probe_(std::move(probe)),
      on_finished_(std::move(on_finished)) {}

QuickResult QuickRunner::run(const std::vector<fs::path>& files, const OperationSet& operations,
                             const RunOptions& options, const fs::path& destination, std::stop_token stop) const {
  Batch batch(service_, working_, videos_, probe_);
  batch.set_options(options.batch_options());
  batch.set_selected(operations);
  batch.add(files);
  batch.run(false, stop);
  auto state = batch.snapshot();

  QuickResult result;
  SavedFiles saved;
  result.items = state.items;
  for (const auto& item : state.items) {
    for (auto op : operations) {
      // The batch may hold no state for an operation the file's type does not suit. Such a pair
      // gets a skipped line made here, so the user still hears about it; a pair with a state is
      // reported by the loop below.
      if (item.ops.count(op) || op.accepts(item.file.path)) continue;
      auto skipped = OpState::skipped(std::string(batch::kCantChew));
      result.skipped.push_back(batch::outcome_line(item, op, skipped));
    }
    for (const auto& [op, op_state] : item.ops) {
      if (op_state.status == batch::Status::Error) result.failures.push_back(batch::outcome_line(item, op, op_state));
      // A run stopped (the program ending) says what it left undone among the skipped.
      if (op_state.status == batch::Status::Skipped || op_state.status == batch::Status::Stopped)
        result.skipped.push_back(batch::outcome_line(item, op, op_state));
      if (op_state.result) {
        if (auto* share = op_state.result->as<OpResult::Share>()) result.links.push_back(share->url);
      }
    }
    try {
      auto written = quick_run::write_outputs(item, destination);
      // The paths are copied into the overall list first, because the next line moves them away.
      result.written.insert(result.written.end(), written.begin(), written.end());
      // An item with nothing to write gets an empty list here, while one whose writing failed gets
      // no entry at all. The finished hook can tell the two apart.
      saved[item.id] = std::move(written);
    } catch (const quick_run::OutputError& e) {
      // The work was done but its result is lost: the file failed. The other items still write
      // theirs.
      if (e.op()) {
        auto failed = OpState::error(fmt::format("Couldn't save the result: {}", e.code().message()));
        result.failures.push_back(batch::outcome_line(item, *e.op(), failed));
      }
    }
  }
  // A run stopped by its owner (a rule changed or removed) ended its files with errors that
  // never happened to the user's files: it is not recorded.
  if (on_finished_ && !stop.stop_requested()) {
    try {
      on_finished_(result.items, saved);
    } catch (const std::exception& e) {
      // The run itself went through: its result still goes back to the caller.
      log::get("narv_core::quick_run")->error("the quick run's finished hook failed: {}", e.what());
    }
  }
  return result;
}

namespace quick_run {

// The last dot decides: "notes.tar.gz" gives "notes.tar". A leading dot is part of the name, so
// ".env" stays whole, as does "README".
std::string stem(const std::string& filename) {
  auto dot = filename.rfind('.');
  if (dot == std::string::npos || dot == 0) return filename;
  return filename.substr(0, dot);
}

std::string chunk_list(const OpResult::Chunk& result) {
  auto out = json::Json::array();
  const auto& chunks = *result.chunks;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto entry = json::Json::object();
    // Contexts match chunks by position. A chunk past the end of that list, or one whose context
    // is empty, is written without a "context" key, so with two chunks and one context the entry
    // with index 1 has just its index and text.
    if (result.contexts) {
      const auto& contexts = **result.contexts;
      if (i < contexts.size() && contexts[i]) entry["context"] = *contexts[i];
    }
    entry["index"] = i;
    entry["text"] = chunks[i];
    out.push_back(std::move(entry));
  }
  return json::dump_pretty(out);
}

std::string pii_list(const std::string& filename, const OpResult::PiiDetect& result) {
  std::vector<std::string> lines;
  for (const auto& entity : *result.entities) lines.push_back(fmt::format("- {}: {}", entity.category, entity.text));
  // A face count of zero adds no line, so a file with no entities and no faces still reads "None
  // found."
  if (result.faces && *result.faces > 0) lines.push_back(fmt::format("- Faces: {}", *result.faces));
  std::string body = lines.empty() ? "None found." : fmt::format("{}", fmt::join(lines, "\n"));
  return fmt::format("# Personal data in {}\n\n{}\n", filename, body);
}

std::vector<fs::path> write_outputs(const BatchItem& item, const fs::path& folder) {
  // Chat and share results leave no file behind: run passes a share on as a link instead.
  auto writes = [](const OpState& state) {
    return state.status == batch::Status::Done && state.result && !state.result->as<OpResult::Chat>() &&
           !state.result->as<OpResult::Share>();
  };
  std::optional<Operation> first;
  // A folder that can't be made belongs to no single operation, so the first one with something to
  // write takes the blame. If none has, the error names no operation and run adds no failure line:
  // a file that was just shared does not fail over a folder it never needed.
  for (const auto& [op, state] : item.ops)
    if (!first && writes(state)) first = op;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw OutputError(ec, first);
  const auto name = stem(item.file.filename);
  std::vector<fs::path> written;
  auto save = [&](std::string_view text, const std::string& base, const std::string& extension) {
    written.push_back(save_as(text, base, extension, folder));
  };
  for (const auto& [op, state] : item.ops) {
    if (!writes(state)) continue;
    const auto& result = *state.result;
    try {
      if (auto* r = result.as<OpResult::Extract>()) save(*r->markdown, name, ".md");
      if (auto* r = result.as<OpResult::Chunk>()) save(chunk_list(*r), name, ".chunks.json");
      if (auto* r = result.as<OpResult::Summarise>()) save(r->summary, name, ".summary.md");
      // The heading inside the report shows the full file name, while the report's own name uses
      // the stem: "talk.mp4" gives "talk.pii.md".
      if (auto* r = result.as<OpResult::PiiDetect>()) save(pii_list(item.file.filename, *r), name, ".pii.md");
      if (auto* r = result.as<OpResult::PiiRedact>()) {
        written.push_back(copy_out(r->file, folder));
        if (r->captions) save(*r->captions, name + "_redacted", ".vtt");
      }
    } catch (const std::system_error& e) {
      // Rethrown with the operation so that run can say which result was lost. This also ends the
      // item's writing: its later operations are not saved.
      throw OutputError(e.code(), op);
    }
  }
  return written;
}

// Empty groups are left out: two files, one link and one skip give "2 files saved, 1 link copied,
// 1 skipped".
std::string summary(const QuickResult& result) {
  std::vector<std::string> parts;
  if (!result.written.empty()) parts.push_back(counted(result.written.size(), "file", "saved"));
  if (!result.links.empty()) parts.push_back(counted(result.links.size(), "link", "copied"));
  if (!result.failures.empty()) parts.push_back(fmt::format("{} failed", result.failures.size()));
  // When skips are the sole outcome, the first one's own line says more than a count would. The
  // check has to come before the skipped count is added, as parts would no longer be empty.
  if (parts.empty() && !result.skipped.empty()) return result.skipped.front();
  if (!result.skipped.empty()) parts.push_back(fmt::format("{} skipped", result.skipped.size()));
  if (parts.empty()) return "Nothing to do";
  return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace quick_run
}  // namespace narv::core
