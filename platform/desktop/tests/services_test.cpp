// The autostart entry and the fake dialogs.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "narv/desktop/dialogs.hpp"
#include "narv/desktop/services.hpp"
#include "narv/platform/files.hpp"
#include "narv/testing/desktop_launch.hpp"
#include "narv/testing/temp_dir.hpp"

namespace narv::desktop {
namespace {

TEST(Autostart, EnableWritesAnEntryThatDisableRemoves) {
  testing::TempDir tmp;
  Autostart a(tmp.path() / "config/autostart/file-narv.desktop", "File Narvalet",
              {"/opt/File Narvalet/file-narv", "--hidden"});
  EXPECT_FALSE(a.is_enabled());
  a.disable();  // nothing there is fine
  a.enable();
  EXPECT_TRUE(a.is_enabled());
  std::string text;
  ASSERT_FALSE(platform::files::read_all(a.entry(), text));
  EXPECT_EQ(text,
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=File Narvalet\nComment=File Narvalet at log-in\n"
            "Exec=\"/opt/File Narvalet/file-narv\" \"--hidden\"\nStartupNotify=false\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  a.disable();
  EXPECT_FALSE(a.is_enabled());
}

// An entry is on or off as the desktop reads it (GLib's key-file reader), whatever its spelling;
// one switched off stays off when the program starts from a moved image, and one that is on is
// rewritten to start the program from its new place.
TEST(Autostart, AnEntrySwitchedOffByTheDesktopStaysOff) {
  struct Case {
    const char* name;
    std::string text;
    bool on;
  };
  const std::string head = "[Desktop Entry]\nType=Application\nName=File Narvalet\nExec=/old/file-narv --hidden\n";
  // clang-format off
  const Case cases[] = {
      {"hidden", head + "Hidden=true\n", false},
      {"hidden, spaced", head + "Hidden = true\n", false},
      {"hidden as a number", head + "Hidden=1\n", false},
      {"hidden first", "[Desktop Entry]\nHidden=true\nExec=/old/file-narv --hidden\n", false},
      {"switched off for GNOME", head + "X-GNOME-Autostart-enabled=false\n", false},
      {"switched off for GNOME as a number", head + "X-GNOME-Autostart-enabled = 0\n", false},
      {"no entry group", "[Something Else]\nExec=/old/file-narv --hidden\n", false},
      {"no key file", "Exec=/old/file-narv --hidden\n", false},
      {"plain", head, true},
      {"shown", head + "Hidden=false\nX-GNOME-Autostart-enabled=true\n", true},
      {"hidden in a comment", head + "# Hidden=true\n", true},
      {"hidden in another group", head + "[Desktop Action Quit]\nHidden=true\nX-GNOME-Autostart-enabled=false\n", true},
      {"hidden by no boolean", head + "Hidden=yes\n", true},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    auto path = tmp.write("file-narv.desktop", c.text);
    Autostart moved(path, "File Narvalet", {"/new/file-narv", "--hidden"});
    EXPECT_EQ(moved.is_enabled(), c.on);
    moved.refresh();
    std::string after;
    ASSERT_FALSE(platform::files::read_all(path, after));
    EXPECT_EQ(after, c.on ? moved.entry_text() : c.text);
  }
}

// Whatever the program's path holds, the desktop starts exactly that program with --hidden at
// log-in; a path no entry can hold is refused and nothing is written.
TEST(Autostart, TheDesktopStartsExactlyTheProgramOrTheSwitchIsRefused) {
  testing::TempDir tmp;
  const auto record = tmp.path() / "started";
  for (const auto& p : testing::program_paths()) {
    SCOPED_TRACE(p.relative);
    const auto program = tmp.path() / p.relative;
    const auto entry = tmp.path() / "config/autostart/file-narv.desktop";
    Autostart a(entry, "File Narvalet", {program.string(), "--hidden"});
    testing::recording_program(program, record);
    if (p.refused || p.no_entry) {
      try {
        a.enable();
        ADD_FAILURE() << "written";
      } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(),
                     p.refused ? "The launch command holds a line break or control character."
                               : "A desktop wouldn't start the launch command from that entry, so it wasn't written.");
      }
      EXPECT_FALSE(std::filesystem::exists(entry));
      continue;
    }
    a.enable();
    EXPECT_EQ(testing::launch_entry(entry, {}, record), (std::vector<std::string>{program.string(), "--hidden"}));
    a.disable();
  }
}

// A moved application image: the enabled entry is written anew for where it is now; an entry the
// desktop switched off, or none, stays as it is.
TEST(Autostart, RefreshingRewritesOnlyAnEnabledEntryOfAnotherCommand) {
  testing::TempDir tmp;
  const auto entry = tmp.path() / "file-narv.desktop";
  Autostart before(entry, "File Narvalet", {"/apps/old.AppImage", "--hidden"});
  Autostart now(entry, "File Narvalet", {"/apps/new place/File Narvalet.AppImage", "--hidden"});
  now.refresh();
  EXPECT_FALSE(std::filesystem::exists(entry));
  before.enable();
  now.refresh();
  std::string text;
  ASSERT_FALSE(platform::files::read_all(entry, text));
  EXPECT_EQ(text, now.entry_text());
  text.clear();
  const std::string off = before.entry_text() + "Hidden=true\n";
  platform::files::replace(entry, off, 0644);
  now.refresh();
  ASSERT_FALSE(platform::files::read_all(entry, text));
  EXPECT_EQ(text, off);
}

TEST(FakeDialogs, AnswersInTurnAndCancelsWhenEmpty) {
  FakeDialogs d;
  d.answer_open(std::vector<std::string>{"/a", "/b"});
  std::vector<Chosen> got;
  OpenOptions o;
  o.multiple = true;
  o.title = "Pick";
  d.open(nullptr, o, [&](Chosen c) { got.push_back(c); });
  d.open(nullptr, {}, [&](Chosen c) { got.push_back(c); });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(*got[0], (std::vector<std::string>{"/a", "/b"}));
  EXPECT_FALSE(got[1]);
  EXPECT_EQ(d.opened().at(0).title, "Pick");
  std::optional<std::string> saved = "x";
  d.save(nullptr, {"/tmp/out.md", ""}, [&](std::optional<std::string> s) { saved = s; });
  EXPECT_FALSE(saved);
  EXPECT_EQ(d.saved().at(0).default_path, "/tmp/out.md");
}

}  // namespace
}  // namespace narv::desktop
