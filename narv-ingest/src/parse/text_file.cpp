#include "text_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
