/*
 * Reads, writes, replaces and locks files through raw descriptors, which File closes when it goes.
 * A replacement is written to a temporary file in the target's folder, flushed and then renamed
 * over the target, so a reader finds the old bytes or the new ones, not a mix. Reading whole files
 * goes through open_regular, which turns away folders, FIFOs and devices before a byte is read;
 * the "below" variants first walk down to the file one folder at a time. Depending on the
 * function, a failure is a thrown std::system_error or an error code in the result.
 */
#include "narv/platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace narv::platform::files {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(int error) { throw std::system_error(error, std::generic_category()); }
[[noreturn]] void fail(int error, const fs::path& path) {
  throw std::system_error(error, std::generic_category(), path.string());
}

// Writes, flushes and closes a file just created at `path`, then sets it to exactly `mode`;
// removes it when any of that fails.
void fill(File file, const fs::path& path, std::string_view bytes, mode_t mode) {
  // The inner handler rethrows with the path, which write_all and File::close do not know; the
  // outer one then removes the file.
  try {
    try {
      // The mode given at creation is narrowed by the umask; the one set here is not.
      if (::fchmod(file.fd(), mode) != 0) fail(errno);
      write_all(file.fd(), bytes);
      // Flushed before a caller renames the file: otherwise a crash could leave the new name on
      // bytes that never reached the disk.
      if (::fsync(file.fd()) != 0) fail(errno);
      file.close();
    } catch (const std::system_error& e) {
      fail(e.code().value(), path);
    }
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
}

void rename_into_place(const fs::path& temporary, const fs::path& path) {
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    int error = errno;
    ::unlink(temporary.c_str());
    fail(error, path);
  }
  const fs::path folder = path.parent_path();
  // The new name is an entry of the folder, so the folder is flushed too. This is best effort: the
  // file is already in place, and a failure here is not reported.
  File dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd() >= 0) ::fsync(dir.fd());
}

}  // namespace

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

void File::close() {
  int fd = fd_;
  // Given up before the call, so the destructor does not close the number again when close fails;
  // by then it could belong to another file.
  fd_ = -1;
  if (::close(fd) != 0) fail(errno);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    // write may take fewer bytes than offered; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Starts at the current offset of `from` and goes on until read reports the end.
void copy_all(int from, int to) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno);
    if (n == 0) return;
    write_all(to, std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "narv-files"; }
  // The value is ignored because not_regular_file hands out just one, 1.
  std::string message(int) const override { return "Not a regular file"; }
};

std::error_code errno_code(int error) { return {error, std::generic_category()}; }

}  // namespace

const std::error_category& category() {
  // Error categories are compared by address, so equal codes need this one shared instance.
  static const Category instance;
  return instance;
}

std::error_code not_regular_file() { return {1, category()}; }

