/*
 * Checks the scriptable fake of the service that other tests rely on. Answers are queued per
 * operation and used up in order, after which a default or an empty value is given, while each
 * call is recorded with its arguments as JSON text. A hook set with on_call runs inside the call,
 * where it can block or throw. The tests read results, thrown failures and recorded calls to pin
 * those rules down.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <latch>

#include "narv/testing/fake_narv_service.hpp"

namespace narv::testing {
namespace {

using api::NarvError;

// Gives the text of a NarvError, or an empty string when nothing is thrown. Another exception type
// passes through and fails the test.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const NarvError& e) {
    return e.what();
  }
  return "";
}

// Reads until next() gives nullopt. A failure in the stream arrives as an item of the variant, not
// as an exception, so it is collected with the events.
std::vector<api::ChatItem> drain(api::ChatStream& stream) {
  std::vector<api::ChatItem> items;
  while (auto item = stream.next()) items.push_back(std::move(*item));
  return items;
}

TEST(FakeNarvService, AnswersFromTheQueueThenTheDefault) {
  FakeNarvService fake;
  api::DocumentResult ok;
  ok.filename = "a.pdf";
  ok.success = true;
  // Two answers are queued in front of the default: call one gets the result, call two the 504,
  // and calls three and four both get the offline failure, since a default is not used up.
  fake.answer<Op::extract>(std::vector<api::DocumentResult>{ok})
      .answer<Op::extract>(NarvError::from_status(504, ""))
      .answer_default<Op::extract>(NarvError::offline());
  EXPECT_EQ(fake.extract({}, {}).at(0).filename, "a.pdf");
  auto not_ready = failure_of([&] { fake.extract({}, {}); });
  EXPECT_EQ(not_ready, NarvError::from_status(504, "").what());
  EXPECT_EQ(failure_of([&] { fake.extract({}, {}); }), NarvError::offline().what());
  EXPECT_EQ(failure_of([&] { fake.extract({}, {}); }), NarvError::offline().what());
  // Unscripted operations answer their empty value.
  EXPECT_TRUE(fake.redact({}, {}).empty());
  EXPECT_EQ(fake.video_job_captions("j"), "");
  // Calls that ended in a failure count too: one success and three failures make 4.
  EXPECT_EQ(fake.count(Op::extract), 4u);
}

TEST(FakeNarvService, RecordsEveryCallWithItsArguments) {
  FakeNarvService fake;
  api::FileUpload file{"/docs/a b.pdf", "a b.pdf", "application/pdf", 42};
  api::ExtractOptions options;
  options.chunks = true;
  options.window = 3;
  fake.extract({file}, options);
  fake.create_share("doc-1", 3600, std::nullopt);
  // The length 3 is given because the data starts with a zero byte; built from the bare literal,
  // the string would be empty.
  fake.upload_job_part("job-1", 2, std::string("\0\1\2", 3));
  fake.create_video_job("clip.mp4", 10, std::nan(""), {});
  fake.wake_worker();

  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].op, Op::extract);
  EXPECT_EQ(calls[0].args,
            R"({"files":[{"filename":"a b.pdf","mime_type":"application/pdf","path":"/docs/a b.pdf","size":42}],)"
            R"("options":{"chunks":true,"count_tokens":false,"enrich":false,"summarise":false,)"
            R"("summary_length":"medium","window":3}})");
  EXPECT_EQ(calls[1].args, R"({"document_id":"doc-1","expires_in":3600,"max_downloads":null})");
  EXPECT_EQ(calls[2].args, R"({"job_id":"job-1","part":2,"size":3})");
  EXPECT_EQ(calls[2].data, std::string("\0\1\2", 3));
  // JSON has no NaN, so the unknown duration is recorded as null.
  EXPECT_TRUE(calls[3].arguments().find("duration_seconds")->is_null());
  EXPECT_EQ(name(calls[4].op), "wake_worker");
  EXPECT_EQ(fake.calls(Op::create_share).size(), 1u);
}

TEST(FakeNarvService, ChatStreamsTheScriptAndEndsAfterAFailure) {
  FakeNarvService fake;
  // Four items are scripted but three arrive: the failure ends the stream, and the done() behind
  // it is not delivered.
  fake.answer<Op::chat>(std::vector<api::ChatItem>{delta("Hel"), delta("lo"), NarvError::offline(), done()});
  fake.answer<Op::chat>(NarvError::signed_out());

  auto first = drain(*fake.chat({{"a.txt", "text"}}, {{api::Role::User, "hi?"}}, std::nullopt, "tok"));
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(std::get<api::ChatEvent>(first[1]), std::get<api::ChatEvent>(delta("lo")));
  EXPECT_EQ(std::string(std::get<NarvError>(first[2]).what()), NarvError::offline().what());

  // An answer that is a failure doesn't make chat() throw; it comes as the single item of the
  // stream.
  auto second = drain(*fake.chat({}, {}, std::nullopt, std::nullopt));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(std::get<NarvError>(second[0]).kind(), NarvError::Kind::SignedOut);

  auto unscripted = drain(*fake.chat({}, {}, std::nullopt, std::nullopt));
  ASSERT_EQ(unscripted.size(), 1u);
  EXPECT_EQ(std::get<api::ChatEvent>(unscripted[0]), std::get<api::ChatEvent>(done()));

  EXPECT_EQ(
      fake.calls(Op::chat).at(0).args,
      R"({"continuation_token":"tok","conversation_summary":null,"documents":[{"filename":"a.txt","text":"text"}],)"
      R"("messages":[{"content":"hi?","role":"user"}]})");
}

TEST(FakeNarvService, AHookCanHoldCallsThatRunSideBySide) {
  FakeNarvService fake;
  // The first call waits inside the hook until the second arrives, so the test can finish only if
  // the fake runs hooks of different calls at the same time.
  std::latch both_inside(2);
  fake.on_call([&](const Call& call, std::stop_token) {
    if (call.op == Op::video_job) both_inside.arrive_and_wait();  // deadlocks if calls were serialised
  });
  auto a = std::async(std::launch::async, [&] { return fake.video_job("a"); });
  auto b = std::async(std::launch::async, [&] { return fake.video_job("b"); });
  ASSERT_TRUE(fake.wait_for_calls(Op::video_job, 2));
  a.get();
  b.get();

  fake.on_call([](const Call& call, std::stop_token) {
    if (call.op == Op::warm_language_model || call.op == Op::shares) throw NarvError::offline();
  });
  // The hook throws for this operation as well, yet the exception must not reach the caller,
  // unlike the one for shares below.
  fake.warm_language_model();  // never fails
  EXPECT_EQ(failure_of([&] { fake.shares("d"); }), NarvError::offline().what());
}

}  // namespace
}  // namespace narv::testing
