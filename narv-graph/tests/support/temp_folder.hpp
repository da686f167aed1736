/*
 * Gives a test its own directory for one object's lifetime, plus helpers that handle file bytes
 * unchanged and read permission bits.
 */
#pragma once
// A temporary folder removed with everything in it at the end of a test.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace narv::graph::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "narv-graph-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs a writable string.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const std::filesystem::path& file, const std::string& text) {
  // The temporary stream closes as this statement ends, flushing the text before any later read.
  std::ofstream(file, std::ios::binary) << text;
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  // Drops the file type bits: 0100644 becomes 0644.
  return st.st_mode & 07777;
}

}  // namespace narv::graph::testing
