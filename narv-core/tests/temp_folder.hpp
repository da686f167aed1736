#pragma once
// A private test folder whose paths are written `folder / "name"`.
#include <filesystem>
#include <string>

#include "narv/testing/temp_dir.hpp"

namespace narv::core::testing {

class TempFolder : public narv::testing::TempDir {
 public:
  std::filesystem::path operator/(const std::string& name) const { return path() / name; }
};

}  // namespace narv::core::testing
