#include "narv/embed/local_embedder.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <optional>

#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>

#include "narv/embed/model_folder.hpp"
#include "narv/embed/tokenizer.hpp"
#include "narv/platform/files.hpp"
#include "narv/platform/own_stack.hpp"
#include "narv/platform/runtime.hpp"
#include "narv/platform/side_worker.hpp"

namespace narv::embed {
namespace {

namespace files = narv::platform::files;

constexpr std::size_t kBatch = 16;
// Padded tokens of one inference at most (a batch of long texts goes in parts): this bounds the
// attention's memory (16 texts of 512 tokens would need 200 MB for the scores alone), at no cost
// in throughput: on the model's shape 4 texts of 256 tokens run as fast per text as 16.
constexpr std::size_t kTokensPerInference = 1024;
constexpr std::string_view kQueryPrefix = "Represent this sentence for searching relevant passages: ";

// Half the cores this process may run on: those of its affinity mask (a process pinned to two
// cores of eight that ran four threads would have them wait on each other's spinning).
int default_threads() { return static_cast<int>(std::max<std::size_t>(1, runtime::usable_cores() / 2)); }

// Making the runtime's environment walks the process's command line recursively, a frame per
// character: a file-manager action with hundreds of files overflows a pool thread's stack. The
// environment is therefore made on a thread whose stack is sized for the command line.
std::size_t stack_for_command_line() {
  std::string command_line;
  if (files::read_all("/proc/self/cmdline", command_line)) command_line.clear();
  constexpr std::size_t kBase = 8u << 20;
  constexpr std::size_t kPerByte = 256;
  return kBase + command_line.size() * kPerByte;
}

// The runtime we ship has telemetry of its own: its first environment writes a device id and a
// database of events under ~/.cache and starts a thread that uploads them to its maker, with an
// HTTP client and TLS of its own. Nothing of a local pond may leave the computer. The only switch
// that stops all of it is a variable the runtime reads as it makes that environment; it is set
// here, while the program loads and no thread can be reading the environment (setting it later
// would race with the programs the passes start and the HTTP clients that read their proxy).
[[maybe_unused]] const bool telemetry_off = ::setenv("ORT_DISABLE_TELEMETRY", "1", 1) == 0;

Ort::Env& environment() {
  static std::optional<Ort::Env> env;
  static std::once_flag made;
  std::call_once(made, [] {
    runtime::run_on_own_stack(stack_for_command_line(), [] {
      env.emplace(ORT_LOGGING_LEVEL_ERROR, "narv-embed");
      // Should a later runtime no longer read the variable: no events are recorded either.
      env->DisableTelemetryEvents();
    });
  });
  return *env;
}

// The output must be 32-bit floats shaped [batch, sequence, hidden] or [batch, hidden]; a size
// the model fixes must not be 0. Sizes it leaves open (-1) are checked on every run.
void check_output(ONNXTensorElementDataType element, const std::vector<std::int64_t>& dims) {
  if (element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    throw std::runtime_error("the model's output isn't made of 32-bit floating-point numbers");
  if (dims.size() != 3 && dims.size() != 2) throw std::runtime_error("the model's output has an unexpected shape");
  for (auto d : dims)
    if (d == 0) throw std::runtime_error("the model's output is empty");
}

// Queries and documents share one session: a second one over the same model held everything
// again (handing both sessions the same initializers or prepacked weights saved nothing), three
// fifths of the memory of the first. The session runs a query's inference beside a document's,
// so a query never waits for a document inference to end. Its pool's threads keep normal
// priority: a query's parallel steps wait for the pool thread that took each share, and a pool
// thread at the idle policy (as they once were) was set aside by any other work on its processor,
// the query waiting with it. A document's calling thread runs at a gentle priority instead.
struct Model {
  Tokenizer tokenizer;
  Ort::Session session;
  std::vector<std::string> input_names;
  std::string output_name;

  // The unit vectors of one batch of token-id lists, in their order.
  std::vector<Vector> infer(const std::vector<const std::vector<std::int64_t>*>& batch) {
    const std::size_t rows = batch.size();
    std::size_t seq = 0;
    for (const auto* ids : batch) seq = std::max(seq, ids->size());
    std::vector<std::int64_t> ids(rows * seq, tokenizer.pad_id()), mask(rows * seq, 0), types(rows * seq, 0);
    for (std::size_t r = 0; r < rows; ++r) {
      std::copy(batch[r]->begin(), batch[r]->end(), ids.begin() + static_cast<std::ptrdiff_t>(r * seq));
      std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(r * seq), batch[r]->size(), 1);
      std::fill_n(types.begin() + static_cast<std::ptrdiff_t>(r * seq), batch[r]->size(), tokenizer.type_id());
    }
    const std::array<std::int64_t, 2> shape{static_cast<std::int64_t>(rows), static_cast<std::int64_t>(seq)};
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<Ort::Value> values;
    std::vector<const char*> names;
    for (const auto& name : input_names) {
      std::vector<std::int64_t>* data = name == "input_ids" ? &ids : name == "attention_mask" ? &mask : &types;
      values.push_back(
          Ort::Value::CreateTensor<std::int64_t>(memory, data->data(), data->size(), shape.data(), shape.size()));
      names.push_back(name.c_str());
    }
    const char* output = output_name.c_str();
    auto outputs = session.Run(Ort::RunOptions(), names.data(), values.data(), values.size(), &output, 1);
    auto info = outputs.at(0).GetTensorTypeAndShapeInfo();
    check_output(info.GetElementType(), info.GetShape());
    auto dims = info.GetShape();
    // [batch, sequence, hidden]: the first token's vector; [batch, hidden]: already pooled.
    if (dims[0] != static_cast<std::int64_t>(rows))
      throw std::runtime_error("the model gave the wrong number of vectors");
    for (auto d : dims)
      if (d < 1) throw std::runtime_error("the model gave an empty output");
    if (dims.size() == 3 && dims[1] > static_cast<std::int64_t>(seq))
      throw std::runtime_error("the model gave more positions than it was given");
    const auto hidden = static_cast<std::size_t>(dims.back());
    const std::size_t stride = dims.size() == 3 ? static_cast<std::size_t>(dims[1]) * hidden : hidden;
    if (info.GetElementCount() != rows * stride) throw std::runtime_error("the model's output has an unexpected shape");
    const float* data = outputs[0].GetTensorData<float>();
    std::vector<Vector> out(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      out[r].assign(data + r * stride, data + r * stride + hidden);
      double sum = 0;
      for (float v : out[r]) sum += static_cast<double>(v) * v;
      if (sum > 0) {
        auto norm = static_cast<float>(std::sqrt(sum));
        for (float& v : out[r]) v /= norm;
      }
    }
    return out;
  }
};

const char* const kFiles[] = {"tokenizer.json", "config.json", "special_tokens_map.json", "tokenizer_config.json",
                              "model_optimized.onnx"};

// A run's result; what a run throws reaches the caller as an EmbedError.
template <class T>
T result_of(const runtime::Task<T>& task) {
  try {
    return task.get();
  } catch (const EmbedError&) {
    throw;
  } catch (const std::exception& e) {
    throw EmbedError::model(e.what());
  } catch (...) {
    throw EmbedError::model("the embedding job failed");
  }
}

}  // namespace

struct LocalEmbedder::Impl {
  Impl(std::filesystem::path models_dir, LocalEmbedderOptions options)
      : folder(std::move(models_dir)), options(options) {}

