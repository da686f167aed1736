#pragma once
// The passages of a document too large to hold in memory, written out as they are made and
// saved with their document in one transaction (PondStore::save), so that a pond never holds
// part of a document however its writing ends.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "narv/graph/store.hpp"
#include "narv/platform/files.hpp"

namespace narv::graph {

class PassageSpool {
 public:
  // An unnamed file in `folder` (TMPDIR, else /tmp, when empty): no name ever points at it, so
  // it goes with its last descriptor, however the program ends. Throws std::system_error.
  explicit PassageSpool(const std::filesystem::path& folder);
  PassageSpool(PassageSpool&&) noexcept = default;
  PassageSpool& operator=(PassageSpool&&) noexcept = default;
  ~PassageSpool() = default;

  // Appends a passage. Throws std::system_error when the file cannot be written.
  void add(const PondChunk& chunk);
  std::size_t size() const { return count_; }

  // Hands every passage back in the order added, one at a time, each with `text` and
  // `embedding` reused from the last. Throws std::system_error.
  void read(const std::function<void(const PondChunk&)>& visit);

 private:
  void flush();
  platform::files::File file_;
  std::string buffer_;
  std::size_t count_ = 0;
  std::uint64_t written_ = 0;
};

}  // namespace narv::graph