Opened open_regular(const fs::path& path, int flags, mode_t mode, int at) {
  Opened out;
  const bool truncate = (flags & O_TRUNC) != 0;
  // O_TRUNC is held back until the file is known to be regular. O_NONBLOCK keeps a FIFO without a
  // writer from stalling the open, and is cleared again below for regular files.
  const int fd = ::openat(at, path.c_str(), (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) {
    out.error = errno_code(errno);
    // A FIFO without a reader, or a socket, cannot be opened without blocking: say what it is.
    struct stat st {};
    if (errno == ENXIO && ::fstatat(at, path.c_str(), &st, (flags & O_NOFOLLOW) ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
        !S_ISREG(st.st_mode))
      out.error = not_regular_file();
    return out;
  }
  // Owns the descriptor from here: it moves to the result only when no check failed, and otherwise
  // closes on return.
  File file(fd);
  if (::fstat(fd, &out.status) != 0) {
    out.error = errno_code(errno);
  } else if (S_ISDIR(out.status.st_mode)) {
    out.error = errno_code(EISDIR);
  } else if (!S_ISREG(out.status.st_mode)) {
    out.error = not_regular_file();
  } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    out.error = errno_code(errno);
  } else if (truncate && ::ftruncate(fd, 0) != 0) {
    out.error = errno_code(errno);
  } else if (truncate) {
    // The status was taken before the truncation, so its size is brought up to date by hand.
    out.status.st_size = 0;
  }
  if (!out.error) out.file = std::move(file);
  return out;
}

// Opens each part relative to the folder before it with O_NOFOLLOW, so a link below `folder` is
// refused even when it is put there during the walk. `folder` itself may be a link.
Opened open_regular_below(const fs::path& folder, const fs::path& path) {
  Opened out;
  // Works on the text alone: with folder "a", "a/b/c" gives the parts b and c, while "x" gives
  // "../x" and ends in EXDEV.
  const fs::path relative = folder.empty() ? path : path.lexically_relative(folder);
  std::vector<fs::path> parts;
  for (const auto& part : relative)
    if (!part.empty()) parts.push_back(part);
  const bool below = !parts.empty() && std::none_of(parts.begin(), parts.end(), [](const fs::path& part) {
    return part == "." || part == ".." || part.has_root_directory();
  });
  if (!below) {
    out.error = errno_code(EXDEV);
    return out;
  }
  File dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd() < 0) {
    out.error = errno_code(errno);
    return out;
  }
  // Stops one short: the last part is the file itself, opened after the loop.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    File next(::openat(dir.fd(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd() < 0) {
      // A link where a folder was (ELOOP, or ENOTDIR for a link to a file) leads out of it.
      out.error = errno == ELOOP || errno == ENOTDIR ? not_regular_file() : errno_code(errno);
      return out;
    }
    // Closes the parent, which is no longer needed once its child is open.
    dir = std::move(next);
  }
  out = open_regular(parts.back(), O_RDONLY | O_NOFOLLOW, 0, dir.fd());
  // A link where the file was is no file of the folder's, whatever it points to.
  if (out.error == std::error_code(ELOOP, std::generic_category())) out.error = not_regular_file();
  return out;
}

// Holds the process id rather than "self", so the path means this process's descriptor in another
// process too.
fs::path descriptor_path(int fd) { return fs::path("/proc") / std::to_string(::getpid()) / "fd" / std::to_string(fd); }

// Finds the next stretch of data at or after `from`, as a start and an exclusive end. With data
// only from 4096 to 8192, 0 gives {4096, 8192} and 8192 gives nullopt. The descriptor's file
// offset moves along, so reads must not count on it.
std::optional<DataExtent> next_data(int fd, std::uint64_t from) {
  const off_t data = ::lseek(fd, static_cast<off_t>(from), SEEK_DATA);
  if (data < 0 && errno == ENXIO) return std::nullopt;
  struct stat st {};
  if (data < 0) {
    // No holes known here: the rest is data.
    if (errno != EINVAL && errno != EOPNOTSUPP) fail(errno);
    if (::fstat(fd, &st) != 0) fail(errno);
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    if (from >= size) return std::nullopt;
    return DataExtent{from, size};
  }
  const off_t hole = ::lseek(fd, data, SEEK_HOLE);
  if (hole < 0) {
    if (::fstat(fd, &st) != 0) fail(errno);
    // Without a known hole the data is taken to run to the file's end, but not to before its own
    // start if the file has shrunk.
    return DataExtent{static_cast<std::uint64_t>(data), static_cast<std::uint64_t>(std::max(st.st_size, data))};
  }
  return DataExtent{static_cast<std::uint64_t>(data), static_cast<std::uint64_t>(hole)};
}

