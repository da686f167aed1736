#pragma once
// The walk of a pond's folder, by descriptor: every folder below it is opened relative to its
// parent without following a link, so a folder swapped for a link while it waits is not entered.
#include <sys/stat.h>

#include <filesystem>
#include <functional>

namespace narv::ingest::pass {

// Calls `on_file` with the path of every regular file below `folder` and what the walk's stat of
// it (relative to its folder's descriptor) said, depth first. The folder itself is opened as
// given (a link to it is followed); entries whose names start with "." and links below it are
// skipped. A folder that cannot be opened or read loses only its own entries.
void walk_folder(const std::filesystem::path& folder,
                 const std::function<void(const std::filesystem::path&, const struct stat&)>& on_file);

}  // namespace narv::ingest::pass
