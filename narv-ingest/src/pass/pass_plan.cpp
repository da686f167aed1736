/*
 * Compares listed files with stored documents by their document path text, without touching the
 * disk or the store. An index from path to stored position ties the two lists together: one loop
 * picks the files to read and claims their documents, the next puts each unclaimed document in
 * keep or remove. The claimed documents are moved into the plan last, because the earlier loops
 * still read the stored entries.
 */
#include "pass_plan.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace narv::ingest::pass {
namespace fs = std::filesystem;

Plan plan(const std::vector<PondIngestor::ListedFile>& listed, std::vector<graph::PondDocument> stored,
          const std::vector<fs::path>& unreadable_folders, const std::map<std::string, int>& changing) {
  Plan out;
  std::vector<std::string> listed_texts;
  listed_texts.reserve(listed.size());
  for (const auto& file : listed) listed_texts.push_back(document_path(file.path));
  const std::unordered_set<std::string> is_listed(listed_texts.begin(), listed_texts.end());

  for (const auto& [text, passes] : changing)
    if (!is_listed.contains(text)) out.forget_changing.push_back(text);

  std::unordered_map<std::string, std::size_t> by_path;
  // An existing entry is left alone by emplace, so the first of two documents with one path wins;
  // the second is never claimed, and is kept while its file is listed.
  for (std::size_t i = 0; i < stored.size(); ++i) by_path.emplace(stored[i].path, i);

  // The listed files that are new or changed, each with its stored document when it has one.
  struct ToRead {
    std::size_t file;
    std::optional<std::size_t> document;
  };
  std::vector<ToRead> to_read;
  std::unordered_set<std::size_t> read_documents;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& file = listed[i];
    auto it = by_path.find(listed_texts[i]);
    if (it == by_path.end()) {
      to_read.push_back({i, std::nullopt});
      continue;
    }
    const auto& doc = stored[it->second];
    // A file without a known modification time is always read again; same_time accepts differences
    // under 10 ms.
    if (doc.size == file.size && file.modified && same_time(*file.modified, doc.modified_at)) continue;
    to_read.push_back({i, it->second});
    read_documents.insert(it->second);
  }

  for (std::size_t i = 0; i < stored.size(); ++i) {
    const auto& doc = stored[i];
    if (read_documents.contains(i)) continue;
    const bool kept = is_listed.contains(doc.path) ||
                      std::any_of(unreadable_folders.begin(), unreadable_folders.end(), [&](const fs::path& folder) {
                        return lies_under(fs::path(doc.path), fs::path(document_path(folder)));
                      });
    (kept ? out.keep : out.remove).push_back(doc.path);
  }

  out.read.reserve(to_read.size());
  for (const auto& [file, document] : to_read) {
    std::optional<graph::PondDocument> existing;
    if (document) existing = std::move(stored[*document]);
    out.read.push_back({listed[file].path, static_cast<std::uint64_t>(listed[file].size), std::move(existing)});
  }
  return out;
}

}  // namespace narv::ingest::pass
