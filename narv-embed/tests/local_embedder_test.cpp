#include "narv/embed/local_embedder.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sched.h>
#include <sstream>
#include <sys/resource.h>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "narv/embed/model_folder.hpp"
#include "narv/embed/query_vector.hpp"
#include "narv/platform/runtime.hpp"
#include "narv/testing/self_process.hpp"
#include "narv/testing/temp_dir.hpp"
#include "narv/testing/wait_limit.hpp"
#include "tiny_model.hpp"

namespace narv::embed {
namespace {

using narv::testing::TempDir;

constexpr const char* kNotReady = "Semantic search isn't ready: its model hasn't been downloaded yet.";

double length(const Vector& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return std::sqrt(sum);
}

class LocalEmbedderTest : public ::testing::Test {
 protected:
  LocalEmbedderTest() { testing::install_tiny_model(dir_.path()); }

  LocalEmbedder make() { return LocalEmbedder(dir_.path(), LocalEmbedderOptions{1}); }

  static std::map<std::string, Vector> reference() {
    auto json = nlohmann::json::parse(testing::read_tiny("reference.json"));
    std::map<std::string, Vector> out;
    for (auto& [text, v] : json.items()) out[text] = v.get<Vector>();
    return out;
  }

  TempDir dir_;
};

TEST_F(LocalEmbedderTest, VectorsMatchTheNumpyReference) {
  auto embedder = make();
  auto ref = reference();
  std::vector<std::string> texts;
  for (const auto& [text, v] : ref) texts.push_back(text);
  auto vectors = embedder.embed_documents(texts);
  ASSERT_EQ(vectors.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& want = ref[texts[i]];
    ASSERT_EQ(vectors[i].size(), want.size()) << texts[i];
    for (std::size_t j = 0; j < want.size(); ++j) EXPECT_NEAR(vectors[i][j], want[j], 1e-5) << texts[i] << " " << j;
  }
}

TEST_F(LocalEmbedderTest, VectorsHaveUnitLengthExceptTheZeroVector) {
  auto embedder = make();
  auto vectors = embedder.embed_documents({"hello world", "a river of stone", "zero fish", "", "blorp"});
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    if (i == 2) {
      EXPECT_EQ(length(vectors[i]), 0.0);
      continue;
    }
    EXPECT_NEAR(length(vectors[i]), 1.0, 1e-6) << i;
  }
  EXPECT_NEAR(length(embedder.embed_query("hello")), 1.0, 1e-6);
}

TEST_F(LocalEmbedderTest, ATextGetsTheSameVectorAloneAndInsideABatchOf17) {
  auto embedder = make();
  // Lengths that differ, so batches are padded and texts are regrouped by length.
  std::vector<std::string> texts;
  const char* words[] = {"fish", "river", "stone", "water", "pond", "the", "a"};
  for (int i = 0; i < 17; ++i) {
    std::string t;
    for (int j = 0; j <= (i * 7) % 11; ++j) t += std::string(words[(i + j) % 7]) + " ";
    texts.push_back(t);
  }
  auto together = embedder.embed_documents(texts);
  ASSERT_EQ(together.size(), 17u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto alone = embedder.embed_documents({texts[i]});
    ASSERT_EQ(alone.size(), 1u);
    // Padding changes the shapes the kernels sum over, so only float rounding may differ.
    ASSERT_EQ(alone[0].size(), together[i].size());
    for (std::size_t j = 0; j < alone[0].size(); ++j) EXPECT_NEAR(alone[0][j], together[i][j], 1e-6) << i;
  }
}

TEST_F(LocalEmbedderTest, TheQueryPrefixChangesTheVector) {
  auto embedder = make();
  auto query = embedder.embed_query("hello world");
  auto document = embedder.embed_documents({"hello world"})[0];
  EXPECT_NE(query, document);
  auto prefixed = embedder.embed_documents({"Represent this sentence for searching relevant passages: hello world"})[0];
  EXPECT_EQ(query, prefixed);
}

TEST_F(LocalEmbedderTest, AnEmptyListGivesNoVectors) {
  auto embedder = make();
  EXPECT_TRUE(embedder.embed_documents({}).empty());
}

TEST(LocalEmbedderNoModelTest, IdentifierAndThresholdNeedNoFiles) {
  TempDir dir;
  LocalEmbedder embedder(dir.path() / "nothing-here");
  EXPECT_EQ(embedder.identifier(), "onnx-bge-small-en-v1.5-q@aa8f8b0");
  EXPECT_FLOAT_EQ(embedder.min_similarity(), 0.55f);
}

TEST(LocalEmbedderNoModelTest, AnIncompleteFolderIsNotReadyAndNothingIsLoaded) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& folder)> spoil;
  };
  const Case cases[] = {
      {"no folder at all", [](const std::filesystem::path& folder) { std::filesystem::remove_all(folder); }},
      {"one file missing",
       [](const std::filesystem::path& folder) { std::filesystem::remove(folder / "config.json"); }},
      {"one file a byte short",
       [](const std::filesystem::path& folder) {
         auto text = testing::read_tiny("tokenizer_config.json");
         std::filesystem::remove(folder / "tokenizer_config.json");
         std::ofstream(folder / "tokenizer_config.json") << text.substr(1);
       }},
      {"the model a byte long",
       [](const std::filesystem::path& folder) {
         std::filesystem::remove(folder / "model_optimized.onnx");
         std::ofstream out(folder / "model_optimized.onnx");
         out << testing::read_tiny("model_optimized.onnx") << ' ';
       }},
      {"a link to nothing",
       [](const std::filesystem::path& folder) {
         std::filesystem::remove(folder / "special_tokens_map.json");
         std::filesystem::create_symlink(folder / "gone", folder / "special_tokens_map.json");
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    testing::install_tiny_model(dir.path());
    c.spoil(ModelFolder(dir.path()).path());
    EXPECT_FALSE(ModelFolder(dir.path()).is_ready()) << c.what;
    LocalEmbedder embedder(dir.path(), LocalEmbedderOptions{1});
    for (int query = 0; query < 2; ++query) {
      try {
        if (query) embedder.embed_query("hello");
        else embedder.embed_documents({"hello"});
        ADD_FAILURE() << c.what;
      } catch (const EmbedError& e) {
        EXPECT_EQ(e.kind(), EmbedError::Kind::NotReady) << c.what;
        EXPECT_STREQ(e.what(), kNotReady);
      }
    }
    EXPECT_EQ(embedder.load_count(), 0u) << c.what;
  }
}

TEST(LocalEmbedderNoModelTest, AModelDownloadedLaterIsPickedUpWithoutARestart) {
  TempDir dir;
  LocalEmbedder embedder(dir.path(), LocalEmbedderOptions{1});
  EXPECT_THROW(embedder.embed_documents({"fish"}), EmbedError);
  testing::install_tiny_model(dir.path());
  EXPECT_EQ(embedder.embed_documents({"fish"}).size(), 1u);
  EXPECT_EQ(embedder.load_count(), 1u);
}

TEST(LocalEmbedderNoModelTest, AModelThatCannotBeBuiltFailsAndIsTriedAgain) {
  TempDir dir;
  testing::install_tiny_model(dir.path());
  auto folder = ModelFolder(dir.path()).path();
  std::filesystem::remove(folder / "model_optimized.onnx");
  {
    std::ofstream out(folder / "model_optimized.onnx");
    out << std::string(model::files[0].size, 'x');
  }
  LocalEmbedder embedder(dir.path(), LocalEmbedderOptions{1});
  try {
    embedder.embed_query("fish");
    ADD_FAILURE();
  } catch (const EmbedError& e) {
    EXPECT_EQ(e.kind(), EmbedError::Kind::Model);
    EXPECT_EQ(std::string(e.what()).rfind("The search model failed: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(embedder.load_count(), 0u);
  std::filesystem::remove(folder / "model_optimized.onnx");
  std::filesystem::create_symlink(testing::tiny_model_files() / "model_optimized.onnx",
                                  folder / "model_optimized.onnx");
  EXPECT_EQ(embedder.embed_query("fish").size(), 16u);
  EXPECT_EQ(embedder.load_count(), 1u);
}

TEST_F(LocalEmbedderTest, TwoFirstCallersAtOnceLoadTheModelOnce) {
  auto embedder = make();
  std::vector<Vector> a, b;
  {
    std::jthread one([&] { a = embedder.embed_documents({"hello world", "fish"}); });
    std::jthread two([&] { b = {embedder.embed_query("fish")}; });
  }
  EXPECT_EQ(embedder.load_count(), 1u);
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0], embedder.embed_documents({"hello world"})[0]);
}

TEST_F(LocalEmbedderTest, AStoppedWaitEndsTheCall) {
  auto embedder = make();
  std::stop_source stop;
  stop.request_stop();
  std::vector<std::string> texts(64, "fish river");
  EXPECT_THROW(embedder.embed_documents(texts, stop.get_token()), EmbedError);
}

}  // namespace
}  // namespace narv::embed

