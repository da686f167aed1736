#pragma once
// The user's own JSON files (settings, history, hot-folder rules, the list of ponds): read whole
// from a regular file of bounded size, replaced through a temporary file, owner-only. A file
// that is there but does not read is kept beside it before anything replaces it, and a change is
// made under the lock of the file's folder to the file as it is on disk then, so that two
// programs over one folder never undo each other's changes.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "narv/platform/files.hpp"

namespace narv::platform {

// A change that could not be saved; nothing of it was made. what() is the sentence the pages
// show, "Couldn't save {subject}: {reason}".
class SaveError : public std::runtime_error {
 public:
  // The reason is the failure's own text: the system's alone for a file that could not be
  // written ("No space left on device", without the file's name), the writer's for a value that
  // can't be written as JSON.
  SaveError(std::string_view subject, const std::exception& failure);
  const std::string& reason() const { return reason_; }

 private:
  SaveError(std::string_view subject, std::string reason);
  std::string reason_;
};

namespace stored_file {

// Bigger files are not read: every file of ours is a small fraction of it.
inline constexpr std::size_t kMaxBytes = std::size_t{256} << 20;

struct Loaded {
  enum class State {
    Missing,     // no file, or nothing in it (white space or null only): nothing is lost
    Read,        // read whole
    Unreadable,  // there, but it did not read (or could not be read)
  };
  State state = State::Missing;
  // Unreadable: where its content is kept ("NAME.bad", "NAME 2.bad", ...); none when that could
  // not be done (then `bytes` holds what was read, if anything was).
  std::optional<std::filesystem::path> copy;
  std::optional<std::string> bytes;
};

// Reads the file at `path` and hands its bytes to `read`, which throws when they do not read
// whole; whatever `read` took before it threw is the caller's to keep (a list keeps the entries
// that read). A file that is not a regular one (a FIFO, a device, a folder) counts as missing
// and is never waited for. A file that does not read is kept beside it (`keep`); failures other
// than a missing file are logged as warnings on `target`.
Loaded load(const std::filesystem::path& path, const std::string& target,
            const std::function<void(std::string_view bytes)>& read);

// Keeps the content of the unreadable file `path` beside it, at the first free "NAME.bad" name,
// unless such a copy holds these very bytes already: a copy of `bytes` when they are known,
// else the file itself is moved there. Returns the copy's path; throws std::system_error.
std::filesystem::path keep(const std::filesystem::path& path, const std::optional<std::string>& bytes);

// Keeps the unreadable file `path` beside it (`keep`) and says so as a warning on `target`:
// "{path} is {problem}; its content is kept in {copy}", or that no copy could be kept. Gives the
// copy's path, none when none could be kept.
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& path, std::string_view problem,
                                               const std::optional<std::string>& bytes, const std::string& target);

// Creates the file's folder (0700 for every folder made here), writes `bytes` to a temporary
// file of a name of its own beside it, mode 0600, flushed, then renames it over `path`. Throws
// std::system_error; the old file stays as it was.
void replace(const std::filesystem::path& path, std::string_view bytes);

// `replace` with the text that `text` makes; a failure of either throws SaveError for `subject`
// (a value that can't be written as JSON writes nothing).
void save(const std::filesystem::path& path, std::string_view subject, const std::function<std::string()>& text);

// The lock file of the folder that holds the user's files: every change of one of them is made
// while its folder's lock is held, by this process or any other of this program.
inline constexpr const char* kLockName = ".lock";

// The exclusive lock of the folder that holds `path` (made, 0700, when missing), held until the
// object goes. Throws std::system_error.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& path);

 private:
  files::Lock lock_;
};

// What a change wrote, and the identity of the file it wrote (taken before anyone else could
// replace it; none when it couldn't be seen).
template <class T>
struct Changed {
  T value;
  std::optional<files::Identity> identity;
};

// Changes the file at `path` as it is on disk at this moment, whoever wrote it last: under the
// lock of its folder, `read` reads it afresh, `edit` is made to what it read, and the text that
// `text` makes of the result replaces the file. Another program's change made before is kept,
// and one made after starts from this one. A lock that can't be taken or a file that can't be
// written throws SaveError for `subject`; what `edit` throws goes on up. The file is then as it
// was.
template <class T, class Read, class Edit, class Text>
Changed<T> change(const std::filesystem::path& path, std::string_view subject, Read&& read, Edit&& edit, Text&& text) {
  std::optional<FolderLock> lock;
  try {
    lock.emplace(path);
  } catch (const std::exception& e) {
    throw SaveError(subject, e);
  }
  Changed<T> out{std::forward<Read>(read)(), std::nullopt};
  std::forward<Edit>(edit)(out.value);
  save(path, subject, [&] { return std::forward<Text>(text)(std::as_const(out.value)); });
  out.identity = files::identity(path);
  return out;
}

}  // namespace stored_file
}  // namespace narv::platform
