#pragma once
// What the system's own records share when they are written as JSON.
#include <filesystem>
#include <stdexcept>
#include <string>

namespace narv::core {

// A record that cannot be written; what() is the reason, e.g. a path that is not UTF-8.
class WriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The path as JSON text; throws WriteError "path contains invalid UTF-8 characters".
std::string path_text(const std::filesystem::path& path);

}  // namespace narv::core
