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

// The path as JSON text; throws WriteError "path contains invalid UTF-8 characters". For a
// path the program reads back and uses as it is (a folder to watch, an output folder).
std::string path_text(const std::filesystem::path& path);
// The path as text that always goes into JSON: invalid UTF-8 replaced by U+FFFD, as the names of
// files from another system are shown everywhere. For a path that is shown or recorded (a batch
// item, a history entry), never for one used again.
std::string shown_path(const std::filesystem::path& path);

}  // namespace narv::core
