#pragma once
// A watched folder whose new files are processed into an output folder, and the list of rules
// kept in "hot-folders.json". Every key is required on reading, as an object or as an array of
// exactly seven values.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "narv/core/operation.hpp"
#include "narv/core/settings.hpp"
#include "narv/platform/json.hpp"
#include "narv/platform/uuid.hpp"

namespace narv::core {

struct HotFolderRule {
  platform::Uuid id;
  std::string name;
  std::filesystem::path watch;
  std::filesystem::path output;
  OperationSet operations;
  RunOptions options;
  bool enabled = false;

  // `form` as for RunOptions; it holds for the rule's options too.
  static HotFolderRule read(const json::Node& n, json::Record::Form form = json::Record::Form::ObjectOrArray);

  friend bool operator==(const HotFolderRule&, const HotFolderRule&) = default;
};

// Throws WriteError for a folder path that is not valid UTF-8.
json::Json to_json(const HotFolderRule& rule);
json::Json to_json(const std::vector<HotFolderRule>& rules);

namespace hot_folder_rules {

// The content of "hot-folders.json": one array of rules; one bad rule fails the whole list.
std::vector<HotFolderRule> parse(std::string_view bytes);

// The rules in `path`; none when the file is missing or cannot be read. An unreadable file is
// kept beside as "hot-folders.json.bad" and a warning is logged.
std::vector<HotFolderRule> load(const std::filesystem::path& path);

// The file's text of all rules, pretty-printed. Throws WriteError.
std::string text(const std::vector<HotFolderRule>& rules);

// Replaces `path` with all rules, pretty-printed (through a temporary file, mode 0600).
// Throws WriteError (nothing written) or std::system_error; the old file then stays.
void save(const std::vector<HotFolderRule>& rules, const std::filesystem::path& path);

}  // namespace hot_folder_rules
}  // namespace narv::core
