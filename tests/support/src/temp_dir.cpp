/*
 * Gives a test a fresh directory under the system's temporary folder and removes it with its
 * contents at the end.
 */
#include "narv/testing/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace narv::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "narv-test-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so pattern holds the real path afterwards.
  if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::filesystem::path& name, std::string_view content) const {
  auto file = path_ / name;
  // An existing file is replaced, but a missing parent folder is not created.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("could not write " + file.string());
  return file;
}

}  // namespace narv::testing
