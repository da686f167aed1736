/*
 * Turns the words of a launch into a Cli: files and a hidden flag, or one subcommand with its own
 * arguments. Words are read from left to right, and the first one that settles the matter wins,
 * whether it asks for help or is wrong. Help, version and usage errors all leave as a thrown
 * CliError that carries the finished text, so a returned Cli is a complete one. The table of
 * subcommands drives both the parsing and the help. Relative file paths are joined to the
 * launching directory at the end.
 */
#include "narv/app/cli.hpp"

#include <fmt/format.h>

namespace narv::app {
namespace {

using Path = std::filesystem::path;

constexpr std::string_view kProgram = "file-narv";

struct Subcommand {
  std::string_view name;
  LaunchCommand::Kind kind;
  std::string_view description;
  std::string_view usage;      // after "file-narv NAME"
  std::string_view arguments;  // the "Arguments:" block, or empty
  std::string_view options;    // option lines before -h
};

// The order here is the order in the program's help. A usage text begins with its own space
// because it is put straight after the name, and the blocks end with their own line break.
constexpr Subcommand kSubcommands[] = {
    {"show", LaunchCommand::Show, "Open the window", "", "", ""},
    {"toggle", LaunchCommand::Toggle, "Show or hide the drop window", "", "", ""},
    {"redact-clipboard", LaunchCommand::RedactClipboard,
     "Replace the personal data in the clipboard's text, ready to paste", "", "", ""},
    {"add", LaunchCommand::Add, "Put files on the pond", " [FILES]...", "  [FILES]...\n", ""},
    {"run", LaunchCommand::Run, "Do something to files now and save what it makes (as the file-manager actions do)",
     " <ACTION> <FILES>...",
     "  <ACTION>\n"
     "          Possible values:\n"
     "          - redact\n"
     "          - share:     Redact, then share the redacted copy\n"
     "          - summarise\n"
     "          - sniff\n"
     "          - extract\n"
     "\n"
     "  <FILES>...\n",
     ""},
    {"mcp", LaunchCommand::Mcp, "Serve ponds to AI tools over MCP on stdin and stdout (as `narv mcp` does)",
     " [OPTIONS]", "", "      --ponds <PONDS>  Where the ponds are (default: File Narvalet's)\n"},
};

std::string program_help() {
  std::string out = fmt::format(
      "File Narvalet for Linux\n\n"
      "Usage: {0} [OPTIONS] [FILES]...\n"
      "       {0} <COMMAND>\n\n"
      "Commands:\n",
      kProgram);
  // Names are padded to 18 columns: "redact-clipboard" has 16 letters, which leaves two spaces
  // before its description. A longer name needs a wider column, here and in the "help" line below.
  for (const auto& s : kSubcommands) out += fmt::format("  {:<18}{}\n", s.name, s.description);
  out += fmt::format("  {:<18}{}\n", "help", "Print this message or the help of the given subcommand(s)");
  out +=
      "\nArguments:\n"
      "  [FILES]...  Files to put on the pond\n"
      "\nOptions:\n"
      "      --hidden   Start in the background (the tray), without opening the window\n"
      "  -h, --help     Print help\n"
      "  -V, --version  Print version\n";
  return out;
}

std::string subcommand_help(const Subcommand& s) {
  std::string out = fmt::format("{}\n\nUsage: {} {}{}\n", s.description, kProgram, s.name, s.usage);
  if (!s.arguments.empty()) out += fmt::format("\nArguments:\n{}", s.arguments);
  // The padding lines "Print help" up with the option above it: "  -h, --help" takes 12 columns
  // and 11 spaces make 23, where the description of --ponds starts. Without options two spaces are
  // enough.
  out += fmt::format("\nOptions:\n{}  -h, --help{}Print help\n", s.options, s.options.empty() ? "  " : "           ");
  return out;
}

// Never returns, so callers go on after their check as if the input were right, for example by
// reading positionals.front() once the empty case has been turned away.
[[noreturn]] void usage_error(const std::string& problem, std::string_view usage) {
  throw CliError(CliError::Kind::Usage,
                 fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", problem, usage));
}

std::string program_usage() { return fmt::format("{0} [OPTIONS] [FILES]...\n       {0} <COMMAND>", kProgram); }
std::string usage_of(const Subcommand& s) { return fmt::format("{} {}{}", kProgram, s.name, s.usage); }

const Subcommand* find_subcommand(std::string_view word) {
  for (const auto& s : kSubcommands)
    if (s.name == word) return &s;
  return nullptr;
}

bool is_help(std::string_view word) { return word == "-h" || word == "--help"; }
// A lone "-" is not an option and is taken as a file name.
bool is_option(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

[[noreturn]] void unexpected(std::string_view word, std::string_view usage) {
  usage_error(fmt::format("unexpected argument '{}' found", word), usage);
}

// The words after a subcommand's name.
LaunchCommand parse_subcommand(const Subcommand& s, const std::vector<std::string>& words, std::size_t at) {
  LaunchCommand command;
  command.kind = s.kind;
  auto usage = usage_of(s);
  std::vector<std::string> positionals;
  // Set by "--", after which each word is a positional: "run redact -- -h" gives the file "-h"
  // instead of the help.
  bool only_positionals = false;
  for (std::size_t i = at; i < words.size(); ++i) {
    const auto& word = words[i];
    if (!only_positionals && is_help(word)) throw CliError(CliError::Kind::Help, subcommand_help(s));
    if (!only_positionals && word == "--") {
      only_positionals = true;
      continue;
    }
    if (!only_positionals && s.kind == LaunchCommand::Mcp && (word == "--ponds" || word.rfind("--ponds=", 0) == 0)) {
      // Catches a repeat in either form, so "--ponds a --ponds=b" is refused too.
      if (command.ponds) usage_error("the argument '--ponds <PONDS>' cannot be used multiple times", usage);
      if (word == "--ponds") {
        if (i + 1 >= words.size())
          usage_error("a value is required for '--ponds <PONDS>' but none was supplied", usage);
        // Stepping i over the value keeps it from being read again as a positional. It is taken as
        // it stands, even when it begins with a dash.
        command.ponds = Path(words[++i]);
      } else {
        // "--ponds=" is 8 characters long, so "--ponds=/a" gives "/a".
        command.ponds = Path(word.substr(8));
      }
      continue;
    }
    if (!only_positionals && is_option(word)) unexpected(word, usage);
    positionals.push_back(word);
  }
  switch (s.kind) {
    case LaunchCommand::Add:
      // No files is accepted here, unlike for "run", and leaves the list empty.
      for (auto& p : positionals) command.files.emplace_back(p);
      break;
    case LaunchCommand::Run: {
      if (positionals.empty())
        usage_error("the following required arguments were not provided:\n  <ACTION>\n  <FILES>...", usage);
      command.action = Action::from_name(positionals.front());
      // The action is checked before the files are counted, so "run foo" reports the invalid value
      // and not the missing files.
      if (!command.action)
        usage_error(fmt::format("invalid value '{}' for '<ACTION>'\n  [possible values: redact, share, summarise, "
                                "sniff, extract]",
                                positionals.front()),
                    usage);
      if (positionals.size() < 2)
        usage_error("the following required arguments were not provided:\n  <FILES>...", usage);
      // Starts at 1 because the first positional was the action.
      for (std::size_t i = 1; i < positionals.size(); ++i) command.files.emplace_back(positionals[i]);
      break;
    }
    // The other kinds take no positionals, and the first one given is reported.
    default:
      if (!positionals.empty()) unexpected(positionals.front(), usage);
  }
  return command;
}

// "help" and "help NAME".
[[noreturn]] void help_command(const std::vector<std::string>& words, std::size_t at) {
  // "help" was the last word. Only the word right after it is looked at; later ones are ignored.
  if (at >= words.size()) throw CliError(CliError::Kind::Help, program_help());
  // Handled apart because "help" is not in the table and would be reported as unrecognized below.
  if (words[at] == "help")
    throw CliError(CliError::Kind::Help, "Print this message or the help of the given subcommand(s)\n\nUsage: " +
                                             std::string(kProgram) + " help [COMMAND]...\n");
  auto s = find_subcommand(words[at]);
  if (!s)
    usage_error(fmt::format("unrecognized subcommand '{}'", words[at]), std::string(kProgram) + " help [COMMAND]...");
  throw CliError(CliError::Kind::Help, subcommand_help(*s));
}

Path joined(const Path& directory, const Path& path) {
  // With the directory "/home/u", "a.txt" becomes "/home/u/a.txt" while "/tmp/a.txt" stays as it
  // is. An empty directory leaves relative paths relative.
  if (path.is_absolute() || directory.empty()) return path;
  return directory / path;  // textual: no "." or ".." resolved, no link followed
}

}  // namespace

std::string_view Action::name() const {
  switch (value_) {
    case Redact: return "redact";
    case Share: return "share";
    case Summarise: return "summarise";
    case Sniff: return "sniff";
    case Extract: return "extract";
  }
  return "";
}

core::OperationSet Action::operations() const {
  using core::Operation;
  switch (value_) {
    case Redact: return {Operation::PiiRedact};
    // Holds the redaction as well as the sharing, matching the help's promise that the redacted
    // copy is what gets shared.
    case Share: return {Operation::PiiRedact, Operation::Share};
    case Summarise: return {Operation::Summarise};
    case Sniff: return {Operation::PiiDetect};
    case Extract: return {Operation::Extract};
  }
  return {};
}

std::optional<Action> Action::from_name(std::string_view name) {
  // Compares with name(), so the spelling is kept in one place. A new action has to be in kAll to
  // be found, and the match is exact, case included.
  for (auto a : kAll)
    if (Action(a).name() == name) return Action(a);
  return std::nullopt;
}

Cli Cli::parse_from_launch(const std::vector<std::string>& arguments, const Path& launching_directory) {
  Cli cli;
  bool program_arguments = false;  // once one is read, no later word is a subcommand
  bool only_files = false;
  // Word 0 is the program itself.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const auto& word = arguments[i];
    if (!only_files) {
      if (is_help(word)) throw CliError(CliError::Kind::Help, program_help());
      if (word == "-V" || word == "--version")
        throw CliError(CliError::Kind::Version, fmt::format("{} {}\n", kProgram, kProgramVersion));
      if (word == "--") {
        only_files = true;
        continue;
      }
      if (word == "--hidden") {
        cli.hidden = program_arguments = true;
        continue;
      }
      if (is_option(word)) unexpected(word, program_usage());
      // "add a.txt" is the subcommand with one file, but "a.txt add" is two files, and after
      // --hidden or "--" the word "add" is a file as well.
      if (!program_arguments) {
        if (word == "help") help_command(arguments, i + 1);
        if (auto s = find_subcommand(word)) {
          cli.command = parse_subcommand(*s, arguments, i + 1);
          // The subcommand has read all the remaining words, so none is left for this loop.
          break;
        }
      }
    }
    cli.files.emplace_back(word);
    program_arguments = true;
  }
  for (auto& f : cli.files) f = joined(launching_directory, f);
  if (cli.command)
    for (auto& f : cli.command->files) f = joined(launching_directory, f);
  return cli;
}

}  // namespace narv::app
