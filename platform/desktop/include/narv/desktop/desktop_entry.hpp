#pragma once
// What the program writes into the user's desktop to be started by it (the log-in entry, the
// menu entry, file-manager actions and scripts): arguments quoted as the Desktop Entry format and
// the shell want them, and the check that a desktop reads back exactly the command meant.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace narv::desktop {

// Throws std::invalid_argument ("The launch command holds a line break or control character.")
// for a text holding one: it would end an Exec or script line early and make what follows a
// line of its own.
void refuse_control_characters(std::string_view text);

// `text` as one word of a shell's command line: wrapped in double quotes, with a backslash before
// each backslash, double quote, dollar sign and backquote inside them.
std::string shell_quoted(std::string_view text);

// `text` as one argument of an Exec value of a desktop entry: shell_quoted, each "%" doubled (a
// field code starts there), and then each backslash doubled once more, as a desktop entry's
// string values escape it ("$" is written \\$). Refuses control characters as above.
std::string exec_argument(std::string_view text);

// The words a shell makes of `line` (GLib's reading of a command line), or none when it does not
// read.
std::optional<std::vector<std::string>> shell_words(std::string_view line);

// The Exec value of the group `group` of the desktop entry `text` as a desktop reads it: the key
// file's string value, split into words as above, and in the words after the program each "%%"
// read as "%" (field codes such as %F stay). The program is taken as written, as GLib looks it up
// before it reads field codes, so that a program whose path holds a "%" never reads back. None
// when the entry, the group or the value does not read.
std::optional<std::vector<std::string>> read_exec(std::string_view text, std::string_view group);

// Whether a desktop starts the autostart entry `text` at log-in: it reads as a key file with a
// group "Desktop Entry", which neither is Hidden nor has X-GNOME-Autostart-enabled false, as
// GLib reads those booleans ("true", "1", spaces around the "=", ...). An entry the user or the
// desktop switched off is off whatever the text's own spelling.
bool starts_at_log_in(std::string_view text);

// Throws std::runtime_error ("A desktop wouldn't start the launch command from that entry, so it
// wasn't written.") unless the words read (by read_exec or shell_words) are `meant`.
void require_read_back(const std::optional<std::vector<std::string>>& read, const std::vector<std::string>& meant);

}  // namespace narv::desktop
