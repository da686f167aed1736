/*
 * Builds the exceptions the graph store throws: the named factories choose kind, cause and
 * wording, then go through one constructor that hands the text to std::runtime_error and keeps the
 * rest as fields.
 */
#include "narv/graph/store_error.hpp"

#include <fmt/format.h>

namespace narv::graph {

StoreError::StoreError(Kind kind, Cause cause, const std::string& text, int code, std::string identifier)
    : std::runtime_error(text), kind_(kind), cause_(cause), code_(code), identifier_(std::move(identifier)) {}

// The one factory that carries a code; the others leave it 0.
StoreError StoreError::engine(const std::string& message, int code) {
  return StoreError(Kind::Sqlite, Cause::Engine, message, code, {});
}

StoreError StoreError::invalid_column_type(int index, const std::string& name, const std::string& type) {
  return StoreError(Kind::Sqlite, Cause::InvalidColumnType,
                    fmt::format("Invalid column type {} at index: {}, name: {}", type, index, name), 0, {});
}

StoreError StoreError::invalid_path(const std::string& system_text) {
  return StoreError(Kind::Sqlite, Cause::InvalidPath, fmt::format("Invalid path: {}", system_text), 0, {});
}

StoreError StoreError::no_rows() { return StoreError(Kind::Sqlite, Cause::NoRows, "Query returned no rows", 0, {}); }

// Told apart by its kind, since the cause is Engine here too; the identifier is also kept outside
// the text.
StoreError StoreError::newer(const std::string& identifier) {
  return StoreError(Kind::Newer, Cause::Engine,
                    fmt::format("this pond was made by a newer version of File Narvalet ({})", identifier), 0,
                    identifier);
}

}  // namespace narv::graph
