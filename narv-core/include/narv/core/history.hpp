#pragma once
// The processing history, newest first, kept in "history.json". Every key of an entry is
// written, in the declared order; on reading "piiFound", "summary" and "link" may be absent and
// every other key is required, as an object or as an array of exactly its values.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "narv/core/operation.hpp"
#include "narv/platform/json.hpp"
#include "narv/platform/json_pieces.hpp"
#include "narv/platform/utc_time.hpp"
#include "narv/platform/uuid.hpp"

namespace narv::core {

struct HistoryLink {
  std::string url;
  std::string document_id;
  std::string share_id;
  platform::UtcTime expires_at;
  bool revoked = false;

  static HistoryLink read(const json::Node& n);
  friend bool operator==(const HistoryLink&, const HistoryLink&) = default;
};

struct HistoryEntry {
  platform::Uuid id;
  platform::UtcTime date;
  std::string filename;
  std::filesystem::path source;
  std::vector<Operation> operations;  // done, in operation order
  std::vector<Operation> failed;      // ended in an error, in operation order
  std::vector<std::filesystem::path> outputs;
  std::optional<std::int64_t> pii_found;
  std::optional<std::string> summary;
  std::optional<HistoryLink> link;

  static HistoryEntry read(const json::Node& n);
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

json::Json to_json(const HistoryLink& link);
// Throws WriteError for a source or output path that is not valid UTF-8.
json::Json to_json(const HistoryEntry& entry);
json::Json to_json(const std::vector<HistoryEntry>& entries);
// The list's JSON in pieces, one an entry; joined, the text of to_json's. With `kept`, an entry
// written as it was last time is the piece kept there (by its id), so that a page holding it is
// sent only the entries it lacks. Throws as to_json does.
json::PiecedText pieced_json(const std::vector<HistoryEntry>& entries, json::KeptPieces* kept = nullptr);

// The history file's content: one array of entries; one bad entry fails the whole list.
std::vector<HistoryEntry> parse_history(std::string_view bytes);

struct BatchItem;

// The files that a run outside the main window saved for each of its items, by item id: where its
// results went for the user, in the order written.
using SavedFiles = std::map<platform::Uuid, std::vector<std::filesystem::path>>;

// The history of one run of the application. It has no lock: its owner serialises the calls.
struct History {
  std::filesystem::path path;
  std::vector<HistoryEntry> entries;

  // The history in `path`; empty when the file is missing or cannot be read. An unreadable file
  // is kept beside as "history.json.bad" and a warning is logged.
  static History open(std::filesystem::path path);

  // Replaces the file with these entries (mode 0600). Throws SaveError ("Couldn't save the
  // history: ..."); the previous file then stays as it was.
  void save() const;

  // Every change is made under the lock of the file's folder to the entries the file holds at
  // that moment (what another program recorded meanwhile is kept), and saved before it is made
  // here: `entries` then is what the file holds. When the file can't be written, SaveError is
  // thrown and the entries are as they were.
  //
  // One entry per item with an operation done or failed, put in front in the items' order, all
  // dated `now`; then saves. An item's outputs are the files `saved` holds for it, else its
  // redacted copy. Names and paths that are not valid UTF-8 are recorded with the invalid bytes
  // replaced, so that every entry made here can be written.
  void record(const std::vector<BatchItem>& items, platform::UtcTime now, const SavedFiles& saved = {});
  // Removes every entry with this id, then saves (also when none matched).
  void remove(const platform::Uuid& id);
  void clear();
  // Sets the link of the first entry with this id revoked and saves; without such an entry or
  // link nothing changes and nothing is saved.
  void mark_revoked(const platform::Uuid& id);

 private:
  void write(const std::vector<HistoryEntry>& list) const;
  void change(const std::function<void(std::vector<HistoryEntry>&)>& edit);
};

}  // namespace narv::core
