#pragma once
// The user's settings ("settings.json") and the options of one run outside the main window.
// Both read every absent key from their defaults, as an object or as an array of the values in
// key order, and are written with every key, in the declared order.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "narv/api/options.hpp"
#include "narv/core/batch_options.hpp"
#include "narv/core/operation.hpp"
#include "narv/core/paths.hpp"
#include "narv/core/share_expiry.hpp"
#include "narv/platform/json.hpp"

namespace narv::core {

struct RunOptions {
  api::PiiGroup pii_group = api::PiiGroup::CommonPii;
  bool faces = false;
  api::ImageStyle image_style = api::ImageStyle::Solid;
  api::AudioMode audio_mode = api::AudioMode::Bleep;
  std::vector<std::string> include_words;
  std::vector<std::string> keep_words;
  api::SummaryLength summary_length = api::SummaryLength::Medium;
  ShareExpiry share_expiry = ShareExpiry::OneDay;
  std::optional<std::int64_t> share_max_downloads;

  // `form`: ObjectOrArray for stored files (a record may be written as the array of its values);
  // ObjectOnly for a page's argument, where an array is a value of the wrong type.
  static RunOptions read(const json::Node& n, json::Record::Form form = json::Record::Form::ObjectOrArray);
  // The batch's options for one run: these values, the redacted copy shared, no enrichment
  // (window 2) and no combined summary.
  BatchOptions batch_options() const;

  friend bool operator==(const RunOptions&, const RunOptions&) = default;
};

json::Json to_json(const RunOptions& options);

struct Settings {
  RunOptions options;
  std::optional<std::filesystem::path> destination;
  bool clipboard_shortcut = true;
  bool drop_shortcut = true;
  OperationSet drop_operations{Operation::PiiRedact};
  bool share_ponds_with_ai = false;

  // `form` as for RunOptions; it holds for the options inside too.
  static Settings read(const json::Node& n, json::Record::Form form = json::Record::Form::ObjectOrArray);
  // The settings file's bytes: one value, then only white space.
  static Settings parse(std::string_view bytes);

  // The settings in `path`, or the defaults when the file is missing or cannot be read. An
  // unreadable file is kept beside as "settings.json.bad" and a warning is logged.
  static Settings load(const std::filesystem::path& path);
  // Replaces `path` (through a temporary file, mode 0600). Throws WriteError for a destination
  // that is not UTF-8 (nothing is written) and std::system_error for a failure of the disk.
  void save(const std::filesystem::path& path) const;

  // These settings with every value that differs between `from` and `to` taken from `to`: the
  // change a page made to the settings it was shown, made to settings that may hold another
  // program's changes since.
  Settings with_changes(const Settings& from, const Settings& to) const;
  // Makes the change from `from` to `to` to the settings file at `path` as it is on disk now,
  // under the lock of its folder, and gives the settings saved. Throws platform::SaveError
  // ("Couldn't save the settings: ..."); the file is then as it was.
  static Settings change(const std::filesystem::path& path, const Settings& from, const Settings& to);

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The folder the runs outside the main window write into: the chosen one, else the default
// output folder of `paths`. Whether it exists is not checked.
std::filesystem::path destination(const Settings& settings, const Paths& paths);

// Throws WriteError for a destination that is not valid UTF-8.
json::Json to_json(const Settings& settings);

}  // namespace narv::core
