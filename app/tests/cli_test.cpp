#include <gtest/gtest.h>

#include "narv/app/cli.hpp"

namespace narv::app {
namespace {

using core::Operation;
using Path = std::filesystem::path;

std::vector<std::string> words(std::initializer_list<const char*> rest) {
  std::vector<std::string> out{"file-narv"};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

Cli files(std::vector<Path> paths, bool hidden = false) { return Cli{hidden, std::move(paths), std::nullopt}; }
Cli command(LaunchCommand c) { return Cli{false, {}, std::move(c)}; }

TEST(Cli, ParsesTheGrammarAndJoinsRelativeFilesAsText) {
  struct Case {
    std::vector<std::string> arguments;
    Cli expected;
  } cases[] = {
      {words({}), Cli{}},
      {words({"a.pdf", "../x.pdf", "/abs/b.pdf"}),
       files({"/home/u/docs/a.pdf", "/home/u/docs/../x.pdf", "/abs/b.pdf"})},
      {words({"report.pdf", "add"}), files({"/home/u/docs/report.pdf", "/home/u/docs/add"})},
      {words({"--hidden", "toggle"}), files({"/home/u/docs/toggle"}, true)},
      {words({"--hidden", "show"}), files({"/home/u/docs/show"}, true)},
      {words({"--hidden"}), files({}, true)},
      {words({"toggel"}), files({"/home/u/docs/toggel"})},
      {words({"--", "--hidden", "-x"}), files({"/home/u/docs/--hidden", "/home/u/docs/-x"})},
      {words({"show"}), command({LaunchCommand::Show})},
      {words({"toggle"}), command({LaunchCommand::Toggle})},
      {words({"redact-clipboard"}), command({LaunchCommand::RedactClipboard})},
      {words({"add"}), command({LaunchCommand::Add})},
      {words({"add", "a.pdf", "./b"}), command({LaunchCommand::Add, {"/home/u/docs/a.pdf", "/home/u/docs/./b"}})},
      {words({"run", "redact", "a.pdf", "b.docx"}),
       command({LaunchCommand::Run, {"/home/u/docs/a.pdf", "/home/u/docs/b.docx"}, Action::Redact})},
      {words({"run", "share", "/x"}), command({LaunchCommand::Run, {"/x"}, Action::Share})},
      {words({"mcp"}), command({LaunchCommand::Mcp})},
      {words({"mcp", "--ponds", "rel/ponds"}), command({LaunchCommand::Mcp, {}, std::nullopt, Path("rel/ponds")})},
      {words({"mcp", "--ponds=../p"}), command({LaunchCommand::Mcp, {}, std::nullopt, Path("../p")})},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& w : c.arguments) shown += w + " ";
    EXPECT_EQ(Cli::parse_from_launch(c.arguments, "/home/u/docs"), c.expected) << shown;
  }
}

TEST(Cli, WithoutALaunchingDirectoryRelativePathsStayRelative) {
  EXPECT_EQ(Cli::parse_from_launch(words({"a.pdf", "add"}), ""), files({"a.pdf", "add"}));
  EXPECT_EQ(Cli::parse_from_launch(words({"run", "sniff", "../x"}), ""),
            command({LaunchCommand::Run, {"../x"}, Action::Sniff}));
}

TEST(Cli, RefusesWhatTheGrammarDoesNotTakeWithStatusTwo) {
  struct Case {
    std::vector<std::string> arguments;
    std::string says;  // part of the text
  } cases[] = {
      {words({"run", "redact"}), "<FILES>"},
      {words({"run"}), "<ACTION>"},
      {words({"run", "Redact", "a.pdf"}), "[possible values: redact, share, summarise, sniff, extract]"},
      {words({"run", "delete", "a.pdf"}), "invalid value 'delete' for '<ACTION>'"},
      {words({"show", "--hidden"}), "unexpected argument '--hidden'"},
      {words({"toggle", "x"}), "unexpected argument 'x'"},
      {words({"mcp", "--hidden"}), "unexpected argument '--hidden'"},
      {words({"mcp", "file.pdf"}), "unexpected argument 'file.pdf'"},
      {words({"mcp", "--ponds"}), "a value is required for '--ponds <PONDS>'"},
      {words({"mcp", "--ponds", "a", "--ponds", "b"}), "cannot be used multiple times"},
      {words({"--bogus"}), "unexpected argument '--bogus'"},
      {words({"-x"}), "unexpected argument '-x'"},
      {words({"help", "nothing"}), "unrecognized subcommand 'nothing'"},
  };
  for (const auto& c : cases) {
    try {
      Cli::parse_from_launch(c.arguments, "/d");
      ADD_FAILURE() << c.says;
    } catch (const CliError& e) {
      EXPECT_EQ(e.kind(), CliError::Kind::Usage) << c.says;
      EXPECT_EQ(e.exit_status(), 2);
      std::string text = e.what();
      EXPECT_NE(text.find(c.says), std::string::npos) << text;
      EXPECT_NE(text.find("For more information, try '--help'."), std::string::npos) << text;
    }
  }
}

TEST(Cli, HelpAndVersionAreRequestsWithStatusZero) {
  // clang-format off
  struct Case {
    std::vector<std::string> arguments;
    CliError::Kind kind;
    std::vector<std::string> says;
  } cases[] = {
      {words({"-V"}), CliError::Kind::Version, {"file-narv 0.2.0\n"}},
      {words({"a.pdf", "--version"}), CliError::Kind::Version, {"file-narv 0.2.0\n"}},
      {words({"-h"}),
       CliError::Kind::Help,
       {"File Narvalet for Linux", "[FILES]...  Files to put on the pond",
        "--hidden   Start in the background (the tray), without opening the window", "show              Open the window",
        "toggle            Show or hide the drop window",
        "redact-clipboard  Replace the personal data in the clipboard's text, ready to paste",
        "add               Put files on the pond",
        "run               Do something to files now and save what it makes (as the file-manager actions do)",
        "mcp               Serve ponds to AI tools over MCP on stdin and stdout (as `narv mcp` does)"}},
      {words({"--help"}), CliError::Kind::Help, {"Usage: file-narv [OPTIONS] [FILES]..."}},
      {words({"help"}), CliError::Kind::Help, {"Usage: file-narv [OPTIONS] [FILES]..."}},
      {words({"help", "run"}), CliError::Kind::Help, {"Usage: file-narv run <ACTION> <FILES>...", "share:     Redact, then share the redacted copy"}},
      {words({"mcp", "--help"}), CliError::Kind::Help, {"--ponds <PONDS>  Where the ponds are (default: File Narvalet's)"}},
      {words({"add", "-h"}), CliError::Kind::Help, {"Put files on the pond", "Usage: file-narv add [FILES]..."}},
  };
  // clang-format on
  for (const auto& c : cases) {
    try {
      Cli::parse_from_launch(c.arguments, "/d");
      ADD_FAILURE() << c.says.front();
    } catch (const CliError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.exit_status(), 0);
      for (const auto& part : c.says) EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  }
}

TEST(Action, StandsForItsOperations) {
  struct Case {
    Action action;
    core::OperationSet operations;
  } cases[] = {
      {Action::Redact, {Operation::PiiRedact}},    {Action::Share, {Operation::PiiRedact, Operation::Share}},
      {Action::Summarise, {Operation::Summarise}}, {Action::Sniff, {Operation::PiiDetect}},
      {Action::Extract, {Operation::Extract}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.action.operations(), c.operations) << c.action.name();
    EXPECT_EQ(Action::from_name(c.action.name()), c.action);
  }
  EXPECT_EQ(Action::from_name("REDACT"), std::nullopt);
}

}  // namespace
}  // namespace narv::app
