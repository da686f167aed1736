#pragma once
// Row-level graph operations that share the store's cache of prepared names.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "similarity.hpp"
#include "sql.hpp"

namespace narv::graph {

// An entity that additions made, whose similar names are proposed once all of theirs are in.
struct MadeEntity {
  std::int64_t id;
  std::string type;
  std::string normalized;
};

// The id of the entity of this kind and normalized name; one made for it (none was stored) is
// added to `made`.
std::int64_t entity_id(sql::Statements& statements, std::string_view type, std::string_view name,
                       std::string_view normalized, std::vector<MadeEntity>& made);

// Proposes to merge each entity of `made` (in the order they were made) with the entities of its
// kind whose names might be the same, of those stored before it: the proposals, and their order,
// of comparing each new entity with its kind's stored names as it is made. The comparisons run on
// the CPU pool's threads as well as the caller's.
void propose_similar(sql::Statements& statements, const std::vector<MadeEntity>& made, similarity::NameCache& names);

}  // namespace narv::graph
