#include "narv/ingest/local_parser.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <string_view>
#include <system_error>

#include "narv/core/file_kinds.hpp"
#include "narv/ingest/office.hpp"
#include "narv/platform/best_effort.hpp"
#include "narv/platform/files.hpp"
#include "narv/platform/process.hpp"
#include "narv/platform/runtime.hpp"
#include "narv/platform/utf8.hpp"
#include "narv/platform/uuid.hpp"
#include "program_failures.hpp"
#include "text_file.hpp"

namespace narv::ingest {
namespace fs = std::filesystem;
namespace utf8 = platform::utf8;

namespace {

constexpr std::array<std::string_view, 7> kTextKinds = {"md", "markdown", "txt", "csv", "tsv", "log", "json"};
constexpr std::array<std::string_view, 4> kOfficeKinds = {"odt", "docx", "htm", "html"};
constexpr std::array<std::string_view, 7> kPictureKinds = {"png", "jpg", "jpeg", "tif", "tiff", "bmp", "webp"};

template <std::size_t N>
bool among(const std::string& kind, const std::array<std::string_view, N>& kinds) {
  for (auto k : kinds)
    if (kind == k) return true;
  return false;
}

// Runs `work` on the runtime's blocking pool and waits for it. Its ParseError passes unchanged;
// any other failure of the background task becomes Failed with its text.
template <class F>
void on_blocking_pool(F&& work) {
  auto task = runtime::Runtime::shared().blocking().spawn(std::forward<F>(work));
  try {
    task.get();
  } catch (const ParseError&) {
    throw;
  } catch (const std::exception& e) {
    throw ParseError::failed(e.what());
  } catch (...) {
    throw ParseError::failed("the background read failed");
  }
}

// The bytes as text, invalid UTF-8 replaced; valid text (the usual case) stays in its buffer.
// NUL is no character of a text: a file of them holds no text, and a file that has them between
// its letters reads as its letters.
std::string as_text(std::string bytes) {
  if (!utf8::is_valid(bytes)) bytes = utf8::lossy(bytes);
  std::erase(bytes, '\0');
  return bytes;
}

// A plain text file's data as text. Up to `piece` bytes it comes back whole; a longer one goes
// to the file's stream a piece at a time (`streamed` then says so), each piece read on the
// blocking pool and handed over on the caller's thread. Without a stream it is read up to
// kMaxTextBytes and cut after its last whole line within them (`cut` then says so).
// A file with a UTF-16 or UTF-32 byte-order mark is read in that encoding, each piece of its
// bytes turned into UTF-8 as it is read.
std::string read_text(const SourceFile& file, std::size_t piece, std::stop_token stop, bool& cut, bool& streamed) {
  struct Read {
    std::optional<local::TextFile> file;
    std::optional<local::MarkedEncoding> encoding;
    std::string bytes;
    bool more = true;
  };
  auto read = std::make_shared<Read>();
  auto read_on = [&](std::size_t most) {
    on_blocking_pool([read, path = file.bytes, most] {
      const bool first = !read->file;
      if (first) read->file.emplace(path);
      read->more = read->file->read(read->bytes, most);
      if (first) read->encoding = local::MarkedEncoding::of(read->bytes);
    });
  };
  // The bytes read so far as UTF-8, the file's last ones when `last`.
  auto decoded = [&](bool last) {
    if (!read->encoding) return;
    std::string text;
    read->encoding->decode(read->bytes, last, text);
    read->bytes = std::move(text);
  };
  // One byte past the piece tells whether the file goes on.
  read_on(piece + 1);
  if (!read->more) {
    decoded(true);
    return as_text(std::move(read->bytes));
  }
  if (!file.stream) {
    read_on(kMaxTextBytes + 1 - read->bytes.size());
    if (read->bytes.size() > kMaxTextBytes) {
      cut = true;
      read->bytes.resize(kMaxTextBytes);
      decoded(true);
      const auto line_end = read->bytes.rfind('\n');
      if (line_end != std::string::npos) read->bytes.resize(line_end + 1);
    } else {
      decoded(true);
    }
    return as_text(std::move(read->bytes));
  }
  streamed = true;
  file.stream->page();
  bool text = false;
  for (;;) {
    decoded(!read->more);
    auto& bytes = read->bytes;
    const std::size_t whole = read->more ? local::whole_characters(bytes) : bytes.size();
    std::string part = as_text(bytes.substr(0, whole));
    text = text || !utf8::trim_white_space(part).empty();
    file.stream->text(part);
    bytes.erase(0, whole);
    if (!read->more) break;
    if (stop.stop_requested()) throw ParseError::failed("the read was stopped");
    read_on(piece);
  }
  if (!text) throw ParseError::empty();
  return {};
}

// An office document's or a page's text. Up to `piece` bytes (of XML) it comes back whole, as a
// reading without a stream gives it; a longer one goes to the file's stream (`streamed` then
// says so), each piece read on the blocking pool and its text handed over on the caller's thread.
std::string read_office_text(const SourceFile& file, std::size_t piece, std::stop_token stop, bool& streamed) {
  struct Read {
    std::optional<std::string> whole;
    std::unique_ptr<office::TextParts> reader;
    std::string part;
    bool more = true;
  };
  auto read = std::make_shared<Read>();
  on_blocking_pool([read, file, piece, stop] {
    read->whole = office::held_text(file, piece, stop);
    if (!read->whole) read->reader = office::text_in_parts(file, piece, stop);
  });
  if (read->whole) return std::move(*read->whole);
  streamed = true;
  file.stream->page();
  bool text = false;
  while (read->more) {
    if (stop.stop_requested()) throw ParseError::failed("the read was stopped");
    on_blocking_pool([read] {
      read->part.clear();
      read->more = read->reader->next(read->part);
    });
    if (read->part.empty()) continue;
    text = text || !utf8::trim_white_space(read->part).empty();
    file.stream->text(read->part);
  }
  if (!text) throw ParseError::empty();
  return {};
}

std::vector<std::string> one_page(std::string text) {
  std::vector<std::string> pages;
  pages.push_back(std::move(text));
  return pages;
}

}  // namespace

bool LocalParser::can_parse(const fs::path& path) const {
  auto kind = core::file_kinds::ext(path);
  return among(kind, kTextKinds) || among(kind, kOfficeKinds) || kind == "pdf" || among(kind, kPictureKinds);
}

ParsedDocument LocalParser::parse(const SourceFile& file, std::stop_token stop) const {
  auto kind = core::file_kinds::ext(file.name);
  std::vector<std::string> pages;
  std::optional<std::string> note;
  bool streamed = false;
  try {
    pages = read_pages(file, kind, stop, note, streamed);
  } catch (const ParseError&) {
    throw;
  } catch (const TextBoundReached&) {
    throw;
  } catch (const std::exception& e) {
    // Every failure of a read is the file's own, never the pass's.
    throw ParseError::failed(e.what());
  }
  if (!streamed && !has_text(pages)) throw ParseError::empty();
  ParsedDocument document{parse::title(file.name), std::move(pages), std::move(note)};
  document.streamed = streamed;
  return document;
}

std::vector<std::string> LocalParser::read_pages(const SourceFile& file, const std::string& kind, std::stop_token stop,
                                                 std::optional<std::string>& note, bool& streamed) const {
  std::vector<std::string> pages;
  if (among(kind, kTextKinds)) {
    bool cut = false;
    auto text = read_text(file, piece_bytes_, stop, cut, streamed);
    if (cut) note = text_cut_note(kMaxTextBytes);
    if (!streamed) pages = one_page(std::move(text));
  } else if (among(kind, kOfficeKinds) && file.stream && office::reads_in_parts(file.name)) {
    auto text = read_office_text(file, piece_bytes_, stop, streamed);
    if (!streamed) pages = one_page(std::move(text));
  } else if (among(kind, kOfficeKinds)) {
    struct Read {
      std::string text;
      std::optional<std::string> note;
    };
    auto read = std::make_shared<Read>();
    on_blocking_pool([read, file, stop] { read->text = office::text(file, stop, &read->note); });
    note = std::move(read->note);
    pages = one_page(std::move(read->text));
  } else if (kind == "pdf") {
    std::vector<int> not_read;
    if (file.stream) {
      pages = local::pdf_pages(*recogniser_, file.bytes, *file.stream, piece_bytes_, streamed, time_limit_, stop,
                               ocr_budget_, &not_read);
    } else {
      bool cut = false;
      pages = local::pdf_pages(*recogniser_, file.bytes, time_limit_, stop, ocr_budget_, &not_read, &cut);
      if (cut) note = text_cut_note(kMaxPdfTextBytes);
    }
    if (!not_read.empty()) note = join_notes(note, local::pages_not_read(not_read, ocr_budget_));
  } else if (among(kind, kPictureKinds)) {
    pages = one_page(local::ocr(*recogniser_, file.bytes, time_limit_, stop));
  } else {
    throw ParseError::unsupported(kind);
  }
  return pages;
}

namespace local {

std::string run(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds time_limit,
                std::stop_token stop, std::optional<std::string> input, std::size_t output_limit, bool* cut,
                std::size_t output_skip) {
  const auto not_installed = [&] {
    return ParseError::failed(program + " isn't installed (or use a cloud-enhanced pond)");
  };
  auto found = process::find_program(program);
  if (!found) throw not_installed();
  process::Options options;
  options.time_limit = time_limit;
  // tesseract spreads one page over every core by default; with several files read at once
  // that oversubscribes the machine more than tenfold. One thread per recognition scales better.
  options.environment = {{"OMP_THREAD_LIMIT", "1"}};
  options.input = std::move(input);
  options.memory_limit = kProgramMemoryBytes;
  // Nine files read at once could each have a child at its limit: together they wait on the
  // process's budget instead.
  options.memory_budget = &runtime::Runtime::shared().child_memory();
  if (cut) options.output_limit = output_limit;
  options.output_skip = output_skip;
  process::Output output;
  try {
    output = process::run(*found, args, options, stop);
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) throw not_installed();
    throw ParseError::failed(e.code().message());
  }
  if (output.timed_out) throw stopped_or_late(program, time_limit, stop);
  if (output.exit_status != 0 && !output.output_cut) throw unsuccessful(output.err);
  if (cut) *cut = output.output_cut;
  return std::move(output.out);
}

namespace {
bool is_picture(std::string_view bytes) {
  const auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return bytes.substr(at, magic.size()) == magic;
  };
  using namespace std::string_view_literals;
  return starts("\x89PNG\r\n\x1a\n"sv) || starts("\xff\xd8\xff"sv) || starts("II*\0"sv) || starts("MM\0*"sv) ||
         starts("BM"sv) || (starts("RIFF"sv) && starts("WEBP"sv, 8));
}
}  // namespace

