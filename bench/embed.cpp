// Local embedder figures on a randomly initialised model of the real model's shape (12 layers,
// hidden 384, 12 heads, intermediate 1536, vocabulary 30522, int8 matrix products; generated at
// build time by tools/make_embed_model.py): passages/s of our embedder and of a raw ONNX Runtime
// loop over the same pre-tokenised inputs with the same threads, at 64, 128 and 256 tokens;
// single-query latency, alone and during a long backfill; peak memory; tokenizer speed.
//
// usage: bench_embed [THREADS]   (default: 8)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>

#include "narv/embed/local_embedder.hpp"
#include "narv/embed/model_folder.hpp"
#include "narv/embed/tokenizer.hpp"
#include "narv/platform/files.hpp"
#include "narv/testing/temp_dir.hpp"

namespace {

using namespace narv::embed;
using Clock = std::chrono::steady_clock;
namespace files = narv::platform::files;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double peak_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  return 0;
}

std::string percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return fmt::format("p50 {:.2f} ms, p95 {:.2f} ms, max {:.2f} ms", ms[ms.size() / 2], ms[ms.size() * 95 / 100],
                     ms.back());
}

std::string read(const std::filesystem::path& path) {
  std::string out;
  if (files::read_all(path, out)) throw std::runtime_error("cannot read " + path.string());
  return out;
}

// Texts of `tokens` tokens each ([CLS] and [SEP] included): words of the vocabulary "w{n}".
std::vector<std::string> passages(std::size_t count, std::size_t tokens, std::mt19937& rng) {
  std::uniform_int_distribution<int> word(0, 30000);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string t;
    for (std::size_t j = 0; j + 2 < tokens; ++j) t += fmt::format("w{} ", word(rng));
    out.push_back(std::move(t));
  }
  return out;
}

// The raw loop: one session built the same way, batches of 16 of equal length, CLS read out.
struct Raw {
  Ort::Env env{ORT_LOGGING_LEVEL_ERROR, "bench"};
  std::unique_ptr<Ort::Session> session;

  Raw(const std::string& bytes, int threads) {
    Ort::SessionOptions so;
    so.SetIntraOpNumThreads(threads);
    so.SetInterOpNumThreads(1);
    so.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
    so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    session = std::make_unique<Ort::Session>(env, bytes.data(), bytes.size(), so);
  }

  void run(const std::vector<std::vector<std::int64_t>>& ids, std::size_t start, std::size_t end) {
    std::size_t rows = end - start, seq = ids[start].size();
    std::vector<std::int64_t> in(rows * seq), mask(rows * seq, 1), types(rows * seq, 0);
    for (std::size_t r = 0; r < rows; ++r)
      std::copy(ids[start + r].begin(), ids[start + r].end(), in.begin() + r * seq);
    std::array<std::int64_t, 2> shape{static_cast<std::int64_t>(rows), static_cast<std::int64_t>(seq)};
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value values[] = {Ort::Value::CreateTensor<std::int64_t>(memory, in.data(), in.size(), shape.data(), 2),
                           Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), mask.size(), shape.data(), 2),
                           Ort::Value::CreateTensor<std::int64_t>(memory, types.data(), types.size(), shape.data(), 2)};
    const char* names[] = {"input_ids", "attention_mask", "token_type_ids"};
    const char* output = "last_hidden_state";
    auto out = session->Run(Ort::RunOptions{nullptr}, names, values, 3, &output, 1);
    volatile float sink = out[0].GetTensorData<float>()[0];
    (void)sink;
  }
};

