/*
 * Builds the files that add the program's actions to Dolphin, Nautilus and Nemo and its entry to
 * the application menu, and writes or removes them under a data folder. The text builders turn one
 * table of actions and a command into file contents; install_in reads each command back out of its
 * text before writing. Installing, uninstalling and the installed test share the same path
 * helpers, so they agree on locations. A status report gathers the state as JSON, and the refresh
 * functions act only when APPIMAGE is set.
 */
#include "narv/app/shell/integration.hpp"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "narv/app/shell/artwork.hpp"
#include "narv/app/shell/hotkeys.hpp"
#include "narv/desktop/desktop_entry.hpp"
#include "narv/platform/best_effort.hpp"
#include "narv/platform/files.hpp"
#include "narv/platform/process.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::app::integration {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kId = hotkeys::kApplicationId;
constexpr std::string_view kMimeTypes =
    "application/pdf;application/vnd.openxmlformats-officedocument.wordprocessingml.document;"
    "application/vnd.openxmlformats-officedocument.presentationml.presentation;text/plain;text/markdown;text/html;"
    "text/csv;image/png;image/jpeg;image/webp;video/mp4;video/quicktime;audio/mpeg;audio/x-wav;audio/mp4;";

// The id is the word after "run" on the command line and also part of group and file names. The
// label is the text shown by Dolphin, Nemo and Thunar, while script is the file name in the
// Nautilus folder, which is what that menu displays.
struct ActionRow {
  std::string_view id, label, script;
};
constexpr ActionRow kActions[] = {
    {"redact", "Redact with File Narvalet", "Redact"},
    {"share", "Share a redacted copy with File Narvalet", "Share a redacted copy"},
    {"summarise", "Summarise with File Narvalet", "Summarise"},
    {"sniff", "Sniff PII with File Narvalet", "Sniff PII"},
    {"extract", "Extract text with File Narvalet", "Extract text"},
};

// The Exec value of a file-manager or menu entry: the command, then the words given, which are
// the program's own (subcommands and field codes) and written as they are.
std::string exec_line(const std::string& command, std::string_view words) {
  // Only the command is quoted, because a field code such as %F must not stand inside a quoted
  // argument of a desktop entry.
  return desktop::exec_argument(command) + " " + std::string(words);
}

// The script's command: the file names come after "--", so that a name starting with "-" is a
// file and no option.
std::string script_line(std::string_view action, const std::string& command) {
  // With exec the program takes the shell's place, so no sh process waits for it. The quotes round
  // $@ keep each file one argument: "a b.pdf" and "c.pdf" arrive as two, not three.
  return fmt::format("exec {} run {} -- \"$@\"", desktop::shell_quoted(command), action);
}

// Escapes text for the inside of an XML element. It makes one pass over the input, so the
// ampersands it writes are not escaped again. Quote marks pass unchanged, so the result does not
// suit an attribute value.
std::string xml_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

void write_file(const fs::path& path, const std::string& text, mode_t mode) {
  // The folders of a file manager that has never had an action may not exist yet; existing ones
  // are left as they are.
  fs::create_directories(path.parent_path());
  platform::files::replace(path, text, mode);
}

void remove_one(const fs::path& path) {
  std::error_code ec;
  // An absent file sets no error, so uninstalling twice succeeds. Other failures throw with the
  // path in the message.
  fs::remove(path, ec);
  if (ec) throw std::system_error(ec, path.string());
}

fs::path nautilus_folder(const Places& p) { return p.data / "nautilus/scripts/File Narvalet"; }
fs::path dolphin_file(const Places& p) { return p.data / "kio/servicemenus/file-narv.desktop"; }
fs::path nemo_file(const Places& p, std::string_view id) {
  return p.data / fmt::format("nemo/actions/file-narv-{}.nemo_action", id);
}
fs::path menu_file(const Places& p) { return p.data / fmt::format("applications/{}.desktop", kId); }
// The picture's file name is the id that the entries give as their icon, which is how the desktop
// finds it in the hicolor theme.
fs::path icon_file(const Places& p) { return p.data / fmt::format("icons/hicolor/128x128/apps/{}.png", kId); }

