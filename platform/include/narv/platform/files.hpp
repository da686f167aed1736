#pragma once
// Files written by this program: new files created exclusively and never through a symbolic
// link; rewritten files replaced atomically (temporary file, flush, rename, flush the folder);
// personal data 0600 in folders made 0700.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace narv::platform::files {

// An open file descriptor, closed when the object goes.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  // Gives the descriptor up: the caller closes it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports what a close can bring (a delayed write error). Throws
  // std::system_error with the errno alone.
  void close();

 private:
  int fd_ = -1;
};

// The failure of a file that is there but is no regular file (a FIFO, a device, a socket):
// "Not a regular file". Folders keep the system's EISDIR.
const std::error_category& category();
std::error_code not_regular_file();

// A regular file opened by open_regular, with what fstat said of it.
struct Opened {
  File file;
  struct stat status {};
  std::error_code error;  // clear when `file` is open
  explicit operator bool() const { return !error; }
};

// Opens `path` (relative to the folder `at` when one is given) only when it is a regular file:
// the open never waits (a FIFO without a writer, or a reader for O_WRONLY, would block it for
// ever), fstat checks what was opened, and a folder (EISDIR) or any other kind of file
// (not_regular_file) is refused and closed again. `flags` are open's (O_RDONLY by default;
// O_NOFOLLOW to refuse a link; O_CREAT with `mode`); O_TRUNC is applied only once the file is
// known to be regular. The descriptor is close-on-exec and blocking again when it is returned.
Opened open_regular(const std::filesystem::path& path, int flags = O_RDONLY, mode_t mode = 0, int at = AT_FDCWD);

// Opens `path`, which lies below `folder`, as open_regular does (read only), following no link
// below `folder`: each folder on the way is opened from the one before it with O_NOFOLLOW and
// the file itself with O_NOFOLLOW, so a file or folder that became a link after it was listed is
// refused (not_regular_file) when it is opened. `folder` itself is opened as given, a link to it
// followed. A path that does not lie below `folder` is refused with EXDEV.
Opened open_regular_below(const std::filesystem::path& folder, const std::filesystem::path& path);

// The name by which this process and the child programs it starts open the file behind `fd`
// again ("/proc/<pid>/fd/<fd>"): the file that was opened, whatever its own name names now.
// Valid while `fd` stays open.
std::filesystem::path descriptor_path(int fd);

// A stretch of a file's data, the bytes from `begin` to `end`. What lies between two stretches
// is a hole: it reads as zeros and takes no room on the disk.
struct DataExtent {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};
// The first stretch of data at or after `from`, as the file system tells it (SEEK_DATA and
// SEEK_HOLE); none when only a hole, or nothing, follows. A file system that cannot tell gives
// the rest of the file as one stretch. Moves the descriptor's offset: read with pread. Throws
// std::system_error with the errno alone.
std::optional<DataExtent> next_data(int fd, std::uint64_t from);

// All of `bytes`, going on after interruptions. Throws std::system_error with the errno alone.
void write_all(int fd, std::string_view bytes);

// Everything `from` holds from its offset on, written to `to`. Throws std::system_error with the
// errno alone.
void copy_all(int from, int to);

// The whole regular file (as open_regular), or the failure (clear on success). A file of more
// than `limit` bytes, or one that grows past it while it is read, is not read: EFBIG.
std::error_code read_all(const std::filesystem::path& path, std::string& out, std::size_t limit = SIZE_MAX);
// The same for `path`, which lies below `folder`, opened by open_regular_below: no link below
// `folder` is followed.
std::error_code read_all_below(const std::filesystem::path& folder, const std::filesystem::path& path, std::string& out,
                               std::size_t limit = SIZE_MAX);

// Creates `folder` with every missing parent; each folder created here gets mode 0700. Folders
// that exist already are left as they are. Throws std::system_error naming the folder.
void create_private_folders(const std::filesystem::path& folder);

// A new empty file at `path`, created exclusively and never through a symbolic link, with `mode`
// less the umask. None when something is there already; any other failure throws
// std::system_error naming the path.
std::optional<File> create_new(const std::filesystem::path& path, mode_t mode);

// `bytes` in a new file at `path` (as create_new, then exactly `mode`), flushed to disk; the file
// is removed again when writing fails. False when something is there already. Throws
// std::system_error naming the path.
bool write_new(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Replaces `path` with `bytes` at exactly `mode`: they are written to a temporary file of a
// fresh short name of its own beside `path` (".narv-XXXXXX", so that two writers never meet at
// one name and any name the folder takes can be replaced), renamed over `path`, and the folder
// is flushed so that the rename survives a crash. A link at `path` is replaced, never written
// through. On failure the temporary file is removed and `path` stays as it was. Throws
// std::system_error naming the file that failed.
void replace(const std::filesystem::path& path, std::string_view bytes, mode_t mode);
// An exclusive advisory lock (flock) on the file at `path`, held until the object goes; the
// wait for another holder has no bound, so a holder keeps it only while it reads and writes a
// small file. The file is made 0600 when missing (never through a link) and is never removed: a
// process that removed it would let the next one lock a new file of that name while a third
// still holds the old one. Throws std::system_error naming the file.
class Lock {
 public:
  explicit Lock(const std::filesystem::path& path);

 private:
  File file_;
};

// What tells one state of a file from the next: a file replaced by renaming is another inode,
// one written in place has another size or change time.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};
// The identity of what is at `path` now (a link followed); none when nothing is there or it
// can't be seen.
std::optional<Identity> identity(const std::filesystem::path& path);

// Replaces `path` with a copy of the regular file `from` (as open_regular), keeping `from`'s
// permissions, through a temporary file as above. Throws std::system_error naming the file that
// failed; `path` then stays as it was.
void replace_with_copy(const std::filesystem::path& path, const std::filesystem::path& from);

}  // namespace narv::platform::files