namespace narv::embed {
namespace {

// Queries asked while a backfill runs and the backfill itself each get exactly their own vectors,
// also where the two inferences share the session's pool.
TEST_F(LocalEmbedderTest, QueriesDuringABackfillAndTheBackfillGetTheirOwnVectors) {
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) texts.push_back(i % 2 ? "the river stone fish water" : "alpha beta gamma delta");
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    LocalEmbedder embedder(dir_.path(), LocalEmbedderOptions{threads});
    const auto river = embedder.embed_documents({texts[1]})[0];
    const auto alpha = embedder.embed_documents({texts[0]})[0];
    const auto query = embedder.embed_query("fish");
    std::vector<Vector> backfill;
    std::atomic<bool> done{false};
    std::jthread worker([&] {
      backfill = embedder.embed_documents(texts);
      done = true;
    });
    int asked = 0;
    while (!done || asked < 3) {
      EXPECT_EQ(embedder.embed_query("fish"), query);
      ++asked;
    }
    worker.join();
    ASSERT_EQ(backfill.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
      for (std::size_t j = 0; j < river.size(); ++j) ASSERT_NEAR(backfill[i][j], (i % 2 ? river : alpha)[j], 1e-6) << i;
  }
}

// The threads of this process with the scheduling policy `policy` at niceness `nice`.
std::size_t threads_at(int policy, int nice) {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto after_name = stat.rfind(')');
    if (after_name == std::string::npos) continue;
    std::istringstream fields(stat.substr(after_name + 1));
    std::string field, niceness;
    for (int i = 0; i < 17; ++i) fields >> niceness;  // from the state to the niceness
    for (int i = 0; i < 22; ++i) fields >> field;     // on to the policy
    if (niceness == std::to_string(nice) && field == std::to_string(policy)) ++count;
  }
  return count;
}
std::size_t gentle_threads() { return threads_at(SCHED_OTHER, 10); }
std::size_t idle_threads() { return threads_at(SCHED_IDLE, 19); }

