#pragma once
// What a desktop starts from an entry the program wrote: a stand-in program that records the
// arguments it was started with, and GLib's own launcher (the one GNOME's shell and file
// managers use) starting an entry with files.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace narv::testing {

// Program paths as application images and users' folders have them, relative to a test's
// folder: image names, and each character that the Exec quoting, the shell or a desktop entry's
// string values treat in their own way. `refused`: the path holds a line break or another
// control character, which no entry or script line can hold; `no_entry`: it holds a "%", which
// GLib never starts from a desktop entry (a script still can).
struct ProgramPath {
  std::string relative;
  bool refused = false;
  bool no_entry = false;
};
const std::vector<ProgramPath>& program_paths();

// A program at `path` (its folders made) that writes the words it was started with, its own
// name first, into `record`.
void recording_program(const std::filesystem::path& path, const std::filesystem::path& record);

// The words the program recorded, its own name first; none when it wrote nothing.
std::optional<std::vector<std::string>> recorded(const std::filesystem::path& record);

// Starts the application entry `entry` with `files` as GLib does, waits for the program to end
// and gives what it recorded in `record`; none when GLib does not take the entry, cannot start
// it, or the program recorded nothing.
std::optional<std::vector<std::string>> launch_entry(const std::filesystem::path& entry,
                                                     const std::vector<std::filesystem::path>& files,
                                                     const std::filesystem::path& record);

// The same for one Exec value of another kind of entry (a file-manager action), taken from the
// group `group` of the entry `text` exactly as written and started as an application's.
std::optional<std::vector<std::string>> launch_exec(std::string_view text, std::string_view group,
                                                    const std::vector<std::filesystem::path>& files,
                                                    const std::filesystem::path& record);

}  // namespace narv::testing
