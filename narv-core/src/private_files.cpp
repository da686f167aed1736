/*
 * Creates folders with mode 0700 and files with mode 0600, throwing std::system_error with the
 * path when a system call fails. Descriptor closes the file when a write is abandoned by an
 * exception.
 */
#include "narv/core/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace narv::core {
namespace fs = std::filesystem;
namespace {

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
  int release_and_close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

}  // namespace

void create_private_folders(const fs::path& folder) {
  fs::path prefix;
  for (const auto& part : folder) {
    prefix /= part;
    // A trailing slash yields an empty last part, and the root is there already.
    if (part.empty() || part == prefix.root_path()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int error = errno;
    struct stat st {};
    // Something already there is fine if it is a folder or a link to one, and its mode stays
    // unchanged; a plain file is reported as ENOTDIR.
    if (error == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    fail(error == EEXIST ? ENOTDIR : error, prefix);
  }
}

void write_private_file(const fs::path& path, std::string_view bytes) {
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) fail(errno, path);
  // The mode given to open counts just for a new file, so an older one is brought to 0600 before
  // bytes go in.
  if (::fchmod(fd.get(), 0600) != 0) fail(errno, path);
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, path);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) fail(errno, path);
  // Closing here lets a late write error surface; the destructor would drop it.
  if (fd.release_and_close() != 0) fail(errno, path);
}

void create_private_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno != EEXIST) fail(errno, path);
}

}  // namespace narv::core