std::optional<fs::path> running_program() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace

std::string_view name(Target t) {
  switch (t) {
    case Target::Dolphin: return "dolphin";
    case Target::Nautilus: return "nautilus";
    case Target::Nemo: return "nemo";
    case Target::Menu: return "menu";
  }
  return "";
}

std::optional<Target> target_from_name(std::string_view n) {
  // Compares with the result of name(), so the two directions cannot drift apart. The match is
  // exact: "nemo" is found, "Nemo" is not.
  for (auto t : kTargets)
    if (name(t) == n) return t;
  return std::nullopt;
}

Places Places::user() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // Only an absolute XDG_DATA_HOME counts. Unset, empty or relative, it gives way to .local/share
  // under HOME, so "share" is ignored and "/srv/share" is used.
  if (data && *data == '/') return {fs::path(data)};
  const char* home = std::getenv("HOME");
  return {home ? fs::path(home) / ".local/share" : fs::path(".local/share")};
}

bool Places::installed(Target t) const {
  // With an error code given, a folder that can't be looked into counts as not installed and
  // throws nothing.
  std::error_code ec;
  switch (t) {
    case Target::Dolphin: return fs::exists(dolphin_file(*this), ec);
    case Target::Nautilus: return fs::exists(nautilus_folder(*this), ec);
    // Nemo has one file for each action; this one stands for the set, which is installed and
    // uninstalled as a whole.
    case Target::Nemo: return fs::exists(nemo_file(*this, "redact"), ec);
    case Target::Menu: return fs::exists(menu_file(*this), ec);
  }
  return false;
}

std::string command() {
  // APPIMAGE comes first because the executable of a running image lies in a temporary mount that
  // is gone after exit. An entry must name the image file itself.
  if (const char* image = std::getenv("APPIMAGE"); image && platform::utf8::is_valid(image)) return image;
  if (auto self = running_program()) return platform::utf8::lossy(self->string());
  return "file-narv";
}

std::string quoted(std::string_view text) { return desktop::shell_quoted(text); }

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string all = path;
  std::size_t start = 0;
  // The bound includes the size, so that an empty last piece is looked at too. For
  // "/usr/bin:/bin", of 13 characters, the pieces are 0 to 8 and 9 to 13; start then becomes 14
  // and the loop ends.
  while (start <= all.size()) {
    std::size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::error_code ec;
    if (fs::is_regular_file(fs::path(all.substr(start, end - start)) / program, ec)) return true;
    start = end + 1;
  }
  return false;
}

std::string dolphin_text(const std::string& command) {
  std::string ids;
  // Gives "redact;share;summarise;sniff;extract". Each id listed here needs its own "Desktop
  // Action" group, so the loop below walks the same table.
  for (const auto& a : kActions) ids += std::string(ids.empty() ? "" : ";") + std::string(a.id);
  std::string out = fmt::format(
      "[Desktop Entry]\nType=Service\nMimeType=all/allfiles;\nActions={};\nX-KDE-Submenu=File Narvalet\nIcon={}\n", ids,
      kId);
  for (const auto& a : kActions)
    out += fmt::format("\n[Desktop Action {}]\nName={}\nIcon={}\nExec={}\n", a.id, a.label, kId,
                       exec_line(command, fmt::format("run {} %F", a.id)));
  return out;
}

std::string nautilus_script(std::string_view action, const std::string& command) {
  return fmt::format("#!/bin/sh\n# File Narvalet: {}. Files arrive as arguments, in the folder they're in.\n{}\n",
                     action, script_line(action, command));
}

std::string nemo_text(std::string_view action, std::string_view label, const std::string& command) {
  return fmt::format("[Nemo Action]\nName={}\nComment={}\nExec={}\nIcon-Name={}\nSelection=notnone\nExtensions=any;\n",
                     label, label, exec_line(command, fmt::format("run {} %F", action)), kId);
}

