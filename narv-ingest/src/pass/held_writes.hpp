#pragma once
// The pass's writes that wait in the store's write batch for their commit. A commit that fails
// loses every write its transaction held, long after the write itself went well: the files and
// documents that wrote into a lost transaction fail with the store's sentence, so that the pass
// says so and the next one reads them again.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "narv/graph/store.hpp"

namespace narv::ingest::pass {

class HeldWrites {
 public:
  // (file name or document title, the store's sentence)
  using Lost = std::vector<std::pair<std::string, std::string>>;

  explicit HeldWrites(const graph::PondStore& store);

  // The store's counts before a write; hand them to `wrote` once the write went well.
  graph::PondStore::BatchCommits mark() const;
  // The store's sentence when a transaction of the batch was lost since `before`.
  std::optional<std::string> lost_since(const graph::PondStore::BatchCommits& before) const;
  // `name` wrote into the batch since `before`: it is held until its transaction has ended.
  void wrote(std::string name, const graph::PondStore::BatchCommits& before);
  // The held names whose transaction ended and was lost since the last look; those whose
  // transaction ended and was committed are let go. When commits and losses both came since the
  // last look, every name they may have held counts as lost: read again, nothing is lost.
  Lost settle();

 private:
  struct Held {
    std::string name;
    std::uint64_t transaction;  // the number of ended transactions when it was written: its own is not earlier
  };
  const graph::PondStore& store_;
  graph::PondStore::BatchCommits seen_;
  std::vector<Held> held_;
  Lost lost_;  // lost before their own look
};

}  // namespace narv::ingest::pass
