#pragma once
// The ponds folder as the MCP server sees it: the sharing policy, the shared ponds of the pond
// list, and their database files opened read-only (immutable where nobody can be writing them:
// a folder that may not be written, with no log beside the file).
//
// The policy and the list are read afresh for every call. Opened pond files are kept while the
// file stays the same one (same device and inode); before a kept store is handed out again its
// vector index is reloaded if another connection committed to the file meanwhile, so every
// answer comes from the file as it is now without reloading an unchanged index.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "narv/graph/pond_info.hpp"
#include "narv/mcp/policy.hpp"

namespace narv::graph {
class PondStore;
}

namespace narv::mcp {

// A pond that cannot be opened: "Couldn't open {name}: {store's text}".
class OpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PondDirectory {
 public:
  explicit PondDirectory(std::filesystem::path root);
  ~PondDirectory();

  const std::filesystem::path& root() const { return root_; }

  // Never fails: a missing, unreadable or invalid file gives access "none" and no ponds.
  McpPolicy policy() const;
  // The entries of the pond list that the policy shares, in list order, leaving out every entry
  // of an id that some entry of the list protects with a passphrase. Never fails.
  std::vector<graph::PondInfo> ponds() const;
  // The pond's file opened read-only. Throws OpenError.
  std::shared_ptr<graph::PondStore> store(const graph::PondInfo& pond);
  // Closes the kept files of ponds that are not in `shared`.
  void keep_only(const std::vector<graph::PondInfo>& shared);

 private:
  struct Kept {
    dev_t device = 0;
    ino_t inode = 0;
    bool immutable = false;  // read as a file nobody writes
    std::shared_ptr<graph::PondStore> store;
  };
  std::filesystem::path root_;
  std::mutex mutex_;
  std::map<std::filesystem::path, Kept> kept_;
};

}  // namespace narv::mcp
