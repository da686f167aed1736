#include "text_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <unicode/ucnv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "narv/ingest/document_parser.hpp"

namespace narv::ingest::local {

namespace {
std::string os_text(int error) { return std::system_category().message(error); }
}  // namespace

TextFile::TextFile(const std::filesystem::path& path) {
  auto opened = platform::files::open_regular(path);
  if (!opened) throw ParseError::failed(opened.error.message());
  file_ = std::move(opened.file);
}

bool TextFile::read(std::string& out, std::size_t most) {
  std::size_t got = 0;
  while (got < most) {
    if (!started_ || (extent_ && at_ >= extent_->end)) {
      // The next stretch of data: one that grew since it was measured is read on to its new end.
      try {
        extent_ = platform::files::next_data(file_.fd(), started_ ? at_ : 0);
      } catch (const std::system_error& e) {
        throw ParseError::failed(os_text(e.code().value()));
      }
      started_ = true;
      if (!extent_) return false;
      at_ = std::max(at_, extent_->begin);
      if (at_ >= extent_->end) continue;
    }
    // Never past the stretch's end, where a hole reads as zeros.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(most - got, extent_->end - at_));
    const std::size_t had = out.size();
    out.resize(had + want);
    const ssize_t n = ::pread(file_.fd(), out.data() + had, want, static_cast<off_t>(at_));
    if (n < 0) {
      out.resize(had);
      if (errno == EINTR) continue;
      throw ParseError::failed(os_text(errno));
    }
    out.resize(had + static_cast<std::size_t>(n));
    if (n == 0) return false;
    at_ += static_cast<std::uint64_t>(n);
    got += static_cast<std::size_t>(n);
  }
  return true;
}

struct MarkedEncoding::Converters {
  UConverter* from = nullptr;
  UConverter* to = nullptr;
  // What `from` turned into UTF-16 and `to` has not taken yet: it stays between two pieces.
  std::array<UChar, 4096> pivot{};
  UChar* pivot_source = pivot.data();
  UChar* pivot_target = pivot.data();
  bool started = false;
  ~Converters() {
    if (from) ucnv_close(from);
    if (to) ucnv_close(to);
  }
};

std::optional<MarkedEncoding> MarkedEncoding::of(std::string_view first) {
  using namespace std::string_view_literals;
  // UTF-32's little-endian mark begins with UTF-16's: it is looked for first.
  if (first.starts_with("\xff\xfe\0\0"sv)) return MarkedEncoding("UTF-32LE", 4);
  if (first.starts_with("\0\0\xfe\xff"sv)) return MarkedEncoding("UTF-32BE", 4);
  if (first.starts_with("\xff\xfe"sv)) return MarkedEncoding("UTF-16LE", 2);
  if (first.starts_with("\xfe\xff"sv)) return MarkedEncoding("UTF-16BE", 2);
  return std::nullopt;
}

MarkedEncoding::MarkedEncoding(const char* name, std::size_t mark)
    : converters_(std::make_unique<Converters>()), mark_left_(mark) {
  UErrorCode error = U_ZERO_ERROR;
  converters_->from = ucnv_open(name, &error);
  converters_->to = ucnv_open("UTF-8", &error);
  if (U_FAILURE(error)) throw ParseError::failed(u_errorName(error));
}

MarkedEncoding::~MarkedEncoding() = default;
MarkedEncoding::MarkedEncoding(MarkedEncoding&&) noexcept = default;
MarkedEncoding& MarkedEncoding::operator=(MarkedEncoding&&) noexcept = default;

void MarkedEncoding::decode(std::string_view bytes, bool last, std::string& out) {
  const std::size_t skip = std::min(mark_left_, bytes.size());
  mark_left_ -= skip;
  bytes.remove_prefix(skip);
  auto& c = *converters_;
  const char* source = bytes.data();
  const char* const source_end = bytes.data() + bytes.size();
  for (;;) {
    // A UTF-16 unit becomes at most three bytes of UTF-8, a UTF-32 one at most four.
    const std::size_t had = out.size();
    out.resize(had + static_cast<std::size_t>(source_end - source) * 2 + 64);
    char* target = out.data() + had;
    UErrorCode error = U_ZERO_ERROR;
    ucnv_convertEx(c.to, c.from, &target, out.data() + out.size(), &source, source_end, c.pivot.data(), &c.pivot_source,
                   &c.pivot_target, c.pivot.data() + c.pivot.size(), !c.started, last, &error);
    c.started = true;
    out.resize(static_cast<std::size_t>(target - out.data()));
    if (error == U_BUFFER_OVERFLOW_ERROR) continue;
    if (U_FAILURE(error)) throw ParseError::failed(u_errorName(error));
    return;
  }
}

std::size_t whole_characters(std::string_view bytes) {
  // The last byte that is no continuation byte, among the last four.
  std::size_t at = bytes.size();
  for (int back = 0; back < 4 && at > 0; ++back) {
    const auto byte = static_cast<unsigned char>(bytes[at - 1]);
    if ((byte & 0xC0) == 0x80) {
      --at;
      continue;
    }
    const std::size_t needs = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    // A lead byte whose sequence may go on past the end: it and its followers wait.
    return at - 1 + needs > bytes.size() ? at - 1 : bytes.size();
  }
  return bytes.size();
}

}  // namespace narv::ingest::local
