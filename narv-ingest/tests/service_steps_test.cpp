// The extractor and the summariser of service-enhanced ponds, against the in-process fake service.
#include <gtest/gtest.h>

#include "printing.hpp"

#include "narv/api/extraction.hpp"
#include "narv/api/graph_extraction.hpp"
#include "narv/ingest/graph_extractor.hpp"
#include "narv/ingest/summariser.hpp"
#include "narv/testing/fake_narv_service.hpp"

using namespace narv;
using namespace narv::ingest;
using narv::testing::FakeNarvService;
using narv::testing::Op;

namespace {

// These names and descriptions appear word for word, in this order, in the requests expected
// below, so a change here must be made there too.
graph::Ontology ontology() {
  graph::Ontology o;
  o.entity_types = {{"Person", "A human being"}, {"Company", "A business"}};
  o.relation_types = {{"works_for", "Employment"}};
  return o;
}

// The chunk is the position of a text in the request. It is signed, which lets a test send
// positions below zero.
api::models::FoundEntity entity(std::string name, std::string type, std::int64_t chunk) {
  return {std::move(name), std::move(type), chunk};
}

api::models::FoundRelation relation(std::string source, std::string type, std::string target, std::int64_t chunk) {
  return {std::move(source), std::move(type), std::move(target), chunk};
}

// Success stays true even with a model error, so the summariser's cases differ only in the summary
// and the error text.
api::DocumentResult result(std::optional<std::string> summary, std::optional<std::string> llm_error = std::nullopt) {
  api::DocumentResult r;
  r.success = true;
  r.summary = std::move(summary);
  r.llm_error = std::move(llm_error);
  return r;
}

}  // namespace

// The arguments are compared as one JSON string, so key order and spacing matter. The second text
// keeps its outer and double spaces, showing that texts are sent untouched.
TEST(CloudExtractor, SendsTheTextsWithTheOntologysKinds) {
  auto service = std::make_shared<FakeNarvService>();
  CloudExtractor extractor(service);
  EXPECT_EQ(extractor.identifier(), "cloud-v2-gliner");
  EXPECT_EQ(extractor.batch_size(), 12u);
  extractor.extract({"Ann works at Acme.", " raw  text "}, ontology());
  ASSERT_EQ(service->count(Op::extract_graph), 1u);
  EXPECT_EQ(
      service->calls(Op::extract_graph)[0].args,
      R"({"chunks":["Ann works at Acme."," raw  text "],)"
      R"("entity_types":[{"description":"A human being","name":"Person"},{"description":"A business","name":"Company"}],)"
      R"("relation_types":[{"description":"Employment","name":"works_for"}]})");

  // With no relation types the key is still sent, holding an empty list. This is the second call
  // on the same service, hence index 1 below.
  auto without_relations = ontology();
  without_relations.relation_types.clear();
  extractor.extract({"x"}, without_relations);
  EXPECT_EQ(
      service->calls(Op::extract_graph)[1].args,
      R"({"chunks":["x"],)"
      R"("entity_types":[{"description":"A human being","name":"Person"},{"description":"A business","name":"Company"}],)"
      R"("relation_types":[]})");
}

// Three texts make 0, 1 and 2 the valid chunks. -1, 3 and INT64_MAX are dropped, 3 being the first
// position past the end and INT64_MAX one where adding to the index would overflow. Everything
// else passes through unchanged: " Acme " keeps its spaces, and "Martian" stays although the
// ontology has no such kind.
TEST(CloudExtractor, RoutesTheReplyByChunkAndDropsWhatPointsOutside) {
  auto service = std::make_shared<FakeNarvService>();
  api::GraphExtraction reply;
  reply.entities = {entity("Ann", "Person", 1),        entity(" Acme ", "Company", 0), entity("Lost", "Person", -1),
                    entity("Gone", "Person", 3),       entity("Bob", "Person", 1),     entity("Zed", "Martian", 2),
                    entity("Far", "Person", INT64_MAX)};
  reply.relations = {relation("Ann", "works_for", "Acme", 1), relation("Ann", "knows", "Bob", 5),
                     relation("x", "y", "z", -2)};
  service->answer<Op::extract_graph>(reply);
  auto got = CloudExtractor(service).extract({"a", "b", "c"}, ontology());
  ASSERT_EQ(got.size(), 3u);
  using Entities = std::vector<graph::FoundEntity>;
  EXPECT_EQ(got[0].entities, (Entities{{" Acme ", "Company"}}));
  // Ann and Bob keep the order of the reply, though entities for other chunks stood between them.
  EXPECT_EQ(got[1].entities, (Entities{{"Ann", "Person"}, {"Bob", "Person"}}));
  EXPECT_EQ(got[2].entities, (Entities{{"Zed", "Martian"}}));
  EXPECT_TRUE(got[0].relations.empty());
  // The relation is kept under chunk 1 although the entity for Acme was found in chunk 0: its ends
  // are not checked against the entities of the same text.
  EXPECT_EQ(got[1].relations, (std::vector<graph::FoundRelation>{{"Ann", "works_for", "Acme"}}));
  EXPECT_TRUE(got[2].relations.empty());
}

