#pragma once
// The one failure of every pond store operation: a failure of the database layer, or a pond file
// made by a newer version of the program. what() is the sentence shown to the user.
#include <stdexcept>
#include <string>

namespace narv::graph {

class StoreError : public std::runtime_error {
 public:
  enum class Kind { Sqlite, Newer };

  // What a database-layer failure was about, for callers that branch on it.
  enum class Cause {
    Engine,             // SQLite itself failed; code() holds its extended result code
    InvalidColumnType,  // a stored value that does not read as its column's type
    InvalidPath,        // a file or folder operation around the database failed
    NoRows,             // a query that must give a row gave none
  };

  // SQLite's own failure, with its message and extended result code.
  static StoreError engine(const std::string& message, int code);
  static StoreError invalid_column_type(int index, const std::string& name, const std::string& type);
  // "Invalid path: {system error text}".
  static StoreError invalid_path(const std::string& system_text);
  static StoreError no_rows();
  // "this pond was made by a newer version of File Narvalet ({identifier})".
  static StoreError newer(const std::string& identifier);

  Kind kind() const { return kind_; }
  Cause cause() const { return cause_; }
  int code() const { return code_; }  // SQLite's extended result code for Cause::Engine, else 0
  // The unknown migration identifier of a Newer failure; empty otherwise.
  const std::string& identifier() const { return identifier_; }

 private:
  StoreError(Kind kind, Cause cause, const std::string& text, int code, std::string identifier);
  Kind kind_;
  Cause cause_;
  int code_;
  std::string identifier_;
};

}  // namespace narv::graph
