/*
 * Spools passages through a temporary file so that they need not all stay in memory. Adding
 * encodes a passage into buffer_, which flush writes out at written_; reading flushes first, then
 * decodes the records from the start and hands each to the visitor. A record is five eight-byte
 * numbers, then the text, then the vector's floats, and add and read must agree on that layout.
 * The file keeps no name, so it goes away with its descriptor.
 */
#include "narv/graph/passage_spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

namespace narv::graph {
namespace fs = std::filesystem;

namespace {

// Written out once this much waits.
constexpr std::size_t kWriteBytes = 1 << 20;
// Stands for "no page" in a record, so a real page of this value would read back as none.
constexpr std::int64_t kNoPage = INT64_MIN;
// Marks a missing vector, which keeps it distinct from an empty one of size 0.
constexpr std::uint64_t kNoVector = UINT64_MAX;

// Reports errno, so nothing may overwrite it between the failed call and this one.
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::system_category(), what); }

// Writes the lowest byte first on every machine: 258 becomes the bytes 2, 1 and six zeros.
void put(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::uint64_t get(const char* in) {
  std::uint64_t value = 0;
  // Without the step through unsigned char, a byte of 128 or more could be sign-extended and set
  // all the higher bits.
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return value;
}

int open_unnamed(const fs::path& folder) {
  fs::path where = folder;
  if (where.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    where = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
  }
  int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // These errors can mean that unnamed files are not supported here; others go back to the
  // constructor with errno intact.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // A file system without unnamed files: a named one, unlinked at once.
  std::string name = (where / "narv-passages-XXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

}  // namespace

PassageSpool::PassageSpool(const fs::path& folder) : file_(open_unnamed(folder)) {
  if (file_.fd() < 0) fail("a file for a document's passages");
}

// Both lengths come before the data, so the text needs no terminator and may hold any byte.
void PassageSpool::add(const PondChunk& chunk) {
  put(buffer_, static_cast<std::uint64_t>(chunk.ord));
  put(buffer_, static_cast<std::uint64_t>(chunk.page.value_or(kNoPage)));
  put(buffer_, static_cast<std::uint64_t>(chunk.token_count));
  put(buffer_, chunk.text.size());
  put(buffer_, chunk.embedding ? chunk.embedding->size() : kNoVector);
  buffer_ += chunk.text;
  if (chunk.embedding) {
    for (float value : *chunk.embedding) {
      const auto bits = std::bit_cast<std::uint32_t>(value);
      for (int i = 0; i < 4; ++i) buffer_ += static_cast<char>((bits >> (8 * i)) & 0xff);
    }
  }
  ++count_;
  if (buffer_.size() >= kWriteBytes) flush();
}

void PassageSpool::flush() {
  std::size_t at = 0;
  while (at < buffer_.size()) {
    const ssize_t n = ::pwrite(file_.fd(), buffer_.data() + at, buffer_.size() - at, static_cast<off_t>(written_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("a document's passages");
    // A write may take fewer bytes than asked, so both positions advance by what was really
    // written.
    at += static_cast<std::size_t>(n);
    written_ += static_cast<std::uint64_t>(n);
  }
  buffer_.clear();
}

// Each call starts again at the first record. One chunk object is reused for all visits, so a
// visitor that keeps anything must copy it.
void PassageSpool::read(const std::function<void(const PondChunk&)>& visit) {
  flush();
  std::string in;
  std::uint64_t offset = 0;
  // Makes sure `in` holds at least `n` bytes from `at` on, reading on from the file.
  std::size_t at = 0;
  auto need = [&](std::size_t n) {
    if (in.size() - at >= n) return;
    // Consumed bytes are dropped and `at` returns to 0, so pointers and offsets into `in` from
    // before a call no longer hold.
    in.erase(0, at);
    at = 0;
    // Reads at least 1 MiB ahead, or more for a larger record: with 10 bytes left and 40 needed,
    // it asks for 1 MiB rather than 30.
    const std::size_t want = std::max(n - in.size(), kWriteBytes);
    const std::size_t had = in.size();
    in.resize(had + want);
    std::size_t got = 0;
    while (got < want && offset < written_) {
      const ssize_t r = ::pread(file_.fd(), in.data() + had + got, want - got, static_cast<off_t>(offset));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) fail("a document's passages");
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
      offset += static_cast<std::uint64_t>(r);
    }
    in.resize(had + got);
    // The file ended inside a record. No system call failed, so errno is set by hand for fail to
    // report.
    if (in.size() < n) {
      errno = EIO;
      fail("a document's passages");
    }
  };
  PondChunk chunk;
  for (std::size_t n = 0; n < count_; ++n) {
    // The five eight-byte numbers at the head of a record.
    need(40);
    chunk.ord = static_cast<std::int64_t>(get(in.data() + at));
    const auto page = static_cast<std::int64_t>(get(in.data() + at + 8));
    chunk.page = page == kNoPage ? std::nullopt : std::optional<std::int64_t>(page);
    chunk.token_count = static_cast<std::int64_t>(get(in.data() + at + 16));
    const std::size_t text = get(in.data() + at + 24);
    const std::uint64_t floats = get(in.data() + at + 32);
    at += 40;
    need(text);
    chunk.text.assign(in, at, text);
    at += text;
    if (floats == kNoVector) {
      chunk.embedding.reset();
    } else {
      need(static_cast<std::size_t>(floats) * 4);
      if (!chunk.embedding) chunk.embedding.emplace();
      chunk.embedding->resize(static_cast<std::size_t>(floats));
      for (std::size_t i = 0; i < floats; ++i) {
        std::uint32_t bits = 0;
        for (int b = 0; b < 4; ++b)
          bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + 4 * i + static_cast<std::size_t>(b)]))
                  << (8 * b);
        (*chunk.embedding)[i] = std::bit_cast<float>(bits);
      }
      at += static_cast<std::size_t>(floats) * 4;
    }
    visit(chunk);
  }
}

}  // namespace narv::graph
