// What a batch costs: one state publish of a large batch, the publishes of one run, and the
// peak memory of carrying a large video through a job.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "narv/core/batch.hpp"
#include "narv/testing/fake_narv_service.hpp"

using namespace narv;
using namespace narv::core;
using narv::testing::FakeNarvService;
using narv::testing::Op;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kItems = 200;
constexpr std::size_t kTextBytes = 100 * 1000;
constexpr std::int64_t kVideoBytes = 500LL * 1024 * 1024;
constexpr std::int64_t kPartBytes = 8LL * 1024 * 1024;

// Resident memory in KiB: the current size and the peak since the last reset.
long status_kib(const char* key) {
  // The key needs its colon: stol skips the blanks after it and stops at the unit, but would throw
  // on a leading ':'. A key that isn't found gives -1.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}
// Writing 5 makes the kernel set the peak (VmHWM) back to the current resident size. The temporary
// stream closes at the end of the statement, so the reset has happened before the next reading.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A service that keeps nothing of what it is sent and answers a video job of the given plan.
class VideoService : public FakeNarvService {
 public:
  // The plan is the same at every stage and only the status differs. Start answers Queued and the
  // first status request answers Done, so no time goes into waiting for the job.
  api::VideoJob job(api::JobStatus status) const {
    api::VideoJob j;
    j.id = "bench";
    j.status = status;
    j.filename = "big.mp4";
    j.size_bytes = kVideoBytes;
    j.part_size = kPartBytes;
    // Rounded up: 500 MiB in parts of 8 MiB is 62.5, so 63 parts.
    j.parts = (kVideoBytes + kPartBytes - 1) / kPartBytes;
    j.result_parts = j.parts;
    return j;
  }
  api::VideoJob create_video_job(const std::string&, std::uint64_t, double, const api::VideoJobOptions&,
                                 std::stop_token) override {
    return job(api::JobStatus::Uploading);
  }
  void upload_job_part(const std::string&, std::uint32_t, std::string data, std::stop_token) override {
    // Only the size is kept; the part's bytes are freed on return and don't add to the peak being
    // measured.
    received += data.size();
  }
  api::VideoJob start_video_job(const std::string&, std::stop_token) override { return job(api::JobStatus::Queued); }
  api::VideoJob video_job(const std::string&, std::stop_token) override { return job(api::JobStatus::Done); }
  std::string video_job_result(const std::string&, std::uint32_t part, std::stop_token) override {
    // The last part is shorter: for part 62, 500 - 496 leaves 4 MiB. The part must be below 63, as
    // a negative rest would turn into a huge size.
    auto left = kVideoBytes - static_cast<std::int64_t>(part) * kPartBytes;
    return std::string(static_cast<std::size_t>(std::min(left, kPartBytes)), 'r');
  }
  std::atomic<std::uint64_t> received{0};
};

fs::path temp_folder() {
  auto base = fs::temp_directory_path() / "narv-bench-batch-XXXXXX";
  std::string pattern = base.string();
  // mkdtemp writes the chosen name over the X's in place, hence the writable string.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void bench_publishes(const fs::path& folder) {
  auto service = std::make_shared<FakeNarvService>();
  std::vector<api::DocumentResult> results;
  for (int i = 0; i < 10; ++i) {
    api::DocumentResult r;
    r.success = true;
    // Ten chunks of 10,000 bytes make up the 100 KB of one document.
    r.content = api::Content{std::vector<std::string>(10, std::string(kTextBytes / 10, 'x'))};
    r.tokens = 25'000;
    results.push_back(r);
  }
  service->answer_default<Op::extract>(results);
  service->answer_default<Op::detect_pii>(std::vector<api::PiiResult>(10, api::PiiResult{true}));
  auto sleeper = std::make_shared<runtime::RecordingSleeper>();
  Batch batch(service, folder / "out", std::make_shared<VideoJobRunner>(service, sleeper),
              [](const fs::path&, std::stop_token) { return std::optional<double>(); });
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < kItems; ++i) {
    auto path = folder / fmt::format("doc{:03}.pdf", i);
    // The content hardly matters, since the extracted text comes from the scripted answers.
    std::ofstream(path) << "pdf";
    files.push_back(path);
  }
  batch.add(files);
  batch.set_selected({Operation::Extract, Operation::Chunk, Operation::Chat, Operation::PiiDetect});

  std::atomic<std::size_t> publishes{0};
  // Set only after the files and the selection are in, so the count starts with the run. The
  // listener takes the state by reference and copies nothing, which keeps the copy's cost out of
  // the publish timing below.
  batch.set_listener([&](const BatchState&) { ++publishes; });
  auto started = Clock::now();
  batch.run(false);
  double run_s = std::chrono::duration<double>(Clock::now() - started).count();
  // Read before the timings below, whose updates reach the same listener and would raise the
  // count.
  std::size_t in_run = publishes.load();

  auto timed = [](const std::function<void()>& f) {
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
      auto t = Clock::now();
      f();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    std::sort(ms.begin(), ms.end());
    // With 20 samples the indexes are 10 and 19, so the p95 shown is the slowest sample.
    return fmt::format("p50 {:.3f} ms, p95 {:.3f} ms", ms[ms.size() / 2], ms[ms.size() * 95 / 100]);
  };
  fmt::print("batch of {} items with {} KB of extracted text each (extract, chunk, chat, pii-detect):\n", kItems,
             kTextBytes / 1000);
  // The change is empty, so what is timed is the publishing and not an edit.
  fmt::print("  one state publish: {}\n", timed([&] { batch.update([](BatchState&) {}); }));
  fmt::print("  a whole copy of the state (a listener that keeps it, or a snapshot): {}\n",
             timed([&] { batch.snapshot(); }));
  fmt::print("  publishes in one run: {} ({:.2f} s for the whole run)\n", in_run, run_s);
}

