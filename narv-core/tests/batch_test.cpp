/*
 * Checks the batch's state as files, selections and operations change, then complete runs, then
 * the helper functions that read items and messages. Changes go through the batch, which publishes
 * states to a listener, and the tests read them back with snapshot() or published(). Some service
 * calls are made in the background, so a test waits for an expected call with wait_for_calls and
 * uses settled() before it claims that none was made. The run tests cover which operations take
 * part, how files are grouped, when a failure gets a second pass, and what stopping or resuming
 * does to finished work.
 */
#include "narv/core/batch.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "batch_testing.hpp"

using namespace narv;
using namespace narv::core;
using namespace narv::core::testing;

namespace {

using BatchModel = BatchTest;

TEST_F(BatchModel, AddsEachReadableFileOnceAndWakesTheWorkerAtMostEvery240Seconds) {
  auto a = file("a.pdf"), b = file("b.txt");
  // The repeated path within one call, the path added again in the next call and the missing file
  // all leave the list at two items.
  batch->add({a, b, a, folder / "missing.pdf"});
  batch->add({b});
  auto state = batch->snapshot();
  ASSERT_EQ(state.items.size(), 2u);
  EXPECT_EQ(state.items[0].file.path, a);
  EXPECT_EQ(state.items[1].file.filename, "b.txt");
  EXPECT_NE(state.items[0].id, state.items[1].id);
  EXPECT_TRUE(state.items[0].ops.empty());
  EXPECT_EQ(published().size(), 2u);
  ASSERT_TRUE(service->wait_for_calls(Op::wake_worker, 1));

  // The clock is moved by hand, so nothing really waits. 239 seconds is still inside the interval
  // and 239 + 1 = 240 is the first moment a new wake-up is allowed. It is made even though the add
  // brings in no file, and 10 seconds later the next interval has barely begun.
  now += std::chrono::seconds(239);
  batch->add({});
  now += std::chrono::seconds(1);
  batch->add({folder / "missing.pdf"});
  ASSERT_TRUE(service->wait_for_calls(Op::wake_worker, 2));
  now += std::chrono::seconds(10);
  batch->add({});
  ASSERT_TRUE(settled());  // a third wake-up, had one been posted, has been made
  EXPECT_EQ(service->count(Op::wake_worker), 2u);
}

TEST_F(BatchModel, WarmsTheLanguageModelOnlyForNewlySelectedOperationsThatNeedIt) {
  // Steps build on each other: warms depends on what the step before had selected. Summarise and
  // Chat need the model whenever they are new, Chunk only with enrichment on, and Extract not at
  // all.
  struct Step {
    OperationSet selected;
    bool enrich;
    bool warms;
  };
  // From the new batch's selection of extract alone.
  const std::vector<Step> steps = {
      {{Operation::Extract, Operation::Summarise}, false, true},
      {{Operation::Extract}, false, false},  // deselecting
      {{Operation::Chat}, false, true},
      {{Operation::Chat}, false, false},  // already selected
      {{Operation::Chunk}, false, false},
      {{Operation::Extract}, true, false},
      {{Operation::Chunk}, true, true},
      {{Operation::Chunk, Operation::Summarise, Operation::Chat}, true, true},
      {{Operation::Summarise, Operation::Chat, Operation::Extract}, true, false},
  };
  std::size_t expected = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    BatchOptions options;
    options.enrich_chunks = steps[i].enrich;
    // Options go first because the selection is judged with them in force. In step 5 this turns
    // enrichment on while Chunk is still selected from step 4, and that alone must not warm the
    // model.
    batch->set_options(options);
    batch->set_selected(steps[i].selected);
    // The call is made in the background, so an expected one has to be waited for. An absent one
    // can only be counted once everything posted has been carried out.
    if (steps[i].warms) {
      ++expected;
      EXPECT_TRUE(service->wait_for_calls(Op::warm_language_model, expected)) << "step " << i;
    } else {
      ASSERT_TRUE(settled()) << "step " << i;
      EXPECT_EQ(service->count(Op::warm_language_model), expected) << "step " << i;
    }
  }
}

