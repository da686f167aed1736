#include "narv/platform/log.hpp"

#include <map>
#include <mutex>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace narv::log {
namespace {

// The sinks and the loggers, kept apart from spdlog's own registry: that one is a static that
// the end of the process destroys, and a logger asked for then must still be there. Every logger
// writes to the console and to `added`, whose own list of sinks may change while others log.
struct Sinks {
  std::mutex mutex;
  spdlog::sink_ptr console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  std::shared_ptr<spdlog::sinks::dist_sink_mt> added = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  Sinks() {
    console->set_level(spdlog::level::info);
    added->set_level(spdlog::level::trace);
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
  auto logger = std::make_shared<spdlog::logger>(target, spdlog::sinks_init_list{s.console, s.added});
  logger->set_level(spdlog::level::info);
  s.loggers.emplace(target, logger);
  return logger;
}

void init_file(const std::filesystem::path& file) {
  spdlog::sink_ptr sink;
  try {
    std::filesystem::create_directories(file.parent_path());
    sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string());
  } catch (const std::exception& e) {
    spdlog::warn("log: cannot write the log file {}: {}", file.string(), e.what());
    return;
  }
  sink->set_level(spdlog::level::info);
  add_sink(std::move(sink));
}

void add_sink(spdlog::sink_ptr sink) { sinks().added->add_sink(std::move(sink)); }

void remove_sink(const spdlog::sink_ptr& sink) { sinks().added->remove_sink(sink); }

void quiet_console() { sinks().console->set_level(spdlog::level::off); }

}  // namespace narv::log