  ModelFolder folder;
  LocalEmbedderOptions options;
  std::mutex slot_mutex;  // held through a load
  std::unique_ptr<Model> model;
  std::atomic<std::size_t> loads{0};
  // One query inference and one document inference at a time: what the session's memory holds
  // for inferences in flight stays that of one batch and one query.
  std::mutex query_turn;
  std::mutex document_turn;

  Ort::SessionOptions session_options() const {
    Ort::SessionOptions so;
    so.SetIntraOpNumThreads(options.threads > 0 ? options.threads : default_threads());
    so.SetInterOpNumThreads(1);
    so.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
    so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    return so;
  }

  Model& loaded() {
    std::lock_guard lock(slot_mutex);
    if (model) return *model;
    std::string bytes[5];
    for (int i = 0; i < 5; ++i)
      if (files::read_all(folder.path() / kFiles[i], bytes[i])) throw EmbedError::not_ready();
    try {
      Tokenizer tokenizer(TokenizerFiles{bytes[0], bytes[1], bytes[2], bytes[3]});
      // Built from the bytes alone; no operator library is ever registered with the session.
      Ort::Session session(environment(), bytes[4].data(), bytes[4].size(), session_options());
      // Assigning an empty string would keep the buffer: the file's bytes would stay through the
      // warm-up, whose inferences are the load's peak of memory.
      std::string().swap(bytes[4]);
      Ort::AllocatorWithDefaultOptions allocator;
      std::vector<std::string> inputs;
      for (std::size_t i = 0; i < session.GetInputCount(); ++i) {
        std::string name = session.GetInputNameAllocated(i, allocator).get();
        if (name != "input_ids" && name != "attention_mask" && name != "token_type_ids")
          throw std::runtime_error(fmt::format("the model asks for an unknown input {}", name));
        inputs.push_back(std::move(name));
      }
      if (session.GetOutputCount() == 0) throw std::runtime_error("the model has no output");
      std::size_t chosen = 0;
      for (std::size_t i = 0; i < session.GetOutputCount(); ++i)
        if (std::string(session.GetOutputNameAllocated(i, allocator).get()) == "last_hidden_state") chosen = i;
      std::string output = session.GetOutputNameAllocated(chosen, allocator).get();
      {
        auto type = session.GetOutputTypeInfo(chosen);
        if (type.GetONNXType() != ONNX_TYPE_TENSOR) throw std::runtime_error("the model's output isn't a tensor");
        auto tensor = type.GetTensorTypeAndShapeInfo();
        check_output(tensor.GetElementType(), tensor.GetShape());
      }
      auto made = std::make_unique<Model>(
          Model{std::move(tokenizer), std::move(session), std::move(inputs), std::move(output)});
      // The first batches after loading run at half speed: a full batch of documents and a
      // query now take that cost.
      std::string words;
      for (int i = 0; i < 120; ++i) words += "warm ";
      std::vector<std::int64_t> warm = made->tokenizer.encode(words);
      std::vector<const std::vector<std::int64_t>*> batch(kBatch, &warm);
      for (int i = 0; i < 2; ++i) {
        made->infer(batch);
        made->infer({&warm});
      }
      model = std::move(made);
      ++loads;
      return *model;
    } catch (const EmbedError&) {
      throw;
    } catch (const std::exception& e) {
      throw EmbedError::model(e.what());
    }
  }

