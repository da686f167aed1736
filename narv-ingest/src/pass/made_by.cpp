/*
 * Works in three separate best-effort steps, reading the recorded maker, forgetting and recording,
 * so that a failure in one does not stop the next.
 */
#include "made_by.hpp"

#include "narv/platform/best_effort.hpp"

namespace narv::ingest::pass {

void forget_work_of_another(graph::PondStore& store, std::string_view key, const std::string& identifier,
                            const std::function<void()>& forget) {
  const auto made_by = platform::best_effort("a maker that can't be read counts as another", [&] {
                         return store.meta(key);
                       }).value_or(std::nullopt);
  // A failed read and an absent value both arrive as nullopt, which equals no identifier.
  if (made_by == identifier) return;
  platform::best_effort("what another made stays beside what this one makes", forget);
  platform::best_effort("the maker is recorded again by the next pass", [&] { store.set_meta(key, identifier); });
}

}  // namespace narv::ingest::pass
