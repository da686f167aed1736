#pragma once
// Named loggers, one per module ("narv_api::client"). Records go to the console at info and,
// once `init_file` was called, to the log file as well.
#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace narv::log {

// The logger of a module, made on first use with the sinks configured so far.
std::shared_ptr<spdlog::logger> get(const std::string& target);

// Adds a file sink to every logger, present and future. Failures are reported on the console.
void init_file(const std::filesystem::path& file);

// Adds a sink to every logger, present and future, or takes it off again; safe while others log.
// Each record reaches the sink when its logger's level and the sink's own let it through.
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);

// From now on no record reaches the console; the log file and the added sinks still get them.
void quiet_console();

}  // namespace narv::log
