#pragma once
// The floats of a pond's vectors read from its file, for an index loaded from the stored codes:
// on a read-only connection of its own, so that a search reads them without the store's
// connection lock, while the words of the same search are looked up there. The connection is
// opened at the first read and closed with the last holder, before the store's own connection.
#include <filesystem>
#include <memory>
#include <mutex>

#include "narv/graph/connection.hpp"
#include "narv/graph/vectors.hpp"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace narv::graph {

class StoredVectors final : public VectorSource {
 public:
  StoredVectors(std::filesystem::path file, Access access);
  ~StoredVectors() override;

  void read(std::span<const std::int64_t> ids, std::size_t dim, float* out, std::vector<char>& found) const override;

 private:
  std::filesystem::path file_;
  Access access_;
  mutable std::mutex lock_;
  mutable std::unique_ptr<SQLite::Database> db_;
  mutable std::unique_ptr<SQLite::Statement> query_;
};

}  // namespace narv::graph
