/*
 * Converts operations between their JSON names and an enum value, and decides which files an
 * operation takes. The value is an index shared by the name and label tables, so reading a name
 * finds a position and writing looks the same position up again. The set forms of reading and
 * writing go through the list forms.
 */
#include "narv/core/operation.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "narv/core/file_kinds.hpp"

namespace narv::core {
namespace {

// The position is the value: from_name casts the index, so "chat" at index 3 becomes Value 3. A
// reordering here needs the same one in the enum and in kLabels.
const std::vector<std::string_view> kNames{"extract",    "chunk",      "summarise", "chat",
                                           "pii-detect", "pii-redact", "share"};
constexpr std::array<std::string_view, 7> kLabels{"Extract",   "Chunk",  "Summarise", "Chat",
                                                  "Sniff PII", "Redact", "Share"};

}  // namespace

std::string_view Operation::name() const { return kNames.at(value_); }
std::string_view Operation::label() const { return kLabels.at(value_); }

bool Operation::accepts(const std::filesystem::path& path) const {
  switch (value_) {
    case Share: return true;
    case PiiRedact: return file_kinds::is_redactable(path);
    default: return file_kinds::is_extractable(path);
  }
}

std::optional<Operation> Operation::from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<Value>(i);
  return std::nullopt;
}

// Two JSON forms give the same result: "chunk" and {"chunk": null}. An object with no key or with
// two is refused, and so is a value other than null.
Operation Operation::read(const json::Node& n) {
  if (n.type() == json::Type::String) return static_cast<Value>(json::read_variant(n, kNames));
  if (n.type() == json::Type::Object) {
    // The unit-variant map form: {"extract": null}.
    if (n.members().size() != 1) json::fail_custom(n, "expected a map with exactly one operation name");
    const auto& only = n.members().front();
    auto op = from_name(only.key);
    if (!op)
      json::fail_at(fmt::format("unknown variant `{}`, expected one of `extract`, `chunk`, `summarise`, "
                                "`chat`, `pii-detect`, `pii-redact`, `share`",
                                only.key),
                    only.key_end);
    if (!only.value.is_null()) json::fail_type(only.value, "unit variant");
    return *op;
  }
  json::fail_type(n, "string or map");
}

OperationSet read_operation_set(const json::Node& n) {
  auto list = read_operation_list(n);
  return OperationSet(list.begin(), list.end());
}

std::vector<Operation> read_operation_list(const json::Node& n) { return json::read_list(n, Operation::read); }

json::Json to_json(const OperationSet& ops) { return to_json(std::vector<Operation>(ops.begin(), ops.end())); }

json::Json to_json(const std::vector<Operation>& ops) {
  auto out = json::Json::array();
  for (auto op : ops) out.push_back(std::string(op.name()));
  return out;
}

}  // namespace narv::core
