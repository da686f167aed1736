#pragma once
// What a pass does with each file and stored document, decided before anything is read or
// written: which files to read, which documents to remove, which to keep as they are.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "narv/graph/store.hpp"
#include "narv/ingest/pond_ingestor.hpp"

namespace narv::ingest::pass {

// A file the pass reads.
struct PlannedRead {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::optional<graph::PondDocument> existing;  // the stored document of a changed file
};

struct Plan {
  // New files, and those whose size or modification time differs from their document's, in
  // the listing's order.
  std::vector<PlannedRead> read;
  // Stored documents whose file is gone, in the stored order.
  std::vector<std::string> remove;
  // Stored documents left as they are, in the stored order: their file unchanged, or not listed
  // but under a folder that can't be read now (a disk not mounted loses nothing).
  std::vector<std::string> keep;
  // Files counted as changing under their reader that are no longer listed: their count goes.
  std::vector<std::string> forget_changing;
};

// The plan of a pass over the files listed in the readable folders, given the stored documents,
// the folders that could not be read and the counts of files changing under their reader (by
// document path text). A document path stored twice counts by its first document.
Plan plan(const std::vector<PondIngestor::ListedFile>& listed, std::vector<graph::PondDocument> stored,
          const std::vector<std::filesystem::path>& unreadable_folders, const std::map<std::string, int>& changing);

}  // namespace narv::ingest::pass