// set marks many operations at once and passes over those that are Done or have no entry yet.
// set_op writes one entry whatever it held, so it can create an entry or put a finished one back
// to Queued.
TEST_F(BatchModel, SetNeverUndoesAFinishedStateWhileSetOpDoes) {
  auto a = file("a.pdf");
  prepare({a}, {Operation::Extract, Operation::Chat});
  auto id = batch->snapshot().items[0].id;
  batch->set_op(id, Operation::Extract, OpState{Status::Done, std::nullopt, OpResult{OpResult::Extract{"x", 1}}});
  batch->set_op(id, Operation::Chat, OpState{Status::Queued});
  // Extract is Done and stays so, Chat goes from Queued to Running, and Share has no entry to
  // change.
  batch->set({id}, {Operation::Extract, Operation::Chat, Operation::Share}, OpState{Status::Running});
  auto state = batch->snapshot();
  EXPECT_EQ(op_state(state, 0, Operation::Extract).status, Status::Done);
  EXPECT_EQ(op_state(state, 0, Operation::Chat).status, Status::Running);
  EXPECT_EQ(state.items[0].ops.count(Operation::Share), 0u);  // never added by set
  batch->set_op(id, Operation::Extract, OpState{Status::Queued});
  EXPECT_EQ(op_state(batch->snapshot(), 0, Operation::Extract).status, Status::Queued);
  batch->set_op(platform::Uuid::random(), Operation::Extract, OpState{Status::Done});  // dropped

  // Clearing removes the items but keeps the selection for the files added next.
  batch->clear();
  state = batch->snapshot();
  EXPECT_TRUE(state.items.empty());
  EXPECT_EQ(state.selected, (OperationSet{Operation::Extract, Operation::Chat}));
}

TEST_F(BatchModel, AStateHandedToTheListenerNeverChangesUnderIt) {
  prepare({file("a.pdf")}, {Operation::Extract});
  std::thread other;
  std::atomic<bool> checked = false;
  batch->set_listener([&](const BatchState& given) {
    // The other thread's change publishes too and calls this listener again. The faces check comes
    // first, so that call returns without touching the thread object, and joinable() keeps a
    // second thread from being started.
    if (given.options.faces || other.joinable()) return;
    // Another change lands while this listener still reads the state it was given.
    other = std::thread([&] {
      BatchOptions faces;
      faces.faces = true;
      batch->set_options(faces);
    });
    // The loop ends only if the change can land while this listener is still running. A batch that
    // held its state locked during the call would hang here.
    auto landed = [&] { return batch->read([](const BatchState& s) { return s.options.faces; }); };
    while (!landed()) std::this_thread::yield();
    EXPECT_FALSE(given.options.faces);
    EXPECT_EQ(given.items.size(), 1u);
    checked = true;
  });
  batch->set_selected({Operation::Extract, Operation::Share});
  // The listener has to have run before set_selected returns. Otherwise no thread would have been
  // started yet, and join() would throw.
  other.join();
  EXPECT_TRUE(checked);
  EXPECT_TRUE(batch->snapshot().options.faces);
}

using BatchRun = BatchTest;

TEST_F(BatchRun, ARunThatCannotStartPublishesTheUnchangedStateOnceAndFinishesNothing) {
  prepare({file("notes.txt")}, {Operation::PiiRedact});
  bool finished = false;
  batch->set_on_finished([&](const auto&, const auto&) { finished = true; });
  // Drops what prepare published, so the single state counted below comes from the run.
  forget_published();
  auto state = run();
  ASSERT_EQ(published().size(), 1u);
  EXPECT_FALSE(published()[0].running);
  EXPECT_TRUE(state.items[0].ops.empty());
  EXPECT_FALSE(finished);
  EXPECT_TRUE(service->calls(Op::redact).empty());
}

