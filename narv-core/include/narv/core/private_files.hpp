#pragma once
// Files and folders that hold the user's personal data: folders 0700, files 0600, and files are
// never written through a symbolic link.
#include <filesystem>
#include <string_view>

namespace narv::core {

// Creates `folder` with every missing parent; each folder created here gets mode 0700. Folders
// that exist already are left as they are. Throws std::system_error.
void create_private_folders(const std::filesystem::path& folder);

// Creates or truncates `path` with mode 0600 (an existing file is set to 0600), refusing a
// symbolic link in its place, writes `bytes` and flushes them to disk. Throws std::system_error.
void write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Creates `path` empty with mode 0600 unless something exists there; never follows a link.
// Throws std::system_error.
void create_private_file(const std::filesystem::path& path);

}  // namespace narv::core
