#pragma once
// One pond's entry in the list of ponds, and the list file "ponds.json".
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "narv/platform/json.hpp"
#include "narv/platform/utc_time.hpp"
#include "narv/platform/uuid.hpp"

namespace narv::graph {

// How a pond is read: "local" (on this computer only) or "cloud" (with the document service).
enum class PondMode { Local, Cloud };
// Which personal data is masked before a service-enhanced pond's text leaves the computer.
enum class Masking { Details, DetailsAndNames };

std::string_view to_string(PondMode mode);     // "local", "cloud"
std::string_view to_string(Masking masking);   // "details", "detailsAndNames"
PondMode read_pond_mode(const json::Node& n);  // any other string fails
Masking read_masking(const json::Node& n);

// Written and read as the system's own records' times (platform::format_utc, parse_utc).
using Instant = platform::UtcTime;

struct PondInfo {
  platform::Uuid id;
  std::string name;
  std::vector<std::filesystem::path> folders;
  PondMode mode = PondMode::Local;
  std::string template_name;  // the ontology template the pond started from
  Instant created_at{};
  std::optional<Masking> masking;
  std::optional<std::string> passphrase;  // an Argon2id PHC string; none: no lock
  bool cloud_answers = false;

  // A new entry: fresh id, created now, no masking, no passphrase, service answers off.
  static PondInfo make(std::string name, std::vector<std::filesystem::path> folders, PondMode mode,
                       std::string template_name);

  // Sets (or with none removes) the passphrase hash; not saved by itself. Throws
  // PassphraseError ("Couldn't lock the pond: ..."), leaving the entry unchanged.
  void set_passphrase(std::optional<std::string_view> passphrase);
  // True without a passphrase; otherwise whether the candidate matches the stored hash.
  bool opens_with(std::string_view candidate) const;
};

// The entry as the list file writes it: all nine keys in their order.
json::Json to_json(const PondInfo& info);
// One entry object; throws json::Error.
PondInfo read_pond_info(const json::Node& n);
// The list file's text; throws json::Error on anything that does not read.
std::vector<PondInfo> read_pond_list(std::string_view text);
// What of a list file's text reads: the entries that do, in their order, and the first problem
// met (none when the whole text reads). An entry that does not read is left out, text after the
// list is passed over, and a text that is no list gives no entries.
struct PondListReading {
  std::vector<PondInfo> entries;
  std::optional<json::Error> problem;
};
PondListReading read_pond_list_entries(std::string_view text);
// The list file's text: pretty-printed, no line break at the end. Throws when a text (a folder
// path) is not valid UTF-8.
std::string write_pond_list(const std::vector<PondInfo>& ponds);

}  // namespace narv::graph
