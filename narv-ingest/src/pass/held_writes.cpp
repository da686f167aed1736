#include "held_writes.hpp"

namespace narv::ingest::pass {

HeldWrites::HeldWrites(const graph::PondStore& store) : store_(store), seen_(store.batch_commits()) {}

graph::PondStore::BatchCommits HeldWrites::mark() const { return store_.batch_commits(); }

std::optional<std::string> HeldWrites::lost_since(const graph::PondStore::BatchCommits& before) const {
  auto now = store_.batch_commits();
  if (now.lost == before.lost) return std::nullopt;
  return std::move(now.failure);
}

void HeldWrites::wrote(std::string name, const graph::PondStore::BatchCommits& before) {
  auto now = store_.batch_commits();
  // A transaction lost while the write was made may have been the write's own.
  if (now.lost > before.lost) {
    lost_.emplace_back(std::move(name), now.failure);
    return;
  }
  // Another thread (a search) may have committed meanwhile: the write is in the transaction
  // open now, or in one committed already, and waits for the one open now either way.
  held_.push_back({std::move(name), now.ended});
}

HeldWrites::Lost HeldWrites::settle() {
  auto now = store_.batch_commits();
  const bool lost = now.lost > seen_.lost;
  Lost out = std::move(lost_);
  lost_.clear();
  std::erase_if(held_, [&](Held& h) {
    if (h.transaction >= now.ended) return false;
    if (lost) out.emplace_back(std::move(h.name), now.failure);
    return true;
  });
  seen_ = std::move(now);
  return out;
}

}  // namespace narv::ingest::pass