// refresh_menu_entry compares this text with the file on disk, so a change to the template makes
// installed entries be rewritten at the next refresh from an AppImage.
std::string menu_text(const std::string& command) {
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName=File Narvalet\nComment=Your documents, understood. Privately.\n"
      "Exec={}\nIcon={}\nTerminal=false\nCategories=Office;\nMimeType={}\nStartupWMClass=file-narv\n"
      "X-AppImage-Integrate=false\n",
      exec_line(command, "%F"), kId, kMimeTypes);
}

// Returns text for Thunar's custom actions and writes no file. The command is quoted for the shell
// first and escaped for XML second, since the reader undoes the XML layer before the shell sees
// the command.
std::string thunar_snippet(const std::string& command) {
  std::string out;
  for (const auto& a : kActions) {
    if (!out.empty()) out += '\n';
    out += fmt::format(
        "<action>\n\t<icon>{}</icon>\n\t<name>{}</name>\n\t<unique-id>file-narv-{}</unique-id>\n"
        "\t<command>{} run {} %F</command>\n\t<patterns>*</patterns>\n"
        "\t<other-files/><text-files/><image-files/><audio-files/><video-files/>\n</action>",
        kId, a.label, a.id, xml_text(integration::quoted(command)), a.id);
  }
  return out;
}

void install_in(const Places& p, Target t, const std::string& command) {
  // Comes before any text is built: a line break in the command would end the Exec line and start
  // another key.
  desktop::refuse_control_characters(command);
  // Every file is checked before it is written: the desktop must read back the command meant.
  auto entry = [&](const std::string& text, const std::string& group, std::vector<std::string> words) {
    // For redact the expected words are the command, "run", "redact" and "%F". The text is handed
    // back unchanged, so a check can wrap the value being written.
    words.insert(words.begin(), command);
    desktop::require_read_back(desktop::read_exec(text, group), words);
    return text;
  };
  switch (t) {
    case Target::Dolphin: {
      auto text = dolphin_text(command);
      // One file holds the groups of all actions, so each is checked before the single write.
      for (const auto& a : kActions)
        entry(text, fmt::format("Desktop Action {}", a.id), {"run", std::string(a.id), "%F"});
      write_file(dolphin_file(p), text, 0755);
      break;
    }
    case Target::Nautilus:
      for (const auto& a : kActions) {
        // Here the reader is a shell, so the line is split by shell rules and "$@" is expected
        // unexpanded.
        desktop::require_read_back(desktop::shell_words(script_line(a.id, command)),
                                   {"exec", command, "run", std::string(a.id), "--", "$@"});
        // Nautilus offers a file in this folder as a script only if it is executable, hence 0755.
        write_file(nautilus_folder(p) / std::string(a.script), nautilus_script(a.id, command), 0755);
      }
      break;
    case Target::Nemo:
      for (const auto& a : kActions)
        write_file(nemo_file(p, a.id),
                   entry(nemo_text(a.id, a.label, command), "Nemo Action", {"run", std::string(a.id), "%F"}), 0644);
      break;
    case Target::Menu: {
      // Checked before the icon is written, so a command that fails the check leaves neither file
      // behind.
      auto text = entry(menu_text(command), "Desktop Entry", {"%F"});
      write_file(icon_file(p), artwork::icon_png(128), 0644);
      write_file(menu_file(p), text, 0644);
      // The tool rebuilds the cache of which program opens which type, and takes the folder, not
      // the file. Its absence, failure or slowness must not fail an install that is already
      // complete.
      if (auto program = process::find_program("update-desktop-database")) {
        process::Options o;
        o.time_limit = std::chrono::seconds(30);
        platform::best_effort("the menu finds the entry without its cache as well",
                              [&] { process::run(*program, {menu_file(p).parent_path().string()}, o); });
      }
      break;
    }
  }
}

void install(Target t) { install_in(Places::user(), t, command()); }

