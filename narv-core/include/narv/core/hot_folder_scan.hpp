#pragma once
// What a hot folder's poller sees of its folder: the files that count, each with the fingerprint
// that tells whether it changed between two scans, and which of them have settled.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace narv::core::hot_folders {

struct Fingerprint {
  std::string name;  // the file name, bytes that are not UTF-8 replaced by U+FFFD
  std::uint64_t size = 0;
  std::int64_t seconds = 0;  // modification time; the epoch when the file system can't tell
  std::int64_t nanoseconds = 0;

  friend auto operator<=>(const Fingerprint&, const Fingerprint&) = default;
};

using Scan = std::map<std::filesystem::path, Fingerprint>;
using DoneSet = std::set<Fingerprint>;

// The fingerprint of one entry from its own metadata (links are not followed); none when it is
// no regular file or its metadata cannot be read.
std::optional<Fingerprint> fingerprint(const std::filesystem::path& path);

// The regular files directly in `folder`, without hidden files and downloads still under way
// (".part", ".crdownload", ".download" in any letter case). Empty when it cannot be listed.
Scan fingerprints(const std::filesystem::path& folder);

// The files of `current` unchanged since `previous`, not in `done` and not empty, sorted by
// file name as raw bytes.
std::vector<std::filesystem::path> ready(const Scan& previous, const Scan& current, const DoneSet& done);

}  // namespace narv::core::hot_folders
