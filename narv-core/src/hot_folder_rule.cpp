/*
 * Turns hot folder rules to and from JSON and keeps their list in a file. Loading goes from the
 * stored bytes through the parser to one reader call per rule; saving goes the other way, through
 * the JSON writer to a text that replaces the file. The reader and the writer share their key
 * names, which must change together.
 */
#include "narv/core/hot_folder_rule.hpp"

#include <nlohmann/json.hpp>

#include "narv/core/record_json.hpp"
#include "narv/platform/stored_file.hpp"
#include "record_reading.hpp"

namespace narv::core {

// The form is handed on to the options as well, so a rule and its nested options are read under
// the same form.
HotFolderRule HotFolderRule::read(const json::Node& n, json::Record::Form form) {
  HotFolderRule r;
  json::Record("struct HotFolderRule")
      .required("id", [&](const json::Node& v) { r.id = platform::Uuid::read(v); })
      .required("name", [&](const json::Node& v) { r.name = json::read_string(v); })
      .required("watch", [&](const json::Node& v) { r.watch = json::read_path(v); })
      .required("output", [&](const json::Node& v) { r.output = json::read_path(v); })
      .required("operations", [&](const json::Node& v) { r.operations = read_operation_set(v); })
      .required("options", [&](const json::Node& v) { r.options = RunOptions::read(v, form); })
      .required("enabled", [&](const json::Node& v) { r.enabled = json::read_bool(v); })
      .read(n, form);
  return r;
}

json::Json to_json(const HotFolderRule& r) {
  json::Json out = json::Json::object();
  out["id"] = r.id.hyphenated();
  out["name"] = r.name;
  out["watch"] = path_text(r.watch);
  out["output"] = path_text(r.output);
  out["operations"] = to_json(r.operations);
  out["options"] = to_json(r.options);
  out["enabled"] = r.enabled;
  return out;
}

json::Json to_json(const std::vector<HotFolderRule>& rules) {
  auto out = json::Json::array();
  for (const auto& r : rules) out.push_back(to_json(r));
  return out;
}

namespace hot_folder_rules {

std::vector<HotFolderRule> parse(std::string_view bytes) {
  // The lambda leaves the form at its default, which a plain pointer to the two-parameter read
  // could not do.
  return json::read_list(json::parse(bytes), [](const json::Node& n) { return HotFolderRule::read(n); });
}

std::vector<HotFolderRule> load(const std::filesystem::path& path) {
  std::vector<HotFolderRule> rules;
  // Rules stay empty if the loader never calls back, and are assigned only after the whole text
  // has been parsed.
  platform::stored_file::load(path, "narv_core::hot_folders", [&](std::string_view bytes) { rules = parse(bytes); });
  return rules;
}

std::string text(const std::vector<HotFolderRule>& rules) { return json::dump_pretty(to_json(rules)); }

// Replaces the whole file with the given list and does not merge in what it held before. A caller
// that must keep rules saved by others has to read them first.
void save(const std::vector<HotFolderRule>& rules, const std::filesystem::path& path) {
  platform::stored_file::replace(path, text(rules));
}

}  // namespace hot_folder_rules
}  // namespace narv::core
