#include "narv/mcp/pond_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include <fmt/format.h>

#include "narv/graph/connection.hpp"
#include "narv/graph/store.hpp"
#include "narv/platform/best_effort.hpp"
#include "narv/platform/files.hpp"

namespace narv::mcp {
namespace {

std::filesystem::path database_path(const std::filesystem::path& root, const platform::Uuid& id) {
  // The id was parsed as a UUID and is written back in one form: no text of a file reaches the path.
  return root / (id.hyphenated_upper() + ".narv");
}

}  // namespace

PondDirectory::PondDirectory(std::filesystem::path root) : root_(std::move(root)) {}
PondDirectory::~PondDirectory() = default;

McpPolicy PondDirectory::policy() const {
  std::string text;
  if (platform::files::read_all(root_ / kPolicyFile, text)) return {};
  try {
    return McpPolicy::read(text);
  } catch (...) {
    return {};
  }
}

std::vector<graph::PondInfo> PondDirectory::ponds() const {
  auto shared = policy();
  if (shared.access == Access::None) return {};
  std::string text;
  if (platform::files::read_all(root_ / "ponds.json", text)) return {};
  std::vector<graph::PondInfo> list;
  try {
    list = graph::read_pond_list(text);
  } catch (...) {
    return {};
  }
  std::set<platform::Uuid> ids(shared.ponds.begin(), shared.ponds.end());
  // Fail closed: an id that any entry locks is not served through another entry of it.
  for (const auto& pond : list)
    if (pond.passphrase) ids.erase(pond.id);
  std::vector<graph::PondInfo> out;
  for (auto& pond : list)
    if (ids.count(pond.id)) out.push_back(std::move(pond));
  return out;
}

std::shared_ptr<graph::PondStore> PondDirectory::store(const graph::PondInfo& pond) {
  auto path = database_path(root_, pond.id);
  // SQLite opens by path and would wait for ever on a FIFO (or read a device): what is there is
  // opened first without waiting and must be a regular file. A missing file goes on to SQLite,
  // whose own text says so. A file swapped in after this check is one the user's own programs
  // put there while the pond was being opened; the kept identity below catches it next time.
  auto checked = platform::files::open_regular(path, O_RDONLY);
  if (checked.error && checked.error != std::errc::no_such_file_or_directory)
    throw OpenError(fmt::format("Couldn't open {}: {}", pond.name, checked.error.message()));
  const bool exists = !checked.error;
  const struct stat& now = checked.status;
  // A file read immutable is read so only while nobody can be writing it.
  const bool immutable = graph::reading_access(path) == graph::Access::Immutable;
  {
    std::lock_guard lock(mutex_);
    auto kept = kept_.find(path);
    if (kept != kept_.end()) {
      if (exists && kept->second.device == now.st_dev && kept->second.inode == now.st_ino &&
          kept->second.immutable == immutable) {
        auto store = kept->second.store;
        if (platform::best_effort<platform::AnyFailure>(
                "a pond not brought up to date is opened afresh, and fails there with its own text",
                [&] { store->refresh_vectors(); }))
          return store;
      }
      kept_.erase(kept);
    }
  }
  try {
    auto store = graph::PondStore::open_read_only(path);
    if (exists) {
      // The identity seen before opening: a file swapped in between is caught by the next call.
      std::lock_guard lock(mutex_);
      kept_[path] = Kept{now.st_dev, now.st_ino, immutable, store};
    }
    return store;
  } catch (const std::exception& e) {
    throw OpenError(fmt::format("Couldn't open {}: {}", pond.name, e.what()));
  }
}

void PondDirectory::keep_only(const std::vector<graph::PondInfo>& shared) {
  std::set<std::filesystem::path> paths;
  for (const auto& pond : shared) paths.insert(database_path(root_, pond.id));
  std::lock_guard lock(mutex_);
  std::erase_if(kept_, [&](const auto& entry) { return !paths.count(entry.first); });
}

}  // namespace narv::mcp
