#pragma once
// The records of a batch as the pages see it: the whole state, each file with the state of
// every operation on it, the operations' results, and the result of a run outside the main
// window. They are values; their big texts (a file's text, its chunks, its findings) are shared
// immutable values, so a copy of a whole batch copies none of them. They are only written, as
// compact JSON with every key in the declared order.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "narv/api/client.hpp"
#include "narv/api/options.hpp"
#include "narv/api/pii.hpp"
#include "narv/core/batch_options.hpp"
#include "narv/core/operation.hpp"
#include "narv/core/shared_value.hpp"
#include "narv/platform/json.hpp"
#include "narv/platform/json_pieces.hpp"
#include "narv/platform/utc_time.hpp"
#include "narv/platform/uuid.hpp"

namespace narv::core {

namespace batch {

// Stopped: the run was stopped (by the user, or by the end of the program) before this was done.
enum class Status { Queued, Running, Done, Error, Skipped, Stopped };
std::string_view to_string(Status status);

// Why a run cannot start.
inline constexpr std::string_view kStillRunning = "The narv is still chewing the last run.";
inline constexpr std::string_view kNoFiles = "Drop some files in the pond first.";
inline constexpr std::string_view kNothingPicked = "Pick something for the narv to do first.";
inline constexpr std::string_view kNothingTakes = "The narv can't chew these files with what's picked.";

}  // namespace batch

// The outcome of one operation, written as an object whose first key "kind" names the variant.
struct OpResult {
  struct Extract {
    SharedText markdown;
    std::optional<std::int64_t> page_count;
    friend bool operator==(const Extract&, const Extract&) = default;
  };
  struct Chunk {
    SharedTexts chunks;
    std::optional<Shared<std::vector<std::optional<std::string>>>> contexts;
    friend bool operator==(const Chunk&, const Chunk&) = default;
  };
  struct Summarise {
    std::string summary;
    friend bool operator==(const Summarise&, const Summarise&) = default;
  };
  struct Chat {
    SharedText text;
    std::int64_t tokens = 0;
    friend bool operator==(const Chat&, const Chat&) = default;
  };
  struct PiiDetect {
    Shared<std::vector<api::PiiEntity>> entities;
    std::optional<std::int64_t> faces;
    friend bool operator==(const PiiDetect&, const PiiDetect&) = default;
  };
  struct PiiRedact {
    std::filesystem::path file;
    std::optional<std::int64_t> count;
    std::optional<std::string> captions;
    std::optional<api::AudioMode> audio;
    bool is_video = false;
    bool faces_covered = false;
    friend bool operator==(const PiiRedact&, const PiiRedact&) = default;
  };
  struct Share {
    std::string url;
    std::string document_id;
    std::string share_id;
    platform::UtcTime expires_at;
    std::optional<std::int64_t> max_downloads;
    ShareSource source = ShareSource::Redacted;
    bool contains_pii = false;
    friend bool operator==(const Share&, const Share&) = default;
  };

  std::variant<Extract, Chunk, Summarise, Chat, PiiDetect, PiiRedact, Share> value;

  // The result as one variant, or null when it is another.
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const OpResult&, const OpResult&) = default;
};

// The state of one operation on one file (and of the combined summary).
struct OpState {
  batch::Status status = batch::Status::Queued;
  std::optional<std::string> message;  // the sentence shown: an error's or skip's reason, progress
  std::optional<OpResult> result;      // present when done

  static OpState queued() { return {}; }
  static OpState running(std::optional<std::string> message = std::nullopt) {
    return {batch::Status::Running, std::move(message), std::nullopt};
  }
  static OpState done(OpResult result, std::optional<std::string> message = std::nullopt) {
    return {batch::Status::Done, std::move(message), std::move(result)};
  }
  static OpState error(std::string message) { return {batch::Status::Error, std::move(message), std::nullopt}; }
  static OpState skipped(std::string message) { return {batch::Status::Skipped, std::move(message), std::nullopt}; }
  static OpState stopped() { return {batch::Status::Stopped, std::nullopt, std::nullopt}; }