// No answer is set, so the fake replies with nothing found. The result is still as long as the
// input, which lets a caller pair texts and findings by index.
TEST(CloudExtractor, AnEmptyReplyGivesOneEmptyFindingsPerText) {
  auto service = std::make_shared<FakeNarvService>();
  auto got = CloudExtractor(service).extract({"a", "b"}, ontology());
  EXPECT_EQ(got, std::vector<graph::Findings>(2));
}

TEST(CloudExtractor, AFailedCallGivesNoFindingsAtAll) {
  auto service = std::make_shared<FakeNarvService>();
  service->answer<Op::extract_graph>(api::NarvError::offline());
  // Declared outside the try so that it can be checked afterwards. It is assigned only if extract
  // returns, so it stays empty when the call throws.
  std::optional<std::vector<graph::Findings>> got;
  try {
    got = CloudExtractor(service).extract({"a", "b"}, ontology());
    FAIL() << "no failure";
  } catch (const api::NarvError& e) {
    // The service's own error reaches the caller with its kind and text, unlike in the summariser,
    // which turns it into a SummaryError.
    EXPECT_EQ(e.kind(), api::NarvError::Kind::Offline);
    EXPECT_STREQ(e.what(), api::NarvError::offline().what());
  }
  EXPECT_FALSE(got);
}

TEST(CloudSummariser, AsksForOneShortSummaryOfTheTextAsItIs) {
  auto service = std::make_shared<FakeNarvService>();
  // Set as the default because two summaries are asked for below.
  service->answer_default<Op::process_text>(std::vector{result("It is short.")});
  CloudSummariser summariser(service);
  EXPECT_EQ(summariser.summarise("Lease.pdf", "The [Person] pays rent."), "It is short.");
  EXPECT_EQ(summariser.summarise("Empty", ""), "It is short.");
  auto calls = service->calls(Op::process_text);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, R"({"documents":[{"chunks":["The [Person] pays rent."],"filename":"Lease.pdf"}],)"
                           R"("enrich":false,"summarise":true,"summary_length":"short","window":2})");
  // An empty text is still sent, as one empty chunk, and not answered locally.
  EXPECT_EQ(calls[1].args, R"({"documents":[{"chunks":[""],"filename":"Empty"}],)"
                           R"("enrich":false,"summarise":true,"summary_length":"short","window":2})");
}

// A summary wins over a model error in the same result. If the first result has only an error,
// that error is the failure, even when a second result holds a summary. With neither, or with no
// results at all, the text is "no summary".
TEST(CloudSummariser, ReadsOnlyTheFirstResult) {
  struct Case {
    std::string name;
    std::vector<api::DocumentResult> reply;
    std::optional<std::string> summary;
    std::string failure;
  } cases[] = {
      {"two results", {result("first"), result("second")}, "first", ""},
      {"summary and model error", {result("kept", "ignored")}, "kept", ""},
      {"model error", {result(std::nullopt, "The model is busy"), result("later")}, std::nullopt, "The model is busy"},
      {"neither", {result(std::nullopt)}, std::nullopt, "no summary"},
      {"no results", {}, std::nullopt, "no summary"},
  };
  for (const auto& c : cases) {
    auto service = std::make_shared<FakeNarvService>();
    service->answer<Op::process_text>(c.reply);
    try {
      auto got = CloudSummariser(service).summarise("t", "x");
      // Also catches a missing failure: where the row expects none, any returned text differs from
      // the empty optional.
      EXPECT_EQ(std::optional(got), c.summary) << c.name;
    } catch (const SummaryError& e) {
      // Reached only when the summariser throws, so a row that expects a summary fails here.
      EXPECT_FALSE(c.summary) << c.name;
      EXPECT_EQ(e.what(), c.failure) << c.name;
    }
  }
}

// The failure carries the service's message alone, without the status 429, and its kind marks it
// as coming from the service.
TEST(CloudSummariser, AFailedRequestGivesTheServiceErrorsText) {
  auto service = std::make_shared<FakeNarvService>();
  service->answer<Op::process_text>(api::NarvError::api("Too many requests", 429));
  try {
    CloudSummariser(service).summarise("t", "x");
    FAIL() << "no failure";
  } catch (const SummaryError& e) {
    EXPECT_EQ(e.kind(), SummaryError::Kind::Service);
    EXPECT_STREQ(e.what(), "Too many requests");
  }
}
