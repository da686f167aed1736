#include <unistd.h>

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "narv/api/key_store.hpp"
#include "narv/platform/files.hpp"
#include "narv/platform/stored_file.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::api {
namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string> FileKeyStore::read() const {
  std::string text;
  // Bounded as the program's other files are: a huge file would be held twice at every start.
  auto error = platform::files::read_all(path_, text, platform::stored_file::kMaxBytes);
  if (error == std::errc::file_too_large) {
    platform::stored_file::set_aside(path_, fmt::format("unreadable ({})", error.message()), std::nullopt,
                                     "narv_api::key_store");
    return std::nullopt;
  }
  if (error || !platform::utf8::is_valid(text)) return std::nullopt;
  auto key = trim(text);
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

void FileKeyStore::write(std::string_view key) const {
  // A fresh owner-only file beside the key file, then flush and rename: readers see the old key
  // or the new one, never an empty file.
  try {
    const auto folder = path_.parent_path();
    if (!folder.empty()) platform::files::create_private_folders(folder);
    platform::files::replace(path_, key, 0600);
  } catch (const std::system_error& e) {
    throw KeyStoreError(fmt::format("Couldn't keep the key in {}: {}", path_.string(), e.code().message()));
  }
}

void FileKeyStore::remove() const { ::unlink(path_.c_str()); }

}  // namespace narv::api