std::string ocr(const TextRecogniser& recogniser, const fs::path& picture, std::chrono::milliseconds time_limit,
                std::stop_token stop) {
  // tesseract takes an input it can't recognise as a picture for a list of other pictures'
  // paths, and reads those: it gets the bytes checked here, never the path.
  std::string bytes;
  if (auto error = platform::files::read_all(picture, bytes)) throw ParseError::failed(error.message());
  if (!is_picture(bytes)) throw ParseError::failed("it isn't a PNG, JPEG, TIFF, BMP or WebP picture");
  auto text = utf8::lossy(recogniser.recognise(std::move(bytes), time_limit, stop));
  return std::string(utf8::trim_white_space(text));
}

namespace {

fs::path temporary_folder() {
  const char* tmp = std::getenv("TMPDIR");
  return fs::absolute(tmp && *tmp ? fs::path(tmp) : fs::path("/tmp"));
}

constexpr std::string_view kOcrFolderPrefix = "narv-ocr-";

// "narv-ocr-" and a UUID as Uuid::hyphenated writes it.
bool ocr_folder_name(std::string_view name) {
  if (!name.starts_with(kOcrFolderPrefix)) return false;
  name.remove_prefix(kOcrFolderPrefix.size());
  if (name.size() != 36) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-'
               : !std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c)))
      return false;
  }
  return true;
}

