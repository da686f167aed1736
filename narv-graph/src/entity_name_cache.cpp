// Keeps a pond's prepared entity names while only the graph's own additions change its entities.
#include "entity_name_cache.hpp"

#include <cstring>

#include <sqlite3.h>

#include "held_connection.hpp"

namespace narv::graph {

EntityNameCache::EntityNameCache() = default;
EntityNameCache::~EntityNameCache() = default;

similarity::NameCache& EntityNameCache::for_additions(const HeldConnection& connection) {
  if (!names_) names_ = std::make_unique<similarity::NameCache>();
  // Another connection's commit may have changed the entities of any kind.
  const auto version = connection.db().execAndGet("PRAGMA data_version").getInt64();
  if (version != version_) {
    names_->forget_kinds();
    version_ = version;
  }
  return *names_;
}

void EntityNameCache::clear(const HeldConnection&) {
  if (names_) names_->clear();
}

EntityNameCache::OwnWrites::OwnWrites(EntityNameCache& names, const HeldConnection&) : names_(names) {
  names_.own_writes_ = true;
}

EntityNameCache::OwnWrites::~OwnWrites() { names_.own_writes_ = false; }

void EntityNameCache::row_changed(int op, const char* table) {
  if (std::strcmp(table, "entities") != 0) return;
  if (own_writes_ && (op == SQLITE_INSERT || op == SQLITE_UPDATE)) return;
  forget();
}

void EntityNameCache::rolled_back() { forget(); }

void EntityNameCache::forget() {
  if (names_) names_->forget_kinds();
}

}  // namespace narv::graph
