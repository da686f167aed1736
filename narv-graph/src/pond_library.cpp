#include "narv/graph/pond_library.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "narv/core/private_files.hpp"
#include "narv/platform/log.hpp"

namespace narv::graph {
namespace fs = std::filesystem;
namespace {

constexpr const char* kListFile = "ponds.json";
constexpr const char* kListTemporary = "ponds.json.tmp";
constexpr const char* kCompanions[] = {"", "-wal", "-shm", "-journal"};

auto logger() { return log::get("narv_graph::library"); }

std::vector<PondInfo> read_list_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  try {
    return read_pond_list(text.str());
  } catch (const std::exception& e) {
    logger()->warn("the list of ponds in {} could not be read ({}); starting with none", file.string(), e.what());
    return {};
  }
}

}  // namespace

std::shared_ptr<PondLibrary> PondLibrary::open(fs::path root) { return std::make_shared<PondLibrary>(std::move(root)); }

PondLibrary::PondLibrary(fs::path root) : root_(std::move(root)), entries_(read_list_file(root_ / kListFile)) {}

fs::path PondLibrary::database_path(const Uuid& id) const { return root_ / (id.hyphenated_upper() + ".narv"); }

std::optional<PondInfo> PondLibrary::pond(const Uuid& id) const {
  std::lock_guard lock(list_mutex_);
  auto found = std::find_if(entries_.begin(), entries_.end(), [&](const PondInfo& p) { return p.id == id; });
  if (found == entries_.end()) return std::nullopt;
  return *found;
}

std::vector<PondInfo> PondLibrary::ponds() const {
  std::lock_guard lock(list_mutex_);
  return entries_;
}

void PondLibrary::save() {
  try {
    core::create_private_folders(root_);
  } catch (const std::exception& e) {
    logger()->warn("couldn't create the ponds folder: {}", e.what());
  }
  // Held while writing, so that saves follow one another and each file shows one whole list.
  std::lock_guard lock(list_mutex_);
  std::string text;
  try {
    text = write_pond_list(entries_);
  } catch (const std::exception& e) {
    logger()->warn("the list of ponds was not saved: {}", e.what());
    return;
  }
  try {
    core::write_private_file(root_ / kListTemporary, text);
  } catch (const std::exception& e) {
    logger()->warn("the list of ponds was not saved: {}", e.what());
    return;
  }
  std::error_code error;
  fs::rename(root_ / kListTemporary, root_ / kListFile, error);
  if (error) logger()->warn("the list of ponds was not saved: {}", error.message());
}

void PondLibrary::update(PondInfo info) {
  {
    std::lock_guard lock(list_mutex_);
    for (auto& entry : entries_)
      if (entry.id == info.id) entry = info;
  }
  save();
}

void PondLibrary::remove_files(const Uuid& id) const {
  const auto database = database_path(id).native();
  for (const char* suffix : kCompanions) {
    std::error_code ignored;
    fs::remove(database + suffix, ignored);
  }
}

}  // namespace narv::graph
