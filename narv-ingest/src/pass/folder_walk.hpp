#pragma once
// The walk of a pond's folder, by descriptor: every folder below it is opened relative to its
// parent without following a link, so a folder swapped for a link while it waits is not entered.
#include <sys/stat.h>

#include <filesystem>
#include <functional>

namespace narv::ingest::pass {

// What the walk does to open a folder below another: openat's arguments and result (a
// descriptor, or -1 with errno set). Tests give one that fails as a share gone away does.
using OpenFolder = std::function<int(int at, const char* name, int flags)>;

struct WalkSteps {
  // The path of every regular file, and what the walk's stat of it (relative to its folder's
  // descriptor) said.
  std::function<void(const std::filesystem::path&, const struct stat&)> on_file;
  // A folder that is there but can't be listed (no permission, a share that stopped answering):
  // its entries are unknown, not gone. A folder that vanished during the walk, or became a
  // link or something other than a folder, is gone and not told.
  std::function<void(const std::filesystem::path&)> on_unreadable;
  OpenFolder open;  // none: ::openat
};

// Calls `steps` for every regular file below `folder`, depth first, and for every folder below
// it that can't be listed. The folder itself is opened as given (a link to it is followed);
// entries whose names start with "." and links below it are skipped.
void walk_folder(const std::filesystem::path& folder, const WalkSteps& steps);

}  // namespace narv::ingest::pass
