/*
 * Captures what the program logs so that a test can look at it afterwards. Constructing the
 * recorder attaches a sink and destroying it detaches the sink; in between, messages are stored as
 * logger name, level and text. Queries work on a copy taken under the sink's mutex, so other
 * threads may go on logging meanwhile.
 */
#include "narv/testing/log_records.hpp"

#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "narv/platform/log.hpp"

namespace narv::testing {

class LogRecords::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The name and payload are views that spdlog keeps valid only during this call, so both are
    // copied into owned strings.
    records_.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                        std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<Record> records_;  // under base_sink's mutex_
};

LogRecords::LogRecords() : sink_(std::make_shared<Sink>()) {
  sink_->set_level(spdlog::level::trace);
  log::add_sink(sink_);
}

LogRecords::~LogRecords() { log::remove_sink(sink_); }

std::vector<LogRecords::Record> LogRecords::all() const { return sink_->records(); }

std::vector<LogRecords::Record> LogRecords::starting(std::string_view start) const {
  std::vector<Record> out;
  // records() returns a copy, so moving matches out of it leaves the sink's own list whole for
  // later queries.
  for (auto& record : sink_->records())
    if (record.text.starts_with(start)) out.push_back(std::move(record));
  return out;
}

std::vector<std::string> LogRecords::targets_of(std::string_view start) const {
  std::vector<std::string> out;
  for (const auto& record : starting(start)) {
    const auto level = spdlog::level::to_string_view(record.level);
    // A warning from a logger called net becomes "net warning".
    out.push_back(record.target + " " + std::string(level.data(), level.size()));
  }
  return out;
}

}  // namespace narv::testing
