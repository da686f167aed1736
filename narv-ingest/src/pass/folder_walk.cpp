#include "folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace narv::ingest::pass {
namespace fs = std::filesystem;

namespace {

using Folder = std::shared_ptr<DIR>;

// The folder `name` in `at`, open for reading its entries; none when it can't be opened, errno
// then telling why.
Folder open_folder(const OpenFolder& open, int at, const char* name, int flags) {
  flags |= O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  const int fd = open ? open(at, name, flags) : ::openat(at, name, flags);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return nullptr;
  }
  return Folder(dir, ::closedir);
}

// Whether a failure to open or stat an entry means it is no longer there as a folder: gone,
// a folder no more, or a link now (refused by O_NOFOLLOW).
bool gone(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

// A folder seen but not walked yet. It holds its parent open (shared by its siblings), so at
// most one descriptor per level of the tree is open at a time.
struct Pending {
  Folder parent;
  std::string name;
  fs::path path;
};

}  // namespace

void walk_folder(const fs::path& folder, const WalkSteps& steps) {
  std::vector<Pending> pending;
  auto unreadable = [&](const fs::path& path) {
    if (steps.on_unreadable) steps.on_unreadable(path);
  };
  auto read_entries = [&](const Folder& dir, const fs::path& path) {
    bool told = false;
    auto tell = [&] {
      if (!std::exchange(told, true)) unreadable(path);
    };
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (!entry) {
        if (errno != 0) tell();
        return;
      }
      const std::string name = entry->d_name;
      if (name.starts_with(".")) continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // An entry that can't be looked at (a folder that may be read but not searched) may be
        // a file or a folder of documents: its folder's documents stay.
        if (!gone(errno)) tell();
        continue;
      }
      if (S_ISDIR(st.st_mode)) pending.push_back({dir, name, path / name});
      else if (S_ISREG(st.st_mode)) steps.on_file(path / name, st);
    }
  };
  if (auto root = open_folder(steps.open, AT_FDCWD, folder.empty() ? "." : folder.c_str(), 0))
    read_entries(root, folder);
  else if (!gone(errno)) unreadable(folder);
  while (!pending.empty()) {
    Pending next = std::move(pending.back());
    pending.pop_back();
    // O_NOFOLLOW: what was a folder when its parent was read may be a link by now.
    auto dir = open_folder(steps.open, ::dirfd(next.parent.get()), next.name.c_str(), O_NOFOLLOW);
    const int error = errno;
    next.parent.reset();
    if (dir) read_entries(dir, next.path);
    else if (!gone(error)) unreadable(next.path);
  }
}

}  // namespace narv::ingest::pass
