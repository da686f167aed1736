/*
 * Checks that a pond's store writes, orders and reads back its ontology, using the store's own
 * calls on one side and raw SQL on the same database on the other.
 */
#include <gtest/gtest.h>

#include "narv/graph/ontology.hpp"
#include "pond_fixture.hpp"

namespace narv::graph {
namespace {

class PondOntology : public testing::PondTest {};

TEST_F(PondOntology, IsReplacedAsAWholeAndReadInOrder) {
  auto store = open();
  EXPECT_EQ(store->ontology(), Ontology{});

  const auto legal = Ontology::from_template("legal");
  store->set_ontology(legal);
  EXPECT_EQ(store->ontology(), legal);
  // Positions count from zero in list order, so Amount, the eighth legal entity type, is stored at
  // 7.
  EXPECT_EQ(count("SELECT position FROM entity_types WHERE name = 'Amount'"), 7);

  store->set_ontology({});
  EXPECT_EQ(store->ontology(), Ontology{});
  EXPECT_EQ(count("SELECT COUNT(*) FROM entity_types") + count("SELECT COUNT(*) FROM relation_types"), 0);
}

TEST_F(PondOntology, RowsSharingAPositionAreReadByName) {
  auto store = open();
  // Raw SQL sets up a tie at 0 and a negative position. Zebra goes in before Apple, so reading in
  // insertion order would fail.
  raw().exec(
      "INSERT INTO entity_types(name, description, position) VALUES ('Zebra', 'z', 0), ('Apple', 'a', 0), "
      "('First', 'f', -1)");
  const auto ontology = store->ontology();
  ASSERT_EQ(ontology.entity_types.size(), 3u);
  EXPECT_EQ(ontology.entity_types[0].name, "First");
  EXPECT_EQ(ontology.entity_types[1], (Kind{"Apple", "a"}));
  EXPECT_EQ(ontology.entity_types[2].name, "Zebra");
}

TEST_F(PondOntology, AKindNamedTwiceIsRefusedAndTheOldOntologyStays) {
  auto store = open();
  const auto general = Ontology::from_template("general");
  store->set_ontology(general);
  // The clash comes only at the second entry, so finding the general ontology intact afterwards
  // shows that a failed replacement leaves nothing half written.
  Ontology twice{{{"Person", "a"}, {"Person", "b"}}, {}};
  EXPECT_THROW(store->set_ontology(twice), StoreError);
  EXPECT_EQ(store->ontology(), general);
  // The same name may stand in both lists.
  const Ontology both{{{"Date", "d"}}, {{"Date", "d"}}};
  store->set_ontology(both);
  EXPECT_EQ(store->ontology(), both);
}

}  // namespace
}  // namespace narv::graph
