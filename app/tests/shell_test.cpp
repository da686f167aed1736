// The shell's own rules, headless: launches and second launches, the start-up task, runs outside
// the window, the tray's status line and menu, the shortcuts' switches and manual lines, the
// desktop integration files, and updates signed with a key made for the test.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "app_testing.hpp"
#include "narv/app/anywhere.hpp"
#include "narv/app/crash.hpp"
#include "narv/app/shell/hotkeys.hpp"
#include "narv/app/shell/integration.hpp"
#include "narv/app/shell/launch.hpp"
#include "narv/app/shell/opener.hpp"
#include "narv/app/shell/shell.hpp"
#include "narv/app/shell/updates.hpp"
#include "narv/desktop/dialogs.hpp"
#include "narv/platform/base64.hpp"
#include "narv/platform/files.hpp"
#include "narv/platform/process.hpp"
#include "narv/testing/desktop_launch.hpp"
#include "narv/testing/log_records.hpp"
#include "narv/testing/page_records.hpp"

namespace narv::app::testing {
namespace {

namespace fs = std::filesystem;
using Notes = std::vector<std::pair<std::string, std::string>>;

// Puts a program name in front, because the parser takes a whole argument list as a launch hands
// it over, with the program first. The default folder is only a base for relative paths and need
// not exist.
Cli cli_of(std::vector<std::string> args, const fs::path& cwd = "/work") {
  args.insert(args.begin(), "file-narv");
  return Cli::parse_from_launch(args, cwd);
}

// The result of the read is dropped, so a file that can't be read is not reported here. It shows
// up in the caller's comparison of the text instead.
std::string read(const fs::path& p) {
  std::string out;
  (void)platform::files::read_all(p, out);
  return out;
}

// ---- launches ---------------------------------------------------------------------------------

TEST(Dialogs, PlacesPickedToWriteAreRememberedAndNothingElse) {
  auto fake = std::make_unique<desktop::FakeDialogs>();
  // The raw pointer is taken before the fake is moved into the wrapper, which then owns it. It may
  // be used as long as dialogs is alive.
  auto* answers = fake.get();
  std::vector<std::string> remembered;
  auto dialogs = shell::remembering_dialogs(std::move(fake), [&](const std::string& p) { remembered.push_back(p); });
  // The answer has to be set before the dialog is opened, since the fake replies to the call with
  // what it was given. An empty answer stands for a cancelled dialog.
  auto open = [&](bool directory, desktop::Chosen answer) {
    answers->answer_open(std::move(answer));
    desktop::OpenOptions options;
    options.directory = directory;
    dialogs->open(nullptr, options, [](desktop::Chosen) {});
  };
  open(false, std::vector<std::string>{"/home/ada/report.pdf"});  // a file to read is no place to write
  open(true, std::vector<std::string>{"/home/ada/Exports"});
  open(true, std::nullopt);
  answers->answer_save(std::string("/home/ada/notes.md"));
  dialogs->save(nullptr, {}, [](std::optional<std::string>) {});
  answers->answer_save(std::nullopt);
  dialogs->save(nullptr, {}, [](std::optional<std::string>) {});
  // Five dialogs leave two places, in the order they were picked: the folder and the save path.
  // The file opened for reading and the two cancelled dialogs add nothing.
  EXPECT_EQ(remembered, (std::vector<std::string>{"/home/ada/Exports", "/home/ada/notes.md"}));
}

TEST(Opener, WhatWouldStartAProgramIsJudgedByWhatTheDesktopWouldDo) {
  narv::testing::TempDir dir;
  // Writes a sample and, for runnable ones, sets the execute bits afterwards, so that name,
  // content and mode can be varied independently of each other.
  auto file = [&](const std::string& name, std::string_view bytes, bool runnable = false) {
    auto path = dir.write(name, std::string(bytes));
    if (runnable) ::chmod(path.c_str(), 0755);
    return path;
  };
  // The literal is split after the first byte because E is a hex digit and would otherwise be read
  // as part of the escape. The length of 24 is given because the bytes include zeros, at which a
  // plain C string would end.
  std::string elf(
      "\x7f"
      "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x3e\0\x01\0\0\0",
      24);
  elf.resize(256, '\0');
  std::string windows("MZ\x90\0\x03\0\0\0\x04\0\0\0\xff\xff\0\0", 16);
  windows.resize(256, '\0');
  // Bytes meant to match no known format. They are used twice, without the execute bit (no
  // program) and with it (a program), so that the bit alone decides between the two.
  const std::string unknown("\x01\x9c\x33\x07\xe1\x10\x00\x42\x80\x81\x82\x83\x84\x85\x86\x87", 16);
  struct Case {
    fs::path path;
    bool program;
  };
  // The execute bit does not make a program of a file whose content is a known document, as the
  // PDF and the text show. Content can outweigh a harmless name: notes.md has no execute bit but
  // starts with a script line, and counts as a program. Extensions are matched without regard to
  // case, as run.SH shows.
  const Case cases[] = {
      {file("report.pdf", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n", true), false},  // a copied stick's execute bit
      {file("notes.txt", "hello\n", true), false},
      {file("data.json", R"({"a":1})"), false},
      {file("picture.png", std::string("\x89PNG\r\n\x1a\n", 8)), false},
      {file("blob", unknown), false},
      {dir.path() / "missing.pdf", false},  // the opener says what is wrong
      {file("notes.md", "#!/bin/sh\nrm -rf ~\n"), true},
      {file("tool", elf, true), true},
      {file("setup", windows), true},  // a Windows program without an extension
      {file("app.jnlp", R"(<?xml version="1.0"?><jnlp spec="1.0+"></jnlp>)"), true},
      {file("app.desktop", "[Desktop Entry]\nType=Application\nExec=x\n"), true},
      {file("run.SH", "echo"), true},
      {file("tool.pyw", "import os\n"), true},
      {file("runnable-blob", unknown, true), true},
      // Installers and byte code the desktop hands to their handlers, by name and by content.
      {file("module.pyc", std::string("\x6f\x0d\x0d\x0a\0\0\0\0", 8)), true},
      {file("tool.snap", std::string("hsqs\0\0\0\0", 8)), true},
      {file("addon.xpi", std::string("PK\x03\x04\x14\0\0\0", 8)), true},
      {file("settings.reg", "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software]\r\n"), true},
      {file("extension.oxt", std::string("PK\x03\x04\x14\0\0\0", 8)), true},
      {file("phone.apk", std::string("PK\x03\x04\x14\0\0\0", 8)), true},
      {file("saved-settings", "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software]\r\n"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::starts_a_program(c.path), c.program) << c.path.filename();
  // A link is judged by the file it leads to as well as by its own name.
  fs::create_symlink(dir.path() / "app.desktop", dir.path() / "looks-like.pdf");
  // The counterpart to the link above: a harmless name leading to a harmless file stays openable,
  // even though report.pdf carries the execute bit.
  fs::create_symlink(dir.path() / "report.pdf", dir.path() / "copy.pdf");
  EXPECT_TRUE(shell::starts_a_program(dir.path() / "looks-like.pdf"));
  EXPECT_FALSE(shell::starts_a_program(dir.path() / "copy.pdf"));
}

TEST(Opener, ShowingAFileWithoutAFileManagerOpensItsFolderOrSaysNoneAnswered) {
  // The test session's bus has no file manager.
  narv::testing::TempDir dir;
  // The file is never created. With no file manager to ask, reveal falls back to the parent
  // folder, which does exist.
  const auto file = dir.path() / "lease.pdf";
  std::vector<fs::path> opened;
  // Stands in for the desktop's opener: an empty result means the folder was opened, a string is
  // the reason it was not.
  auto opens = [&](const fs::path& folder) -> std::optional<std::string> {
    opened.push_back(folder);
    return std::nullopt;
  };
  auto fails = [&](const fs::path& folder) -> std::optional<std::string> {
    opened.push_back(folder);
    return std::string("Failed to find the default application for content type ‘inode/directory’");
  };
  EXPECT_EQ(shell::reveal(file, opens), std::nullopt);
  // The opener's own message names a content type, which would mean little to a user. Reveal swaps
  // it for its fixed sentence.
  EXPECT_EQ(shell::reveal(file, fails), shell::kNoFileManager);
  // Both calls got the folder, not the file, and each tried once: a failure is not followed by a
  // second attempt.
  EXPECT_EQ(opened, (std::vector<fs::path>{dir.path(), dir.path()}));
}

TEST(Launch, WhetherTheSetUpShowsTheMainWindow) {
  // clang-format off
  struct Case {
    std::vector<std::string> args;
    // The hidden switch counts only with a tray. Without one the same launch shows the window, as
    // there would be no icon to bring it up with. Commands that work without the window, such as
    // toggle and run, leave it hidden even when there is no tray.
    bool tray, shown;
  } cases[] = {
      {{"--hidden"}, true, false},         {{"--hidden"}, false, true},   {{"--hidden", "show"}, true, false},
      {{"toggle"}, false, false},          {{"redact-clipboard"}, true, false},
      {{"run", "redact", "/a.txt"}, false, false},
      {{}, true, true},                    {{"/a.txt"}, true, true},      {{"show"}, true, true},
      {{"add", "/a.txt"}, true, true},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + (c.tray ? " with a tray" : " without a tray"));
    EXPECT_EQ(launch::shows_main_at_start(cli_of(c.args), c.tray), c.shown);
  }
}

TEST(Launch, CommandLinesAreCarriedOut) {
  AppHarness app;
  auto doc = app.file("doc.txt");
  auto folder = doc.parent_path();
  struct Case {
    std::vector<std::string> args;
    // How often the main window was shown and the drop window toggled by this one launch. Naming a
    // real file brings up the main window even together with the hidden switch, since the file is
    // added there.
    int shown, toggled;
    bool navigates;
  } cases[] = {
      {{}, 1, 0, false},
      {{"--hidden"}, 0, 0, false},
      {{"toggle"}, 0, 1, false},
      {{"add", folder.string()}, 1, 0, false},  // a folder: nothing added
      {{"add", doc.string()}, 1, 0, true},
      {{"--hidden", doc.string()}, 1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The harness adds up what it sees, so it is emptied before each launch. Otherwise the counts
    // of earlier cases would be part of this one's.
    app.handle->clear();
    launch::handle(*app.state, cli_of(c.args));
    EXPECT_EQ(app.handle->main_shown(), c.shown);
    EXPECT_EQ(app.handle->drop_toggled(), c.toggled);
    EXPECT_EQ(app.handle->events_named("navigate").size(), c.navigates ? 1u : 0u);
    // An EXPECT carries on after failing, so the list is checked for being empty again before its
    // first element is read.
    if (c.navigates && !app.handle->events_named("navigate").empty()) {
      // Event payloads are JSON, so the path to go to arrives with its own quotation marks.
      EXPECT_EQ(app.handle->events_named("navigate")[0].payload, "\"/\"");
    }
  }
  // The files added by the last cases are reported through batch events that may come after handle
  // returns. Waiting here makes sure the file really reached a batch before the events are
  // cleared.
  app.handle->wait_for("batch", [&](const std::string& b) { return b.find("doc.txt") != std::string::npos; });
  // A subcommand leaves the top-level files alone.
  app.handle->clear();
  // Built by hand to hold both a top-level file and a subcommand. If handle looked at the files as
  // well, it would add the document and send a navigate event.
  Cli show;
  show.files = {doc};
  show.command = LaunchCommand{LaunchCommand::Show};
  launch::handle(*app.state, show);
  EXPECT_EQ(app.handle->main_shown(), 1);
  EXPECT_TRUE(app.handle->events_named("navigate").empty());
}

TEST(Launch, ASecondLaunchTakesItsRelativePathsInItsOwnFolder) {
  AppHarness app;
  auto doc = app.file("second.txt");
  // The folder passed last is the one the second launch was made in, not the running program's.
  // The bare name therefore has to turn up in the batch as the full path of the file made above.
  launch::second_launch(*app.state, {"file-narv", "second.txt"}, doc.parent_path().string());
  EXPECT_EQ(app.handle->main_shown(), 1);
  auto batch = app.handle->wait_for("batch",
                                    [&](const std::string& b) { return b.find(doc.string()) != std::string::npos; });
  EXPECT_TRUE(batch);
  app.handle->clear();
  narv::testing::LogRecords records;
  // A command line that can't be parsed must not disturb the running program: it is logged and
  // dropped, with no window and no event.
  launch::second_launch(*app.state, {"file-narv", "--no-such-switch"}, "/");
  // A second launch with the hidden switch is valid but asks for nothing, so the window stays as
  // it is.
  launch::second_launch(*app.state, {"file-narv", "--hidden"}, "/");
  EXPECT_EQ(app.handle->main_shown(), 0);
  EXPECT_TRUE(app.handle->events().empty());
  // One warning for two launches: the hidden one was understood and did nothing, rather than being
  // refused as well.
  EXPECT_EQ(records.targets_of("ignored a launch: "), std::vector<std::string>{"file_narv_lib warning"});
}

TEST(Launch, TheStartUpTaskRestoresTheSessionThenSendsTheStoredReports) {
  AppHarness app;
  auto folder = app.paths.crash();
  // Stores a report as a crash would and gives back its path, which is later used to see that it
  // was removed.
  auto answered = crash::write(folder, crash::message("boom"), "main");
  // Named like a stored report but holding no JSON. It has to be deleted without being sent, or it
  // would be met again at each start.
  fs::path not_json = folder / "3e4f5a6b-7c8d-4e9f-a0b1-2c3d4e5f6071.json";
  std::ofstream(not_json) << "nope";
  app.service.on("POST", "/api/errors", Reply::json("{}", 500));
  // The launch's own command is carried out by the same task, which is why the drop window is
  // expected to have been toggled once below.
  launch::startup_task(*app.state, cli_of({"toggle"}));
  auto session = app.handle->events_named("session");
  ASSERT_EQ(session.size(), 1u);
  // The harness was given no device key, so restoring ends signed out. The error is null because
  // having no session is not a failure.
  EXPECT_EQ(parse(session[0].payload), json::parse(R"({"state":"signedOut","error":null})"));
  EXPECT_EQ(app.handle->drop_toggled(), 1);
  EXPECT_FALSE(fs::exists(*answered)) << "a 500 is an answer";
  EXPECT_FALSE(fs::exists(not_json));
  // Two files were stored but one request was made, so the unreadable one never reached the
  // service. This is an ASSERT because the next line reads the first request.
  ASSERT_EQ(app.service.requests().size(), 1u);
  EXPECT_EQ(parse(app.service.requests()[0].body)["route"], "linux");
}

// ---- runs outside the window --------------------------------------------------------------------

TEST(Anywhere, TitlesSortTheLabelsOfTwoOrMore) {
  using core::Operation;
  struct Case {
    // The set is written in varying order and the title still comes out sorted by label, not by
    // the operation's name in code. PiiDetect is labelled Sniff PII, so it comes after Extract and
    // before Summarise.
    core::OperationSet ops;
    std::string title;
  } cases[] = {
      {{Operation::PiiRedact, Operation::Share}, "Redact and Share"},
      {{Operation::Extract, Operation::Chunk}, "Chunk and Extract"},
      {{Operation::Summarise}, "Summarise"},
      {{Operation::Extract, Operation::PiiDetect}, "Extract and Sniff PII"},
      {{Operation::PiiDetect, Operation::Summarise}, "Sniff PII and Summarise"},
  };
  for (const auto& c : cases) EXPECT_EQ(anywhere::title(c.ops), c.title);
}

TEST(Anywhere, TheReportsBodyAndWhereTheLinksGo) {
  AppHarness app;
  core::QuickResult saved;
  saved.written = {"/out/a.txt", "/out/b.txt"};
  // Failures take the place of the counts: two files were saved here, but the body is the
  // failure's sentence alone.
  saved.failures = {"c.pdf: Redact: Too big"};
  EXPECT_EQ(anywhere::body(saved), "c.pdf: Redact: Too big");
  core::QuickResult skipped;
  // With nothing saved and no failure, the first skipped file becomes the body and its first
  // letter is made a capital, so x.bin becomes X.bin. The second one is not mentioned.
  skipped.skipped = {"x.bin: Redact: The narv can't chew this file type", "y.bin: Redact: skipped"};
  EXPECT_EQ(anywhere::body(skipped), "X.bin: Redact: The narv can't chew this file type");
  core::QuickResult shared;
  shared.written = {"/out/doc.redacted.txt"};
  shared.links = {"https://l/1", "https://l/2"};
  // Reporting does three things with one result: it puts the links on the clipboard one to a line,
  // shows the notice, and reveals the saved file.
  anywhere::report(*app.state, shared, "Redact and Share");
  EXPECT_EQ(app.handle->clipboard(), "https://l/1\nhttps://l/2");
  EXPECT_EQ(app.handle->notifications(),
            (Notes{{"Redact and Share", "1 file saved, 2 links copied. The link is on the clipboard."}}));
  EXPECT_EQ(app.handle->revealed(), (std::vector<fs::path>{"/out/doc.redacted.txt"}));
}

TEST(Anywhere, QuickRunsNeedFilesThenASignedInSession) {
  AppHarness app;
  auto folder = app.file("a.txt").parent_path();
  // Neither a folder nor a missing path is a file to work on, so the run returns false with no
  // event, no notice and no window.
  EXPECT_FALSE(anywhere::quick_run(*app.state, {core::Operation::PiiRedact}, {folder, "/no/such"}));
  EXPECT_TRUE(app.handle->events().empty());
  EXPECT_TRUE(app.handle->notifications().empty());
  EXPECT_EQ(app.handle->main_shown(), 0);
  app.state->set_session(Session::signed_out());
  // Drops whatever the change of session itself reported, so that the checks below see the run's
  // own effects.
  app.handle->clear();
  EXPECT_FALSE(anywhere::quick_run(*app.state, {core::Operation::PiiRedact}, {folder / "a.txt"}));
  EXPECT_EQ(app.handle->notifications(),
            (Notes{{"Sign in first", "Open File Narvalet and sign in to use it from here."}}));
  // The window is brought up along with the notice, as signing in happens there. No activity is
  // started for a run that was turned away.
  EXPECT_EQ(app.handle->main_shown(), 1);
  EXPECT_TRUE(app.handle->events_named("activity").empty());
}

TEST(Anywhere, ClipboardRedactionSaysWhatHappened) {
  AppHarness app({.device_key = "k"});
  app.state->set_session(Session::signed_in());
  app.service.on("GET", "/api/v1/account", Reply::json(kAccount));
  // Captured by reference in the handler below, so each case sets its own reply just before it
  // runs.
  std::string answer;
  std::optional<std::string> copied;  // what the user copies while the service is asked
  app.service.on("POST", "/api/v1/pii/extract/text", [&](const narv::testing::RecordedRequest&) {
    // Changing the clipboard while the request is being answered places the user's copy exactly
    // between the run's reading of the clipboard and its writing back.
    if (copied) app.handle->set_clipboard(copied);
    return Reply::json(answer);
  });
  // Offsets count from the start of the untrimmed text. In " Call Ada now " the leading space is 0
  // and the name starts at 6, so trimming before sending would shift the black-out by one
  // character.
  const std::string one =
      R"({"entities":[{"text":"Ada","category":"PERSON","confidence_score":0.9,"offset":6,"length":3}]})";
  // In " Call Ada and Bob " the names start at 6 and 14. The first replacement makes the text
  // longer, so the second offset still has to be applied against the original text.
  const std::string two =
      R"({"entities":[{"text":"Ada","category":"PERSON","confidence_score":0.9,"offset":6,"length":3},)"
      R"({"text":"Bob","category":"PERSON","confidence_score":0.9,"offset":14,"length":3}]})";
  const Notes left = {{"Clipboard left alone",
                       "You copied something new while the narv was looking, so it stays as you copied it. Redact "
                       "the clipboard again to black that out."}};
  // clang-format off
  struct Case {
    std::optional<std::string> clipboard;
    std::optional<std::string> answer;  // none: the service is not asked
    Notes said;
    std::optional<std::string> after;
    // What is on the clipboard by the time the reply comes. One case differs from the text sent by
    // just a trailing space and still counts as new, so the comparison has to be exact and not of
    // trimmed texts.
    std::optional<std::string> copied = std::nullopt;
  } cases[] = {
      {std::nullopt, std::nullopt, {{"Nothing to redact", "Copy some text first."}}, std::nullopt},
      {" \n\t ", std::nullopt, {{"Nothing to redact", "Copy some text first."}}, " \n\t "},
      {" Call Ada now ", one, {{"Clipboard redacted", "1 bit blacked out. Ready to paste."}}, " Call [PERSON] now "},
      {" Call Ada and Bob ", two, {{"Clipboard redacted", "2 bits blacked out. Ready to paste."}}, " Call [PERSON] and [PERSON] "},
      {"nothing here", R"({"entities":[]})", {{"Clipboard redacted", "No personal data found."}}, "nothing here"},
      // Copied while the service looked: the new text stays, and the user is told.
      {" Call Ada now ", one, left, "Bob's new number", "Bob's new number"},
      {" Call Ada now ", one, left, " Call Ada now", " Call Ada now"},
      // Redacted meanwhile by a run started just before: nothing new was copied.
      {" Call Ada now ", one, {{"Clipboard redacted", "1 bit blacked out. Ready to paste."}}, " Call [PERSON] now ",
       " Call [PERSON] now "},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clipboard.value_or("(none)") + " then " + c.copied.value_or("nothing"));
    app.handle->clear();
    app.handle->set_clipboard(c.clipboard);
    // The service keeps its requests across cases, so this count is also the index of the first
    // request this case will make.
    std::size_t before = app.service.requests().size();
    answer = c.answer.value_or("");
    copied = c.copied;
    anywhere::redact_clipboard(*app.state);
    EXPECT_EQ(app.handle->notifications(), c.said);
    EXPECT_EQ(app.handle->clipboard(), c.after);
    auto sent = app.service.requests();
    // An empty or blank clipboard must be turned down before the service is asked, so the number
    // of requests has to stay the same and there is no body to look at.
    if (!c.answer) {
      EXPECT_EQ(sent.size(), before);
      continue;
    }
    // More than one new request is allowed, but the first has to be the one for the extraction,
    // and it must exist before it is read.
    ASSERT_GT(sent.size(), before);
    EXPECT_EQ(sent[before].query, "category_group=common_pii");
    EXPECT_EQ(parse(sent[before].body)["text"], *c.clipboard) << "sent untrimmed";
  }
  // Offline: the failure's sentence, the clipboard untouched.
  AppHarness offline({.device_key = "k", .configure = [](AppConfig& c) { c.base_url = "http://127.0.0.1:1/"; }});
  offline.state->set_session(Session::signed_in());
  offline.handle->clear();
  offline.handle->set_clipboard("Call Ada");
  // The service address given to this harness leads nowhere, so the request fails to connect. The
  // run must then report the failure and not write to the clipboard.
  anywhere::redact_clipboard(*offline.state);
  EXPECT_EQ(offline.handle->notifications(),
            (Notes{{"Couldn't redact the clipboard", "Could not reach the narv. Check your connection."}}));
  EXPECT_EQ(offline.handle->clipboard(), "Call Ada");
}

// ---- tray and shortcuts ---------------------------------------------------------------------------

TEST(Tray, TheStatusLine) {
  struct Case {
    // Work in progress comes before the session: the first case is not signed in and still shows
    // the files being chewed. Being signed in without a known address gives the short form.
    TrayStatus status;
    std::string text;
  } cases[] = {
      {{"Chewing 2 files\u2026", false, std::nullopt, false, true}, "Chewing 2 files\u2026"},
      {{std::nullopt, false, std::nullopt, false, true}, "Not signed in"},
      {{std::nullopt, true, "ada@example.com", false, false}, "Signed in as ada@example.com"},
      {{std::nullopt, true, std::nullopt, true, false}, "Signed in"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::tray_status_text(c.status), c.text);
}

TEST(Tray, TheMenusEntries) {
  AppHarness app;
  auto settings = app.state->settings();
  // Both shortcuts are switched off first, so that the entries below can work only if the menu
  // does not consult these switches.
  settings.clipboard_shortcut = false;
  settings.drop_shortcut = false;
  app.state->set_settings(settings);
  app.handle->clear();
  int quits = 0;
  // The caller supplies what quitting means, which lets the test count it instead of ending the
  // process.
  auto quit = [&] { ++quits; };
  shell::tray_menu("status", *app.state, quit);
  // The status line is an entry without an action. Counts can't be negative, so a sum of 0 proves
  // that none of the three happened.
  EXPECT_EQ(app.handle->main_shown() + app.handle->drop_toggled() + quits, 0);
  shell::tray_menu("show", *app.state, quit);
  shell::tray_menu("drop", *app.state, quit);
  EXPECT_EQ(app.handle->main_shown(), 1);
  EXPECT_EQ(app.handle->drop_toggled(), 1) << "the tray ignores the shortcut switches";
  shell::tray_menu("redact-clipboard", *app.state, quit);
  // The notice is waited for because the redaction may still be running when tray_menu returns.
  // That it asks for signing in shows the entry got past the shortcut's switch, which is off.
  EXPECT_TRUE(app.handle->wait_for_notification("Sign in first"));
  shell::tray_menu("quit", *app.state, quit);
  EXPECT_EQ(quits, 1);
}

TEST(Hotkeys, PressesFollowTheSwitchesReadAtEachPress) {
  AppHarness app;
  app.handle->clear();
  hotkeys::run(hotkeys::Shortcut::ToggleDrop, *app.state);
  EXPECT_EQ(app.handle->drop_toggled(), 1);
  auto settings = app.state->settings();
  // Nothing is registered again after the change: the same call now has no effect, so the count
  // stays at 1. The switch has to be read at each press for a change of settings to work at once.
  settings.drop_shortcut = false;
  app.state->set_settings(settings);
  hotkeys::run(hotkeys::Shortcut::ToggleDrop, *app.state);
  EXPECT_EQ(app.handle->drop_toggled(), 1);
  EXPECT_EQ(hotkeys::from_id("toggle-drop"), hotkeys::Shortcut::ToggleDrop);
  EXPECT_EQ(hotkeys::from_id("redact-clipboard"), hotkeys::Shortcut::RedactClipboard);
  // Identifiers are matched exactly, capitals included, and an unknown one gives no shortcut
  // instead of a default.
  EXPECT_EQ(hotkeys::from_id("Toggle-drop"), std::nullopt);
}

TEST(Hotkeys, GrabsAreTriedInOrderAndFailuresDoNotStopTheNext) {
  AppHarness app;
  std::vector<std::string> tried;
  std::vector<std::function<void()>> pressed;
  // Keeps the environment from looking like a Wayland session, so that start uses the grab
  // function passed in below.
  unsetenv("WAYLAND_DISPLAY");
  narv::testing::LogRecords records;
  // The grab function answers with an empty string when the key was taken and with the reason when
  // it was not. Here the first call fails and the second succeeds.
  hotkeys::start(*app.state, [&](const std::string& accelerator, std::function<void()> on_press) {
    tried.push_back(accelerator);
    pressed.push_back(std::move(on_press));
    return tried.size() == 1 ? std::string("taken") : std::string();
  });
  EXPECT_EQ(tried, (std::vector<std::string>{"Ctrl+Alt+Super+R", "Ctrl+Alt+Super+C"}));
  // A refused key is logged as information, not as a warning, as another program may well hold it.
  EXPECT_EQ(records.targets_of("couldn't grab Ctrl+Alt+Super+R: taken"),
            std::vector<std::string>{"file_narv_lib::hotkeys info"});
  EXPECT_TRUE(records.targets_of("couldn't grab Ctrl+Alt+Super+C").empty());
  // Index 1 belongs to the second key tried. Its callback still toggles the drop window, so the
  // failed first grab has neither stopped it nor mixed up the two actions.
  pressed[1]();
  EXPECT_EQ(app.handle->drop_toggled(), 1);
}

TEST(Hotkeys, TheManualLines) {
  auto binds = hotkeys::binds();
  ASSERT_EQ(binds.size(), 2u);
  EXPECT_EQ(binds[0].first, "Hyprland (~/.config/hypr/hyprland.conf)");
  // The part after the colon has to be an identifier that from_id knows, since that is how the
  // press comes back to the program.
  EXPECT_EQ(binds[0].second,
            "bind = CTRL ALT SUPER, R, global, com.quintaro.filenarv:redact-clipboard\n"
            "bind = CTRL ALT SUPER, C, global, com.quintaro.filenarv:toggle-drop");
  EXPECT_EQ(binds[1].first, "Sway, Niri and others (run a command)");
  // These lines start the program instead, so they use its launch commands: the drop window's is
  // toggle here, not toggle-drop.
  EXPECT_EQ(binds[1].second,
            "Ctrl+Alt+Super+R \u2192 file-narv redact-clipboard\nCtrl+Alt+Super+C \u2192 file-narv toggle");
}

// ---- desktop integration ----------------------------------------------------------------------------

TEST(Integration, OrdinaryPathsKeepTheirPlainForms) {
  // An ordinary path without spaces or special characters is put in double quotes all the same, so
  // that every form below has one shape.
  const std::string cmd = "/opt/narv/file-narv";
  EXPECT_EQ(integration::dolphin_text(cmd),
            "[Desktop Entry]\nType=Service\nMimeType=all/allfiles;\nActions=redact;share;summarise;sniff;extract;\n"
            "X-KDE-Submenu=File Narvalet\nIcon=com.quintaro.filenarv\n"
            "\n[Desktop Action redact]\nName=Redact with File Narvalet\nIcon=com.quintaro.filenarv\n"
            "Exec=\"/opt/narv/file-narv\" run redact %F\n"
            "\n[Desktop Action share]\nName=Share a redacted copy with File Narvalet\nIcon=com.quintaro.filenarv\n"
            "Exec=\"/opt/narv/file-narv\" run share %F\n"
            "\n[Desktop Action summarise]\nName=Summarise with File Narvalet\nIcon=com.quintaro.filenarv\n"
            "Exec=\"/opt/narv/file-narv\" run summarise %F\n"
            "\n[Desktop Action sniff]\nName=Sniff PII with File Narvalet\nIcon=com.quintaro.filenarv\n"
            "Exec=\"/opt/narv/file-narv\" run sniff %F\n"
            "\n[Desktop Action extract]\nName=Extract text with File Narvalet\nIcon=com.quintaro.filenarv\n"
            "Exec=\"/opt/narv/file-narv\" run extract %F\n");
  // The two dashes end the switches, so a file whose name starts with a dash is still taken as a
  // file. The quoted argument list keeps names with spaces in one piece.
  EXPECT_EQ(integration::nautilus_script("redact", cmd),
            "#!/bin/sh\n# File Narvalet: redact. Files arrive as arguments, in the folder they're in.\n"
            "exec \"/opt/narv/file-narv\" run redact -- \"$@\"\n");
  EXPECT_EQ(integration::nemo_text("sniff", "Sniff PII with File Narvalet", cmd),
            "[Nemo Action]\nName=Sniff PII with File Narvalet\nComment=Sniff PII with File Narvalet\n"
            "Exec=\"/opt/narv/file-narv\" run sniff %F\nIcon-Name=com.quintaro.filenarv\nSelection=notnone\n"
            "Extensions=any;\n");
  auto menu = integration::menu_text(cmd);
  // The line breaks on both sides make sure the whole line matches. Opening from the menu passes
  // the files without an action, so there is no run in it.
  EXPECT_NE(menu.find("\nExec=\"/opt/narv/file-narv\" %F\n"), std::string::npos);
  EXPECT_NE(menu.find("\nMimeType=application/pdf;"), std::string::npos);
  EXPECT_TRUE(menu.ends_with("StartupWMClass=file-narv\nX-AppImage-Integrate=false\n"));
  // The snippet is a row of action elements with nothing around them, meant to be placed into an
  // existing file. The checks cover the first action in full, that the next follows directly, and
  // that there is no line break at the end.
  auto thunar = integration::thunar_snippet(cmd);
  EXPECT_TRUE(thunar.starts_with(
      "<action>\n\t<icon>com.quintaro.filenarv</icon>\n\t<name>Redact with File Narvalet</name>\n"
      "\t<unique-id>file-narv-redact</unique-id>\n\t<command>\"/opt/narv/file-narv\" run redact %F</command>\n"
      "\t<patterns>*</patterns>\n\t<other-files/><text-files/><image-files/><audio-files/><video-files/>\n"
      "</action>\n<action>"));
  EXPECT_TRUE(thunar.ends_with("</action>"));
}

TEST(Integration, AnAwkwardLaunchCommandIsEscapedOrRefused) {
  // Holds the characters that mean something in one of the formats: space, double quote, dollar,
  // back quote and backslash for quoting, percent for desktop entries, and the ampersand and angle
  // brackets for XML.
  const std::string cmd = "/home/a b/\"q\" $x `y` \\z 100% & <w>";
  // Quoting puts a backslash before double quotes, dollars, back quotes and backslashes, and
  // leaves the rest to the format it goes into. The one backslash before z becomes two here and
  // four in a desktop entry, where the percent sign is doubled too.
  EXPECT_EQ(integration::quoted(cmd), "\"/home/a b/\\\"q\\\" \\$x \\`y\\` \\\\z 100% & <w>\"");
  // In a desktop entry the quoting's backslashes are escaped once more, as string values are.
  EXPECT_NE(
      integration::dolphin_text(cmd).find(R"(Exec="/home/a b/\\"q\\" \\$x \\`y\\` \\\\z 100%% & <w>" run redact %F)"),
      std::string::npos);
  EXPECT_NE(integration::nautilus_script("redact", cmd)
                .find("exec \"/home/a b/\\\"q\\\" \\$x \\`y\\` \\\\z 100% & <w>\" run"),
            std::string::npos)
      << "a script takes % as it is";
  // The XML is escaped on top of the quoting: the ampersand and the brackets become entities,
  // while the backslashes and the single percent stay as the quoting left them.
  EXPECT_NE(integration::thunar_snippet(cmd).find(
                "<command>\"/home/a b/\\\"q\\\" \\$x \\`y\\` \\\\z 100% &amp; &lt;w&gt;\" run"),
            std::string::npos);
}

// Whatever the program's path holds, each file-manager action and the menu entry start exactly
// the program with the action and the chosen file, as the desktop reads them (GLib starts each
// entry here; the Nautilus scripts run); a file whose name starts with "-" arrives as a file. A
// path that an entry cannot hold is refused with a sentence and nothing is installed.
TEST(Integration, EveryEntryStartsExactlyTheProgramOrIsRefused) {
  narv::testing::TempDir dir;
  integration::Places places{dir.path() / "data"};
  // The program set up at each path writes the words it was started with to this file, which is
  // how a real start can be compared with the expected one.
  const auto record = dir.path() / "started";
  fs::create_directories(dir.path() / "docs");
  const auto file = dir.write("docs/-minutes.txt", "minutes");
  using integration::Target;
  for (const auto& p : narv::testing::program_paths()) {
    const auto program = dir.path() / "programs" / p.relative;
    narv::testing::recording_program(program, record);
    const std::string command = program.string();
    for (auto t : integration::kTargets) {
      SCOPED_TRACE(p.relative + " " + std::string(integration::name(t)));
      // Nautilus gets a shell script and the others get entry files. A path that no entry can hold
      // may therefore still work for Nautilus, and is expected to be installed there.
      bool entry = t != Target::Nautilus;
      if (p.refused || (p.no_entry && entry)) {
        // Caught by hand because the sentence is compared as well, and which sentence it is
        // depends on the kind of path. A path refused outright gets the first one, whatever the
        // target.
        try {
          integration::install_in(places, t, command);
          ADD_FAILURE() << "installed";
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(),
                       p.refused
                           ? "The launch command holds a line break or control character."
                           : "A desktop wouldn't start the launch command from that entry, so it wasn't written.");
        }
        // The same folder serves all paths in turn. This check holds only because each successful
        // round below uninstalls its target again.
        EXPECT_FALSE(places.installed(t));
        continue;
      }
      integration::install_in(places, t, command);
      // The identifier goes on the command line and into file names, while the second word is the
      // file name Nautilus shows in its menu. They differ, so both are listed.
      for (const auto& [id, script] : std::vector<std::pair<std::string, std::string>>{
               {"redact", "Redact"}, {"share", "Share a redacted copy"}, {"extract", "Extract text"}}) {
        const std::vector<std::string> run = {command, "run", id, file.string()};
        switch (t) {
          case Target::Dolphin:
            EXPECT_EQ(narv::testing::launch_exec(read(places.data / "kio/servicemenus/file-narv.desktop"),
                                                 "Desktop Action " + id, {file}, record),
                      run);
            break;
          case Target::Nemo:
            EXPECT_EQ(narv::testing::launch_exec(read(places.data / ("nemo/actions/file-narv-" + id + ".nemo_action")),
                                                 "Nemo Action", {file}, record),
                      run);
            break;
          case Target::Nautilus: {
            // The script is run from the file's folder with the bare name, so the argument is
            // -minutes.txt, which without the two dashes would look like a switch.
            auto out = process::run(places.data / "nautilus/scripts/File Narvalet" / script, {file.filename().string()},
                                    {.working_directory = file.parent_path()});
            EXPECT_EQ(out.exit_status, 0) << out.err;
            auto started = narv::testing::recorded(record);
            ASSERT_TRUE(started);
            EXPECT_EQ(*started, (std::vector<std::string>{command, "run", id, "--", "-minutes.txt"}));
            // What the program makes of those words: a file named -minutes.txt.
            auto cli = Cli::parse_from_launch(*started, file.parent_path());
            ASSERT_TRUE(cli.command);
            EXPECT_EQ(cli.command->files, std::vector<fs::path>{file});
            break;
          }
          case Target::Menu:
            // The menu entry has no actions, so it does not depend on the identifier and gives the
            // same result in each of the three rounds.
            EXPECT_EQ(
                narv::testing::launch_entry(places.data / "applications/com.quintaro.filenarv.desktop", {file}, record),
                (std::vector<std::string>{command, file.string()}));
            break;
        }
      }
      // Leaves the folder empty for the next path. An entry left behind would make a later refusal
      // look as if something had been installed.
      integration::uninstall_in(places, t);
    }
  }
}

// The log-in entry names the application image itself, and follows it when it moves.
TEST(Integration, TheLogInEntryNamesTheImageAndFollowsItWhenItMoves) {
  narv::testing::TempDir dir;
  const auto path = dir.path() / "autostart/file-narv.desktop";
  // An application image's runtime puts the path of the image file in this variable. The running
  // program itself lies in a temporary mount, which would be gone at the next log-in.
  setenv("APPIMAGE", "/apps/old.AppImage", 1);
  integration::log_in_entry(path, "File Narvalet").enable();
  // The path and the switch are quoted separately, so they arrive as two words even if the path
  // holds spaces.
  EXPECT_NE(read(path).find("\nExec=\"/apps/old.AppImage\" \"--hidden\"\n"), std::string::npos) << read(path);
  unsetenv("APPIMAGE");
  integration::refresh_log_in_entry(integration::log_in_entry(path, "File Narvalet"));
  EXPECT_NE(read(path).find("/apps/old.AppImage"), std::string::npos) << "outside an image nothing changes";
  setenv("APPIMAGE", "/apps/new place/File Narvalet.AppImage", 1);
  // Built after the variable has changed, so it describes the new place while the file still names
  // the old one. Refreshing has to bring the two together.
  auto moved = integration::log_in_entry(path, "File Narvalet");
  integration::refresh_log_in_entry(moved);
  EXPECT_EQ(read(path), moved.entry_text());
  // The environment belongs to the whole process. Left set, it would make later tests behave as if
  // they ran inside an image.
  unsetenv("APPIMAGE");
}

TEST(Integration, InstallingAndRemovingEachTarget) {
  narv::testing::TempDir dir;
  integration::Places places{dir.path()};
  using integration::Target;
  for (auto t : integration::kTargets) {
    SCOPED_TRACE(std::string(integration::name(t)));
    // Removing something that was never there must do nothing and not throw.
    EXPECT_NO_THROW(integration::uninstall_in(places, t)) << "never installed";
    integration::install_in(places, t, "/opt/file-narv");
    EXPECT_TRUE(places.installed(t));
  }
  struct stat st {};
  // The mask keeps the permission bits and drops the file type, which stat returns in the same
  // field. The Nautilus file is run as a script and so needs its execute bits.
  ASSERT_EQ(::stat((dir.path() / "kio/servicemenus/file-narv.desktop").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir.path() / "nautilus/scripts/File Narvalet/Share a redacted copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::exists(dir.path() / "icons/hicolor/128x128/apps/com.quintaro.filenarv.png"));
  // What was written must be exactly what the text function returns, so the tests of the texts
  // above hold for the installed files too.
  EXPECT_EQ(read(dir.path() / "nemo/actions/file-narv-extract.nemo_action"),
            integration::nemo_text("extract", "Extract text with File Narvalet", "/opt/file-narv"));
  for (auto t : integration::kTargets) {
    integration::uninstall_in(places, t);
    EXPECT_FALSE(places.installed(t));
  }
}

TEST(Integration, WhereTheFilesGoAndWhatAiToolsAreTold) {
  const char* home = std::getenv("HOME");
  // Copied into a string before HOME is changed, as the pointer from getenv need not stay valid
  // after that. An unset HOME and an empty one become the same here.
  std::string saved_home = home ? home : "";
  setenv("HOME", "/home/ada", 1);
  // An empty or relative value is ignored and the folder under HOME is used. A relative one would
  // otherwise depend on where the program happened to be started.
  for (const char* data : {"", "relative/share"}) {
    setenv("XDG_DATA_HOME", data, 1);
    EXPECT_EQ(integration::Places::user().data, "/home/ada/.local/share");
  }
  setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(integration::Places::user().data, "/data");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", saved_home.c_str(), 1);

  narv::testing::TempDir dir;
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Puts an unrelated program with the short name first on the PATH. The lookup finds it, but the
  // command given to AI tools must be this program's own, not whatever answers to that name.
  platform::files::replace(dir.path() / "narv", "#!/bin/sh\n", 0755);
  setenv("PATH", (dir.path().string() + ":" + saved_path).c_str(), 1);
  EXPECT_TRUE(integration::on_path("narv"));
  EXPECT_EQ(integration::mcp_command().first, integration::command()) << "another program called narv";
  setenv("APPIMAGE", "/apps/File Narvalet.AppImage", 1);
  // Path and arguments are kept apart, so the space in the path needs no quoting.
  EXPECT_EQ(integration::mcp_command(),
            (std::pair<std::string, std::vector<std::string>>{"/apps/File Narvalet.AppImage", {"mcp"}}));
  unsetenv("APPIMAGE");
  setenv("PATH", saved_path.c_str(), 1);
}

TEST(Integration, TheMenuEntryFollowsAMovedApplicationImageOnly) {
  narv::testing::TempDir dir;
  // refresh_menu_entry takes no folder and finds it from the environment. It has to be the same
  // one that places uses, or the test would touch the user's real entry.
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  integration::Places places{dir.path()};
  auto entry = dir.path() / "applications/com.quintaro.filenarv.desktop";
  integration::install_in(places, integration::Target::Menu, "/apps/old.AppImage");
  unsetenv("APPIMAGE");
  integration::refresh_menu_entry();
  EXPECT_EQ(read(entry), integration::menu_text("/apps/old.AppImage")) << "outside an image nothing changes";
  setenv("APPIMAGE", "/apps/new place/File Narvalet.AppImage", 1);
  integration::refresh_menu_entry();
  EXPECT_EQ(read(entry), integration::menu_text("/apps/new place/File Narvalet.AppImage"));
  auto status = integration::status();
  EXPECT_EQ(status["command"], "/apps/new place/File Narvalet.AppImage");
  // The menu target is the one thing installed here, so the entry at index 3 has to be the menu's.
  // Its place in the list is part of what the reader of the status relies on.
  EXPECT_EQ(status["integrations"][3]["available"], true);
  EXPECT_EQ(status["integrations"][3]["installed"], true);
  EXPECT_EQ(status["binds"].size(), 2u);
  unsetenv("APPIMAGE");
  unsetenv("XDG_DATA_HOME");
}

// ---- updates ----------------------------------------------------------------------------------------

class Updates : public ::testing::Test {
 protected:
  // Makes a new key pair for each test, without a password so that signing can run unattended.
  // Skipping or failing here keeps the test's body from running, so the tests can count on the key
  // being there.
  void SetUp() override {
    auto minisign = process::find_program("minisign");
    if (!minisign) GTEST_SKIP() << "minisign is not installed";
    minisign_ = *minisign;
    auto out = process::run(
        minisign_, {"-G", "-W", "-p", (dir_.path() / "key.pub").string(), "-s", (dir_.path() / "key.sec").string()});
    ASSERT_EQ(out.exit_status, 0) << out.err;
    // The public key is the whole key file in base64, its comment line included, and not just the
    // key's own line.
    public_key_ = platform::encode_base64(read(dir_.path() / "key.pub"));
    // The handler reads the feed at each request and not now, so a test can change what is
    // announced after the service is set up.
    service_.on("GET", "/latest.json", [this](const narv::testing::RecordedRequest&) { return Reply::json(feed_); });
  }
  // The minisign file of `bytes`, its trusted comment `comment`.
  std::string sign(const std::string& bytes, const std::string& comment = "timestamp:1700000000\tversion:0.3.0") {
    auto file = dir_.path() / "image";
    // The same file is written over at each call and the signature lands next to it. The returned
    // text is therefore what the caller has to keep.
    platform::files::replace(file, bytes, 0644);
    auto out = process::run(minisign_,
                            {"-S", "-s", (dir_.path() / "key.sec").string(), "-m", file.string(), "-t", comment});
    // An EXPECT and not an ASSERT, as the latter returns without a value and can't be used in a
    // function that gives back a string.
    EXPECT_EQ(out.exit_status, 0) << out.err;
    return read(dir_.path() / "image.minisig");
  }
  // Announces one version for one platform. The signature is wrapped in base64 because the file it
  // comes from has several lines.
  void feed(const std::string& version, const std::string& signature, const std::string& path = "/image") {
    nlohmann::json f{
        {"version", version},
        {"platforms",
         {{"linux-x86_64", {{"url", service_.url() + path}, {"signature", platform::encode_base64(signature)}}}}}};
    feed_ = f.dump();
  }

  narv::testing::TempDir dir_;
  narv::testing::FakeService service_;
  fs::path minisign_;
  std::string public_key_;
  std::string feed_;  // read by the service's thread only while a test's request runs
};

TEST_F(Updates, SignaturesAreCheckedBeforeAnythingIsWritten) {
  narv::testing::LogRecords records;
  const std::string image = "new image bytes";
  std::string good = sign(image);
  EXPECT_NO_THROW(updates::verify_minisign(image, good, public_key_));
  EXPECT_THROW(updates::verify_minisign(image + "!", good, public_key_), std::runtime_error);
  std::string forged = good;
  // The text searched for is 18 characters long with its line break, so the replacement falls on
  // the first four letters of the comment: timestamp becomes evilstamp. The length and the image's
  // own signature stay the same, so the refusal must come from the comment's signature.
  forged.replace(forged.find("\ntrusted comment: ") + 18, 4, "evil");
  EXPECT_THROW(updates::verify_minisign(image, forged, public_key_), std::runtime_error) << "the trusted comment";

  auto target = dir_.path() / "File Narvalet.AppImage";
  platform::files::replace(target, "old", 0755);
  // Takes the feed, the key, the version now running and the file to replace. The test's target
  // stands where the running image would be.
  updates::Updater updater(service_.url() + "/latest.json", public_key_, "0.2.0", target);
  updates::Pending pending;
  std::vector<std::string> sent;
  auto emit = [&](const std::string& json) { sent.push_back(json); };

  service_.on("GET", "/tampered", Reply::text(image + " tampered"));
  // The signature is genuine but belongs to other bytes than the ones served, so the download
  // succeeds and the check has to stop it.
  feed("0.3.0", good, "/tampered");
  // The task does not throw when an update fails. It logs the failure, leaves the file as it was
  // and leaves pending empty.
  updates::run_task(updater, pending, emit);
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(pending.version(), std::nullopt);

  // The running version and an older one, each properly signed under its own number. Nothing but
  // the comparison of versions holds them back, and this is no failure: the log checked at the end
  // has just the tampered one.
  for (const char* old_version : {"0.2.0", "0.1.9"}) {
    feed(old_version, sign(image, std::string("version:") + old_version));
    updates::run_task(updater, pending, emit);
    EXPECT_EQ(read(target), "old");
  }
  EXPECT_TRUE(sent.empty());

  service_.on("GET", "/image", Reply::text(image));
  feed("0.3.0", good);
  updates::run_task(updater, pending, emit);
  EXPECT_EQ(read(target), image);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The downloaded bytes carry no mode of their own. Without the execute bits the new image could
  // not be started.
  EXPECT_EQ(st.st_mode & 0111, 0111u);
  EXPECT_EQ(pending.version(), "0.3.0");
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"version":"0.3.0"})"}));
  // The page receives this event, so its payload is also checked against the declaration of the
  // event.
  for (const auto& payload : sent) narv::testing::expect_declared("events/update-ready", payload);
  // The tampered image and the good one were both downloaded; the tampered one's failure said.
  EXPECT_EQ(records.targets_of("downloading File Narvalet 0.3.0"),
            std::vector<std::string>(2, "file_narv_lib::updates info"));
  EXPECT_EQ(records.targets_of("couldn't update: "), std::vector<std::string>{"file_narv_lib::updates warning"});
}

// The signature's trusted comment names the version of the signed image: an image signed for
// another version than the feed announces is not installed, whatever its signature.
TEST_F(Updates, TheSignedVersionMustBeTheAnnouncedOne) {
  auto target = dir_.path() / "File Narvalet.AppImage";
  // One updater serves all cases. It runs as 0.2.0 and each announced version is higher, so none
  // of the refusals below can come from being too old.
  updates::Updater updater(service_.url() + "/latest.json", public_key_, "0.2.0", target);
  struct Case {
    const char* name;
    std::string comment, announced;
    bool installed;
  };
  // The version must stand as a field of its own and just once. Two versions are refused even if
  // one fits, and a version inside the file field does not count. A leading v in the announcement
  // is ignored, so v0.3.0 matches the signed 0.3.0.
  const Case cases[] = {
      {"an older image announced as a newer one", "timestamp:1700000000\tfile:old.AppImage\tversion:0.1.0", "9.9.9",
       false},
      {"a newer image announced as another", "version:0.3.0", "0.4.0", false},
      {"no version signed", "timestamp:1700000000\tfile:File Narvalet.AppImage", "0.3.0", false},
      {"two versions signed", "version:0.3.0 version:0.1.0", "0.3.0", false},
      {"a version written into another field", "file:version:0.3.0", "0.3.0", false},
      {"the announced version", "timestamp:1700000000\tfile:File Narvalet.AppImage\tversion:0.3.0", "v0.3.0", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own path and its own bytes, so an installed image can't be mistaken for
    // that of another case.
    const std::string image = std::string("image of ") + c.name, path = "/image-" + std::to_string(++n);
    platform::files::replace(target, "old", 0755);
    service_.on("GET", path, Reply::text(image));
    // The signature is valid in every case. What differs is the trusted comment and the announced
    // version, so those alone decide.
    feed(c.announced, sign(image, c.comment), path);
    updates::Pending pending;
    std::vector<std::string> sent;
    updates::run_task(updater, pending, [&](const std::string& json) { sent.push_back(json); });
    EXPECT_EQ(read(target), c.installed ? image : "old");
    // The version is remembered without the v it was announced with.
    EXPECT_EQ(pending.version(), c.installed ? std::optional<std::string>("0.3.0") : std::nullopt);
    EXPECT_EQ(sent.size(), c.installed ? 1u : 0u);
  }
}

// A feed is a few hundred bytes: a longer or deeply nested one is no feed.
TEST_F(Updates, AFeedIsReadUpTo64KiBAndNestedOnlySoDeep) {
  updates::Updater updater(service_.url() + "/latest.json", public_key_, "0.2.0", dir_.path() / "x");
  // Not a real signature. Checking reads the feed and compares versions, while signatures come
  // into play after a download.
  feed("0.3.0", "signature");
  const std::string plain = feed_;
  // Cuts the closing brace off the finished JSON, adds one more member and closes it again. The
  // feed stays valid JSON, so a refusal is due to its length or depth.
  auto with = [&](const std::string& member) {
    return plain.substr(0, plain.size() - 1) + ",\"notes\":" + member + "}";
  };
  feed_ = with("\"" + std::string(60 * 1024, 'x') + "\"");
  EXPECT_TRUE(updater.check()) << "a long feed within the limit";
  // The text alone is 65,536 bytes, so with the rest of the feed around it the limit is passed.
  // The one before had 61,440 and left room for the rest.
  feed_ = with("\"" + std::string(64 * 1024, 'x') + "\"");
  EXPECT_THROW(updater.check(), std::runtime_error) << "past 64 KiB";
  // About 2,000 bytes more, far below the limit on length, so the depth has to be what is refused.
  feed_ = with(std::string(1000, '[') + std::string(1000, ']'));
  EXPECT_THROW(updater.check(), std::runtime_error) << "nested 1,000 deep";
}

TEST_F(Updates, OnlyHttpsFeedsAndDownloads) {
  updates::Updater updater("http://updates.example.com/latest.json", public_key_, "0.2.0", dir_.path() / "x");
  // The address is judged when the feed is asked for, not when the updater is made, so the line
  // above does not throw.
  EXPECT_THROW(updater.check(), std::runtime_error);
  updates::Updater local(service_.url() + "/latest.json", public_key_, "0.2.0", dir_.path() / "x");
  nlohmann::json f{{"version", "9.0.0"},
                   {"platforms", {{"linux-x86_64", {{"url", "http://updates.example.com/x"}, {"signature", "c2ln"}}}}}};
  feed_ = f.dump();
  // The feed is accepted although its download address is plain http. That address is judged in
  // download, which has to refuse it.
  auto update = local.check();
  ASSERT_TRUE(update);
  EXPECT_THROW(local.download(*update), std::runtime_error);
}

}  // namespace
}  // namespace narv::app::testing
