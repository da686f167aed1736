#include "folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace narv::ingest::pass {
namespace fs = std::filesystem;

namespace {

using Folder = std::shared_ptr<DIR>;

// The folder `name` in `at`, open for reading its entries; none when it can't be opened.
Folder open_folder(int at, const char* name, int flags) {
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return nullptr;
  }
  return Folder(dir, ::closedir);
}

// A folder seen but not walked yet. It holds its parent open (shared by its siblings), so at
// most one descriptor per level of the tree is open at a time.
struct Pending {
  Folder parent;
  std::string name;
  fs::path path;
};

}  // namespace

void walk_folder(const fs::path& folder, const std::function<void(const fs::path&, const struct stat&)>& on_file) {
  std::vector<Pending> pending;
  auto read_entries = [&](const Folder& dir, const fs::path& path) {
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string name = entry->d_name;
      if (name.starts_with(".")) continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) pending.push_back({dir, name, path / name});
      else if (S_ISREG(st.st_mode)) on_file(path / name, st);
    }
  };
  if (auto root = open_folder(AT_FDCWD, folder.empty() ? "." : folder.c_str(), 0)) read_entries(root, folder);
  while (!pending.empty()) {
    Pending next = std::move(pending.back());
    pending.pop_back();
    // O_NOFOLLOW: what was a folder when its parent was read may be a link by now.
    auto dir = open_folder(::dirfd(next.parent.get()), next.name.c_str(), O_NOFOLLOW);
    next.parent.reset();
    if (dir) read_entries(dir, next.path);
  }
}

}  // namespace narv::ingest::pass
