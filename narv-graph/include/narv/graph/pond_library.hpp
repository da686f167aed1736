#pragma once
// The list of the user's ponds ("ponds.json" in the ponds folder) and the keeper of their open
// stores: one shared store per pond and run.
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "narv/graph/pond_info.hpp"
#include "narv/platform/uuid.hpp"

namespace narv::graph {

class PondStore;

class PondLibrary {
 public:
  // Reads the list file of `root`; a missing or unreadable file gives an empty list. Creates
  // nothing on disk. Never fails.
  static std::shared_ptr<PondLibrary> open(std::filesystem::path root);
  explicit PondLibrary(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  // root / "<ID IN UPPER CASE>.narv"
  std::filesystem::path database_path(const platform::Uuid& id) const;

  std::optional<PondInfo> pond(const platform::Uuid& id) const;
  std::vector<PondInfo> ponds() const;
  // Writes the list file through "ponds.json.tmp"; failures are logged and given as their text
  // (none: saved), for the few callers that must not go on as if the list were on disk.
  std::optional<std::string> save();

  // The pond's shared store, opened (created, migrated, meta written, ontology seeded) on first
  // use in the run. Only a listed pond is opened. Throws StoreError.
  std::shared_ptr<PondStore> store(const PondInfo& info);
  // The end of the run: copies each open store's write-ahead log into its file and lets the
  // stores go (each closes once no one else holds it), so a pond is one file again. A store
  // asked for afterwards is opened anew.
  void close_stores();
  // Lists and saves the entry, then opens its store. Throws StoreError (the entry stays listed).
  PondInfo create(PondInfo info);
  // Unlists the pond, drops its cached store, deletes its file and the engine's companion
  // files, saves. The pond's documents and folders are not touched.
  void remove(const platform::Uuid& id);
  // Copies a pond file made elsewhere into the folder under a new id and lists it. Throws
  // StoreError; a failed import leaves no copy behind.
  PondInfo import(const std::filesystem::path& source);
  // Replaces the entry with the same id (if any), saves; gives what `save` gives.
  std::optional<std::string> update(PondInfo info);
  // Rewrites the pond's stored paths from `old_folder` to `new_folder` and adds the new folder
  // to the entry. Gives the number of documents moved; 0 when the id is not listed.
  std::int64_t relocate(const platform::Uuid& id, std::string_view old_folder, const std::filesystem::path& new_folder);

 private:
  using Opening = std::shared_future<std::shared_ptr<PondStore>>;
  std::shared_ptr<PondStore> open_store(const PondInfo& info);
  void remove_files(const platform::Uuid& id) const;

  const std::filesystem::path root_;

  mutable std::mutex list_mutex_;
  std::vector<PondInfo> entries_;

  // Never held together with list_mutex_.
  std::mutex cache_mutex_;
  std::unordered_map<platform::Uuid, std::shared_ptr<PondStore>> stores_;
  std::unordered_map<platform::Uuid, Opening> openings_;        // first openings in progress
  std::unordered_map<platform::Uuid, std::uint64_t> removals_;  // how often each pond was deleted this run
};

}  // namespace narv::graph
