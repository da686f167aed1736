// The autostart entry and the fake dialogs.
#include <gtest/gtest.h>

#include "narv/desktop/dialogs.hpp"
#include "narv/desktop/services.hpp"
#include "narv/platform/files.hpp"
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
            "Exec=\"/opt/File Narvalet/file-narv\" --hidden\nStartupNotify=false\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  a.disable();
  EXPECT_FALSE(a.is_enabled());
}

TEST(Autostart, AnEntrySwitchedOffByTheDesktopCountsAsOff) {
  testing::TempDir tmp;
  auto path = tmp.write("file-narv.desktop", "[Desktop Entry]\nExec=x\nHidden=true\n");
  EXPECT_FALSE(Autostart(path, "x", {"x"}).is_enabled());
}

TEST(Autostart, ExecArgumentsAreQuotedAsTheEntryFormatWants) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/usr/bin/file-narv", "/usr/bin/file-narv"},
      {"--hidden", "--hidden"},
      {"/a b/c", "\"/a b/c\""},
      {"/x$y", "\"/x\\\\$y\""},
      {"50%", "50%%"},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_exec_argument(c.in), c.out) << c.in;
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