// The folder at `path`, opened without following a link.
int open_folder(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

OcrFolder::OcrFolder() {
  const fs::path base = temporary_folder();
  platform::files::create_private_folders(base);
  for (;;) {
    path_ = base / (std::string(kOcrFolderPrefix) + platform::Uuid::random().hyphenated());
    // Exclusive: a folder (or link) someone placed there already is refused, never reused.
    if (::mkdir(path_.c_str(), 0700) != 0) throw std::system_error(errno, std::system_category(), path_.string());
    lock_ = open_folder(path_);
    if (lock_ < 0) throw std::system_error(errno, std::system_category(), path_.string());
    // Another program's tidying may take the folder between its making and its lock: a folder
    // still there once locked is ours until it ends.
    struct stat held {
    }, there{};
    if (::flock(lock_, LOCK_EX) == 0 && ::fstat(lock_, &held) == 0 && ::lstat(path_.c_str(), &there) == 0 &&
        same_file(held, there))
      return;
    ::close(lock_);
    lock_ = -1;
  }
}

OcrFolder::~OcrFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  if (lock_ >= 0) ::close(lock_);
}

void remove_stale_ocr_folders() noexcept {
  platform::best_effort<platform::AnyFailure>("a stale OCR folder is looked for again by the next pass", [] {
    const fs::path base = temporary_folder();
    std::error_code error;
    for (fs::directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
      const auto name = it->path().filename().string();
      if (!ocr_folder_name(name)) continue;
      const int folder = open_folder(it->path());
      if (folder < 0) continue;
      struct stat st {};
      // Ours, and held by no live program (a lock is let go as its program ends, however it ends).
      if (::fstat(folder, &st) == 0 && st.st_uid == ::geteuid() && ::flock(folder, LOCK_EX | LOCK_NB) == 0) {
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
      }
      ::close(folder);
    }
  });
}

