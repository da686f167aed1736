/*
 * Quotes launch commands for a desktop entry and reads them back. exec_argument applies two layers
 * to an argument, shell quoting and then the entry's own escaping, after refusing control
 * characters. read_exec takes them off in the opposite order: GLib unescapes the key's string,
 * shell_words splits it, and doubled percent signs become single. require_read_back compares that
 * result with the words meant and throws if they differ, so it belongs before the write.
 */
#include "narv/desktop/desktop_entry.hpp"

#include <glib.h>

#include <memory>
#include <stdexcept>

namespace narv::desktop {

void refuse_control_characters(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F)
      throw std::invalid_argument("The launch command holds a line break or control character.");
}

std::string shell_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string exec_argument(std::string_view text) {
  refuse_control_characters(text);
  std::string out;
  // Backslashes added by the quoting are doubled too, because the key file strips one layer: a$b%
  // is first quoted as "a\$b%" and ends up as "a\\$b%%".
  for (char c : shell_quoted(text)) {
    if (c == '%' || c == '\\') out += c;
    out += c;
  }
  return out;
}

std::optional<std::vector<std::string>> shell_words(std::string_view line) {
  // GLib needs a terminated string, which a string_view doesn't promise.
  const std::string text(line);
  int count = 0;
  char** words = nullptr;
  if (!g_shell_parse_argv(text.c_str(), &count, &words, nullptr)) return std::nullopt;
  std::vector<std::string> out(words, words + count);
  g_strfreev(words);
  return out;
}

namespace {

using KeyFile = std::unique_ptr<GKeyFile, decltype(&g_key_file_free)>;

// The entry as GLib reads it; none when it does not read.
std::optional<KeyFile> key_file(std::string_view text) {
  KeyFile file(g_key_file_new(), g_key_file_free);
  if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) return std::nullopt;
  return file;
}

// The boolean `key` of `group` as GLib reads it; none when it is missing or reads as no boolean.
std::optional<bool> boolean(GKeyFile* file, const char* group, const char* key) {
  GError* error = nullptr;
  const bool value = g_key_file_get_boolean(file, group, key, &error);
  if (!error) return value;
  g_error_free(error);
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> read_exec(std::string_view text, std::string_view group) {
  auto file = key_file(text);
  if (!file) return std::nullopt;
  const std::string name(group);
  char* exec = g_key_file_get_string(file->get(), name.c_str(), "Exec", nullptr);
  if (!exec) return std::nullopt;
  auto words = shell_words(exec);
  g_free(exec);
  if (!words) return std::nullopt;
  // GLib looks the program up before it reads field codes: a program whose path holds "%"
  // (written "%%") is no program it finds.
  for (std::size_t w = 1; w < words->size(); ++w) {
    auto& word = (*words)[w];
    std::string read;
    for (std::size_t i = 0; i < word.size(); ++i) {
      read += word[i];
      // Skips the second of a pair: "50%%" reads as "50%", while a lone field code such as "%u"
      // stays as it is.
      if (word[i] == '%' && i + 1 < word.size() && word[i + 1] == '%') ++i;
    }
    word = std::move(read);
  }
  return words;
}

bool starts_at_log_in(std::string_view text) {
  auto file = key_file(text);
  if (!file) return false;
  constexpr const char* group = "Desktop Entry";
  if (!g_key_file_has_group(file->get(), group)) return false;
  // A missing or unreadable key is an empty optional, which equals neither true nor false, so an
  // entry with neither key counts as starting.
  return boolean(file->get(), group, "Hidden") != true &&
         boolean(file->get(), group, "X-GNOME-Autostart-enabled") != false;
}

void require_read_back(const std::optional<std::vector<std::string>>& read, const std::vector<std::string>& meant) {
  if (!read || *read != meant)
    throw std::runtime_error("A desktop wouldn't start the launch command from that entry, so it wasn't written.");
}

}  // namespace narv::desktop