TEST_F(BatchRun, EveryOperationStartsQueuedSkippedOrTooBig) {
  // One row is one operation on one file, with the state it must have when the run starts.
  struct Case {
    std::string name;
    std::uint64_t size;
    Operation op;
    Status status;
    std::string message;
  };
  // The limit is inclusive: 20 × 1024 × 1024 = 20,971,520 bytes is queued and one byte more is
  // refused. Messages count in millions of bytes, so that limit reads as 21 MB. It depends on the
  // operation as well as the file: clip.mp4 with 300 MB is under the 524.3 MB for redaction but
  // over the 104.9 MB for extraction.
  const std::vector<Case> cases = {
      {"exact.pdf", 20'971'520, Operation::Extract, Status::Queued, "(none)"},
      {"over.pdf", 20'971'521, Operation::Extract, Status::Error, "Too big for the narv (21 MB max)"},
      {"clip.mp4", 300'000'000, Operation::PiiRedact, Status::Queued, "(none)"},
      {"clip.mp4", 300'000'000, Operation::Extract, Status::Error, "Too big for the narv (104.9 MB max)"},
      {"huge.mp4", 2'000'000'000, Operation::PiiRedact, Status::Error, "Too big for the narv (524.3 MB max)"},
      {"talk.mp3", 150'000'000, Operation::Extract, Status::Error, "Too big for the narv (104.9 MB max)"},
      {"bundle.zip", 10, Operation::Extract, Status::Skipped, "The narv can't chew this file type"},
      {"bundle.zip", 10, Operation::Share, Status::Queued, "(none)"},
  };
  std::vector<std::filesystem::path> files;
  // Only the previous name is compared, so rows for the same file must stay next to each other or
  // it would be created and added twice.
  for (const auto& c : cases)
    if (files.empty() || files.back().filename() != c.name) files.push_back(file(c.name, "", c.size));
  // Holds every call, so the started state is what the run gave before any step.
  prepare(files, {Operation::Extract, Operation::PiiRedact, Operation::Share});
  run();
  auto state = started();
  ASSERT_TRUE(state.running);
  ASSERT_TRUE(state.started_at.has_value());
  for (const auto& c : cases) {
    // Found by name, because the eight rows share six files and row numbers don't match item
    // positions.
    auto i = std::find_if(state.items.begin(), state.items.end(),
                          [&](const auto& it) { return it.file.filename == c.name; });
    ASSERT_NE(i, state.items.end());
    const auto& s = i->ops.at(c.op);
    EXPECT_EQ(s.status, c.status) << c.name << " " << c.op.name();
    EXPECT_EQ(message_of(s), c.message) << c.name << " " << c.op.name();
  }
  auto after = batch->snapshot();
  EXPECT_FALSE(after.running);
  EXPECT_FALSE(after.started_at.has_value());
}

TEST_F(BatchRun, ResumeKeepsFinishedWorkAndTakesUpTheRest) {
  prepare({file("a.pdf")}, {Operation::Extract, Operation::PiiDetect});
  service->answer<Op::extract>(std::vector{text_result({"text"})});
  // Detection fails while extraction succeeds, which leaves one finished and one failed operation
  // to resume from.
  service->answer<Op::detect_pii>(NarvError::offline());
  auto first = run();
  EXPECT_EQ(op_state(first, 0, Operation::PiiDetect).status, Status::Error);

  service->answer<Op::detect_pii>(std::vector{pii_result()});
  auto resumed = run(true);
  EXPECT_EQ(op_state(resumed, 0, Operation::Extract).status, Status::Done);
  EXPECT_EQ(op_state(resumed, 0, Operation::PiiDetect).status, Status::Done);
  EXPECT_EQ(service->count(Op::extract), 1u);

  // Without resume both start again; extract is filled from the kept text, not asked again.
  forget_published();
  run(false);
  auto restarted = started();
  EXPECT_EQ(op_state(restarted, 0, Operation::Extract).status, Status::Queued);
  EXPECT_EQ(op_state(restarted, 0, Operation::PiiDetect).status, Status::Queued);
  EXPECT_EQ(service->count(Op::extract), 1u);
  // One detection call in each of the three runs: the offline failure, the resumed run and the
  // fresh start. Being offline therefore earns no second pass within a run.
  EXPECT_EQ(service->count(Op::detect_pii), 3u);
}

TEST_F(BatchRun, OperationsSelectedOrFilesAddedDuringARunTakeNoPart) {
  prepare({file("a.pdf")}, {Operation::Extract});
  // The hook changes the batch while the extract call is under way. What a run works on is settled
  // at its start, so the new operation and the new file get no state from it.
  service->on_call([&](const narv::testing::Call& call, std::stop_token) {
    if (call.op != Op::extract) return;
    batch->set_selected({Operation::Extract, Operation::PiiDetect});
    batch->add({folder / "b.pdf"});
  });
  // Created before the run, so that the add in the hook finds a readable file.
  file("b.pdf");
  auto state = run();
  EXPECT_EQ(state.items[0].ops.count(Operation::PiiDetect), 0u);
  ASSERT_EQ(state.items.size(), 2u);
  EXPECT_TRUE(state.items[1].ops.empty());
  EXPECT_EQ(service->count(Op::detect_pii), 0u);
}

// The exchange under way is cut off only once what the run had not done is marked stopped: the
// cut-off exchange then fails a file that is stopped already and takes nothing from it. Cut off
// first, its failure could come before the mark and read as the file's own.
TEST_F(BatchRun, AStopMarksWhatIsNotDoneBeforeItCutsTheExchangeOff) {
  prepare({file("a.pdf")}, {Operation::Extract});
  std::optional<Status> when_cut;
  std::atomic<bool> asked{false};
  service->on_call([&](const narv::testing::Call& call, std::stop_token stop) {
    if (call.op != Op::extract) return;
    // The callback runs at the moment the stop reaches this exchange and records the file's status
    // just then. Its destructor waits for a callback still running on another thread, so when_cut
    // is written before the call fails.
    std::stop_callback cut(stop, [&] { when_cut = op_state(batch->snapshot(), 0, Operation::Extract).status; });
    // Set only after the callback is registered. The test asks for the stop once it sees this, so
    // the callback is in place by then.
    asked = true;
    // The time limit ends the loop even if the stop never arrives, and the test then fails instead
    // of hanging.
    const auto given_up = std::chrono::steady_clock::now() + narv::testing::kWaitLimit;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < given_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Fails as a cut-off connection would. The file must still read Stopped at the end, not Error.
    throw NarvError::offline();
  });
  std::stop_source owner;
  // run() blocks until the batch is through, so it needs its own thread for the test to stop it
  // midway.
  auto running = std::async(std::launch::async, [&] { batch->run(false, owner.get_token()); });
  ASSERT_TRUE(narv::testing::eventually([&] { return asked.load(); }));
  owner.request_stop();
  running.get();
  EXPECT_EQ(when_cut, Status::Stopped);
  EXPECT_EQ(op_state(batch->snapshot(), 0, Operation::Extract).status, Status::Stopped);
}

TEST_F(BatchRun, GroupsAreBoundByCountAndTotalSize) {
  struct Case {
    std::string name;
    std::size_t files;
    std::string ext;
    std::uint64_t size;
    OperationSet ops;
    Op call;
    std::vector<std::size_t> groups;
  };
  // Ten files make a full group, but only three when summaries are asked for too. Size counts as
  // well: two 90 MB files, 180 MB, go together, while a third would bring the group to 270 MB and
  // starts a new one.
  const std::vector<Case> cases = {
      {"eleven files for detection", 11, "pdf", 10, {Operation::PiiDetect}, Op::detect_pii, {10, 1}},
      {"eleven files for extraction", 11, "pdf", 10, {Operation::Extract}, Op::extract, {10, 1}},
      {"four with summaries", 4, "pdf", 10, {Operation::Extract, Operation::Summarise}, Op::extract, {3, 1}},
      {"three audio files of 90 MB", 3, "mp3", 90'000'000, {Operation::PiiDetect}, Op::detect_pii, {2, 1}},
      {"eleven files to redact", 11, "pdf", 10, {Operation::PiiRedact}, Op::redact, {10, 1}},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each row keeps the calls of one case out of the group sizes of the next.
    BatchFixture f;
    std::vector<std::filesystem::path> files;
    for (std::size_t i = 0; i < c.files; ++i) files.push_back(f.file(fmt::format("f{}.{}", i, c.ext), "", c.size));
    f.prepare(files, c.ops);
    f.run();
    EXPECT_EQ(f.group_sizes(c.call), c.groups) << c.name;
  }
}

TEST_F(BatchRun, AFailedGroupMarksOnlyItsFilesAndTheNextGroupStillRuns) {
  prepare(numbered_files(11), {Operation::PiiDetect});
  // The error answers the first group of ten, and the single result is for the group holding only
  // the eleventh file.
  service->answer<Op::detect_pii>(NarvError::api("The narv is full", 503));
  service->answer<Op::detect_pii>(std::vector{pii_result()});
  auto state = run();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(op_state(state, i, Operation::PiiDetect).status, Status::Error);
    EXPECT_EQ(message_of(op_state(state, i, Operation::PiiDetect)), "The narv is full");
  }
  EXPECT_EQ(op_state(state, 10, Operation::PiiDetect).status, Status::Done);
}

