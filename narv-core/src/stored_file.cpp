#include "stored_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "narv/core/writing.hpp"
#include "narv/platform/json.hpp"
#include "narv/platform/log.hpp"

namespace narv::core::stored_file {
namespace fs = std::filesystem;
namespace {

constexpr unsigned kBadCopies = 100;

[[noreturn]] void fail(int error, const fs::path& path) {
  throw std::system_error(error, std::generic_category(), path.string());
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// The whole file, or the errno of the failure.
int read_all(const fs::path& path, std::string& out) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Creates `path` with mode 0600, failing when anything is there already.
void write_new(const fs::path& path, std::string_view bytes) {
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) fail(errno, path);
  try {
    write_all(fd.get(), bytes, path);
    if (::fsync(fd.get()) != 0) fail(errno, path);
    if (fd.close() != 0) fail(errno, path);
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
}

void create_private_folders(const fs::path& folder) {
  fs::path prefix;
  for (const auto& part : folder) {
    prefix /= part;
    if (part.empty() || prefix == folder.root_path()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int error = errno;
    struct stat st {};
    if (error == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    fail(error == EEXIST ? ENOTDIR : error, prefix);
  }
}

// Keeps `bytes`, the content of the unreadable file `path`, at the first free "NAME.bad" name,
// unless one of those copies already holds exactly these bytes. Returns the copy's path.
fs::path keep_bad_copy(const fs::path& path, std::string_view bytes) {
  auto folder = path.parent_path();
  auto name = path.filename().string() + ".bad";
  for (unsigned n = 1; n <= kBadCopies; ++n) {
    auto copy = folder / writing::numbered(name, n);
    std::string existing;
    int error = read_all(copy, existing);
    if (error == 0) {
      if (existing == bytes) return copy;
      continue;
    }
    if (error != ENOENT) continue;
    try {
      write_new(copy, bytes);
      return copy;
    } catch (const std::system_error& e) {
      if (e.code() != std::errc::file_exists) throw;
    }
  }
  throw std::system_error(std::make_error_code(std::errc::file_exists), "no free name for a copy");
}

}  // namespace

fs::path temporary_path(const fs::path& path) {
  auto tmp = path;
  tmp.replace_extension("json.tmp");
  return tmp;
}

bool load(const fs::path& path, const std::string& target, const std::function<void(std::string_view)>& read) {
  std::string bytes;
  int error = read_all(path, bytes);
  if (error == ENOENT) return false;
  auto logger = log::get(target);
  if (error != 0) {
    logger->warn("{} could not be read ({}); starting from the defaults", path.string(),
                 std::generic_category().message(error));
    return false;
  }
  std::string problem;
  try {
    read(bytes);
    return true;
  } catch (const json::Error& e) {
    // Only the place: the message may quote the user's data.
    problem = fmt::format("unreadable at line {} column {}", e.position().line, e.position().column);
  } catch (const std::exception& e) {
    problem = "unreadable";
  }
  if (bytes.find_first_not_of(" \t\r\n") == std::string::npos) {
    logger->warn("{} is empty; starting from the defaults", path.string());
    return false;
  }
  try {
    auto copy = keep_bad_copy(path, bytes);
    logger->warn("{} is {}; starting from the defaults, and its content is kept in {}", path.string(), problem,
                 copy.string());
  } catch (const std::exception& e) {
    logger->warn("{} is {}; starting from the defaults, and no copy could be kept ({})", path.string(), problem,
                 e.what());
  }
  return false;
}

void replace(const fs::path& path, std::string_view bytes) {
  auto folder = path.parent_path();
  if (!folder.empty()) create_private_folders(folder);
  auto tmp = temporary_path(path);
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) fail(errno, tmp);
  write_new(tmp, bytes);
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail(errno, path);
}

}  // namespace narv::core::stored_file
