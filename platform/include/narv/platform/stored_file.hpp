#pragma once
// The user's own JSON files (settings, history, hot-folder rules, the list of ponds): read whole
// from a regular file of bounded size, replaced through a temporary file, owner-only. A file
// that is there but does not read is kept beside it before anything replaces it, and a change is
// made only once it is saved, so that what the program holds is what the file holds.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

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

// Creates the file's folder (0700 for every folder made here), writes `bytes` to the temporary
// file beside it (`path` with its extension replaced by "json.tmp"), mode 0600, flushed, then
// renames it over `path`. Throws std::system_error; the old file stays as it was.
void replace(const std::filesystem::path& path, std::string_view bytes);

// `replace` with the text that `text` makes; a failure of either throws SaveError for `subject`
// (a value that can't be written as JSON writes nothing).
void save(const std::filesystem::path& path, std::string_view subject, const std::function<std::string()>& text);

// `path` with its extension replaced by "json.tmp": "history.json" -> "history.json.tmp".
std::filesystem::path temporary_path(const std::filesystem::path& path);

// Makes a change all or nothing: `change` is made to a copy of `value`, `write` saves the copy
// (throwing when it can't), and only then does the copy become `value`. A failed write throws
// SaveError for `subject` and leaves `value` as it was.
template <class T, class Change, class Write>
void commit(T& value, std::string_view subject, Change&& change, Write&& write) {
  T next = value;
  std::forward<Change>(change)(next);
  try {
    std::forward<Write>(write)(std::as_const(next));
  } catch (const SaveError&) {
    throw;
  } catch (const std::exception& e) {
    throw SaveError(subject, e);
  }
  value = std::move(next);
}

}  // namespace stored_file
}  // namespace narv::platform