namespace {

// Appends to `out`; what it held before stays and does not count against `limit`. After an error
// partway, the bytes read so far remain in it.
std::error_code read_opened(Opened opened, std::string& out, std::size_t limit) {
  if (!opened) return opened.error;
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(opened.status.st_size, 0));
  if (size > limit) return errno_code(EFBIG);
  // A regular file's size is known: one allocation instead of doublings that briefly hold
  // nearly twice a large file.
  out.reserve(out.size() + static_cast<std::size_t>(size));
  std::size_t read = 0;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(opened.file.fd(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_code(errno);
    }
    if (n == 0) return {};
    read += static_cast<std::size_t>(n);
    // Counted again because the file may have grown since its status was taken, or reports size 0,
    // as many files in /proc do.
    if (read > limit) return errno_code(EFBIG);
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::error_code read_all(const fs::path& path, std::string& out, std::size_t limit) {
  return read_opened(open_regular(path), out, limit);
}

std::error_code read_all_below(const fs::path& folder, const fs::path& path, std::string& out, std::size_t limit) {
  return read_opened(open_regular_below(folder, path), out, limit);
}

void create_private_folders(const fs::path& folder) {
  fs::path prefix;
  for (const auto& part : folder) {
    prefix /= part;
    // The root and the empty part left by a trailing slash need no mkdir.
    if (part.empty() || part == prefix.root_path()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int error = errno;
    struct stat st {};
    // An existing folder, or a link to one, is accepted with the mode it has; anything else of
    // that name is reported as ENOTDIR.
    if (error == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    fail(error == EEXIST ? ENOTDIR : error, prefix);
  }
}

std::optional<File> create_new(const fs::path& path, mode_t mode) {
  // O_EXCL makes the check and the creation one step: of two callers racing for a name, one gets
  // the file and the other nullopt.
  File file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (file.fd() >= 0) return file;
  if (errno == EEXIST) return std::nullopt;
  fail(errno, path);
}

// Unlike with replace, the file is visible under its final name while it is still being filled.
bool write_new(const fs::path& path, std::string_view bytes, mode_t mode) {
  auto file = create_new(path, mode);
  if (!file) return false;
  fill(std::move(*file), path, bytes, mode);
  return true;
}

namespace {

// A new file of a fresh name beside `path`, created exclusively (never an existing file or link).
// The name is short and the target's plays no part in it: a target whose name has the most bytes
// the folder allows is replaced as well as any other.
std::pair<File, std::string> temporary_beside(const fs::path& path) {
  const fs::path folder = path.parent_path();
  std::string name = (folder.empty() ? fs::path(".") : folder) / ".narv-XXXXXX";
  // mkostemp puts the chosen letters over the X's in `name` and creates the file with mode 0600.
  File file(::mkostemp(name.data(), O_CLOEXEC));
  if (file.fd() < 0) fail(errno, name);
  return {std::move(file), std::move(name)};
}

}  // namespace

void replace(const fs::path& path, std::string_view bytes, mode_t mode) {
  auto [file, temporary] = temporary_beside(path);
  fill(std::move(file), temporary, bytes, mode);
  rename_into_place(temporary, path);
}

Lock::Lock(const fs::path& path)
    : file_(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600)) {
  if (file_.fd() < 0) fail(errno, path);
  // Waits for as long as another holder has the lock. The lock belongs to the open file and goes
  // when file_ is closed; the lock file stays on disk.
  while (::flock(file_.fd(), LOCK_EX) != 0) {
    if (errno != EINTR) fail(errno, path);
  }
}

// Follows links, and gives nullopt for any stat failure, not just a missing file. The change time
// is included because, unlike the modification time, a program cannot simply set it back.
std::optional<Identity> identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto ns = [](const struct timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  return Identity{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

void replace_with_copy(const fs::path& path, const fs::path& from) {
  auto source = open_regular(from);
  if (!source) throw std::system_error(source.error, from.string());
  auto [file, temporary] = temporary_beside(path);
  try {
    try {
      copy_all(source.file.fd(), file.fd());
    } catch (const std::system_error& e) {
      fail(e.code().value(), from);
    }
    // Set after the copy, so until then the file keeps mkostemp's 0600. The mask keeps the
    // permission, set-id and sticky bits and drops the file type.
    if (::fchmod(file.fd(), source.status.st_mode & 07777) != 0) fail(errno, temporary);
    if (::fsync(file.fd()) != 0) fail(errno, temporary);
    file.close();
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  rename_into_place(temporary, path);
}

}  // namespace narv::platform::files
