/*
 * Gives a test its own place on disk and ready-made records to put there. Each PondTest owns a
 * TempFolder, and open, raw and count all resolve a name to the same file through pond_path. A
 * test can therefore write through the store and inspect the result over a separate SQLite
 * connection. The builders fill in fixed sizes, hashes and times, so a test states only the values
 * it depends on.
 */
#pragma once
// A temporary folder with pond files in it, and small builders of documents and passages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "narv/graph/connection.hpp"
#include "narv/graph/store.hpp"

namespace narv::graph::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "narv-pond-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so pattern holds the real folder name only after this
    // call.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    // With an error_code, remove_all reports a failed removal here instead of throwing a
    // filesystem error out of the destructor, which would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline DbDate at(std::int64_t unix_seconds) { return *DbDate::from_unix(unix_seconds); }

inline PondDocument document(const std::string& path, const std::string& title = "") {
  PondDocument d;
  d.path = path;
  // For "/a/x.txt" the folder is "/a" and, with no title given, the title is "x".
  d.folder = std::filesystem::path(path).parent_path().string();
  d.title = title.empty() ? std::filesystem::path(path).stem().string() : title;
  d.content_hash = "00";
  d.size = 10;
  d.modified_at = at(1'700'000'000);
  d.ingested_at = at(1'700'000'100);
  return d;
}

inline PondChunk chunk(std::int64_t ord, const std::string& text,
                       std::optional<std::vector<float>> embedding = std::nullopt) {
  PondChunk c;
  c.ord = ord;
  c.text = text;
  c.token_count = 1;
  c.embedding = std::move(embedding);
  return c;
}

// A unit vector along axis `axis` of `dim` dimensions.
inline std::vector<float> axis(std::size_t axis, std::size_t dim = 4) {
  std::vector<float> v(dim, 0.0f);
  v[axis] = 1.0f;
  return v;
}

class PondTest : public ::testing::Test {
 protected:
  std::filesystem::path pond_path(const std::string& name = "pond") const { return folder_.path() / (name + ".narv"); }
  std::shared_ptr<PondStore> open(const std::string& name = "pond") {
    return PondStore::prepare(open_connection(pond_path(name), Access::ReadWrite));
  }
  // A plain connection for looking at (or tampering with) the file behind the store's back.
  SQLite::Database raw(const std::string& name = "pond") {
    return SQLite::Database(pond_path(name), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  }
  std::int64_t count(const std::string& sql, const std::string& name = "pond") {
    auto db = raw(name);
    SQLite::Statement q(db, sql);
    // The result of the step is not looked at, so the query must yield a row, as SELECT COUNT(*)
    // does. Only its first column is read, as an integer.
    q.executeStep();
    return q.getColumn(0).getInt64();
  }

  // Destroyed after the test body's local variables, so stores held only there are closed before
  // their files are removed.
  TempFolder folder_;
};

}  // namespace narv::graph::testing