// The peak memory of the raw loop alone, in a child process of its own: one session, the same
// warm-up, then the same texts in the batches our embedder cuts them into (16 texts, or fewer
// where they pass 1,024 tokens together: 4 of 256 tokens, 2 of 512).
double raw_peak_mib(const std::filesystem::path& generated, int threads) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return 0;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    Tokenizer tokenizer(TokenizerFiles{read(generated / "tokenizer.json"), read(generated / "config.json"),
                                       read(generated / "special_tokens_map.json"),
                                       read(generated / "tokenizer_config.json")});
    Raw raw(read(generated / "model_optimized.onnx"), threads);
    std::mt19937 rng(5);
    std::string words;
    for (int i = 0; i < 120; ++i) words += "warm ";
    std::vector<std::vector<std::int64_t>> warm(16, tokenizer.encode(words));
    raw.run(warm, 0, 16);
    raw.run(warm, 0, 1);
    for (auto [count, tokens, batch] : {std::tuple{64, 256, 4}, std::tuple{32, 512, 2}}) {
      std::vector<std::vector<std::int64_t>> ids;
      for (const auto& t : passages(static_cast<std::size_t>(count), static_cast<std::size_t>(tokens), rng))
        ids.push_back(tokenizer.encode(t));
      for (std::size_t s = 0; s < ids.size(); s += static_cast<std::size_t>(batch))
        raw.run(ids, s, std::min(ids.size(), s + static_cast<std::size_t>(batch)));
    }
    double peak = peak_mib();
    [[maybe_unused]] auto written = ::write(pipe_ends[1], &peak, sizeof peak);
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  double peak = 0;
  if (child < 0 || ::read(pipe_ends[0], &peak, sizeof peak) != sizeof peak) peak = 0;
  ::close(pipe_ends[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const std::filesystem::path generated = NARV_BENCH_MODEL_DIR;
  // Measured first, before this process holds anything of the runtime.
  const double raw_peak = raw_peak_mib(generated, threads);
  narv::testing::TempDir dir;
  ModelFolder folder(dir.path());
  std::filesystem::create_directories(folder.path());
  for (const auto& f : model::files)
    std::filesystem::create_symlink(generated / std::string(f.name), folder.path() / std::string(f.name));
  fmt::print("model: random weights of the real shape, int8 matrix products; {} threads\n", threads);

  std::mt19937 rng(5);
  LocalEmbedder embedder(dir.path(), LocalEmbedderOptions{threads});
  auto start = Clock::now();
  embedder.embed_documents({"w1 w2"});
  fmt::print("load with warm-up: {:.0f} ms, peak memory {:.0f} MiB\n", ms_since(start), peak_mib());

  embedder.embed_documents(passages(64, 256, rng));
  embedder.embed_documents(passages(32, 512, rng));
  fmt::print(
      "peak memory of our embedder, after runs at up to 512 tokens: {:.0f} MiB; of raw ONNX Runtime over the "
      "same texts, in a process of its own: {:.0f} MiB (ratio {:.2f}, goal <= 1.15)\n",
      peak_mib(), raw_peak, peak_mib() / raw_peak);
  // The raw loop's own tokenizer, made once the embedder's memory is measured: the raw child's
  // figure holds one tokenizer, as the embedder does.
  Tokenizer tokenizer(TokenizerFiles{read(generated / "tokenizer.json"), read(generated / "config.json"),
                                     read(generated / "special_tokens_map.json"),
                                     read(generated / "tokenizer_config.json")});

  // Ours and the raw loop take turns, three rounds each, and the best round of each counts: the
  // machine may be shared.
  Raw raw(read(generated / "model_optimized.onnx"), threads);
  struct Figure {
    std::size_t tokens;
    double ours = 0, raw = 0;
  };
  std::vector<Figure> figures;
  for (std::size_t tokens : {64, 128, 256}) {
    Figure f{tokens};
    std::size_t count = tokens == 256 ? 128 : 256;
    auto texts = passages(count, tokens, rng);
    std::vector<std::vector<std::int64_t>> ids;
    for (const auto& t : texts) ids.push_back(tokenizer.encode(t));
    raw.run(ids, 0, 16);
    raw.run(ids, 0, 16);
    for (int round = 0; round < 3; ++round) {
      start = Clock::now();
      embedder.embed_documents(texts);
      f.ours = std::max(f.ours, count / (ms_since(start) / 1000));
      start = Clock::now();
      for (std::size_t s = 0; s < ids.size(); s += 16) raw.run(ids, s, std::min(ids.size(), s + 16));
      f.raw = std::max(f.raw, count / (ms_since(start) / 1000));
    }
    fmt::print("{:3} tokens: ours {:6.1f} passages/s, raw {:6.1f} passages/s, ratio {:.2f}\n", f.tokens, f.ours, f.raw,
               f.ours / f.raw);
  }
  fmt::print("peak memory with our embedder and the raw loop's session: {:.0f} MiB\n", peak_mib());

  // Single queries, ours and the raw loop's taking turns, so both meet the same machine: the
  // same text, the query prefix included.
  std::vector<double> query_ms, raw_query_ms;
  for (int i = 0; i < 200; ++i) {
    const auto text = fmt::format("w{} w{} w{} w{} w{} w{}", i, i + 1, i + 2, i + 3, i + 4, i + 5);
    auto q = Clock::now();
    embedder.embed_query(text);
    query_ms.push_back(ms_since(q));
    const std::vector<std::vector<std::int64_t>> ids{
        tokenizer.encode("Represent this sentence for searching relevant passages: " + text)};
    q = Clock::now();
    raw.run(ids, 0, 1);
    raw_query_ms.push_back(ms_since(q));
  }
  auto p50 = [](std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  };
  auto p95 = [](std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() * 95 / 100];
  };
  fmt::print("single query (16 tokens with the prefix's unknown words), ours: {}\n", percentiles(query_ms));
  fmt::print("single query, raw ONNX Runtime in turn with ours: {}\n", percentiles(raw_query_ms));
  fmt::print("single query, ours / raw: p50 {:.2f}, p95 {:.2f} (goal <= 1.1)\n", p50(query_ms) / p50(raw_query_ms),
             p95(query_ms) / p95(raw_query_ms));

  // A backfill of 512 passages of 128 tokens, alone and then with a query every 100 ms.
  {
    auto texts = passages(512, 128, rng);
    start = Clock::now();
    auto quiet = embedder.embed_documents(texts);
    fmt::print("backfill of 512 passages at 128 tokens alone: {:.1f} passages/s\n", 512 / (ms_since(start) / 1000));
    std::atomic<bool> done{false};
    double backfill_ms = 0;
    std::vector<Vector> busy;
    std::thread backfill([&] {
      auto s = Clock::now();
      busy = embedder.embed_documents(texts);
      backfill_ms = ms_since(s);
      done = true;
    });
    std::vector<double> during;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    while (!done) {
      auto q = Clock::now();
      embedder.embed_query("w10 w20 w30 w40 w50");
      during.push_back(ms_since(q));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    backfill.join();
    fmt::print("the same backfill with queries: {:.1f} passages/s with {} queries answered during it\n",
               512 / (backfill_ms / 1000), during.size());
    fmt::print("query during the backfill: {}; p95 / raw alone's {:.2f} (goal <= 1.1)\n", percentiles(during),
               p95(during) / p95(raw_query_ms));
    // Queries run beside the backfill's inferences and never touch its batches: its vectors
    // are those of the quiet run exactly.
    double largest = 0;
    for (std::size_t i = 0; i < busy.size() && i < quiet.size(); ++i)
      for (std::size_t j = 0; j < busy[i].size(); ++j)
        largest = std::max(largest, static_cast<double>(std::fabs(busy[i][j] - quiet[i][j])));
    fmt::print("backfill vectors against those of the quiet run: largest element difference {:.2e}\n", largest);
  }

  // Batch company: one text alone and inside a batch of 16 others.
  {
    auto texts = passages(17, 40, rng);
    auto together = embedder.embed_documents(texts);
    double worst = 0, cosine = 1;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto alone = embedder.embed_documents({texts[i]});
      double dot = 0;
      for (std::size_t j = 0; j < alone[0].size(); ++j) {
        worst = std::max(worst, static_cast<double>(std::fabs(alone[0][j] - together[i][j])));
        dot += static_cast<double>(alone[0][j]) * together[i][j];
      }
      cosine = std::min(cosine, dot);
    }
    fmt::print("17 texts alone and in one call: largest element difference {:.2e}, lowest cosine {:.6f}\n", worst,
               cosine);
  }

  // Tokenizer speed on one core: vocabulary words with punctuation, and English prose whose
  // words this vocabulary lacks (the slowest path: every piece is looked up and fails).
  {
    std::string known, prose;
    std::uniform_int_distribution<int> word(0, 30000);
    while (known.size() < (8 << 20)) known += fmt::format("w{}, w{} w{}. ", word(rng), word(rng), word(rng));
    const char* english[] = {
        "The",   "quick", "brown",  "fox",      "jumps",          "over",   "the",      "lazy",    "dog", "and",
        "naïve", "café",  "owners", "reported", "(unexpectedly)", "strong", "results;", "revenue", "rose"};
    for (std::size_t i = 0; prose.size() < (8 << 20); ++i) prose += std::string(english[i % 19]) + " ";
    for (auto* text : {&known, &prose}) {
      std::size_t bytes = 0;
      start = Clock::now();
      for (std::size_t at = 0; at < text->size(); at += 2000) {
        auto piece = std::string_view(*text).substr(at, 2000);
        bytes += piece.size();
        (void)tokenizer.encode(piece);
      }
      fmt::print("tokenizer, {}: {:.1f} MB/s on one core\n", text == &known ? "vocabulary words" : "English prose",
                 bytes / 1e6 / (ms_since(start) / 1000));
    }
  }
  return 0;
}
