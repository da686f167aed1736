#pragma once
// What the desktop's opener would do with a file: open a document in its application, or start a
// program. Judged as the opener judges, by the desktop's content type of the file (links
// resolved), so that a name's extension can't hide a launcher.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace narv::app::shell {

inline constexpr std::string_view kNotOpened =
    "File Narvalet doesn't start programs or scripts: open it from your file manager";

// True when opening `path` with the desktop's default application would start a program, a
// script or a launcher: its content type (of the path and of the file it leads to) is a program's
// or a launcher's, a script's text, or unknown on a file marked runnable; or its name is one of a
// program's. An ordinary document opens whatever its execute bit says.
bool starts_a_program(const std::filesystem::path& path);

// Said when neither a file manager on the session bus nor the desktop's opener of folders could
// show a file.
inline constexpr std::string_view kNoFileManager =
    "No file manager answered, so the narv couldn't show that file in its folder.";

// Opens a folder with the desktop's default application; the failure's text, or none.
using OpenFolder = std::function<std::optional<std::string>(const std::filesystem::path& folder)>;

// Shows `path` selected in the desktop's file manager (org.freedesktop.FileManager1 on the session
// bus); where none answers, opens its folder with `open_folder`. None when either did, else
// kNoFileManager.
std::optional<std::string> reveal(const std::filesystem::path& path, const OpenFolder& open_folder);

}  // namespace narv::app::shell
