/*
 * Checks how batch options are read from JSON and written back. Each text goes through
 * options_from; good ones are compared with records set field by field, bad ones by the exact
 * message they fail with.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core_testing.hpp"
#include "narv/core/batch_options.hpp"

using namespace narv;
using namespace narv::core;
using namespace narv::core::testing;

namespace {

// Compared as text, so it fixes the order of the keys as well as the default values.
const std::string kDefaultOptions =
    R"({"piiGroup":"common_pii","audioMode":"bleep","faces":false,"imageStyle":"solid","includeWords":[],)"
    R"("keepWords":[],"shareExpiry":86400,"shareMaxDownloads":null,"shareSource":"redacted","enrichChunks":false,)"
    R"("enrichWindow":2,"summaryLength":"medium","combineSummaries":true})";

BatchOptions options_from(const std::string& text) { return BatchOptions::read(json::parse(text)); }

}  // namespace

TEST(BatchOptionsRecord, AbsentKeysTakeTheirDefaults) {
  BatchOptions faces;
  faces.faces = true;
  BatchOptions pair;
  pair.pii_group = api::PiiGroup::OnlineIdentifiers;
  pair.audio_mode = api::AudioMode::Mute;
  BatchOptions limited;
  limited.share_max_downloads = -3;
  limited.share_expiry = ShareExpiry::FifteenMinutes;
  limited.enrich_window = 4294967295u;
  EXPECT_EQ(options_from("{}"), BatchOptions{});
  EXPECT_EQ(options_from(R"({"faces": true, "fromLater": 1})"), faces);
  // An array fills the fields in their written order, and those past its end keep their defaults.
  EXPECT_EQ(options_from(R"(["online_identifiers", "mute"])"), pair);
  // 900 seconds is the fifteen-minute expiry, and 4294967295 is the largest value a u32 holds.
  EXPECT_EQ(options_from(R"({"shareMaxDownloads": -3, "shareExpiry": 900, "enrichWindow": 4294967295})"), limited);
  EXPECT_EQ(json::dump(to_json(BatchOptions{})), kDefaultOptions);
  EXPECT_EQ(options_from(kDefaultOptions), BatchOptions{});
}

TEST(BatchOptionsRecord, OneBadValueFailsTheWhole) {
  struct Case {
    std::string text, message;
  };
  // The column is where the offending token ends: in the first text the 60 fills columns 17 and
  // 18. The 14-element array is one longer than the 13 fields, and its length is reported although
  // its first elements have the wrong type too.
  const std::vector<Case> cases = {
      {R"({"shareExpiry": 60})", "no share expiry of 60s at line 1 column 18"},
      {R"({"shareExpiry": 900.0})", "invalid type: floating point `900.0`, expected i64 at line 1 column 21"},
      {R"({"faces": true, "faces": false})", "duplicate field `faces` at line 1 column 23"},
      {R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14])", "invalid length 14, expected fewer elements in array at line 1 column 34"},
      {R"({"enrichWindow": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {R"({"enrichWindow": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {R"({"shareSource": "copy"})", "unknown variant `copy`, expected `redacted` or `original` at line 1 column 22"},
      {R"("options")", "invalid type: string \"options\", expected struct BatchOptions at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of([&] { options_from(c.text); }), c.message) << c.text;
}