void uninstall_in(const Places& p, Target t) {
  switch (t) {
    case Target::Dolphin: remove_one(dolphin_file(p)); break;
    case Target::Nautilus: {
      std::error_code ec;
      // The whole folder goes, including anything else put in it. A folder that isn't there is no
      // error.
      fs::remove_all(nautilus_folder(p), ec);
      if (ec) throw std::system_error(ec, nautilus_folder(p).string());
      break;
    }
    case Target::Nemo:
      for (const auto& a : kActions) remove_one(nemo_file(p, a.id));
      break;
    case Target::Menu:
      remove_one(menu_file(p));
      remove_one(icon_file(p));
      break;
  }
}

void uninstall(Target t) { uninstall_in(Places::user(), t); }

json::Json status() {
  Places p = Places::user();
  struct Row {
    Target target;
    const char* name;
    bool available;
  };
  // The file managers count as available when their program is on PATH, the menu entry only when
  // running from an AppImage.
  Row rows[] = {{Target::Dolphin, "Dolphin (KDE)", on_path("dolphin")},
                {Target::Nautilus, "Files (GNOME)", on_path("nautilus")},
                {Target::Nemo, "Nemo (Cinnamon)", on_path("nemo")},
                {Target::Menu, "App menu and Open With", std::getenv("APPIMAGE") != nullptr}};
  json::Json list = json::Json::array();
  for (const auto& r : rows) {
    json::Json row = json::Json::object();
    row["target"] = std::string(name(r.target));
    row["name"] = r.name;
    row["available"] = r.available;
    row["installed"] = p.installed(r.target);
    list.push_back(std::move(row));
  }
  json::Json binds = json::Json::array();
  for (const auto& [title, text] : hotkeys::binds()) binds.push_back(json::Json::array({title, text}));
  json::Json out = json::Json::object();
  // Looked up once, so the command and the Thunar snippet in one report agree.
  std::string launch = command();
  out["integrations"] = std::move(list);
  out["command"] = launch;
  out["thunar"] = thunar_snippet(launch);
  out["binds"] = std::move(binds);
  return out;
}

std::pair<std::string, std::vector<std::string>> mcp_command() {
  if (std::getenv("APPIMAGE") == nullptr && on_path("narv")) {
    // Only a "narv" that is this program, or the companion installed beside it: another
    // program of that name is not ours to recommend.
    auto found = process::find_program("narv");
    auto self = running_program();
    std::error_code ec;
    if (found && self) {
      // Links are resolved on both sides before comparing. A link to /opt/x/narv matches a program
      // running as /opt/x/file-narv, since both lie in /opt/x. If the check fails, the full
      // command is given instead of the short name.
      auto real = fs::canonical(*found, ec);
      auto me = fs::canonical(*self, ec);
      if (!ec && (real == me || real.parent_path() == me.parent_path())) return {"narv", {"mcp"}};
    }
  }
  return {command(), {"mcp"}};
}

void refresh_menu_entry() {
  platform::best_effort("the old menu entry stays", [] {
    if (std::getenv("APPIMAGE") == nullptr) return;
    Places p = Places::user();
    if (!p.installed(Target::Menu)) return;
    std::string launch = command();
    std::string now;
    // An entry that is already right ends here, sparing the writes and the cache run. A moved
    // image has a new command, so the text differs; a file that can't be read is rewritten as
    // well.
    if (!platform::files::read_all(menu_file(p), now) && now == menu_text(launch)) return;
    install_in(p, Target::Menu, launch);
  });
}

desktop::Autostart log_in_entry(fs::path entry, std::string app_name) {
  // The command is looked up at each call, so an image moved since the last start gives its new
  // path.
  return desktop::Autostart(std::move(entry), std::move(app_name), {command(), "--hidden"});
}

void refresh_log_in_entry(const desktop::Autostart& entry) {
  if (std::getenv("APPIMAGE") != nullptr) entry.refresh();
}

}  // namespace narv::app::integration