  bool pending() const { return status == batch::Status::Queued || status == batch::Status::Running; }
  friend bool operator==(const OpState&, const OpState&) = default;
};

// The text kept for a file after extraction.
struct Extracted {
  SharedTexts chunks;
  std::optional<std::int64_t> page_count;
  std::int64_t tokens = 0;

  // The chunks joined by a blank line ("\n\n").
  std::string text() const;
  // The token count when the service reported none: the characters (Unicode scalar values) of
  // the joined chunks, divided by three and rounded down.
  static std::int64_t estimate_tokens(const std::vector<std::string>& chunks);

  friend bool operator==(const Extracted&, const Extracted&) = default;
};

struct BatchItem {
  platform::Uuid id;
  api::FileUpload file;
  std::map<Operation, OpState> ops;  // iterates in operation order
  std::optional<Extracted> extracted;
  std::optional<double> duration;  // seconds, once a video was measured

  // Whether the item holds `op` queued or running.
  bool pending(Operation op) const;
};

struct BatchState {
  std::vector<BatchItem> items;
  OperationSet selected{Operation::Extract};
  BatchOptions options;
  std::optional<OpState> combined_summary;
  bool running = false;
  std::optional<platform::UtcTime> started_at;

  std::optional<std::size_t> index(const platform::Uuid& id) const;
  // No run under way, at least one item and one selected operation, and some selected
  // operation takes some item's file.
  bool can_run() const { return !why_not_run(); }
  // The sentence that says why no run can start now; none when one can.
  std::optional<std::string_view> why_not_run() const;
};

// The result of a run outside the main window.
struct QuickResult {
  std::vector<BatchItem> items;
  std::vector<std::filesystem::path> written;
  std::vector<std::string> links;
  std::vector<std::string> failures;
  std::vector<std::string> skipped;
};

namespace chat {

// The reply to one question of a batch chat: none when the answer was streamed whole.
struct Reply {
  std::optional<std::string> error;
};

json::Json to_json(const Reply& reply);

}  // namespace chat

namespace batch {

// (file name, summary) of every item whose summarise state holds a result, in item order.
std::vector<std::pair<std::string, std::string>> summaries(const std::vector<BatchItem>& items);

}  // namespace batch

// The JSON texts of the shared values met while a record is written in pieces.
using Pieces = std::vector<json::Piece>;

// Writers. Paths are shown: bytes that are not valid UTF-8 are replaced by U+FFFD (a file named
// on another system is run like any other, and its batch and result still show); text that is
// not valid UTF-8 throws. Given `pieces`, every shared value is written as the marker of a piece
// (json::PiecedText) and its text joins `pieces`.
json::Json to_json(const OpResult& result, Pieces* pieces = nullptr);
json::Json to_json(const OpState& state, Pieces* pieces = nullptr);
json::Json to_json(const Extracted& extracted, Pieces* pieces = nullptr);
json::Json to_json(const BatchItem& item, Pieces* pieces = nullptr);
json::Json to_json(const BatchState& state, Pieces* pieces = nullptr);
json::Json to_json(const QuickResult& result);
// The pieces of the items of the state last written with them, by id: an item written again as
// it was is the very piece written before, so that a reader who holds it is sent its marker
// alone. Only the last state's items are kept.
using ItemPieces = json::KeptPieces;

// The state's JSON in pieces: each item is a piece, whose own pieces are its shared values.
// Joined, it is the text of to_json's. With `kept`, an unchanged item is the piece kept there.
json::PiecedText pieced_json(const BatchState& state, ItemPieces* kept = nullptr);
// Writes the JSON text of the state's shared values that have none yet (a value that cannot be
// written is left for pieced_json to report), so that the thread which then sends the state
// finds its texts written.
void write_shared_json(const BatchState& state);

}  // namespace narv::core
