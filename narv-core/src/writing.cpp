/*
 * Creates new files in a folder under the first numbered name found free. A NewFile owns its file
 * from create until finish: append adds bytes, finish closes it and marks it to be kept, and
 * destruction before that point unlinks it, so a write that throws leaves no partial file. The
 * save function runs these steps in order and returns the path chosen.
 */
#include "narv/core/writing.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "narv/platform/file_names.hpp"

namespace narv::core::writing {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(int error) { throw std::system_error(error, std::generic_category()); }

// Names may come from outside (a service's result name): only the last component is used, so a
// name can never lead out of the folder.
std::string_view last_component(std::string_view name) {
  // "out/a.txt" gives "a.txt", while "out/" leaves an empty name and fails with EINVAL.
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) fail(EINVAL);
  return name;
}

bool taken(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// The name is free only at the moment of the check; nothing is created to hold it.
fs::path unique(std::string_view name, const fs::path& folder) {
  name = last_component(name);
  for (unsigned long n = 1;; ++n) {
    auto path = folder / platform::file_names::numbered(name, n);
    if (!taken(path)) return path;
  }
}

NewFile::NewFile(NewFile&& other) noexcept
    : path_(std::move(other.path_)), file_(std::move(other.file_)), finished_(other.finished_) {
  // The source now counts as finished, so its destructor leaves the file to the new owner.
  other.finished_ = true;
}

NewFile::~NewFile() {
  file_ = platform::files::File();
  if (!finished_) ::unlink(path_.c_str());
}

void NewFile::append(std::string_view bytes) { platform::files::write_all(file_.fd(), bytes); }

void NewFile::finish() {
  file_.close();
  finished_ = true;
}

NewFile create(std::string_view name, const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw std::system_error(ec);
  name = last_component(name);
  for (unsigned long n = 1;; ++n) {
    auto path = folder / platform::file_names::numbered(name, n);
    if (taken(path)) continue;
    try {
      // An empty result moves on to the next number; path is moved from only on success.
      if (auto file = platform::files::create_new(path, 0666)) return NewFile(std::move(path), std::move(*file));
    } catch (const std::system_error& e) {
      throw std::system_error(e.code());  // the system's description alone, as every failure here
    }
  }
}

fs::path save(std::string_view contents, std::string_view name, const fs::path& folder) {
  auto file = create(name, folder);
  file.append(contents);
  file.finish();
  return file.path();
}

}  // namespace narv::core::writing
