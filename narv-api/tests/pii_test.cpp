/*
 * Checks how PII replies are parsed into results, entities and faces, how unreadable replies are
 * reported, and how an entity is written back to JSON. The failure cases go through
 * failure_of_body, which turns a thrown json::Error into text, so that the message and its
 * position are compared together. The shared entity text serves both as a complete record and,
 * through with_entity, as the core of a whole reply.
 */
#include "narv/api/pii.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reading.hpp"

using namespace narv;
using namespace narv::api;
using narv::api::testing::failure_of;
using narv::api::testing::failure_of_body;

namespace {

constexpr const char* kEntity = R"({"text":"Ada","category":"Person","confidence_score":1,"offset":3,"length":3})";

// Inserts just before the entity's closing brace, so a non-empty extra must begin with a comma.
// The wrapper puts 55 bytes before the entity, and its own members take 76 more; a second
// `"offset"` key after the comma therefore ends at column 55 + 76 + 1 + 8 = 140, as the duplicate
// case expects.
std::string with_entity(const std::string& extra) {
  std::string entity = kEntity;
  entity.insert(entity.size() - 1, extra);
  return R"({"results":[{"success":true,"filename":"a","entities":[)" + entity + "]}]}";
}

TEST(PiiResponse, UnreadableRepliesSayWhyAndWhere) {
  struct Case {
    std::string body, failure;
  };
  // The columns follow the place where reading stopped. A missing field is reported at the closing
  // brace of its object (`{}` gives 2), a scalar of the wrong type at its last byte, and a
  // duplicate at the end of the second key. An array in place of a struct is reported at the byte
  // before its bracket, hence column 0 for a bare `[]`. Editing a body shifts the column it
  // expects.
  const std::vector<Case> cases = {
      {"{}", "missing field `results` at line 1 column 2"},
      {R"({"results":[{"success":true,"filename":"a"}]})", "missing field `entities` at line 1 column 43"},
      {R"({"results":[{"success":true,"filename":"a","entities":null}]})",
       "invalid type: null, expected a sequence at line 1 column 58"},
      {R"({"results":[{"success":true,"filename":"a","entities":[],"faces":[{"confidence":1}]}]})",
       "missing field `box` at line 1 column 82"},
      {R"({"results":[{"success":true,"filename":"a","entities":[],"faces":[{"confidence":1,"box":{"page":1,"x0":0,"y0":0,"x1":1}}]}]})",
       "missing field `y1` at line 1 column 119"},
      {R"({"results":[{"success":true,"filename":"a","entities":[],"faces":["f"]}]})",
       "invalid type: string \"f\", expected struct DetectedFace at line 1 column 69"},
      {R"({"results":[{"success":true,"filename":"a","entities":[],"faces":[{"confidence":1,"box":[]}]}]})",
       "invalid type: sequence, expected struct FaceBox at line 1 column 88"},
      {R"({"results":["x"]})", "invalid type: string \"x\", expected struct PiiResult at line 1 column 15"},
      {R"([])", "invalid type: sequence, expected struct PiiResponse at line 1 column 0"},
      {with_entity(R"(,"offset":4)"), "duplicate field `offset` at line 1 column 140"},
      {with_entity(R"(,"category":"x")"), "duplicate field `category` at line 1 column 142"},
      {R"({"results":[{"success":true,"filename":"a","entities":[{"text":"Ada","category":"P","offset":0,"length":1}]}]})",
       "missing field `confidence_score` at line 1 column 106"},
      {R"({"results":[{"success":true,"filename":"a","entities":[{"text":"Ada","category":"P","confidence_score":1,"offset":0.5,"length":1}]}]})",
       "invalid type: floating point `0.5`, expected i64 at line 1 column 117"},
      {R"({"results":[{"success":true,"filename":"a","entities":[{"text":"Ada","category":"P","confidence_score":1,"offset":0,"length":2.0}]}]})",
       "invalid type: floating point `2.0`, expected i64 at line 1 column 128"},
      {R"({"results":[{"success":true,"filename":"a","entities":["e"]}]})",
       "invalid type: string \"e\", expected struct PiiEntity at line 1 column 58"},
      {R"({"results":[]}  ,)", "trailing characters at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of_body(PiiResponse::parse, c.body), c.failure) << c.body;
}

TEST(PiiResponse, ReadsResultsEntitiesAndFaces) {
  // The unknown member `score`, nested value included, must be skipped without failing the entity.
  // The integers given for confidence_score and start_time are read as floating point, whereas
  // offset and length refuse even `2.0`.
  auto r = PiiResponse::parse(with_entity(R"(,"subcategory":"Name","start_time":1,"end_time":2.5,"score":{"x":[1]})"));
  ASSERT_EQ(r.results.size(), 1u);
  const auto& e = r.results[0].entities.at(0);
  EXPECT_EQ(e.text, "Ada");
  EXPECT_EQ(e.category, "Person");
  EXPECT_EQ(e.subcategory, "Name");
  EXPECT_EQ(e.confidence_score, 1.0);
  EXPECT_EQ(e.offset, 3);
  EXPECT_EQ(e.length, 3);
  EXPECT_EQ(e.start_time, 1.0);
  EXPECT_EQ(e.end_time, 2.5);
  // The reply has no `faces` key at all, which reads the same as the explicit null further down.
  EXPECT_EQ(r.results[0].faces, std::nullopt);

  // The two literals join into one body whose three results cover a filled, an empty and a null
  // face list. The first also shows that an unsuccessful result keeps its error and its faces.
  auto faces = PiiResponse::parse(
      R"({"results":[{"success":false,"filename":"b","entities":[],"error":"no","faces":[{"confidence":0.5,"box":{"page":2,"x0":1,"y0":2,"x1":3.5,"y1":4}}]},)"
      R"({"success":true,"filename":"c","entities":[],"faces":[]},{"success":true,"filename":"d","entities":[],"faces":null}]})");
  // ASSERT rather than EXPECT, because the lines below index into the results and must not run
  // when the count is wrong.
  ASSERT_EQ(faces.results.size(), 3u);
  EXPECT_FALSE(faces.results[0].success);
  EXPECT_EQ(faces.results[0].error, "no");
  ASSERT_EQ(faces.results[0].faces->size(), 1u);
  const auto& face = faces.results[0].faces->at(0);
  EXPECT_EQ(face.confidence, 0.5);
  EXPECT_EQ(face.box.page, 2);
  EXPECT_EQ(face.box.x1, 3.5);
  EXPECT_EQ(face.box.y1, 4.0);
  // No face found differs from faces not looked for.
  EXPECT_TRUE(faces.results[1].faces && faces.results[1].faces->empty());
  EXPECT_EQ(faces.results[2].faces, std::nullopt);
}

TEST(PiiEntity, IsWrittenWithAllEightKeysInOrder) {
  // Optional members that were not read are written as null instead of being left out. The score
  // comes in as `1` and goes out as `1.0`, while offset and length stay integers.
  auto bare = PiiEntity::read(json::parse(kEntity));
  EXPECT_EQ(json::dump(bare.to_json()),
            R"({"text":"Ada","category":"Person","subcategory":null,"confidence_score":1.0,"offset":3,"length":3,)"
            R"("start_time":null,"end_time":null})");
  // Initialised by position, so reordering the members of PiiEntity would change what these values
  // mean.
  PiiEntity full{"x", "c", "s", 0.25, 1, 2, 0.5, 1.0};
  EXPECT_EQ(json::dump(full.to_json()),
            R"({"text":"x","category":"c","subcategory":"s","confidence_score":0.25,"offset":1,"length":2,)"
            R"("start_time":0.5,"end_time":1.0})");
  // Exact equality holds because 0.25, 0.5 and 1.0 have exact binary forms, so no rounding enters
  // the round trip.
  EXPECT_EQ(PiiEntity::read(json::parse(json::dump(full.to_json()))), full);
}

}  // namespace
