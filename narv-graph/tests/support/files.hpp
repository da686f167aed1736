#pragma once
// Reading, writing and looking at files in tests.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace narv::graph::testing {

inline void write_text(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace narv::graph::testing
