#pragma once
// The operations the application runs on files, in their fixed order, and their JSON shapes:
// a set (array in operation order, repeats merged on reading), a list (array as given) and
// maps keyed by operation (`std::map<Operation, T>` iterates in operation order).
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "narv/platform/json.hpp"

namespace narv::core {

class Operation {
 public:
  enum Value : std::uint8_t { Extract, Chunk, Summarise, Chat, PiiDetect, PiiRedact, Share };
  static constexpr std::array<Value, 7> kAll{Extract, Chunk, Summarise, Chat, PiiDetect, PiiRedact, Share};

  constexpr Operation(Value v) : value_(v) {}          // NOLINT: an operation is its value
  constexpr operator Value() const { return value_; }  // NOLINT: switch and compare by value

  std::string_view name() const;   // the JSON name: "pii-detect"
  std::string_view label() const;  // for people: "Sniff PII"
  // Whether the operation takes the file, by its extension alone.
  bool accepts(const std::filesystem::path& path) const;

  static std::optional<Operation> from_name(std::string_view name);
  // A JSON name, or an object holding one name whose value is null.
  static Operation read(const json::Node& n);

 private:
  Value value_;
};

using OperationSet = std::set<Operation>;

OperationSet read_operation_set(const json::Node& n);
std::vector<Operation> read_operation_list(const json::Node& n);
json::Json to_json(const OperationSet& ops);
json::Json to_json(const std::vector<Operation>& ops);

}  // namespace narv::core
