/*
 * Starts desktop entries through GLib and reads back the words the started program received.
 * recording_program() writes a shell script that stores its arguments in a record file,
 * launch_entry() has GLib start an entry and waits for the process, and recorded() splits the file
 * into words. launch_exec() wraps a single Exec value in an entry of its own and takes the same
 * path. The record file is the only link between the script and the test, so each step has to be
 * given the same path.
 */
#include "narv/testing/desktop_launch.hpp"

#include <gio/gdesktopappinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace narv::testing {
namespace fs = std::filesystem;

namespace {

// sh's own quoting of a word: in single quotes, each single quote closed, escaped and reopened.
std::string sh_word(const std::string& text) {
  // The word it's becomes 'it'\''s', which the shell joins back into one word.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Called by GLib with the id of the process it started; launch_entry() passes the address of its
// `pid` as `data`.
void on_started(GDesktopAppInfo*, GPid pid, gpointer data) { *static_cast<GPid*>(data) = pid; }

}  // namespace

const std::vector<ProgramPath>& program_paths() {
  static const std::vector<ProgramPath> paths = {
      {"Applications/File_Narvalet-0.1.0-x86_64.AppImage"},
      {"Applications/File Narvalet-0.1.0+build.7-x86_64.AppImage"},
      {"my \"quoted\" apps/file-narv"},
      {"$HOME and $(id) and ${PATH}/file-narv"},
      {"100% sure/%F %u %% file-narv", false, true},
      {"`touch pwned`/file-narv"},
      {"back\\slash \\\\ \\n \\$x/file-narv"},
      {"semi;colon & <lt> >gt 'single' ~tilde #hash *star ?q (paren) |pipe/file-narv"},
      {"caf\u00e9 \u00fcber \u2603/file-narv"},
      {"line\nbreak/file-narv", true},
      {"Exec=evil\n[Desktop Entry]/file-narv", true},
      {"tab\there/file-narv", true},
      {std::string("bell\x07/file-narv"), true},
  };
  return paths;
}

void recording_program(const fs::path& path, const fs::path& record) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // printf repeats its format for each argument, so each word ends in a null character. Words
    // may then hold spaces or line breaks and still be told apart.
    out << "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > " << sh_word(record.string()) << "\n";
  }
  // Done after the stream's block has closed, so the script is completely written before it can be
  // started.
  fs::permissions(path, fs::perms::owner_all);
}

// Gives nullopt when the record cannot be opened. Two null characters in a row give an empty word,
// so empty arguments are kept.
std::optional<std::vector<std::string>> recorded(const fs::path& record) {
  std::ifstream in(record, std::ios::binary);
  if (!in) return std::nullopt;
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
    out.push_back(all.substr(start, end - start));
  return out;
}

std::optional<std::vector<std::string>> launch_entry(const fs::path& entry, const std::vector<fs::path>& files,
                                                     const fs::path& record) {
  std::error_code ignored;
  // An old record must go first, or a program that never ran would seem to have left the words of
  // an earlier start.
  fs::remove(record, ignored);
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) return std::nullopt;
  GList* uris = nullptr;
  // GLib makes URIs only from absolute paths, so `files` must be absolute. The list owns the
  // strings until g_list_free_full() releases both.
  for (const auto& f : files) uris = g_list_append(uris, g_filename_to_uri(f.c_str(), nullptr, nullptr));
  GPid pid = 0;
  // G_SPAWN_DO_NOT_REAP_CHILD leaves the child to this function; without it waitpid() below could
  // not collect the process.
  gboolean started = g_desktop_app_info_launch_uris_as_manager(info, uris, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                                               nullptr, on_started, &pid, nullptr);
  g_list_free_full(uris, g_free);
  g_object_unref(info);
  if (!started || pid == 0) return std::nullopt;
  int status = 0;
  // A signal can interrupt the wait before the child ends, so it is repeated on EINTR. Reading the
  // record earlier could find it half written.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  g_spawn_close_pid(pid);
  return recorded(record);
}

std::optional<std::vector<std::string>> launch_exec(std::string_view text, std::string_view group,
                                                    const std::vector<fs::path>& files, const fs::path& record) {
  std::istringstream lines{std::string(text)};
  std::string line, in_group, exec;
  bool found = false;
  while (std::getline(lines, line)) {
    // Headers are kept without brackets, so `group` is given as "Desktop Entry" and not "[Desktop
    // Entry]".
    if (line.starts_with("[") && line.ends_with("]")) in_group = line.substr(1, line.size() - 2);
    if (in_group == group && line.starts_with("Exec=")) {
      // Taken without undoing any escapes, because the new entry needs them as they were written.
      // If the group has several Exec lines, the last one counts.
      exec = line.substr(5);
      found = true;
    }
  }
  if (!found) return std::nullopt;
  // Written beside the record, whose folder must therefore exist already.
  auto entry = record.parent_path() / "action.desktop";
  {
    std::ofstream out(entry, std::ios::binary | std::ios::trunc);
    out << "[Desktop Entry]\nType=Application\nName=Action\nExec=" << exec << "\n";
  }
  return launch_entry(entry, files, record);
}

}  // namespace narv::testing
