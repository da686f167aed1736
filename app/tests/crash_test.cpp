#include <dlfcn.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <regex>

#include <fmt/format.h>

#include "app_testing.hpp"
#include "crash_frames.hpp"
#include "narv/app/command.hpp"
#include "narv/app/crash.hpp"
#include "narv/platform/process.hpp"
#include "narv/testing/temp_dir.hpp"
#include "narv/testing/wait_limit.hpp"

namespace narv::app::testing {
namespace {
namespace fs = std::filesystem;

TEST(Crash, CleanScrubsQuotesPathsAndLongNumbers) {
  struct Case {
    std::string text;
    std::string cleaned;
  };
  const Case cases[] = {
      {"could not open \"/home/ada/tax.pdf\" (id 12345678)", "could not open \u2026 (id <n>)"},
      {"failed at ~/Documents/a.pdf: 404", "failed at <path>: 404"},
      {"see ../x/y, then", "see <path>, then"},
      {"12345", "12345"},
      {"123456", "<n>"},
      {"it's 'quoted' and `ticked`", "it\u2026quoted' and \u2026"},
      {"at ./rel/p;x /abs)y", "at <path>;x <path>)y"},
      {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6 digits", "<n> digits"},  // Arabic-Indic digits
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(crash::clean(c.text), c.cleaned) << c.text;
  std::string long_text(300, 'a');
  EXPECT_EQ(crash::clean(long_text), std::string(200, 'a'));
  std::string accents;
  for (int i = 0; i < 250; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(crash::clean(accents).size(), 400u);  // 200 characters of two bytes
}

TEST(Crash, NoPersonalDataSurvivesAndTheWordingStays) {
  struct Case {
    std::string text;
    std::string cleaned;
  };
  const Case cases[] = {
      {"Couldn't read Jane Doe divorce settlement.pdf: permission denied", "Couldn't read <file>: permission denied"},
      {"Jane Doe.docx is too large", "<file> is too large"},
      {"skipped 3 files including taxes 2023.xlsx", "skipped 3 files including <file>"},
      {"failed at /home/jane/My Documents/Jane Doe divorce.pdf: 404", "failed at <path>: 404"},
      {"no /home/jane/My Documents/notes here", "no <path> here"},
      {"copy /home/a/b.txt to /home/c/d.txt failed", "copy <path> to <path> failed"},
      {"C:\\Users\\Jane Doe\\Documents\\tax return.pdf is locked", "<path> is locked"},
      {"see \\\\server\\share\\jane\\cv.docx, then", "see <path>, then"},
      {"Documents/taxes.pdf was moved", "<path> was moved"},
      {"mail to jane.doe+work@example.co.uk bounced", "mail to <email> bounced"},
      {"device key narv-dk-3f9a8b7c6d5e4f3a2b1c rejected", "device key <key> rejected"},
      {"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.abc-def_123 refused", "Authorization: Bearer <token> refused"},
      {"url had ?api_key=s3cr3t&x=1", "url had ?api_key=<secret>&x=1"},
      {"the token ab12cd34ef56gh78ij90kl12 expired", "the token <key> expired"},
      {"card 4111 1111 1111 1111 declined", "card <n> declined"},
      {"card 4111-1111-1111-1111 declined", "card <n> declined"},
      {"call +1 (555) 123-4567 now", "call <n> now"},
      {"phone 020 7946 0958", "phone <n>"},
      {"the service answered HTTP 404 after 3 tries", "the service answered HTTP 404 after 3 tries"},
      {"invalid type: string, expected a path at line 1 column 14",
       "invalid type: string, expected a path at line 1 column 14"},
      {"missing field `text` at line 1 column 20", "missing field \u2026 at line 1 column 20"},
      // Extensions that start with a digit, run long, or stand behind another one.
      {"will.7z is damaged", "<file> is damaged"},
      {"Couldn't open holiday photo.jpeg2k", "Couldn't open <file>"},
      {"report.docx.backup was locked", "<file> was locked"},
      {"SQLite 3.40.1 said so in version 0.1.0", "SQLite 3.40.1 said so in version 0.1.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(crash::clean(c.text), c.cleaned) << c.text;
}

// What no shape gives away: the names of the files and folders the run touched and the user's
// home, taken out as whole words.
TEST(Crash, NamesTheRunKnowsAreScrubbedWhateverTheirShape) {
  crash::KnownNames known;
  known.remember("/home/jane/Notes/Jane Doe medical notes");
  known.remember("/srv/shared/Family Papers/");
  known.remember("/tmp/a/x.txt");
  known.remember_home("/home/jane");
  struct Case {
    std::string text;
    std::string cleaned;
  };
  const Case cases[] = {
      {"Couldn't read Jane Doe medical notes: permission denied", "Couldn't read <file>: permission denied"},
      {"/home/jane/Notes/Jane Doe medical notes is open elsewhere", "<path> is open elsewhere"},
      {"the folder Family Papers is gone", "the folder <file> is gone"},
      {"jane may not write here", "<name> may not write here"},
      {"janet and jane2 stay, as does a x", "janet and jane2 stay, as does a x"},
      {"nothing known here", "nothing known here"},
  };
  for (const auto& c : cases) EXPECT_EQ(crash::clean(c.text, known), c.cleaned) << c.text;
}

// The program's own sentences with a file's place lose what stands there, whatever its shape,
// even when the run never saw the name; their wording stays.
TEST(Crash, TheProgramsOwnSentencesLoseTheNameInTheirFilesPlace) {
  const crash::KnownNames nothing_known;
  struct Case {
    std::string text;
    std::string cleaned;
  };
  // clang-format off
  const Case cases[] = {
      {"Couldn't read Jane Doe medical notes: permission denied", "Couldn't read <file>: permission denied"},
      {"Couldn't read README: gone",                               "Couldn't read <file>: gone"},
      {"Couldn’t open Jane's diary",                          "Couldn’t open <file>"},
      {"Couldn't open Family Papers: no such pond",                "Couldn't open <file>: no such pond"},
      {"Jane Doe medical notes: Extract: the service is busy",    "<file>: Extract: the service is busy"},
      {"Jane Doe notes: Sniff PII: too big",                       "<file>: Sniff PII: too big"},
      {"2 failed\nmy taxes: Redact: refused",                     "2 failed\n<file>: Redact: refused"},
      {"Job ended: Jane letters: Summarise: no text",              "Job ended: <file>: Summarise: no text"},
      {"Couldn't read it: permission denied",                      "Couldn't read it: permission denied"},
      {"Couldn't open that pond: locked",                          "Couldn't open that pond: locked"},
      {"Couldn't open the pond",                                   "Couldn't open the pond"},
      {"Couldn't save the history: disk full",                     "Couldn't save the history: disk full"},
      {"invalid type: string, expected a path",                    "invalid type: string, expected a path"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(crash::clean(c.text, nothing_known), c.cleaned) << c.text;
}

// The application tells the cleaner what a report could name: the files put on the workbench.
TEST(Crash, TheFilesOfTheWorkbenchAreKnownToTheCleaner) {
  AppHarness app;
  const auto file = app.file("Henrietta Lacks lab results", "words");
  ASSERT_TRUE(app.call("batch_add", R"({"paths":[")" + file.string() + R"("]})").ok);
  EXPECT_EQ(crash::clean("Couldn't read Henrietta Lacks lab results: gone"), "Couldn't read <file>: gone");
}

TEST(Crash, TheMessageNamesTheVersionAndPlace) {
  EXPECT_EQ(
      crash::message("could not open \"/x/y\" (id 12345678)", std::pair<std::string_view, int>{"src/ponds.cpp", 42}),
      "linux app 0.1.0 panicked at ponds.cpp:42: could not open \u2026 (id <n>)");
  EXPECT_EQ(crash::message(""), "linux app 0.1.0 panicked: ");
}

TEST(Crash, AReportIsAPrivateFileOfItsOwn) {
  narv::testing::TempDir dir;
  auto folder = dir.path() / "state" / "crash";
  auto first = crash::write(folder, crash::message("boom"), crash::stack());
  auto second = crash::write(folder, crash::message("boom"), "");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->extension(), ".json");
  EXPECT_TRUE(platform::Uuid::parse(first->stem().string()));
  struct stat st {};
  ::stat(first->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(folder.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream in(*first);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find('\n') == std::string::npos || text.find("\\n") != std::string::npos, true);
  auto report = json::parse(text);
  EXPECT_EQ(report["message"], "linux app 0.1.0 panicked: boom");
  std::string stack = report["stack"];
  EXPECT_FALSE(stack.empty());
  EXPECT_LE(std::count(stack.begin(), stack.end(), '\n'), 39);
  // The innermost frame is the caller's, by name and by where it lies in this program.
  EXPECT_TRUE(
      stack.starts_with("narv::app::testing::(anonymous namespace)::Crash_AReportIsAPrivateFileOfItsOwn_Test::"
                        "TestBody() (narv-app-tests+0x"))
      << stack;
  EXPECT_EQ(text.substr(0, 12), R"({"message":")");
  EXPECT_EQ(text.back(), '}');
}

TEST(Crash, AnOversizedStackIsCutFromTheOutsideAndAFolderThatCannotBeMadeWritesNothing) {
  narv::testing::TempDir dir;
  std::string stack;
  for (int i = 0; i < 40; ++i) stack += (i ? "\n" : "") + std::string(1000, 'f');
  auto path = crash::write(dir.path(), "m", stack);
  ASSERT_TRUE(path);
  EXPECT_LE(fs::file_size(*path), crash::kMaxReport);
  auto blocked = dir.write("file", "x");
  EXPECT_EQ(crash::write(blocked / "crash", "m", ""), std::nullopt);
}

TEST(Crash, AFaultAtATaskBoundaryIsReportedIntoTheInstalledFolder) {
  narv::testing::TempDir dir;
  auto folder = dir.path() / "crash";
  crash::install(folder);
  AppHarness app;
  app.replace_bodies({{"pond_graph", false, [](Call&) -> narv::json::Json { throw std::runtime_error("bad \"x\""); }}});
  EXPECT_FALSE(app.call("pond_graph").ok);
  std::vector<fs::path> files(fs::directory_iterator(folder), {});
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0]);
  EXPECT_EQ(json::parse(in)["message"], "linux app 0.1.0 panicked: bad \u2026");
  std::set_terminate(nullptr);
}

}  // namespace
}  // namespace narv::app::testing

namespace narv::app::testing {
namespace {

TEST(Crash, StoredReportsAreSentOnceTheServiceAnswers) {
  AppHarness app;
  auto folder = app.paths.crash();
  auto report = crash::write(folder, crash::message("boom"), "main");
  ASSERT_TRUE(report);
  std::filesystem::create_directories(folder);
  narv::testing::TempDir other;
  auto broken = folder / "0b1e0c8e-3f6a-4a57-9d0e-2b7f3c1d4e5f.json";
  std::ofstream(broken) << "{not json";
  auto binary = folder / "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f.json";
  std::ofstream(binary) << std::string("\xff\xfe", 2);
  // Not a report of ours by its name, and larger than any report: left, and dropped unsent.
  auto stranger = folder / "notes.json";
  std::ofstream(stranger) << R"({"message":"private"})";
  auto huge = folder / "2d3e4f5a-6b7c-4d8e-9fa0-1b2c3d4e5f60.json";
  std::ofstream(huge) << R"({"message":")" << std::string(crash::kMaxReport, 'x') << R"("})";
  auto base = *platform::Url::parse(app.service.url() + "/");
  {
    SCOPED_TRACE("out of reach: kept");
    auto offline = *platform::Url::parse("http://127.0.0.1:1/");
    EXPECT_EQ(crash::send_stored(folder, offline), 0u);
    EXPECT_TRUE(std::filesystem::exists(*report));
    EXPECT_FALSE(std::filesystem::exists(broken));
    EXPECT_TRUE(std::filesystem::exists(binary));
  }
  app.service.on("POST", "/api/errors", Reply::json(R"({"detail":"no"})", 400));
  EXPECT_EQ(crash::send_stored(folder, base), 1u);
  EXPECT_FALSE(std::filesystem::exists(*report));
  EXPECT_TRUE(std::filesystem::exists(binary));
  EXPECT_TRUE(std::filesystem::exists(stranger));
  EXPECT_FALSE(std::filesystem::exists(huge));
  EXPECT_EQ(crash::send_stored(folder, *platform::Url::parse("http://example.com/")), 0u) << "plain http elsewhere";
  auto sent = app.service.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"message":"linux app 0.1.0 panicked: boom","stack":"main","route":"linux"})");
  EXPECT_EQ(sent[0].header("User-Agent"), "FileNarvalet-Linux/0.1.0");
  EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
}

// A report's name in the crash folder that stands for anything but a regular file of the
// folder's own is not read: no file of the user's is sent, nothing waits on a FIFO.
TEST(Crash, OnlyTheFoldersOwnRegularFilesAreSentAsReports) {
  AppHarness app;
  auto folder = app.paths.crash();
  std::filesystem::create_directories(folder);
  narv::testing::TempDir user;
  const auto private_file = user.write("account.json", R"({"message":"boom","stack":"main","password":"hunter2"})");
  std::filesystem::create_directory(user.path() / "reports");
  const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
      {"a link to a file of the user's", [&](const fs::path& p) { fs::create_symlink(private_file, p); }},
      {"a link to a folder", [&](const fs::path& p) { fs::create_symlink(user.path() / "reports", p); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].first);
    cases[i].second(folder / fmt::format("3e4f5a6b-7c8d-4e9f-a0b1-2c3d4e5f60{:02}.json", i));
  }
  app.service.on("POST", "/api/errors", Reply::json("{}"));
  EXPECT_EQ(crash::send_stored(folder, *platform::Url::parse(app.service.url() + "/")), 0u);
  EXPECT_TRUE(app.service.requests().empty());
  EXPECT_TRUE(std::filesystem::exists(private_file));
}

}  // namespace
}  // namespace narv::app::testing

namespace narv::app::testing {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    out.push_back(text.substr(at, end - at));
  out.push_back(text.substr(at));
  return out;
}

// A library opened after the hook was installed is not in the table it made: its frames are found
// through the process's map of its memory.
TEST(Crash, AFrameInALibraryOpenedSinceTheInstallIsNamedByItsModule) {
  crash::frames::prepare();
  void* library = nullptr;
  for (const char* name : {"libtesseract.so.5", "libtesseract.so.4"})
    if (!::dlopen(name, RTLD_LAZY | RTLD_NOLOAD) && (library = ::dlopen(name, RTLD_LAZY))) break;
  if (!library) GTEST_SKIP() << "no library here that this program has not opened yet";
  const auto function = reinterpret_cast<std::uintptr_t>(::dlsym(library, "TessVersion"));
  ASSERT_NE(function, 0u);
  char line[256];
  const std::string frame(line, crash::frames::describe(line, line + sizeof line, function));
  EXPECT_TRUE(std::regex_match(frame, std::regex(R"(^libtesseract\.so\.[\d.]+\+0x[0-9a-f]+ \[[0-9a-f]{40}\]$)")))
      << frame;
  EXPECT_EQ(crash::frames::symbolize(frame), "TessVersion (" + frame.substr(0, frame.find(' ')) + ")");
}

TEST(Crash, AFaultInAThreadLeavesItsStackByModuleAndOffsetAndTheNextStartNamesItsFunctions) {
  narv::testing::TempDir dir;
  // The program lies in the user's home, as one installed there does: no part of that path may
  // reach the report.
  const auto home = dir.path() / "home" / "ada.lovelace";
  const auto program = home / ".local" / "bin" / "crash-child";
  fs::create_directories(program.parent_path());
  std::error_code linked;
  fs::create_hard_link(CRASH_CHILD_PROGRAM, program, linked);
  if (linked) fs::copy_file(CRASH_CHILD_PROGRAM, program);
  const auto folder = home / ".local" / "state" / "file-narv" / "crash";
  process::Options options;
  options.time_limit = narv::testing::kWaitLimit;
  options.environment = {{"HOME", home.string()}};

  auto crashed = process::run(program, {"crash", folder.string()}, options);
  ASSERT_FALSE(crashed.timed_out);
  EXPECT_EQ(crashed.exit_status, -1) << "ended by its signal: " << crashed.out << crashed.err;
  std::vector<fs::path> files(fs::directory_iterator(folder), {});
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0]);
  const std::string stored((std::istreambuf_iterator<char>(in)), {});
  const auto report = json::parse(stored);
  EXPECT_EQ(report["message"], "linux app 0.1.0 panicked: SIGSEGV");
  const auto frames = lines_of(report["stack"]);
  ASSERT_GE(frames.size(), 3u) << stored;
  EXPECT_LE(frames.size(), 40u);
  const std::regex frame(R"(^[\w.+-]+\+0x[0-9a-f]+ \[[0-9a-f]{40}\]$)");
  for (const auto& line : frames) EXPECT_TRUE(std::regex_match(line, frame)) << line;
  EXPECT_TRUE(frames[0].starts_with("crash-child+0x")) << "the fault itself comes first: " << stored;
  // Its thread began in the C library.
  EXPECT_TRUE(std::any_of(frames.begin() + 1, frames.end(), [](const auto& l) {
    return l.starts_with("libc.so.6+0x");
  })) << stored;

  // The next start of the program sends it with the functions of the program's frames named.
  narv::testing::FakeService service;
  service.on("POST", "/api/errors", Reply::json("{}"));
  auto sent = process::run(program, {"send", folder.string(), service.url() + "/"}, options);
  EXPECT_EQ(sent.out, "1\n") << sent.err;
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = json::parse(requests[0].body);
  EXPECT_EQ(body["message"], "linux app 0.1.0 panicked: SIGSEGV");
  const auto named = lines_of(body["stack"]);
  ASSERT_EQ(named.size(), frames.size());
  EXPECT_TRUE(named[0].starts_with("(anonymous namespace)::crash_on_purpose(int*) (crash-child+0x")) << named[0];
  const auto offset = frames[0].substr(0, frames[0].find(' '));
  EXPECT_EQ(named[0], "(anonymous namespace)::crash_on_purpose(int*) (" + offset + ")");
  for (const auto& text : {stored, requests[0].body}) {
    EXPECT_EQ(text.find(home.string()), std::string::npos) << text;
    EXPECT_EQ(text.find("ada.lovelace"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace narv::app::testing
