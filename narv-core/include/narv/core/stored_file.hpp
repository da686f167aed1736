#pragma once
// The user's own JSON files (settings, history, hot-folder rules): read whole, replaced through
// a temporary file, owner-only.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace narv::core::stored_file {

// Reads the file at `path` and hands its bytes to `read`. Returns false when the file is
// missing (silently), cannot be read, or `read` throws; in the last case a copy of the file is
// kept beside it as "NAME.bad" (or "NAME 2.bad", ...) so that the next save loses nothing.
// Failures other than a missing file are logged as warnings on `target`.
bool load(const std::filesystem::path& path, const std::string& target,
          const std::function<void(std::string_view bytes)>& read);

// Creates the file's folder (0700 for every folder made here), writes `bytes` to the temporary
// file beside it (`path` with its extension replaced by "json.tmp"), mode 0600, flushed, then
// renames it over `path`. Throws std::system_error; the old file stays as it was.
void replace(const std::filesystem::path& path, std::string_view bytes);

// `path` with its extension replaced by "json.tmp": "history.json" -> "history.json.tmp".
std::filesystem::path temporary_path(const std::filesystem::path& path);

}  // namespace narv::core::stored_file