  std::vector<Vector> run(const std::vector<std::string>& texts, bool query, std::stop_token stop) {
    Model& m = loaded();
    if (query) return embed(m, texts, query_turn, stop);
    // A document run loads the model here, at the caller's priority, since a query may be
    // waiting for that load; only its inferences go to a background thread, gentle rather than
    // idle: at the idle policy a backfill made no progress while anything else kept the
    // processors busy (a compile), and a question's threads still take the processor from it.
    std::vector<Vector> out;
    runtime::run_in_background([&] { out = embed(m, texts, document_turn, stop); }, runtime::Background::Gentle);
    return out;
  }

  std::vector<Vector> embed(Model& m, const std::vector<std::string>& texts, std::mutex& turn, std::stop_token stop) {
    std::vector<std::vector<std::int64_t>> ids;
    ids.reserve(texts.size());
    for (const auto& text : texts) ids.push_back(m.tokenizer.encode(text));
    // Texts of similar length share a batch, so little of it is padding; every vector is the
    // one the text gets alone (up to float rounding), and goes back to its text's place.
    std::vector<std::size_t> order(texts.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return ids[a].size() < ids[b].size(); });
    std::vector<Vector> out(texts.size());
    for (std::size_t start = 0, end = 0; start < order.size(); start = end) {
      if (stop.stop_requested()) throw EmbedError::model("the embedding was stopped");
      end = start + 1;
      while (end < order.size() && end - start < kBatch &&
             (end - start + 1) * ids[order[end]].size() <= kTokensPerInference)
        ++end;
      std::vector<const std::vector<std::int64_t>*> batch;
      for (std::size_t i = start; i < end; ++i) batch.push_back(&ids[order[i]]);
      std::vector<Vector> vectors;
      try {
        std::lock_guard lock(turn);
        vectors = m.infer(batch);
      } catch (const std::exception& e) {
        throw EmbedError::model(e.what());
      }
      for (std::size_t i = start; i < end; ++i) out[order[i]] = std::move(vectors[i - start]);
    }
    return out;
  }

