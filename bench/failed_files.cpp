// Files that fail against files that read: the pond manager's pass over FILES empty text files
// (each fails, "No text found") and over FILES one-line text files, each in a pond of its own,
// with the reports the pages receive meanwhile ("pond-progress": how many, their bytes, the
// largest). Prints the time of each pass and their ratio (goal: failing ≤ 2 × reading).
//
// usage: bench_failed_files [FILES]   (default: 20000)
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "narv/app/ponds.hpp"
#include "narv/graph/pond_library.hpp"
#include "narv/testing/temp_dir.hpp"
#include "silent_handle.hpp"

namespace {
namespace fs = std::filesystem;
using namespace narv;
using Clock = std::chrono::steady_clock;

// Counts the reports of the pass and what they weigh.
class ReportsHandle : public narv::bench::SilentHandle {
 public:
  void emit(std::string_view event, std::string payload) override {
    if (event != "pond-progress") return;
    std::lock_guard lock(mutex_);
    ++reports_;
    bytes_ += payload.size();
    largest_ = std::max(largest_, payload.size());
  }
  struct Figures {
    std::size_t reports = 0, bytes = 0, largest = 0;
  };
  Figures take() {
    std::lock_guard lock(mutex_);
    Figures f{reports_, bytes_, largest_};
    reports_ = bytes_ = largest_ = 0;
    return f;
  }

 private:
  std::mutex mutex_;
  std::size_t reports_ = 0, bytes_ = 0, largest_ = 0;
};

// FILES files in folders of 1,000, each holding `text`.
fs::path make_files(const fs::path& root, int files, const std::string& text) {
  for (int i = 0; i < files; ++i) {
    const auto folder = root / fmt::format("d{:03}", i / 1000);
    if (i % 1000 == 0) fs::create_directories(folder);
    std::ofstream(folder / fmt::format("note{:06}.txt", i)) << text;
  }
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 20000;
  testing::TempDir dir;
  const auto failing = make_files(dir.path() / "empty", files, "");
  const auto reading = make_files(dir.path() / "notes", files, "A note about the harbour survey of Anna Berg.\n");
  // No search model in its folder: words only, and nothing is downloaded.
  auto ponds = app::Ponds::create({.ponds_dir = dir.path() / "ponds", .models_dir = dir.path() / "models"});
  auto handle = std::make_shared<ReportsHandle>();
  ponds->set_handle(handle);

  double seconds[2] = {};
  int kind = 0;
  for (const auto& [name, folder] : {std::pair{"failing", failing}, std::pair{"reading", reading}}) {
    auto entry = ponds->library().create(graph::PondInfo::make(name, {folder}, graph::PondMode::Local, "general"));
    const auto start = Clock::now();
    ponds->sync(entry.id);
    seconds[kind] = std::chrono::duration<double>(Clock::now() - start).count();
    const auto reports = handle->take();
    const auto view = ponds->view(entry);
    fmt::print("{} files {}: {:.1f} s, {} documents; {} reports of {:.1f} MB in all, the largest {:.1f} KB\n", files,
               name, seconds[kind], view["documents"].get<std::int64_t>(), reports.reports, reports.bytes / 1e6,
               reports.largest / 1e3);
    ++kind;
  }
  fmt::print("failing / reading: {:.2f}  (goal <= 2)\n", seconds[0] / seconds[1]);
  ponds->shutdown();
  return 0;
}
