/*
 * Checks how a hot folder rule turns into JSON and back, first as one record and then as a list in
 * a file. One sample rule and its exact text serve as the two ends of most comparisons, so a
 * change to a key, its order or a default shows up in several tests at once. The file tests share
 * a fixture that supplies a fresh path, and look at both the rules loaded and what is left on
 * disk.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core_testing.hpp"
#include "narv/core/hot_folder_rule.hpp"

using namespace narv;
using namespace narv::core;
using namespace narv::core::testing;
namespace fs = std::filesystem;

namespace {

// Sets just one option and leaves the others at their defaults, which the text below spells out.
// That is why input holding only "faces" in its options can still equal this rule.
HotFolderRule scans_rule() {
  HotFolderRule r;
  r.id = *platform::Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  r.name = "Scans";
  r.watch = "/home/u/Scans";
  r.output = "/home/u/Scans/out";
  r.operations = {Operation::Extract, Operation::Share};
  r.options.faces = true;
  r.enabled = true;
  return r;
}

// Compared character for character with the compact dump, so the key order, the absence of spaces
// and the explicit null all count.
const std::string kScansRule =
    R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"Scans","watch":"/home/u/Scans",)"
    R"("output":"/home/u/Scans/out","operations":["extract","share"],"options":{"piiGroup":"common_pii",)"
    R"("faces":true,"imageStyle":"solid","audioMode":"bleep","includeWords":[],"keepWords":[],)"
    R"("summaryLength":"medium","shareExpiry":86400,"shareMaxDownloads":null},"enabled":true})";

}  // namespace

TEST(HotFolderRuleRecord, IsWrittenWithEveryKeyInDeclaredOrder) {
  EXPECT_EQ(json::dump(to_json(scans_rule())), kScansRule);
  EXPECT_EQ(HotFolderRule::read(json::parse(kScansRule)), scans_rule());
}

TEST(HotFolderRuleRecord, OperationsAreASetAndUnknownKeysAreDropped) {
  // The input lists share, extract, extract. Reading drops the duplicate and puts the rest in
  // order, giving extract, share, so the rule equals the sample and dumps to the same text.
  auto r = HotFolderRule::read(
      json::parse(R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"Scans","watch":"/home/u/Scans",)"
                  R"("output":"/home/u/Scans/out","operations":["share","extract","extract"],"options":{"faces":true},)"
                  R"("enabled":true,"laterKey":{"a":1}})"));
  EXPECT_EQ(r, scans_rule());
  EXPECT_EQ(json::dump(to_json(r)), kScansRule);
}

TEST(HotFolderRuleRecord, ArrayFormHoldsExactlySevenValues) {
  // The first six values in positional form, left open so that each check can add its own ending.
  // It is 118 characters long, which the columns below build on.
  const std::string head =
      R"(["6ba7b810-9dad-11d1-80b4-00c04fd430c8","Scans","/home/u/Scans","/home/u/Scans/out",["extract","share"],)"
      R"({"faces":true})";
  EXPECT_EQ(HotFolderRule::read(json::parse(head + ",true]")), scans_rule());
  // The closing bracket is character 119, where the missing seventh value is noticed.
  EXPECT_EQ(failure_of([&] { HotFolderRule::read(json::parse(head + "]")); }),
            "invalid length 6, expected struct HotFolderRule with 7 elements at line 1 column 119");
  // After the head, ",true," fills columns 119 to 124, so the surplus 1 stands at column 125.
  EXPECT_EQ(failure_of([&] { HotFolderRule::read(json::parse(head + ",true,1]")); }),
            "trailing characters at line 1 column 125");
}

TEST(HotFolderRuleRecord, EveryKeyIsRequiredAndTyped) {
  struct Case {
    std::string text, message;
  };
  // A missing field is reported at the closing brace of the object, a wrong type at the last
  // character of the offending value: "true" with its quotes ends at column 128. An empty options
  // object passes, since only the rule's own keys are required.
  const std::vector<Case> cases = {
      {R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"S","watch":"/w","output":"/o",)"
       R"("operations":[],"options":{}})",
       "missing field `enabled` at line 1 column 112"},
      {R"({"name":"S","watch":"/w","output":"/o","operations":[],"options":{},"enabled":true})",
       "missing field `id` at line 1 column 83"},
      {R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"S","watch":"/w","output":"/o",)"
       R"("operations":[],"options":{},"enabled":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 128"},
      {R"("rule")", "invalid type: string \"rule\", expected struct HotFolderRule at line 1 column 6"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure_of([&] { HotFolderRule::read(json::parse(c.text)); }), c.message) << c.text;
}

class RulesFile : public ::testing::Test {
 protected:
  TempDir folder;
  // Built from the folder above, which must therefore be declared first. The "data" folder does
  // not exist yet, so saving has to create it.
  fs::path file = folder.path() / "data" / "hot-folders.json";
};

TEST_F(RulesFile, SavedRulesLoadBackInOrder) {
  auto second = scans_rule();
  second.id = platform::Uuid::random();
  second.enabled = false;
  hot_folder_rules::save({scans_rule(), second}, file);
  EXPECT_EQ(hot_folder_rules::load(file), (std::vector<HotFolderRule>{scans_rule(), second}));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_text(file).substr(0, 12), "[\n  {\n    \"i");
}

TEST_F(RulesFile, ARuleWithoutEnabledLeavesNoRulesAndTheFileIsKeptAsBad) {
  fs::create_directories(file.parent_path());
  // The first rule is valid and the second lacks "enabled"; one bad entry discards the whole list.
  auto text = "[" + kScansRule +
              R"(,{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c9","name":"S","watch":"/w",)"
              R"("output":"/o","operations":[],"options":{}}])";
  write_text(file, text);
  EXPECT_TRUE(hot_folder_rules::load(file).empty());
  EXPECT_EQ(read_text(folder.path() / "data" / "hot-folders.json.bad"), text);
  EXPECT_TRUE(hot_folder_rules::load(folder.path() / "data" / "missing.json").empty());
}

TEST_F(RulesFile, AFolderThatIsNotUtf8LeavesTheFileAsItWas) {
  hot_folder_rules::save({scans_rule()}, file);
  auto bad = scans_rule();
  // The byte 0xfe never occurs in UTF-8, though a Linux path may hold it. Saving must fail before
  // it touches the rules already stored.
  bad.watch = fs::path("/home/\xfe");
  EXPECT_EQ(failure_of([&] { hot_folder_rules::save({bad}, file); }), "path contains invalid UTF-8 characters");
  EXPECT_EQ(hot_folder_rules::load(file), std::vector<HotFolderRule>{scans_rule()});
}
