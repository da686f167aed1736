#include "narv/app/shell/opener.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace narv::app::shell {
namespace fs = std::filesystem;
namespace {

// Launchers, installers and programs the content types don't mark as executable, and scripts of
// every kind. A type is caught with every type derived from it.
// clang-format off
constexpr auto kLaunchers = std::to_array<const char*>({
    // launchers and programs
    "application/x-desktop", "application/x-ms-dos-executable", "application/x-msdownload",
    "application/x-msdos-program", "application/x-ms-ne-executable", "application/x-ms-shortcut",
    "application/x-mswinurl", "application/x-sharedlib", "application/x-executable",
    "application/x-java-jnlp-file", "application/x-java-archive", "application/x-java",
    "application/x-python-bytecode",
    // scripts
    "application/x-bat", "application/x-powershell", "application/x-shellscript", "application/x-csh",
    "application/x-php", "text/x-tcl", "text/vbscript",
    // installers: of programs, packages, extensions, and of settings into the registry
    "application/x-msi", "application/vnd.flatpak.ref", "application/vnd.flatpak.repo", "application/vnd.flatpak",
    "application/vnd.appimage", "application/vnd.snap", "application/vnd.debian.binary-package",
    "application/x-rpm", "application/vnd.android.package-archive", "application/x-xpinstall",
    "application/vnd.openofficeorg.extension", "text/x-ms-regedit",
});
// clang-format on

// Data formats that inherit a script type in the MIME lineage and are no program.
constexpr std::array<const char*, 1> kData = {"application/json"};

// Names of programs, launchers and scripts, whatever their content looks like.
const std::vector<std::string>& program_extensions() {
  static const std::vector<std::string> all = {
      ".desktop", ".sh",   ".bash",     ".zsh",     ".csh",        ".ksh",         ".fish",   ".py",  ".pyw",
      ".pyz",     ".pyc",  ".pyo",      ".pl",      ".rb",         ".php",         ".lua",    ".tcl", ".js",
      ".mjs",     ".cjs",  ".jar",      ".jnlp",    ".class",      ".exe",         ".msi",    ".msp", ".msix",
      ".appx",    ".bat",  ".cmd",      ".com",     ".ps1",        ".vbs",         ".vbe",    ".jse", ".wsf",
      ".wsh",     ".hta",  ".cpl",      ".scr",     ".pif",        ".lnk",         ".reg",    ".run", ".bin",
      ".elf",     ".out",  ".so",       ".deb",     ".rpm",        ".apk",         ".snap",   ".xpi", ".crx",
      ".oxt",     ".vsix", ".appimage", ".flatpak", ".flatpakref", ".flatpakrepo", ".command"};
  return all;
}

bool is_a_any(const char* type, const auto& list) {
  return std::any_of(list.begin(), list.end(), [&](const char* base) { return g_content_type_is_a(type, base); });
}

bool program_type(const char* type) {
  if (is_a_any(type, kData)) return false;
  if (is_a_any(type, kLaunchers)) return true;
  // GIO's own test: every text can hold a script, so only what is not plain text counts there.
  return g_content_type_can_be_executable(type) && !g_content_type_is_a(type, "text/plain");
}

bool program_name(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto& all = program_extensions();
  return std::find(all.begin(), all.end(), ext) != all.end();
}

bool starts_like_a_script(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<char, 2> head{};
  return in.read(head.data(), 2) && head[0] == '#' && head[1] == '!';
}

bool marked_runnable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH));
}

// The content type the opener would see for `path` (links followed), or none when it can't be read.
std::string content_type(const fs::path& path) {
  std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(path.c_str()), g_object_unref);
  GFileInfo* info = g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE,
                                      nullptr, nullptr);
  if (!info) return {};
  const char* type = g_file_info_get_content_type(info);
  std::string out = type ? type : "";
  g_object_unref(info);
  return out;
}

bool judged_a_program(const fs::path& path) {
  if (program_name(path)) return true;
  const std::string type = content_type(path);
  if (type.empty()) return false;  // nothing there: the opener fails and says so
  if (program_type(type.c_str())) return true;
  if (g_content_type_is_a(type.c_str(), "text/plain")) return starts_like_a_script(path);
  return g_content_type_is_unknown(type.c_str()) && marked_runnable(path);
}

// Whether a file manager on the session bus took `uri` to show.
bool shown_by_file_manager(const char* uri) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  const gchar* uris[] = {uri, nullptr};
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (!answer) return false;
  g_variant_unref(answer);
  return true;
}

}  // namespace

std::optional<std::string> reveal(const fs::path& path, const OpenFolder& open_folder) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return std::string("That path can't be shown.");
  const bool shown = shown_by_file_manager(uri);
  g_free(uri);
  if (shown) return std::nullopt;
  // No file manager on the bus: its folder in whatever opens folders, at least.
  if (!open_folder(path.parent_path())) return std::nullopt;
  return std::string(kNoFileManager);
}

bool starts_a_program(const fs::path& path) {
  if (judged_a_program(path)) return true;
  // The name the opener is handed may be a link's; what it leads to is judged as well.
  std::error_code ec;
  const fs::path target = fs::canonical(path, ec);
  return !ec && target != path && judged_a_program(target);
}

}  // namespace narv::app::shell
