/*
 * Holds the state of a batch as plain values: a list of files, the operations chosen for them and,
 * per file and operation, a status with its message and result. Each kind of result is its own
 * struct, and a variant lets one state record carry whichever kind its operation gave. The few
 * methods only answer questions from these fields and change nothing.
 */
#pragma once
// Stand-ins for the batch state records until they land with the other records; removed at
// that merge.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "narv/api/options.hpp"
#include "narv/api/pii.hpp"
#include "narv/api/provisional_client.hpp"
#include "narv/core/batch_options.hpp"
#include "narv/core/operation.hpp"
#include "narv/core/utc_time.hpp"
#include "narv/core/uuid.hpp"

namespace narv::core {

namespace batch {
enum class Status { Queued, Running, Done, Error, Skipped };
}

struct ExtractResult {
  std::string markdown;
  std::optional<std::int64_t> page_count;
};
struct ChunkResult {
  std::vector<std::string> chunks;
  // Absence has two levels: no list at all, or a list in which single entries are empty.
  std::optional<std::vector<std::optional<std::string>>> contexts;
};
struct SummariseResult {
  std::string summary;
};
struct ChatResult {
  std::string text;
  std::int64_t tokens = 0;
};
struct PiiDetectResult {
  std::vector<api::PiiEntity> entities;
  std::optional<std::int64_t> faces;
};
struct PiiRedactResult {
  std::filesystem::path file;
  std::optional<std::int64_t> count;
  std::optional<std::string> captions;
  std::optional<api::AudioMode> audio;
  bool is_video = false;
  bool faces_covered = false;
};
struct ShareResult {
  std::string url;
  std::string document_id;
  std::string share_id;
  UtcTime expires_at;
  std::optional<std::int64_t> max_downloads;
  ShareSource source = ShareSource::Redacted;
  bool contains_pii = false;
};

using OpResult =
    std::variant<ExtractResult, ChunkResult, SummariseResult, ChatResult, PiiDetectResult, PiiRedactResult, ShareResult>;

struct OpState {
  batch::Status status = batch::Status::Queued;
  std::optional<std::string> message;
  // Nothing here ties this to the status, so test that it holds a value before reading it.
  std::optional<OpResult> result;
};

struct Extracted {
  std::vector<std::string> chunks;
  std::optional<std::int64_t> page_count;
  std::int64_t tokens = 0;
};

struct BatchItem {
  Uuid id;
  api::FileUpload file;
  std::map<Operation, OpState> ops;
  std::optional<Extracted> extracted;
  std::optional<double> duration;

  // An operation with no entry in the map counts as not pending, and the lookup adds none.
  bool pending(Operation op) const {
    auto it = ops.find(op);
    return it != ops.end() && (it->second.status == batch::Status::Queued || it->second.status == batch::Status::Running);
  }
};

struct BatchState {
  std::vector<BatchItem> items;
  OperationSet selected{Operation::Extract};
  BatchOptions options;
  std::optional<OpState> combined_summary;
  bool running = false;
  std::optional<UtcTime> started_at;

  // Scans from the front; the position given is stale once items are inserted, removed or
  // reordered.
  std::optional<std::size_t> index(const Uuid& id) const {
    for (std::size_t i = 0; i < items.size(); ++i)
      if (items[i].id == id) return i;
    return std::nullopt;
  }
  // One accepted pair is enough: with two operations and three files, a single match among the six
  // gives true. Item statuses are not consulted, so finished items still count.
  bool can_run() const {
    if (running || items.empty() || selected.empty()) return false;
    for (auto op : selected)
      for (const auto& item : items)
        if (op.accepts(item.file.path)) return true;
    return false;
  }
};

// Failures and skips travel as text beside the items, since a quick run reports them here instead
// of throwing.
struct QuickResult {
  std::vector<BatchItem> items;
  std::vector<std::filesystem::path> written;
  std::vector<std::string> links;
  std::vector<std::string> failures;
  std::vector<std::string> skipped;
};

}  // namespace narv::core
