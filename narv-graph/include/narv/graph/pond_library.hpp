#pragma once
// The list of the user's ponds ("ponds.json" in the ponds folder) and the keeper of their open
// stores: one shared store per pond and run.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "narv/graph/pond_info.hpp"
#include "narv/platform/files.hpp"
#include "narv/platform/uuid.hpp"

namespace narv::graph {

class PondStore;

class PondLibrary {
 public:
  // Reads the list file of `root` as every file of the user's is read: a regular file of bounded
  // size, nothing waited for. A file that does not read whole lists the entries that do, and
  // what it held is kept beside it ("ponds.json.bad") before anything replaces it. A missing or
  // unreadable file gives an empty list. Creates nothing else on disk. Never fails.
  static std::shared_ptr<PondLibrary> open(std::filesystem::path root);
  explicit PondLibrary(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  // root / "<ID IN UPPER CASE>.narv"
  std::filesystem::path database_path(const platform::Uuid& id) const;

  // The list as the file holds it: when another program changed the file since this library
  // last read or wrote it (another inode, size or time), it is read again first.
  std::optional<PondInfo> pond(const platform::Uuid& id) const;
  std::vector<PondInfo> ponds() const;
  // Runs `work` with the list as the file holds it at this moment, under the lock of the ponds
  // folder, so that no program of ours changes the list or "mcp.json" until it returns. Throws
  // std::system_error when the lock can't be taken, and whatever `work` throws.
  void with_list(const std::function<void(const std::vector<PondInfo>&)>& work);
  // How often the list was read again because another program had changed it.
  std::uint64_t rereads() const;

  // Whether the list file did not read whole when the library was opened, and where what it held
  // is kept (none until a copy could be made; every save tries first, and fails when it can't).
  bool damaged() const;
  std::optional<std::filesystem::path> damaged_copy() const;

  // Every change of the list is made under the lock of the ponds folder to the list as the file
  // holds it at that moment, so that what another program changed before is kept and what it
  // changes after starts from this; and it is saved before it is made: when the lock can't be
  // taken or the list file can't be written (the disk is full, the folder can't be written, an
  // entry can't be written as JSON), platform::SaveError ("Couldn't save the list of ponds:
  // ...") is thrown and the list, in memory and on disk, is as it was.
  //
  // Writes the list file through a temporary file of a name of its own.
  void save();

  // The pond's shared store, opened (created, migrated, meta written, ontology seeded) on first
  // use in the run. Only a listed pond is opened. Throws StoreError.
  std::shared_ptr<PondStore> store(const PondInfo& info);
  // The end of the run: copies each open store's write-ahead log into its file and lets the
  // stores go (each closes once no one else holds it), so a pond is one file again. A store
  // asked for afterwards is opened anew.
  void close_stores();
  // Lists and saves the entry, then opens its store. Throws SaveError (nothing listed) or
  // StoreError (the entry stays listed).
  PondInfo create(PondInfo info);
  // Unlists the pond and saves, then drops its cached store and deletes its file and the
  // engine's companion files; SaveError comes before anything is deleted. The pond's documents
  // and folders are not touched.
  void remove(const platform::Uuid& id);
  // Copies a pond file made elsewhere into the folder under a new id and lists it; the name and
  // template in its meta are taken with bytes that are not valid UTF-8 replaced. Throws
  // StoreError or SaveError; a failed import leaves no copy behind.
  PondInfo import(const std::filesystem::path& source);
  // Makes `edit` to the entry with this id as the list file holds it now and saves; gives the
  // entry as saved, or none when the list holds no such pond (the list is saved all the same). What
  // `edit` throws goes on up, and nothing is changed.
  std::optional<PondInfo> update(const platform::Uuid& id, const std::function<void(PondInfo&)>& edit);
  // Rewrites the pond's stored paths from `old_folder` to `new_folder` and adds the new folder
  // to the entry. Gives the number of documents moved; 0 when the id is not listed. Throws
  // StoreError (the entry unchanged) or SaveError (the stored paths stay rewritten).
  std::int64_t relocate(const platform::Uuid& id, std::string_view old_folder, const std::filesystem::path& new_folder);

 private:
  using Opening = std::shared_future<std::shared_ptr<PondStore>>;
  std::shared_ptr<PondStore> open_store(const PondInfo& info);
  void remove_files(const platform::Uuid& id) const;

  // Makes the change to the list as the file holds it, once it is saved (SaveError otherwise).
  void change(const std::function<void(std::vector<PondInfo>&)>& edit);
  // Called with list_mutex_ held. `read_locked` reads the file into `entries_`; `refresh_locked`
  // does so only when the file is no longer the one last read or written.
  void read_locked() const;
  void refresh_locked() const;
  // The file's text of `list`, once what a damaged file held is kept.
  std::string text_locked(const std::vector<PondInfo>& list);

  const std::filesystem::path root_;

  // A list file that did not read whole at opening.
  struct Damage {
    std::optional<std::filesystem::path> copy;  // where what it held is kept
    std::optional<std::string> bytes;           // what was read of it, until a copy is kept
    bool kept = false;
  };

  // The list as last read or written, the identity of that file, and its damage; they follow
  // the file when another program changes it, even in a const lookup.
  mutable std::mutex list_mutex_;
  mutable std::vector<PondInfo> entries_;
  mutable std::optional<platform::files::Identity> known_;
  mutable std::optional<Damage> damage_;
  mutable std::uint64_t rereads_ = 0;

  // Never held together with list_mutex_.
  std::mutex cache_mutex_;
  std::unordered_map<platform::Uuid, std::shared_ptr<PondStore>> stores_;
  std::unordered_map<platform::Uuid, Opening> openings_;        // first openings in progress
  std::unordered_map<platform::Uuid, std::uint64_t> removals_;  // how often each pond was deleted this run
};

}  // namespace narv::graph
