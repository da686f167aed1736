#pragma once
// Output files written for the user. An existing file is never replaced: a taken name gets
// " 2", " 3" and so on before its extension, and files are created exclusively, without
// following a symbolic link, so a name taken between the check and the write is skipped too.
#include <filesystem>
#include <string>
#include <string_view>

#include "narv/platform/files.hpp"

namespace narv::core::writing {

// Only the last "/"-separated component of a name is used; a name that is empty, "." or ".."
// there, or holds a NUL byte, throws std::system_error (EINVAL).

// The first path in `folder` for `name` at which nothing exists (reading its metadata fails):
// 'clip.mp4', then 'clip 2.mp4', 'clip 3.mp4', ...; 'clip' gives 'clip 2'. Creates nothing.
std::filesystem::path unique(std::string_view name, const std::filesystem::path& folder);

// A file being written under a free name. Unless `finish` succeeds, the partly written file is
// removed when the object goes away, so no truncated output is left behind.
class NewFile {
 public:
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  ~NewFile();

  const std::filesystem::path& path() const { return path_; }
  void append(std::string_view bytes);  // throws std::system_error
  void finish();                        // closes the file; throws std::system_error

 private:
  friend NewFile create(std::string_view name, const std::filesystem::path& folder);
  NewFile(std::filesystem::path path, platform::files::File file) : path_(std::move(path)), file_(std::move(file)) {}
  std::filesystem::path path_;
  platform::files::File file_;
  bool finished_ = false;
};

// Creates `folder` with its missing parents (0777 before the umask) and a new empty file at the
// first free name in it. Throws std::system_error; code().message() is the system's description.
NewFile create(std::string_view name, const std::filesystem::path& folder);

// create, append `contents`, finish; returns the path written.
std::filesystem::path save(std::string_view contents, std::string_view name, const std::filesystem::path& folder);

}  // namespace narv::core::writing
