#include "stored_file.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "narv/core/writing.hpp"
#include "narv/platform/files.hpp"
#include "narv/platform/json.hpp"
#include "narv/platform/log.hpp"

namespace narv::core::stored_file {
namespace fs = std::filesystem;
namespace {

constexpr unsigned kBadCopies = 100;

// Keeps `bytes`, the content of the unreadable file `path`, at the first free "NAME.bad" name,
// unless one of those copies already holds exactly these bytes. Returns the copy's path.
fs::path keep_bad_copy(const fs::path& path, std::string_view bytes) {
  auto folder = path.parent_path();
  auto name = path.filename().string() + ".bad";
  for (unsigned n = 1; n <= kBadCopies; ++n) {
    auto copy = folder / writing::numbered(name, n);
    std::string existing;
    auto error = platform::files::read_all(copy, existing);
    if (!error) {
      if (existing == bytes) return copy;
      continue;
    }
    if (error != std::errc::no_such_file_or_directory) continue;
    if (platform::files::write_new(copy, bytes, 0600)) return copy;
  }
  throw std::system_error(std::make_error_code(std::errc::file_exists), "no free name for a copy");
}

}  // namespace

fs::path temporary_path(const fs::path& path) {
  auto tmp = path;
  tmp.replace_extension("json.tmp");
  return tmp;
}

bool load(const fs::path& path, const std::string& target, const std::function<void(std::string_view)>& read) {
  std::string bytes;
  auto error = platform::files::read_all(path, bytes);
  if (error == std::errc::no_such_file_or_directory) return false;
  auto logger = log::get(target);
  if (error) {
    logger->warn("{} could not be read ({}); starting from the defaults", path.string(), error.message());
    return false;
  }
  // A file holding only white space or the JSON null stores nothing: the defaults, with no
  // copy kept, since nothing in it is lost.
  auto content = std::string_view(bytes);
  auto first = content.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    logger->warn("{} is empty; starting from the defaults", path.string());
    return false;
  }
  if (content.substr(first, content.find_last_not_of(" \t\r\n") - first + 1) == "null") return false;
  std::string problem;
  try {
    read(bytes);
    return true;
  } catch (const json::Error& e) {
    // Only the place: the message may quote the user's data.
    problem = fmt::format("unreadable at line {} column {}", e.position().line, e.position().column);
  } catch (const std::exception& e) {
    problem = "unreadable";
  }
  try {
    auto copy = keep_bad_copy(path, bytes);
    logger->warn("{} is {}; starting from the defaults, and its content is kept in {}", path.string(), problem,
                 copy.string());
  } catch (const std::exception& e) {
    logger->warn("{} is {}; starting from the defaults, and no copy could be kept ({})", path.string(), problem,
                 e.what());
  }
  return false;
}

void replace(const fs::path& path, std::string_view bytes) {
  auto folder = path.parent_path();
  if (!folder.empty()) platform::files::create_private_folders(folder);
  platform::files::replace(path, bytes, 0600, temporary_path(path));
}

}  // namespace narv::core::stored_file
