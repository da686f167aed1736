#pragma once
// A pond remembers which embedder made its vectors and which extractor made its graph (under the
// meta keys "embedder" and "extractor"): what another made is forgotten before this one's is made.
#include <functional>
#include <string>
#include <string_view>

#include "narv/graph/store.hpp"

namespace narv::ingest::pass {

// When the pond's `key` names another maker than `identifier`, or can't be read, runs `forget`
// and then records `identifier`. Each step is best effort: one that fails is dropped.
void forget_work_of_another(graph::PondStore& store, std::string_view key, const std::string& identifier,
                            const std::function<void()>& forget);

}  // namespace narv::ingest::pass
