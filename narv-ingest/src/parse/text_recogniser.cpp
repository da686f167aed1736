#include "narv/ingest/text_recogniser.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <vector>

#include "narv/ingest/local_parser.hpp"
#include "narv/platform/process.hpp"
#include "narv/platform/runtime.hpp"
#include "program_failures.hpp"

namespace narv::ingest::local {
namespace fs = std::filesystem;

namespace {

constexpr const char* kHelperName = "narv-ocr";

std::string number_bytes(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

std::uint64_t number_of(std::string_view bytes) {
  std::uint64_t value = 0;
  for (auto i = bytes.size(); i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

}  // namespace

struct TextRecogniser::Helpers {
  fs::path program;
  std::size_t most = 1;
  std::mutex lock;
  std::condition_variable_any freed;
  std::vector<std::unique_ptr<process::ServingChild>> idle;
  std::size_t running = 0;  // idle or serving
  bool unusable = false;    // it could not start: the command reads every picture

  // A helper to serve one picture, started when none is idle and fewer than `most` run; none
  // when the helper cannot serve (the command then reads the picture). Throws the stop.
  std::unique_ptr<process::ServingChild> take(std::chrono::steady_clock::time_point deadline,
                                              std::chrono::milliseconds time_limit, const std::stop_token& stop) {
    {
      std::unique_lock held(lock);
      if (!freed.wait(held, stop, [&] { return unusable || !idle.empty() || running < most; }))
        throw stopped_or_late("tesseract", time_limit, stop);
      if (unusable) return nullptr;
      if (!idle.empty()) {
        auto helper = std::move(idle.back());
        idle.pop_back();
        return helper;
      }
      ++running;
    }
    bool late = false;
    auto helper = start(deadline, stop, late);
    if (!helper) {
      std::lock_guard held(lock);
      --running;
      // Killed while it loaded, it may serve the next picture; one that could not load never will.
      unusable = unusable || !late;
      freed.notify_all();
      if (late) throw stopped_or_late("tesseract", time_limit, stop);
    }
    return helper;
  }

  // A new helper once it has loaded its language data; none when it cannot start or load it
  // (`late` when it was killed at the deadline or on a stop while it loaded).
  std::unique_ptr<process::ServingChild> start(std::chrono::steady_clock::time_point deadline,
                                               const std::stop_token& stop, bool& late) const {
    process::Options options;
    // As for the command (local::run): one thread a recognition, the memory of one child.
    options.environment = {{"OMP_THREAD_LIMIT", "1"}};
    options.memory_limit = kProgramMemoryBytes;
    std::unique_ptr<process::ServingChild> helper;
    try {
      helper = std::make_unique<process::ServingChild>(program, std::vector<std::string>{}, options);
    } catch (const std::system_error&) {
      return nullptr;
    }
    std::string ready;
    if (!helper->read(ready, 1, deadline, stop) || ready != "R") {
      late = helper->timed_out();
      return nullptr;
    }
    return helper;
  }

  void give_back(std::unique_ptr<process::ServingChild> helper) {
    std::lock_guard held(lock);
    idle.push_back(std::move(helper));
    freed.notify_one();
  }

  void drop(std::unique_ptr<process::ServingChild> helper) {
    helper.reset();
    std::lock_guard held(lock);
    --running;
    freed.notify_one();
  }
};

TextRecogniser::TextRecogniser(std::optional<fs::path> helper, std::size_t most) {
  if (!helper) return;
  helpers_ = std::make_unique<Helpers>();
  helpers_->program = std::move(*helper);
  helpers_->most = most < 1 ? 1 : most;
}

TextRecogniser::~TextRecogniser() = default;

std::string TextRecogniser::recognise(std::string picture, std::chrono::milliseconds time_limit,
                                      std::stop_token stop) const {
  const auto by_command = [&] { return run("tesseract", {"stdin", "-"}, time_limit, stop, std::move(picture)); };
  if (!helpers_) return by_command();
  // Taken as the command takes it, before it starts: several pictures read at once wait on the
  // process's budget instead of each holding a child's limit.
  auto memory = runtime::Runtime::shared().child_memory().take(kProgramMemoryBytes, stop);
  if (!memory) throw stopped_or_late("tesseract", time_limit, stop);
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  auto helper = helpers_->take(deadline, time_limit, stop);
  if (!helper) {
    memory.reset();
    return by_command();
  }
  std::string answer;
  const auto read_part = [&](std::size_t size) {
    answer.clear();
    return helper->read(answer, size, deadline, stop);
  };
  bool served = helper->write(number_bytes(picture.size(), 8) + picture, deadline, stop) && read_part(4);
  const auto status = static_cast<std::int32_t>(served ? number_of(answer) : 0);
  std::string out, err;
  served = served && read_part(8) && helper->read(out, number_of(answer), deadline, stop) && read_part(8) &&
           helper->read(err, number_of(answer), deadline, stop);
  if (!served) {
    const bool late = helper->timed_out();
    helpers_->drop(std::move(helper));
    if (late) throw stopped_or_late("tesseract", time_limit, stop);
    // The helper itself ended halfway: this picture fails as a command that crashed would.
    throw unsuccessful({});
  }
  helpers_->give_back(std::move(helper));
  if (status != 0) throw unsuccessful(err);
  return out;
}

std::optional<fs::path> TextRecogniser::installed_helper() {
  std::error_code ec;
  const auto program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const auto folder = program.parent_path();
  for (const auto& candidate : {folder / kHelperName, folder / ".." / "libexec" / "file-narv" / kHelperName,
                                folder / ".." / ".." / "libexec" / "file-narv" / kHelperName}) {
    if (auto found = process::find_program(candidate.string())) return fs::weakly_canonical(*found, ec);
  }
  return std::nullopt;
}

}  // namespace narv::ingest::local
