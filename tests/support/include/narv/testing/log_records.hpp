#pragma once
// The log records written while a test looks: every logger's, with its target and level, from
// the moment a LogRecords is made until it goes. A logger's own level still decides what is
// written at all (info unless a test lowers it).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace narv::testing {

class LogRecords {
 public:
  struct Record {
    std::string target;
    spdlog::level::level_enum level;
    std::string text;
  };

  LogRecords();
  ~LogRecords();
  LogRecords(const LogRecords&) = delete;
  LogRecords& operator=(const LogRecords&) = delete;

  std::vector<Record> all() const;
  // The records whose text starts with `start`, in order.
  std::vector<Record> starting(std::string_view start) const;
  // Where each of those went: "target level" ("file_narv_lib::ponds warning").
  std::vector<std::string> targets_of(std::string_view start) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace narv::testing