TEST_F(BatchRun, AWorkerThatWasWakingUpIsRetriedExactlyOnce) {
  prepare({file("a.pdf"), file("b.pdf")}, {Operation::PiiDetect});
  // The wording matters: "took too long" is what marks a worker as still waking up, and only then
  // does a failed group get its second pass.
  auto waking = NarvError::api("The narv took too long to chew this", 504);
  service->answer<Op::detect_pii>(waking);
  service->answer<Op::detect_pii>(std::vector{pii_result(), pii_result()});
  auto state = run();
  EXPECT_EQ(service->count(Op::detect_pii), 2u);
  EXPECT_EQ(op_state(state, 0, Operation::PiiDetect).status, Status::Done);
  // While waiting for the second pass the files said why.
  auto all = published();
  // Looks through the published states because the retry note is gone by the end of the run. Both
  // guards are needed: states from before the files were added have no items, and at() throws when
  // the operation has no entry.
  bool retrying = std::any_of(all.begin(), all.end(), [](const BatchState& s) {
    return !s.items.empty() && s.items[0].ops.count(Operation::PiiDetect) &&
           s.items[0].ops.at(Operation::PiiDetect).status == Status::Queued &&
           s.items[0].ops.at(Operation::PiiDetect).message == std::string(batch::kRetrying);
  });
  EXPECT_TRUE(retrying);

  // Failing again stays an error: there is no third pass.
  service->answer<Op::detect_pii>(waking).answer<Op::detect_pii>(waking).answer<Op::detect_pii>(
      std::vector{pii_result()});
  // Starting over asks twice more, 2 + 2 = 4, and uses up both errors. The good answer queued
  // behind them stays unused, which shows that no third attempt was made.
  state = run();
  EXPECT_EQ(service->count(Op::detect_pii), 4u);
  EXPECT_EQ(op_state(state, 1, Operation::PiiDetect).status, Status::Error);
  EXPECT_EQ(message_of(op_state(state, 1, Operation::PiiDetect)), waking.what());
}