double pdf_page_points(const fs::path& pdf, int page, std::chrono::milliseconds time_limit, std::stop_token stop) {
  const auto number = std::to_string(page);
  auto info = run("pdfinfo", {"-f", number, "-l", number, "-box", fs::absolute(pdf).string()}, time_limit, stop);
  // "Page    1 MediaBox:      0.00     0.00   612.00   792.00", and the same for the other
  // boxes: the largest of them bounds whatever pdftoppm draws.
  double largest = 0;
  std::size_t at = 0;
  while ((at = info.find("Box:", at)) != std::string::npos) {
    at += 4;
    const auto end = info.find('\n', at);
    std::istringstream line(info.substr(at, end == std::string::npos ? std::string::npos : end - at));
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (line >> x0 >> y0 >> x1 >> y1) largest = std::max(largest, std::abs(x1 - x0) * std::abs(y1 - y0));
  }
  if (!(largest > 0)) throw ParseError::failed("pdfinfo gave no size for page " + number);
  return largest;
}

int ocr_resolution(double square_points) {
  constexpr double kPointsPerInch = 72;
  const auto pixels = [&](int dpi) { return square_points * dpi * dpi / (kPointsPerInch * kPointsPerInch); };
  int dpi = kOcrResolution;
  if (pixels(dpi) > kOcrPagePixels) {
    dpi = static_cast<int>(kPointsPerInch * std::sqrt(static_cast<double>(kOcrPagePixels) / square_points));
    // pdftoppm rounds each side up: a pixel more per side must still fit.
    while (dpi > 0 && pixels(dpi) + 2 * std::sqrt(pixels(dpi)) + 1 > kOcrPagePixels) --dpi;
  }
  return dpi;
}

