#pragma once
// A pond with documents and passages to build entity graphs on.
#include <SQLiteCpp/Statement.h>

#include "narv/graph/graph.hpp"
#include "narv/graph/graph_queries.hpp"
#include "pond_fixture.hpp"

namespace narv::graph::testing {

class GraphTest : public PondTest {
 protected:
  void SetUp() override { store = open(); }

  // Saves a document of `count` passages and gives their chunk ids in order.
  std::vector<std::int64_t> passages(const std::string& title, int count, std::optional<std::int64_t> page = {}) {
    std::vector<PondChunk> chunks;
    for (int i = 0; i < count; ++i) {
      chunks.push_back(chunk(i, title + " passage " + std::to_string(i)));
      chunks.back().page = page;
    }
    const auto saved = store->save(document("/docs/" + title + ".txt", title), chunks);
    std::vector<std::int64_t> ids;
    for (const auto& c : store->chunk_texts(*saved.id)) ids.push_back(c.id);
    return ids;
  }
  std::int64_t passage(const std::string& title) { return passages(title, 1).front(); }

  // The id of the entity (type, normalized), or 0.
  std::int64_t id_of(const std::string& type, const std::string& normalized) {
    auto db = raw();
    SQLite::Statement q(db, "SELECT id FROM entities WHERE type = ?1 AND normalized = ?2");
    q.bind(1, type);
    q.bind(2, normalized);
    return q.executeStep() ? q.getColumn(0).getInt64() : 0;
  }

  std::shared_ptr<PondStore> store;
};

inline Findings found(std::vector<FoundEntity> entities, std::vector<FoundRelation> relations = {}) {
  return {std::move(entities), std::move(relations)};
}

}  // namespace narv::graph::testing
