/*
 * Checks how a failed HTTP reply becomes a NarvError with a kind, a status and a sentence to show.
 * A parameterised table covers the choice between the service's own message and the fixed sentence
 * for a status. The last test covers the errors that mean a worker is still starting, which
 * depends on kind, status and wording together.
 */
#include "narv/api/error.hpp"

#include <gtest/gtest.h>

using narv::api::NarvError;
using Kind = NarvError::Kind;

TEST(NarvError, FixedCasesShowTheirSentences) {
  EXPECT_STREQ(NarvError::offline().what(), "Could not reach the narv. Check your connection.");
  EXPECT_STREQ(NarvError::signed_out().what(),
               "The narv does not recognise this computer any more. Please sign in again.");
  auto api = NarvError::api("Nope", 418);
  EXPECT_STREQ(api.what(), "Nope");
  EXPECT_EQ(api.status(), 418);
  EXPECT_EQ(NarvError::bad_answer("odd").kind(), Kind::BadAnswer);
}

struct StatusCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters and digits only.
  const char* name;
  std::uint16_t status;
  std::string body;
  Kind kind;
  std::string text;
};

class FromStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(FromStatus, PicksTheServiceMessageOrTheStatusSentence) {
  const auto& c = GetParam();
  auto e = NarvError::from_status(c.status, c.body);
  EXPECT_EQ(e.kind(), c.kind);
  EXPECT_EQ(e.what(), c.text);
  // Only the Api kind carries a status; a 401 turns into SignedOut and reports 0.
  EXPECT_EQ(e.status(), c.kind == Kind::Api ? c.status : 0);
}

// A detail that is not blank wins, then message, then the sentence for the status. Blank includes
// Unicode spaces such as U+3000, but a chosen text is not trimmed, so "  d  " stays as it is. List
// entries are joined with "; ": a string msg is used bare, any other msg or an entry without one
// is written as compact JSON, so ["a",5] gives "a"; 5 with the quotes kept. Repeated keys spoil
// the parts that are used; a repeated unrelated member does not.
INSTANTIATE_TEST_SUITE_P(
    Replies, FromStatus,
    ::testing::Values(
        StatusCase{"Unauthorised", 401, R"({"detail":"key revoked"})", Kind::SignedOut,
                   "The narv does not recognise this computer any more. Please sign in again."},
        StatusCase{"DetailWins", 400, R"({"message":"m","detail":"  d  "})", Kind::Api, "  d  "},
        StatusCase{"BlankDetailGivesMessage", 400, "{\"detail\":\" \\u3000\\t\",\"message\":\"m\"}", Kind::Api, "m"},
        StatusCase{"BlankMessageFallsThrough", 500, R"({"message":"   "})", Kind::Api, "Request failed (500)"},
        StatusCase{"ValidationList", 422,
                   R"({"detail":[{"loc":["q"],"msg":"field required","type":"x"},{"msg":"too short"}]})", Kind::Api,
                   "field required; too short"},
        StatusCase{"ListOfPlainValues", 422, R"({"detail":["a",5]})", Kind::Api, "\"a\"; 5"},
        StatusCase{"MsgThatIsNoString", 422, R"({"detail":[{"msg":{"b":[1,true]}},{"other":1}]})", Kind::Api,
                   R"({"b":[1,true]}; {"other":1})"},
        StatusCase{"EmptyList", 404, R"({"detail":[]})", Kind::Api, "That part of the pond does not exist"},
        StatusCase{"NotAnObject", 413, R"(["detail"])", Kind::Api, "Too big for the narv to swallow"},
        StatusCase{"Html", 500, "<html><body>Oops</body></html>", Kind::Api, "Request failed (500)"},
        StatusCase{"Teapot", 418, "", Kind::Api, "Request failed (418)"},
        StatusCase{"CutOff", 415, R"({"detail":"x)", Kind::Api, "The narv cannot chew this file type"},
        StatusCase{"Quota", 429, "", Kind::Api, "Monthly quota exhausted: the narv is full"},
        StatusCase{"BadGateway", 502, "", Kind::Api, "The narv could not reach its pond just now. Please try again."},
        StatusCase{"Closed", 503, "", Kind::Api, "The pond is temporarily closed"},
        StatusCase{"GatewayTimeout", 504, "", Kind::Api,
                   "The narv took too long to chew this (its GPU may be waking up). Please try again in a minute."},
        StatusCase{"Redirect", 302, "", Kind::Api, "Request failed (302)"},
        // A member given twice makes the body unreadable, as for every other reply.
        StatusCase{"DetailTwice", 500, R"({"detail":"first","detail":"second"})", Kind::Api, "Request failed (500)"},
        StatusCase{"MessageTwice", 503, R"({"message":"a","message":"b"})", Kind::Api,
                   "The pond is temporarily closed"},
        StatusCase{"MsgTwice", 422, R"({"detail":[{"msg":"a","msg":"b"}]})", Kind::Api, "Request failed (422)"},
        StatusCase{"KeyTwiceInACompactedElement", 422, R"({"detail":[{"loc":1,"loc":2}]})", Kind::Api,
                   "Request failed (422)"},
        StatusCase{"OtherKeyTwice", 400, R"({"detail":"d","x":1,"x":2})", Kind::Api, "d"}),
    [](const auto& info) { return std::string(info.param.name); });

// Status 504 is enough by itself, as its detail "gateway" matches no phrase. Other service
// failures need one of the known phrases in their text, in any letter case, and a phrase cut short
// by one letter does not count. The kind matters too: a BadAnswer with the very words "took too
// long" is not a sleeping worker.
TEST(NarvError, RecognisesAWorkerStillWakingUp) {
  struct Case {
    NarvError error;
    bool not_ready;
  };
  const std::vector<Case> cases = {
      {NarvError::from_status(504, R"({"detail":"gateway"})"), true},
      {NarvError::from_status(500, R"({"detail":"The model TOOK Too Long"})"), true},
      {NarvError::from_status(500, R"({"detail":"worker didn't answer in time"})"), true},
      {NarvError::from_status(503, R"({"message":"Still taking too long"})"), true},
      {NarvError::from_status(500, R"({"detail":"took too lon"})"), false},
      {NarvError::from_status(429, ""), false},
      {NarvError::offline(), false},
      {NarvError::bad_answer("took too long"), false},
  };
  // The sentence is printed on a mismatch because the rows have no name of their own.
  for (const auto& c : cases) EXPECT_EQ(c.error.is_not_ready(), c.not_ready) << c.error.what();
}
