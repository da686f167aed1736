/*
 * Loads and saves small files without losing content that can't be read. load() hands the bytes to
 * the caller's reader; when reading or parsing fails, set_aside() has keep() preserve the content
 * under a numbered ".bad" name and logs where it went. Saving builds the text, creates the folder
 * and replaces the file, and a standard exception on that path reaches the caller as a SaveError.
 * FolderLock takes its lock on a file in the same folder as the path it is given.
 */
#include "narv/platform/stored_file.hpp"

#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "narv/platform/file_names.hpp"
#include "narv/platform/files.hpp"
#include "narv/platform/json.hpp"
#include "narv/platform/log.hpp"

namespace narv::platform {
namespace fs = std::filesystem;

namespace {

// The system's own text alone: the file's name says nothing to the user that the sentence
// doesn't.
std::string reason_of(const std::exception& failure) {
  // A system_error's what() may put other text, such as a path, before the system's message; the
  // code's message is just that last part.
  if (const auto* system = dynamic_cast<const std::system_error*>(&failure)) return system->code().message();
  return failure.what();
}

}  // namespace

SaveError::SaveError(std::string_view subject, const std::exception& failure)
    : SaveError(subject, reason_of(failure)) {}

// The base class is initialized before reason_, so the message is formatted while `reason` still
// holds its text.
SaveError::SaveError(std::string_view subject, std::string reason)
    : std::runtime_error(fmt::format("Couldn't save {}: {}", subject, reason)), reason_(std::move(reason)) {}

namespace stored_file {
namespace {

constexpr unsigned kBadCopies = 100;

bool missing(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

// A FIFO, a device, a socket or a folder at the file's name holds nothing of ours to keep.
bool holds_nothing(const std::error_code& error) {
  return error == files::not_regular_file() || error == std::errc::is_a_directory;
}

}  // namespace

// Without bytes the file itself is moved away; with bytes a copy is written and the original
// stays. Returns the path of the copy, and throws when the move fails or all the numbers are used
// up.
fs::path keep(const fs::path& path, const std::optional<std::string>& bytes) {
  auto folder = path.parent_path();
  auto name = path.filename().string() + ".bad";
  for (unsigned n = 1; n <= kBadCopies; ++n) {
    auto copy = folder / file_names::numbered(name, n);
    if (!bytes) {
      // Moved, never copied over an earlier copy; it need not be readable for that.
      if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, copy.c_str(), RENAME_NOREPLACE) == 0) return copy;
      if (errno == EEXIST) continue;
      throw std::system_error(errno, std::generic_category(), path.string());
    }
    std::string existing;
    auto error = files::read_all(copy, existing, kMaxBytes);
    if (!error) {
      // The same content was kept before, so loading the same broken file repeatedly doesn't use
      // up the numbers.
      if (existing == *bytes) return copy;
      continue;
    }
    // Something is at this name but can't be read, so it is left alone and the next number is
    // tried.
    if (!missing(error)) continue;
    if (files::write_new(copy, *bytes, 0600)) return copy;
  }
  throw std::system_error(std::make_error_code(std::errc::file_exists), "no free name for a copy");
}

// `read` rejects content by throwing. A missing file, one that isn't regular, and one that stores
// nothing give a default Loaded. A rejected file gives Unreadable, with the path of the copy or,
// if none could be made, the bytes.
Loaded load(const fs::path& path, const std::string& target, const std::function<void(std::string_view)>& read) {
  std::string bytes;
  auto error = files::read_all(path, bytes, kMaxBytes);
  if (missing(error)) return {};
  auto logger = log::get(target);
  if (holds_nothing(error)) {
    logger->warn("{} is not a regular file ({}); starting without it", path.string(), error.message());
    return {};
  }
  Loaded out;
  out.state = Loaded::State::Unreadable;
  std::string problem;
  if (error) {
    problem = fmt::format("unreadable ({})", error.message());
  } else {
    // A file holding only white space or the JSON null stores nothing: nothing in it is lost.
    auto content = std::string_view(bytes);
    auto first = content.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
      logger->warn("{} is empty; starting without it", path.string());
      return {};
    }
    // For " null\n" the first character is at 1 and the last at 4, so the four characters between
    // are compared.
    if (content.substr(first, content.find_last_not_of(" \t\r\n") - first + 1) == "null") return {};
    try {
      read(bytes);
      out.state = Loaded::State::Read;
      return out;
    } catch (const json::Error& e) {
      // Only the place: the message may quote the user's data.
      problem = fmt::format("unreadable at line {} column {}", e.position().line, e.position().column);
    } catch (const std::exception& e) {
      problem = "unreadable";
    }
    // Set only when the file could be read. After a read error it stays empty, which tells keep()
    // to move the file instead.
    out.bytes = std::move(bytes);
  }
  out.copy = set_aside(path, problem, out.bytes, target);
  if (out.copy) out.bytes.reset();
  return out;
}

// A failure to keep the copy is logged and answered with nullopt, so that loading goes on.
std::optional<fs::path> set_aside(const fs::path& path, std::string_view problem,
                                  const std::optional<std::string>& bytes, const std::string& target) {
  auto logger = log::get(target);
  try {
    auto copy = keep(path, bytes);
    logger->warn("{} is {}; its content is kept in {}", path.string(), problem, copy.string());
    return copy;
  } catch (const std::exception& e) {
    logger->warn("{} is {}, and no copy of it could be kept ({})", path.string(), problem, e.what());
    return std::nullopt;
  }
}

void replace(const fs::path& path, std::string_view bytes) {
  auto folder = path.parent_path();
  if (!folder.empty()) files::create_private_folders(folder);
  files::replace(path, bytes, 0600);
}

namespace {

// The folder must exist before the lock file can be made in it. The name doesn't depend on the
// file, so all paths in one folder share one lock.
fs::path lock_path(const fs::path& path) {
  auto folder = path.parent_path();
  if (!folder.empty()) files::create_private_folders(folder);
  return folder / kLockName;
}

}  // namespace

FolderLock::FolderLock(const fs::path& path) : lock_(lock_path(path)) {}

void save(const fs::path& path, std::string_view subject, const std::function<std::string()>& text) {
  try {
    // text() runs inside the try, so a failure to build the content is reported like a failure to
    // write it.
    replace(path, text());
  } catch (const std::exception& e) {
    throw SaveError(subject, e);
  }
}

}  // namespace stored_file
}  // namespace narv::platform
