#pragma once
// The prepared forms of one pond's entity names (a `similarity::NameCache`, made by the graph on
// first use), kept in step with its file. They keep the names of each kind between additions:
// any change to the entities that the graph did not make itself (a deletion, another statement,
// a rollback, another connection's commit) forgets them. Every call but the connection's hooks
// takes the connection with its lock held; SQLite calls the hooks on that connection, so under
// it too.
#include <cstdint>
#include <memory>

#include "similarity.hpp"

namespace narv::graph {

class HeldConnection;  // held_connection.hpp

class EntityNameCache {
 public:
  EntityNameCache();
  ~EntityNameCache();
  EntityNameCache(const EntityNameCache&) = delete;
  EntityNameCache& operator=(const EntityNameCache&) = delete;

  // The names the graph compares its new findings with, having forgotten the kinds' names when
  // another connection committed since they were last used. Throws what reading the file throws.
  similarity::NameCache& for_additions(const HeldConnection& connection);
  // The graph was emptied.
  void clear(const HeldConnection& connection);

  // Marks the entity writes of its lifetime as the graph's own: its inserts and updates of
  // entities keep the names (deletions still forget them).
  class OwnWrites {
   public:
    OwnWrites(EntityNameCache& names, const HeldConnection& connection);
    ~OwnWrites();
    OwnWrites(const OwnWrites&) = delete;
    OwnWrites& operator=(const OwnWrites&) = delete;

   private:
    EntityNameCache& names_;
  };

  // The connection's hooks: a row written to `table` (`op` as SQLite numbers it), a rollback
  // (also called by the store for a savepoint undone, which the hook never sees).
  void row_changed(int op, const char* table);
  void rolled_back();

 private:
  void forget();

  std::unique_ptr<similarity::NameCache> names_;
  bool own_writes_ = false;    // inserts and updates of entities now are the graph's own
  std::int64_t version_ = -1;  // the file's data_version when the kept names last matched it
};

}  // namespace narv::graph