// A backfill's inferences are called from a thread of gentle priority, which a query's threads
// take the processor from yet which still goes on beside other work; the session's pool keeps
// normal priority, since a query's parallel steps wait for the pool thread that took each share,
// and nothing of the embedder runs at the idle policy, which other work starves.
TEST_F(LocalEmbedderTest, ABackfillEmbedsAtGentlePriorityAndQueriesAndThePoolDoNot) {
  // A test run that is itself at a lower priority has every thread there.
  if (getpriority(PRIO_PROCESS, 0) >= 10) GTEST_SKIP() << "the test runs at background priority itself";
  LocalEmbedder embedder(dir_.path(), LocalEmbedderOptions{2});
  const auto query = embedder.embed_query("fish");
  EXPECT_EQ(gentle_threads() + idle_threads(), 0u) << "the query's threads and the session's pool";
  const std::vector<std::string> texts(64, "the river stone fish water");
  std::atomic<bool> seen{false};
  {
    std::jthread backfills([&] {
      while (!seen) embedder.embed_documents(texts);
    });
    EXPECT_TRUE(narv::testing::eventually([] { return gentle_threads() == 1; }));
    EXPECT_EQ(idle_threads(), 0u);
    seen = true;
  }
  EXPECT_EQ(gentle_threads() + idle_threads(), 0u);
  EXPECT_EQ(embedder.embed_query("fish"), query);
  EXPECT_EQ(gentle_threads() + idle_threads(), 0u);
}

// A pass keeps the blocking-work pool busy (files being read, passages whose entities are being
// found, more of them queued); a question asked meanwhile gets its vector at once, not after all
// of that.
TEST_F(LocalEmbedderTest, AQueryIsEmbeddedAtOnceWhileThePoolIsBusyWithOtherWork) {
  auto embedder = make();
  const auto alone = embedder.embed_query("fish");
  auto& pool = runtime::Runtime::shared().blocking();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<runtime::Task<void>> busy;
  for (std::size_t i = 0; i < pool.thread_count() + 2; ++i) busy.push_back(pool.spawn([released] { released.wait(); }));
  auto query = std::async(std::launch::async, [&] { return embedder.embed_query("fish"); });
  const bool answered = query.wait_for(narv::testing::kWaitLimit) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(answered) << "the query waited for the pool's work";
  EXPECT_EQ(query.get(), alone);
  for (auto& task : busy) task.wait();
}