TEST_F(BatchRun, TheFinishedHookGetsEveryItemAfterTheListenerSawTheEnd) {
  prepare({file("a.pdf"), file("notes.zip")}, {Operation::Extract});
  std::vector<BatchItem> items;
  bool listener_saw_end = false;
  // The end is published before this hook is called, so the last published state already has
  // running as false. The zip file is handed over too, although extraction can't take it.
  batch->set_on_finished([&](const std::vector<BatchItem>& all, const std::optional<OpState>& combined) {
    items = all;
    auto last = published().back();
    listener_saw_end = !last.running;
    EXPECT_FALSE(combined.has_value());
  });
  run();
  EXPECT_EQ(items.size(), 2u);
  EXPECT_TRUE(listener_saw_end);
}

// The run's requests and publishes give way to the window and its page; the task that asked
// for the run keeps its own priority for what it does next.
TEST_F(BatchRun, ItsWorkRunsAtBackgroundPriorityAndTheCallerKeepsItsOwn) {
  using Priority = std::pair<int, int>;
  // Both values are those of the calling thread: 0 means the caller for sched_getscheduler, and on
  // Linux getpriority with a thread id gives that thread's own nice value.
  auto priority = [] {
    return Priority{sched_getscheduler(0), getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()))};
  };
  prepare({file("a.pdf")}, {Operation::Extract});
  // The service hook and the listener both write to seen and may be called from different threads.
  std::mutex mutex;
  std::vector<Priority> seen;
  service->on_call([&](const narv::testing::Call& call, std::stop_token) {
    if (call.op != Op::extract) return;  // not the wake-up the files' adding made
    std::lock_guard lock(mutex);
    seen.push_back(priority());
  });
  // Set after prepare, so states published while adding files, at the caller's priority, aren't
  // recorded.
  batch->set_listener([&](const BatchState&) {
    std::lock_guard lock(mutex);
    seen.push_back(priority());
  });
  const Priority caller = priority();
  run();
  // Lowering the caller for the run and raising it again afterwards wouldn't do: without special
  // rights a Linux thread generally can't undo a higher nice value.
  EXPECT_EQ(priority(), caller);
  std::lock_guard lock(mutex);
  ASSERT_GE(seen.size(), 3u);  // the start, the extraction, the end
  for (const auto& p : seen) EXPECT_EQ(p, (Priority{SCHED_BATCH, 19}));
}

