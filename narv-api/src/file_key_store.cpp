#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "narv/api/key_store.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::api {
namespace fs = std::filesystem;
namespace {

struct WriteFailure {
  int error;
};

[[noreturn]] void fail(int error) { throw WriteFailure{error}; }

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

// Missing folders are made owner-only; folders that exist are left as they are.
void create_private_folders(const fs::path& folder) {
  fs::path prefix;
  for (const auto& part : folder) {
    prefix /= part;
    if (part.empty() || part == prefix.root_path()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int error = errno;
    struct stat st {};
    if (error == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    fail(error == EEXIST ? ENOTDIR : error);
  }
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A fresh owner-only file beside the key file, then flush and rename: readers see the old key or
// the new one, never an empty file.
void replace_private_file(const fs::path& path, std::string_view bytes) {
  fs::path folder = path.parent_path();
  if (!folder.empty()) create_private_folders(folder);
  std::string pattern = (folder.empty() ? fs::path(".") : folder) / ("." + path.filename().string() + ".XXXXXX");
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // O_EXCL: never opens an existing file or link
  if (fd < 0) fail(errno);
  try {
    if (::fchmod(fd, 0600) != 0) fail(errno);
    write_all(fd, bytes);
    if (::fsync(fd) != 0) fail(errno);
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) fail(errno);
    if (::rename(pattern.c_str(), path.c_str()) != 0) fail(errno);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(pattern.c_str());
    throw;
  }
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);  // the rename itself survives a crash
    ::close(dir);
  }
}

}  // namespace

std::optional<std::string> FileKeyStore::read() const {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !platform::utf8::is_valid(text)) return std::nullopt;
  auto key = trim(text);
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

void FileKeyStore::write(std::string_view key) const {
  try {
    replace_private_file(path_, key);
  } catch (const WriteFailure& failure) {
    throw KeyStoreError(fmt::format("Couldn't keep the key in {}: {}", path_.string(), std::generic_category().message(failure.error)));
  }
}

void FileKeyStore::remove() const { ::unlink(path_.c_str()); }

}  // namespace narv::api