void bench_video(const fs::path& folder) {
  auto source = folder / "big.mp4";
  {
    // resize_file needs an existing file; it then extends this one byte with zeros to the full
    // size without the program holding 500 MiB.
    std::ofstream(source).put('\0');
    fs::resize_file(source, static_cast<std::uintmax_t>(kVideoBytes));
  }
  auto service = std::make_shared<VideoService>();
  VideoJobRunner runner(service, std::make_shared<runtime::RecordingSleeper>());
  api::FileUpload file{source, "big.mp4", "video/mp4", static_cast<std::uint64_t>(kVideoBytes)};

  reset_peak();
  // Right after the reset the peak equals the resident size, so this is the baseline for the
  // difference printed below.
  long before = status_kib("VmHWM:");
  auto started = Clock::now();
  auto outcome = runner.run(file, 60, {}, folder / "out", [](const std::string&) {});
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  long peak = status_kib("VmHWM:");
  fmt::print("video job of {} MiB in parts of {} MiB: {} MiB sent, {} MiB saved in {:.2f} s\n", kVideoBytes >> 20,
             kPartBytes >> 20, service->received.load() >> 20, fs::file_size(outcome.path) >> 20, seconds);
  // A runner that held the whole video would show about 500 MiB here, one that works part by part
  // only a few parts' worth.
  fmt::print("  peak memory above the start: {:.1f} MiB (resident before: {:.1f} MiB)\n", (peak - before) / 1024.0,
             before / 1024.0);
}

}  // namespace

int main() {
  auto folder = temp_folder();
  // The video goes first: memory the other benchmark had freed could still be resident, raising
  // the baseline and hiding part of the growth.
  bench_video(folder);
  bench_publishes(folder);
  std::error_code ec;
  // With the error_code overload a failed clean-up doesn't throw after the figures are printed.
  fs::remove_all(folder, ec);
}