fs::path render_pdf_page(const fs::path& pdf, int page, const fs::path& folder, std::chrono::milliseconds time_limit,
                         std::stop_token stop) {
  const auto number = std::to_string(page);
  const int dpi = ocr_resolution(pdf_page_points(pdf, page, time_limit, stop));
  if (dpi < 1) throw ParseError::failed("page " + number + " is too large to be drawn for recognition");
  run("pdftoppm",
      {"-r", std::to_string(dpi), "-f", number, "-l", number, "-png", "-singlefile", fs::absolute(pdf).string(),
       (folder / "page").string()},
      time_limit, stop);
  auto picture = folder / "page.png";
  std::error_code ec;
  if (!fs::is_regular_file(picture, ec)) throw ParseError::failed("pdftoppm made no picture of page " + number);
  return picture;
}

std::string ocr_pdf_page(const TextRecogniser& recogniser, const fs::path& pdf, int page,
                         std::chrono::milliseconds time_limit, std::stop_token stop) {
  std::optional<OcrFolder> folder;
  try {
    folder.emplace();
  } catch (const std::system_error& e) {
    throw ParseError::failed(e.code().message());
  }
  return ocr(recogniser, render_pdf_page(pdf, page, folder->path(), time_limit, stop), time_limit, stop);
}

std::string pages_not_read(const std::vector<int>& not_read, std::chrono::milliseconds ocr_budget) {
  const auto count = not_read.size();
  return (count == 1 ? "Page " + std::to_string(not_read.front()) + " wasn't"
                     : std::to_string(count) + " pages from page " + std::to_string(not_read.front()) + " weren't") +
         " read: recognising the text of scanned pages took longer than " + describe(ocr_budget);
}

namespace {

constexpr std::string_view kImageName = "/Image";

// Whether `bytes` hold the name `/Image` itself (not /ImageB, a name only listed among a page's
// procedure sets). A name that reaches the end of `bytes` counts only when nothing follows them.
bool names_image(std::string_view bytes, bool nothing_follows) {
  // White space and delimiters, NUL among them (hence the length given).
  constexpr std::string_view kEndsName("\0\t\n\f\r ()<>[]{}/%", 16);
  for (auto at = bytes.find(kImageName); at != std::string_view::npos; at = bytes.find(kImageName, at + 1)) {
    const auto after = at + kImageName.size();
    if (after == bytes.size() ? nothing_follows : kEndsName.find(bytes[after]) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool pdf_may_hold_pictures(const fs::path& pdf) {
  auto opened = platform::files::open_regular(pdf);
  if (!opened) return true;
  // Read in pieces that overlap by the name's length, so that no name, nor what follows one,
  // falls between two.
  std::string piece(std::size_t{1} << 20, '\0');
  std::size_t kept = 0;
  for (;;) {
    const auto got = ::read(opened.file.fd(), piece.data() + kept, piece.size() - kept);
    if (got < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    const std::string_view seen(piece.data(), kept + static_cast<std::size_t>(got));
    if (got == 0) return names_image(seen, true);
    if (names_image(seen, false)) return true;
    kept = std::min(seen.size(), kImageName.size());
    std::memmove(piece.data(), seen.data() + seen.size() - kept, kept);
  }
}

std::optional<std::vector<int>> pdf_pages_with_pictures(const fs::path& pdf, int first, int last,
                                                        std::chrono::milliseconds time_limit, std::stop_token stop) {
  std::string list;
  try {
    list = run("pdfimages",
               {"-list", "-f", std::to_string(first), "-l", std::to_string(last), fs::absolute(pdf).string()},
               time_limit, stop);
  } catch (const ParseError&) {
    if (stop.stop_requested()) throw;
    return std::nullopt;
  }
  // "page   num  type ..." and a rule of dashes, then a row per picture that starts with its page.
  std::istringstream lines(list);
  std::string head, rule, word;
  if (!std::getline(lines, head) || !(std::istringstream(head) >> word) || word != "page" ||
      !std::getline(lines, rule) || rule.find("---") == std::string::npos)
    return std::nullopt;
  std::vector<int> pages;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream row(line);
    int page = 0;
    if (row >> page) pages.push_back(page);
    else if (!utf8::trim_white_space(line).empty()) return std::nullopt;
  }
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  return pages;
}

}  // namespace local
}  // namespace narv::ingest
