#pragma once
// The title given to a file: its name without the last extension.
#include <filesystem>
#include <string>

namespace narv::graph::parse {

// The file name without its last extension (a name without a dot, or whose only dot leads, is
// whole), with bytes that are not UTF-8 replaced by U+FFFD. No file name gives "". Never fails.
std::string title(const std::filesystem::path& path);

}  // namespace narv::graph::parse
