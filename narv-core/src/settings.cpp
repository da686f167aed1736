/*
 * Reads and writes the stored settings as JSON and merges a user's edits into what the file holds
 * by then. load starts from the defaults and replaces them only when the whole content parses.
 * save writes one Settings as it stands, while change loads the file again and puts just the
 * edited fields on top. The run options are a nested record, which batch_options turns into the
 * options of a batch.
 */
#include "narv/core/settings.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "json_writing.hpp"
#include "narv/core/record_json.hpp"
#include "narv/platform/stored_file.hpp"
#include "option_fields.hpp"
#include "record_reading.hpp"

namespace narv::core {
namespace {

// Reading and writing share this list, so a key added here must be known to both
// option_fields::reader and option_fields::value, and the array size has to grow with it.
constexpr std::array<std::string_view, 9> kRunKeys{"piiGroup",      "faces",        "imageStyle",
                                                   "audioMode",     "includeWords", "keepWords",
                                                   "summaryLength", "shareExpiry",  "shareMaxDownloads"};

}  // namespace

RunOptions RunOptions::read(const json::Node& n, json::Record::Form form) {
  return option_fields::read_record<RunOptions>("struct RunOptions", kRunKeys, n, option_fields::reader<RunOptions>,
                                                form);
}

BatchOptions RunOptions::batch_options() const {
  BatchOptions b;
  b.pii_group = pii_group;
  b.faces = faces;
  b.image_style = image_style;
  b.audio_mode = audio_mode;
  b.include_words = include_words;
  b.keep_words = keep_words;
  b.summary_length = summary_length;
  b.share_expiry = share_expiry;
  b.share_max_downloads = share_max_downloads;
  // The run options have no keys for the four values from here on, so every batch made from them
  // starts with these.
  b.share_source = ShareSource::Redacted;
  b.enrich_chunks = false;
  b.enrich_window = 2;
  b.combine_summaries = false;
  return b;
}

json::Json to_json(const RunOptions& o) {
  return option_fields::write_record(kRunKeys, o, option_fields::value<RunOptions>);
}

Settings Settings::read(const json::Node& n, json::Record::Form form) {
  Settings s;
  json::Record record("struct Settings");
  // The order of these calls is the order of the values in the array form, and the 6 given to
  // read_defaulted is their number. A new field goes at the end, so that older arrays keep their
  // meaning, and raises that number.
  auto field = [&](const char* key, std::function<void(const json::Node&)> read) {
    record.optional(key, std::move(read), false);
  };
  field("options", [&](const json::Node& v) { s.options = RunOptions::read(v, form); });
  field("destination", [&](const json::Node& v) { s.destination = json::read_optional(v, json::read_path); });
  field("clipboardShortcut", [&](const json::Node& v) { s.clipboard_shortcut = json::read_bool(v); });
  field("dropShortcut", [&](const json::Node& v) { s.drop_shortcut = json::read_bool(v); });
  field("dropOperations", [&](const json::Node& v) { s.drop_operations = read_operation_set(v); });
  field("sharePondsWithAi", [&](const json::Node& v) { s.share_ponds_with_ai = json::read_bool(v); });
  read_defaulted(record, n, 6, form);
  return s;
}

Settings Settings::parse(std::string_view bytes) { return read(json::parse(bytes)); }

Settings Settings::load(const std::filesystem::path& path) {
  Settings settings;
  // If parse throws, the assignment never happens and settings keeps its defaults, so a half-read
  // file can't mix with them.
  platform::stored_file::load(path, "narv_core::settings", [&](std::string_view bytes) { settings = parse(bytes); });
  return settings;
}

namespace {
std::string text_of(const Settings& s) { return json::dump_pretty(to_json(s)); }
}  // namespace

void Settings::save(const std::filesystem::path& path) const { platform::stored_file::replace(path, text_of(*this)); }

namespace {

// `out`'s value of the field becomes `to`'s when `from` and `to` differ in it.
template <class Record, class Field>
void take_change(Record& out, const Record& from, const Record& to, Field Record::*field) {
  if (!(from.*field == to.*field)) out.*field = to.*field;
}

}  // namespace

// A three-way merge by field: where from and to are equal, this object's value stays. If the user
// turned faces on while another writer stored a new destination, the result has both. Word lists
// are replaced whole, not joined, and a field without its line here would lose its edits.
Settings Settings::with_changes(const Settings& from, const Settings& to) const {
  Settings out = *this;
  auto& o = out.options;
  const auto &f = from.options, &t = to.options;
  take_change(o, f, t, &RunOptions::pii_group);
  take_change(o, f, t, &RunOptions::faces);
  take_change(o, f, t, &RunOptions::image_style);
  take_change(o, f, t, &RunOptions::audio_mode);
  take_change(o, f, t, &RunOptions::include_words);
  take_change(o, f, t, &RunOptions::keep_words);
  take_change(o, f, t, &RunOptions::summary_length);
  take_change(o, f, t, &RunOptions::share_expiry);
  take_change(o, f, t, &RunOptions::share_max_downloads);
  take_change(out, from, to, &Settings::destination);
  take_change(out, from, to, &Settings::clipboard_shortcut);
  take_change(out, from, to, &Settings::drop_shortcut);
  take_change(out, from, to, &Settings::drop_operations);
  take_change(out, from, to, &Settings::share_ponds_with_ai);
  return out;
}

// from holds the values the edit began with, not those now in the file. The merged settings are
// returned, so the caller also sees what others have stored meanwhile.
Settings Settings::change(const std::filesystem::path& path, const Settings& from, const Settings& to) {
  return platform::stored_file::change<Settings>(
             path, "the settings", [&] { return load(path); }, [&](Settings& now) { now = now.with_changes(from, to); },
             text_of)
      .value;
}

std::filesystem::path destination(const Settings& settings, const Paths& paths) {
  return settings.destination.value_or(paths.default_output);
}

json::Json to_json(const Settings& s) {
  json::Json out = json::Json::object();
  out["options"] = to_json(s.options);
  out["destination"] = or_null(s.destination, path_text);
  out["clipboardShortcut"] = s.clipboard_shortcut;
  out["dropShortcut"] = s.drop_shortcut;
  out["dropOperations"] = to_json(s.drop_operations);
  out["sharePondsWithAi"] = s.share_ponds_with_ai;
  return out;
}

}  // namespace narv::core
