#pragma once
// PATH and TMPDIR set for one test: a folder of fake programs (shell scripts) and links to the
// real ones, restored when the test ends.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "narv/platform/process.hpp"
#include "narv/testing/temp_dir.hpp"

namespace narv::ingest::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A PATH holding only what the test puts there.
class FakePrograms {
 public:
  FakePrograms() : path_("PATH", folder_.path().string()) {}

  // A shell script named `name` with this body.
  void script(const std::string& name, const std::string& body) const {
    auto file = folder_.path() / name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    ::chmod(file.c_str(), 0755);
  }
  // A link to the real program of that name (looked up on the PATH the test started with).
  void real(const std::string& name) const {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      if (std::filesystem::exists(candidate)) {
        std::filesystem::create_symlink(candidate, folder_.path() / name);
        return;
      }
    }
    throw std::runtime_error(name + " is not installed");
  }
  const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  narv::testing::TempDir folder_;
  ScopedEnv path_;
};

}  // namespace narv::ingest::testing
