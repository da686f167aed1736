#pragma once
// A batch over the scriptable fake service, with service answers made short.
#include <algorithm>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core_testing.hpp"
#include "narv/core/batch.hpp"
#include "narv/platform/base64.hpp"
#include "temp_folder.hpp"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "narv/testing/fake_narv_service.hpp"
#include "narv/testing/wait_limit.hpp"

namespace narv::core::testing {

using api::NarvError;
using batch::Status;
using narv::testing::FakeNarvService;
using narv::testing::Op;

inline api::DocumentResult text_result(std::vector<std::string> chunks) {
  api::DocumentResult r;
  r.success = true;
  r.content = api::Content{std::move(chunks)};
  return r;
}

inline api::DocumentResult failed_text(std::optional<std::string> error = std::nullopt) {
  api::DocumentResult r;
  r.error = std::move(error);
  return r;
}

inline api::PiiEntity entity(std::string category, std::string text) {
  api::PiiEntity e;
  e.category = std::move(category);
  e.text = std::move(text);
  return e;
}

inline api::PiiResult pii_result(std::vector<api::PiiEntity> entities = {}) {
  api::PiiResult r;
  r.success = true;
  r.entities = std::move(entities);
  return r;
}

inline api::RedactionResult redaction(const std::string& bytes, std::int64_t count = 1) {
  api::RedactionResult r;
  r.success = true;
  r.redacted_content = platform::encode_base64(bytes);
  r.redactions_count = count;
  return r;
}

inline api::StoredDocument stored(std::string id) {
  api::StoredDocument d;
  d.id = std::move(id);
  return d;
}

inline api::ShareLink link(std::optional<std::string> url, std::string id = "share-1") {
  api::ShareLink l;
  l.id = std::move(id);
  if (url) l.url = platform::Url::parse(*url);
  return l;
}

// A video job "job-1" of clip.mp4 asking for `parts` parts of `part_size` bytes, whose result
// comes in `result_parts` parts.
inline api::VideoJob video_job(api::JobStatus status, std::int64_t parts = 0, std::int64_t part_size = 4,
                               std::int64_t result_parts = 0) {
  api::VideoJob job;
  job.id = "job-1";
  job.kind = "video-redact";
  job.status = status;
  job.filename = "clip.mp4";
  job.parts = parts;
  job.part_size = part_size;
  job.result_parts = result_parts;
  return job;
}

inline const OpState& op_state(const BatchState& state, std::size_t item, Operation op) {
  return state.items.at(item).ops.at(op);
}

inline std::string message_of(const OpState& s) { return s.message.value_or("(none)"); }

// The result of a done state, as the variant it must be.
template <class T>
const T& result_of(const OpState& s) {
  return std::get<T>(s.result.value().value);
}

// A batch whose every published state is kept.
class BatchFixture {
 public:
  std::shared_ptr<FakeNarvService> service = std::make_shared<FakeNarvService>();
  std::shared_ptr<runtime::RecordingSleeper> sleeper = std::make_shared<runtime::RecordingSleeper>();
  TempFolder folder;
  std::optional<double> probe_answer = 2.0;
  int probes = 0;
  std::chrono::steady_clock::time_point now{};
  std::shared_ptr<Batch> batch = std::make_shared<Batch>(
      service, folder / "out", std::make_shared<VideoJobRunner>(service, sleeper),
      [this](const std::filesystem::path&, std::stop_token) {
        ++probes;
        return probe_answer;
      },
      [this] { return now; });

  BatchFixture() : idle_holders_(service.use_count()) {
    batch->set_listener([this](const BatchState& s) {
      std::lock_guard lock(mutex_);
      published_.push_back(s);
    });
  }

  // Waits until no task the batch posted still holds the fake service (each holds it while it is
  // queued or running), so that the calls counted are all the calls there will be.
  bool settled() const {
    return narv::testing::eventually([&] { return service.use_count() == idle_holders_; });
  }

  std::vector<BatchState> published() const {
    std::lock_guard lock(mutex_);
    return published_;
  }
  void forget_published() {
    std::lock_guard lock(mutex_);
    published_.clear();
  }
  // The state that started the last run.
  BatchState started() const {
    auto all = published();
    auto it = std::find_if(all.begin(), all.end(), [](const BatchState& s) { return s.running; });
    return it == all.end() ? BatchState{} : *it;
  }

  // A file of `bytes` in the folder; `size` makes it that long instead (sparse).
  std::filesystem::path file(const std::string& name, const std::string& bytes = "content",
                             std::optional<std::uint64_t> size = std::nullopt) {
    auto path = folder / name;
    write_text(path, bytes);
    if (size) std::filesystem::resize_file(path, *size);
    return path;
  }

  // Adds the files and selects `ops`.
  void prepare(const std::vector<std::filesystem::path>& files, OperationSet ops) {
    batch->add(files);
    batch->set_selected(std::move(ops));
  }

  BatchState run(bool resume = false) {
    batch->run(resume);
    return batch->snapshot();
  }

  // Files f00.pdf, f01.pdf, ... in the folder.
  std::vector<std::filesystem::path> numbered_files(int count) {
    std::vector<std::filesystem::path> out;
    for (int i = 0; i < count; ++i) out.push_back(file(fmt::format("f{:02}.pdf", i)));
    return out;
  }

  // While the first call of `op` is with the service, the items at `indexes` go away.
  void remove_during_first(Op op, std::vector<std::size_t> indexes) {
    std::vector<platform::Uuid> ids;
    auto state = batch->snapshot();
    for (auto i : indexes) ids.push_back(state.items.at(i).id);
    service->on_call([this, op, ids](const narv::testing::Call& call, std::stop_token) {
      if (call.op != op || service->count(op) != 1) return;
      for (const auto& id : ids) batch->remove(id);
    });
  }

  // The file counts of the calls of one operation, in order.
  std::vector<std::size_t> group_sizes(Op op, const char* key = "files") const {
    std::vector<std::size_t> out;
    for (const auto& call : service->calls(op)) out.push_back(call.arguments().find(key)->items().size());
    return out;
  }

 private:
  long idle_holders_;  // the fixture, the batch and its video runner
  mutable std::mutex mutex_;
  std::vector<BatchState> published_;
};

// The fixture of the batch's test suites.
class BatchTest : public ::testing::Test, public BatchFixture {};

}  // namespace narv::core::testing
