#pragma once
// Row-level graph operations that share the store's cache of prepared names.
#include <cstdint>
#include <string_view>

#include <SQLiteCpp/Database.h>

#include "similarity.hpp"
#include "sql.hpp"

namespace narv::graph {

std::int64_t entity_id(sql::Statements& statements, std::string_view type, std::string_view name,
                       std::string_view normalized, similarity::NameCache& names);

}  // namespace narv::graph
