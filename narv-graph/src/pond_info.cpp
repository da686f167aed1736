/*
 * Builds the entries of the pond list and converts them to and from JSON. Modes and maskings are
 * stored as words and a passphrase only as its hash. Of the two list readers, read_pond_list lets
 * an error end the whole reading, while read_pond_list_entries returns the entries it could read
 * along with the first problem it met.
 */
#include "narv/graph/pond_info.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "narv/graph/passphrase.hpp"

namespace narv::graph {
namespace {

using namespace std::chrono;

// Positions here are the enum values: to_string indexes the list and the reader casts the index
// back. The order must follow the enum's declaration, or saved words would change their meaning.
const std::vector<std::string_view> kModes = {"local", "cloud"};
const std::vector<std::string_view> kMaskings = {"details", "detailsAndNames"};

}  // namespace

std::string_view to_string(PondMode mode) { return kModes[static_cast<std::size_t>(mode)]; }
std::string_view to_string(Masking masking) { return kMaskings[static_cast<std::size_t>(masking)]; }
PondMode read_pond_mode(const json::Node& n) { return static_cast<PondMode>(json::read_variant(n, kModes)); }
Masking read_masking(const json::Node& n) { return static_cast<Masking>(json::read_variant(n, kMaskings)); }

// Draws a new id on each call, so a caller that already has one sets it afterwards, as the
// library's import does.
PondInfo PondInfo::make(std::string name, std::vector<std::filesystem::path> folders, PondMode mode,
                        std::string template_name) {
  PondInfo info;
  info.id = platform::Uuid::random();
  info.name = std::move(name);
  info.folders = std::move(folders);
  info.mode = mode;
  info.template_name = std::move(template_name);
  info.created_at = platform::utc_now();
  return info;
}

// No value removes the lock; any value, even an empty one, is hashed and sets one. If hashing
// throws, the earlier passphrase stays in place.
void PondInfo::set_passphrase(std::optional<std::string_view> new_passphrase) {
  if (!new_passphrase) {
    passphrase.reset();
    return;
  }
  passphrase = hash_passphrase(*new_passphrase);
}

// A pond without a passphrase opens with any candidate.
bool PondInfo::opens_with(std::string_view candidate) const {
  return !passphrase || passphrase_matches(*passphrase, candidate);
}

json::Json to_json(const PondInfo& info) {
  json::Json folders = json::Json::array();
  for (const auto& folder : info.folders) folders.push_back(folder.native());
  json::Json out;
  out["id"] = info.id.hyphenated();
  out["name"] = info.name;
  out["folders"] = std::move(folders);
  out["mode"] = to_string(info.mode);
  out["template"] = info.template_name;
  out["createdAt"] = platform::format_utc(info.created_at);
  out["masking"] = info.masking ? json::Json(to_string(*info.masking)) : json::Json(nullptr);
  out["passphrase"] = info.passphrase ? json::Json(*info.passphrase) : json::Json(nullptr);
  out["cloudAnswers"] = info.cloud_answers;
  return out;
}

// Masking, passphrase and cloudAnswers are registered as optional; when absent, they keep the
// values a new PondInfo starts with.
PondInfo read_pond_info(const json::Node& n) {
  PondInfo info;
  json::Record("struct PondInfo")
      .required("id", [&](const json::Node& v) { info.id = platform::Uuid::read(v); })
      .required("name", [&](const json::Node& v) { info.name = json::read_string(v); })
      .required("folders",
                [&](const json::Node& v) {
                  info.folders = json::read_list(
                      v, [](const json::Node& f) { return std::filesystem::path(json::read_string(f)); });
                })
      .required("mode", [&](const json::Node& v) { info.mode = read_pond_mode(v); })
      .required("template", [&](const json::Node& v) { info.template_name = json::read_string(v); })
      .required("createdAt",
                [&](const json::Node& v) {
                  try {
                    info.created_at = platform::parse_utc(json::read_string(v));
                  } catch (const std::invalid_argument&) {
                    // Turned into a JSON error at this node, because read_pond_list_entries
                    // catches only those when it passes over a bad entry.
                    json::fail_custom(v, "invalid RFC 3339 time");
                  }
                })
      .optional("masking", [&](const json::Node& v) { info.masking = json::read_optional(v, read_masking); })
      .optional("passphrase", [&](const json::Node& v) { info.passphrase = json::read_optional(v, json::read_string); })
      .optional("cloudAnswers", [&](const json::Node& v) { info.cloud_answers = json::read_bool(v); })
      .read(n);
  return info;
}

std::vector<PondInfo> read_pond_list(std::string_view text) {
  return json::read_document(text, [](const json::Node& root) { return json::read_list(root, read_pond_info); });
}

namespace {

// The byte at which the reader put a position: lines count from 1, columns from 1 in bytes.
std::size_t offset_of(std::string_view text, json::Position at) {
  std::size_t start = 0;
  for (std::uint32_t line = 1; line < at.line; ++line) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) return text.size();
    start = end + 1;
  }
  // Held within the text, so the result can always be used to cut it.
  return std::min(text.size(), start + (at.column > 0 ? at.column - 1 : 0));
}

}  // namespace

// A problem in the result does not mean that there are no entries; callers have to look at both.
PondListReading read_pond_list_entries(std::string_view text) {
  PondListReading out;
  json::Node root;
  try {
    root = json::parse(text);
  } catch (const json::Error& e) {
    out.problem = e;
    // This problem means a complete value came before the extra text, so the part ahead of the
    // reported position is parsed again. After any other syntax error there is nothing to read
    // entries from.
    if (e.problem() != "trailing characters") return out;
    try {
      root = json::parse(text.substr(0, offset_of(text, e.position())));
    } catch (const json::Error&) {
      return out;
    }
  }
  try {
    json::expect_array(root);
  } catch (const json::Error& e) {
    out.problem = e;
    return out;
  }
  // Each entry is read on its own, so a bad one is left out and those after it still count.
  for (const auto& item : root.items()) {
    try {
      out.entries.push_back(read_pond_info(item));
    } catch (const json::Error& e) {
      // Keeps the first problem, including one about trailing characters found above.
      if (!out.problem) out.problem = e;
    }
  }
  return out;
}

std::string write_pond_list(const std::vector<PondInfo>& ponds) {
  json::Json list = json::Json::array();
  for (const auto& info : ponds) list.push_back(to_json(info));
  return json::dump_pretty(list);
}

}  // namespace narv::graph
