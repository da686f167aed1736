#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "narv/ingest/ingest_progress.hpp"

namespace narv::ingest {
namespace {

TEST(FailedFiles, ACopyKeepsWhatItHeldWhileTheListGoesOn) {
  IngestProgress progress;
  progress.failed.set("b.txt", "No text found");
  const IngestProgress copy = progress;
  progress.failed.set("a.txt", "Empty");
  progress.failed.set("b.txt", "Locked");
  EXPECT_EQ(copy.failed, (FailedFiles::Map{{"b.txt", "No text found"}}));
  EXPECT_EQ(copy.failed.changes(), 1u);
  EXPECT_EQ(progress.failed, (FailedFiles::Map{{"a.txt", "Empty"}, {"b.txt", "Locked"}}));
  EXPECT_EQ(progress.failed.changes(), 3u);
  EXPECT_EQ(progress.failed.since(1), (FailedFiles::Map{{"a.txt", "Empty"}, {"b.txt", "Locked"}}));
  EXPECT_EQ(progress.failed.since(2), (FailedFiles::Map{{"b.txt", "Locked"}}));
  EXPECT_TRUE(progress.failed.since(3).empty());
  EXPECT_THROW(progress.failed.at("c.txt"), std::out_of_range);
}

// A series of reports, each with the changes made since the one before.
TEST(ProgressReports, EachReportHoldsOnlyTheFailuresSetSinceTheOneBefore) {
  struct Step {
    const char* name;  // a failure set before the report; none: a report of another change
    const char* text;
    bool new_pass;  // the progress starts again first
    const char* failed;
    int from, changes;
  };
  const Step steps[] = {
      {nullptr, nullptr, false, "{}", 0, 0},
      {"m.txt", "No text found", false, R"({"m.txt":"No text found"})", 0, 1},
      {nullptr, nullptr, false, "{}", 1, 1},
      {"b.txt", "Empty", false, R"({"b.txt":"Empty"})", 1, 2},
      {"m.txt", "Locked", false, R"({"m.txt":"Locked"})", 2, 3},
      {nullptr, nullptr, true, "{}", 0, 0},
      {"z.txt", "Empty", false, R"({"z.txt":"Empty"})", 0, 1},
  };
  IngestProgress progress;
  ProgressReports reports;
  for (const auto& step : steps) {
    if (step.new_pass) progress = IngestProgress{};
    if (step.name) progress.failed.set(step.name, step.text);
    const auto report = reports.next(progress);
    EXPECT_EQ(report["failed"].dump(), step.failed) << report.dump();
    EXPECT_EQ(report["failedFrom"], step.from) << report.dump();
    EXPECT_EQ(report["failedChanges"], step.changes) << report.dump();
  }
  // A series that begins once failures are there starts with all of them; the whole form too.
  ProgressReports later;
  EXPECT_EQ(later.next(progress)["failed"].dump(), R"({"z.txt":"Empty"})");
  progress.failed.set("a.txt", "Empty");
  json::Json whole = progress;
  EXPECT_EQ(whole["failed"].dump(), R"({"a.txt":"Empty","z.txt":"Empty"})");
  EXPECT_EQ(whole["failedFrom"], 0);
  EXPECT_EQ(whole["failedChanges"], 2);
}

}  // namespace
}  // namespace narv::ingest
