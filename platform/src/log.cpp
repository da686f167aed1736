#include "narv/platform/log.hpp"

#include <map>
#include <mutex>
#include <vector>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace narv::log {
namespace {

// The sinks and the loggers, kept apart from spdlog's own registry: that one is a static that
// the end of the process destroys, and a logger asked for then must still be there.
struct Sinks {
  std::mutex mutex;
  std::vector<spdlog::sink_ptr> all;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  Sinks() {
    auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    console->set_level(spdlog::level::info);
    all.push_back(console);
  }
};

Sinks& sinks() {
  static Sinks* s = new Sinks();  // outlives every logger, also during exit
  return *s;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& target) {
  auto& s = sinks();
  std::lock_guard lock(s.mutex);
  if (auto existing = s.loggers.find(target); existing != s.loggers.end()) return existing->second;
  auto logger = std::make_shared<spdlog::logger>(target, s.all.begin(), s.all.end());
  logger->set_level(spdlog::level::info);
  s.loggers.emplace(target, logger);
  return logger;
}

void init_file(const std::filesystem::path& file) {
  auto& s = sinks();
  std::lock_guard lock(s.mutex);
  try {
    std::filesystem::create_directories(file.parent_path());
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string());
    sink->set_level(spdlog::level::info);
    s.all.push_back(sink);
    for (const auto& [name, logger] : s.loggers) logger->sinks().push_back(sink);
  } catch (const std::exception& e) {
    spdlog::warn("log: cannot write the log file {}: {}", file.string(), e.what());
  }
}

}  // namespace narv::log