// A search starts its query's vector and looks up its words meanwhile: the vector it gets, in
// every pond searched side by side, is the one the query gets when asked outright, and none when
// the model can't make one.
TEST_F(LocalEmbedderTest, AQueryStartedBesideOtherWorkGetsTheVectorOfOneAskedOutright) {
  auto embedder = std::make_shared<LocalEmbedder>(dir_.path(), LocalEmbedderOptions{1});
  const auto alone = embedder->embed_query("fish");
  QueryVector started(embedder, "fish");
  std::vector<std::future<std::optional<Vector>>> searches;
  for (int i = 0; i < 4; ++i) searches.push_back(std::async(std::launch::async, [&] { return started.get(); }));
  for (auto& search : searches) EXPECT_EQ(search.get(), alone);
  TempDir no_model;
  QueryVector missing(std::make_shared<LocalEmbedder>(no_model.path()), "fish");
  EXPECT_FALSE(missing.get().has_value());
}

std::size_t threads_of_this_process() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Queries and documents run in one session of the model, which holds the weights once: loading
// it starts one pool of threads for an inference, not one for each kind of text.
TEST_F(LocalEmbedderTest, QueriesAndDocumentsShareOneSessionOfTheModel) {
  // A first model, without a pool, leaves the runtime and its own pools started.
  make().embed_documents({"fish"});
  const auto before = threads_of_this_process();
  LocalEmbedder embedder(dir_.path(), LocalEmbedderOptions{3});
  embedder.embed_query("fish");
  embedder.embed_documents({"the river stone"});
  EXPECT_EQ(threads_of_this_process(), before + 3)
      << "the one pool's two threads beside the caller's, and the embedder's worker for queries";
}

// A model whose output can't be read as vectors fails with the model's sentence, never a crash
// or vectors made of other numbers.
TEST(LocalEmbedderOddModelTest, AnOutputThatIsNotVectorsOfFloatsFailsTheModel) {
  struct Case {
    const char* model;
    const char* reason;
  };
  for (const Case& c : {Case{"odd-float16.onnx", "the model's output isn't made of 32-bit floating-point numbers"},
                        Case{"odd-int8.onnx", "the model's output isn't made of 32-bit floating-point numbers"},
                        Case{"odd-empty-sequence.onnx", "the model's output is empty"}}) {
    SCOPED_TRACE(c.model);
    TempDir dir;
    testing::install_tiny_model(dir.path());
    const auto model = ModelFolder(dir.path()).path() / "model_optimized.onnx";
    std::filesystem::remove(model);
    std::filesystem::create_symlink(testing::tiny_model_files() / c.model, model);
    LocalEmbedder embedder(dir.path(), LocalEmbedderOptions{1});
    try {
      embedder.embed_documents({"hello world"});
      ADD_FAILURE() << "no failure";
    } catch (const EmbedError& e) {
      EXPECT_EQ(e.kind(), EmbedError::Kind::Model);
      EXPECT_EQ(std::string(e.what()), std::string("The search model failed: ") + c.reason);
    }
  }
}

constexpr const char* kLongCommandLineModels = "NARV_TEST_LONG_COMMAND_LINE_MODELS";

// Run only as a child of the test below, with a long command line.
TEST(LocalEmbedderLongCommandLineChild, Embeds) {
  const char* models = std::getenv(kLongCommandLineModels);
  if (!models) GTEST_SKIP() << "only run as a child with a long command line";
  LocalEmbedder embedder(models, LocalEmbedderOptions{1});
  EXPECT_EQ(embedder.embed_documents({"hello world"}).size(), 1u);
}

// A file-manager action on hundreds of files gives the program a command line of many
// kilobytes; the first embedding must not overflow the stack on it.
TEST_F(LocalEmbedderTest, EmbedsWhateverTheLengthOfTheCommandLine) {
  std::string files;
  while (files.size() < 100'000) files += "/home/someone/Documents/a file with a long name.pdf ";
  auto child = narv::testing::spawn_self("LocalEmbedderLongCommandLineChild.*", {files},
                                         {std::string(kLongCommandLineModels) + "=" + dir_.path().string()});
  EXPECT_EQ(narv::testing::wait_for_exit(child), 0) << "128 and more: ended by a signal";
}

}  // namespace
}  // namespace narv::embed