TEST(BatchHelpers, FoundPiiAndOutcomeLines) {
  BatchItem item;
  item.file.filename = "report.pdf";
  // With no detection or redaction on record there is nothing to go by, and the answer is no.
  EXPECT_FALSE(batch::found_pii(item));
  item.ops[Operation::PiiRedact] = OpState{Status::Done, std::nullopt,
                                           OpResult{OpResult::PiiRedact{"/x", std::nullopt}}};
  EXPECT_TRUE(batch::found_pii(item));  // a redaction that did not count
  item.ops[Operation::PiiRedact] = OpState{Status::Done, std::nullopt, OpResult{OpResult::PiiRedact{"/x", 0}}};
  EXPECT_FALSE(batch::found_pii(item));
  // Two faces without a single entity count as PII, and this finding outweighs the redaction's
  // count of 0.
  item.ops[Operation::PiiDetect] = OpState{Status::Done, std::nullopt, OpResult{OpResult::PiiDetect{{}, 2}}};
  EXPECT_TRUE(batch::found_pii(item));

  // The line is filename, the operation's display name and the message. Without a message the
  // status supplies the ending: "failed" for Error and "skipped" for Skipped.
  EXPECT_EQ(batch::outcome_line(item, Operation::PiiRedact, OpState{Status::Skipped, std::string(batch::kCantChew)}),
            "report.pdf: Redact: The narv can't chew this file type");
  EXPECT_EQ(batch::outcome_line(item, Operation::PiiDetect, OpState{Status::Error}), "report.pdf: Sniff PII: failed");
  EXPECT_EQ(batch::outcome_line(item, Operation::Share, OpState{Status::Skipped}), "report.pdf: Share: skipped");
}

TEST(BatchHelpers, ChatDocumentsAreTheItemsWithText) {
  BatchState state;
  state.items.resize(3);
  state.items[0].file.filename = "a.pdf";
  // Chunks are joined by a blank line, as in the extracted text. Having extracted text is what
  // decides: b.pdf has none and is left out, while c.pdf is kept with a token count of 0.
  state.items[0].extracted = Extracted{{"one", "two", "three"}, std::nullopt, 3};
  state.items[1].file.filename = "b.pdf";
  state.items[2].file.filename = "c.pdf";
  state.items[2].extracted = Extracted{{"c"}, std::nullopt, 0};
  EXPECT_EQ(batch::chat_documents(state),
            (std::vector<api::ChatDocument>{{"a.pdf", "one\n\ntwo\n\nthree"}, {"c.pdf", "c"}}));
}

// Matches phrases without regard to case. No message at all, or a general failure such as "Request
// failed", doesn't count as a worker still starting.
TEST(BatchHelpers, LooksNotReadyByTheServicesWordsAlone) {
  EXPECT_FALSE(batch::looks_not_ready(std::nullopt));
  EXPECT_FALSE(batch::looks_not_ready("Request failed"));
  EXPECT_TRUE(batch::looks_not_ready("The worker TOOK TOO LONG"));
  EXPECT_TRUE(batch::looks_not_ready("It didn't answer in time"));
}

}  // namespace