  // A query's run, on the embedder's own worker, beside its caller's work: on the blocking-work
  // pool it waited behind whatever a pass had queued there (files to read, passages to find
  // entities in), and the worker starts off the caller's processor, so the two overlap; unless
  // the caller waits for the vector at once (`awaited`), when the processor it frees is the
  // job's best. A stop request ends the run at its next batch.
  runtime::Task<Vector> start_query(std::string text, std::stop_token stop, bool awaited) {
    // The worker is the embedder's, which waits for it when it goes, so the job may use the
    // embedder as it finds it.
    auto job = [this, text = std::string(kQueryPrefix) + text, stop] {
      if (!folder.is_ready()) throw EmbedError::not_ready();
      auto vectors = run({text}, true, stop);
      if (vectors.empty()) throw EmbedError::model("no vector");
      return std::move(vectors.front());
    };
    return awaited ? query_worker.spawn_awaited(std::move(job)) : query_worker.spawn(std::move(job));
  }

  // A document run on the blocking-work pool, which the caller waits for. A stop request ends
  // the run at its next batch, and the caller still waits for that: no run outlives the task
  // that asked for it, so the end of the program, which waits for that task, finds no run going
  // on. The job holds no share of the embedder either, which its caller holds throughout: a share
  // held by the job was let go on the pool's thread after the caller had returned, so an
  // embedder let go by its owner could still be ending (its query worker among its threads).
  std::vector<Vector> run_documents(std::vector<std::string> texts, std::stop_token stop) {
    if (texts.empty()) return {};
    std::stop_source inner;
    auto task = runtime::Runtime::shared().blocking().spawn(
        [this, texts = std::move(texts), token = inner.get_token()] { return run(texts, false, token); });
    {
      std::stop_callback forward(stop, [&] { inner.request_stop(); });
      task.wait();
    }
    return result_of(task);
  }

  // Queries have a worker of their own (one query inference runs at a time anyway). Declared
  // last, so that it goes first: its end waits for a query under way, which still uses the model.
  runtime::SideWorker query_worker;
};

LocalEmbedder::LocalEmbedder(std::filesystem::path models_dir) : LocalEmbedder(std::move(models_dir), {}) {}

LocalEmbedder::LocalEmbedder(std::filesystem::path models_dir, LocalEmbedderOptions options)
    : impl_(std::make_unique<Impl>(std::move(models_dir), options)) {}

LocalEmbedder::~LocalEmbedder() = default;

std::string LocalEmbedder::identifier() const { return "onnx-bge-small-en-v1.5-q@aa8f8b0"; }
float LocalEmbedder::min_similarity() const { return 0.55f; }
std::size_t LocalEmbedder::load_count() const { return impl_->loads.load(); }

std::vector<Vector> LocalEmbedder::embed_documents(const std::vector<std::string>& texts, std::stop_token stop) {
  if (!impl_->folder.is_ready()) throw EmbedError::not_ready();
  return impl_->run_documents(texts, std::move(stop));
}

Vector LocalEmbedder::embed_query(const std::string& text, std::stop_token stop) {
  auto task = impl_->start_query(text, std::move(stop), true);
  task.wait();
  return result_of(task);
}

runtime::Task<Vector> LocalEmbedder::start_query(std::string text, std::stop_token stop) {
  return impl_->start_query(std::move(text), std::move(stop), false);
}

}  // namespace narv::embed
