// Reading one file into the pond: digest, text, masking, passages, vectors, summary, save.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include "bounded_text.hpp"
#include "narv/ingest/pond_ingestor.hpp"
#include "narv/platform/best_effort.hpp"
#include "narv/platform/files.hpp"
#include "passage_stream.hpp"
#include "read_file.hpp"

namespace narv::ingest {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHashBuffer = 1 << 20;

struct Meta {
  std::int64_t size = 0;
  std::optional<graph::DbDate> modified;
  friend bool operator==(const Meta&, const Meta&) = default;
};

// The size and modification time fstat gave.
Meta metadata(const struct stat& st) {
  Meta meta;
  meta.size = static_cast<std::int64_t>(st.st_size);
  meta.modified = graph::DbDate::from_unix(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  return meta;
}

// Feeds the bytes of `fd` from `from` on into the digest: up to `to`, or to the file's end.
void hash_range(int fd, crypto_hash_sha256_state& state, std::vector<unsigned char>& buffer, std::uint64_t from,
                std::optional<std::uint64_t> to, const fs::path& path) {
  while (!to || from < *to) {
    const std::size_t want = to ? static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), *to - from))
                                : buffer.size();
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(from));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), path.string());
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
    from += static_cast<std::uint64_t>(n);
  }
}

void hash_number(crypto_hash_sha256_state& state, std::uint64_t value) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  crypto_hash_sha256_update(&state, bytes, sizeof bytes);
}

// The digest that tells whether a file's content changed. A file without holes (nearly every
// one) gives the SHA-256 of its bytes. A sparse file's holes read as zeros that nobody wrote:
// it gives the SHA-256 of its layout and data instead (a marker, each stretch of data as its
// place, its length and its bytes, then the file's size), so the same bytes always give the
// same digest without the holes being read.
std::string hash_descriptor(int fd, const fs::path& path) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> buffer(kHashBuffer);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::system_category(), path.string());
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  std::optional<platform::files::DataExtent> extent;
  try {
    extent = platform::files::next_data(fd, 0);
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), path.string());
  }
  if (size == 0 || (extent && extent->begin == 0 && extent->end >= size)) {
    // Read to its end, however far it grows meanwhile.
    hash_range(fd, state, buffer, 0, std::nullopt, path);
  } else {
    static constexpr unsigned char kSparse[] = "narv sparse file";
    crypto_hash_sha256_update(&state, kSparse, sizeof kSparse);
    while (extent) {
      hash_number(state, extent->begin);
      hash_number(state, extent->end - extent->begin);
      hash_range(fd, state, buffer, extent->begin, extent->end, path);
      try {
        extent = platform::files::next_data(fd, extent->end);
      } catch (const std::system_error& e) {
        throw std::system_error(e.code(), path.string());
      }
    }
    hash_number(state, size);
  }
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

}  // namespace

std::string hash_file(const fs::path& path) {
  auto opened = platform::files::open_regular(path);
  if (!opened) throw std::system_error(opened.error, path.string());
  return hash_descriptor(opened.file.fd(), path);
}

ReadFile PondIngestor::read(const fs::path& path, const fs::path& folder,
                            const std::optional<graph::PondDocument>& existing, std::stop_token stop,
                            bool take_changed) const {
  ReadFile file;
  // Opened once, here, and never again by name: a file swapped since the listing for a FIFO, a
  // device or a link (to anything, inside the folder or out) is refused, and the hash, the
  // size and time and the reader all see the bytes of this one descriptor.
  auto opened = platform::files::open_regular_below(folder, path);
  if (!opened) {
    file.error = opened.error.message();
    return file;
  }
  const int fd = opened.file.fd();
  const Meta before = metadata(opened.status);
  std::string digest;
  try {
    digest = hash_descriptor(fd, path);
  } catch (const std::exception&) {
    digest.clear();
  }

  graph::PondDocument& doc = file.document;
  doc.path = pass::document_path(path);
  doc.folder = pass::document_path(folder);
  doc.title = parse::title(path);
  doc.content_hash = digest;
  doc.size = before.size;
  doc.modified_at = before.modified.value_or(graph::DbDate::now());
  doc.status = "ready";

  if (existing && !digest.empty() && existing->content_hash == digest && existing->status == "ready") {
    file.outcome = ReadFile::Outcome::Touch;
    return file;
  }

  ParsedDocument parsed;
  std::optional<std::string> failure;
  // A text too long to hold comes through this stream in parts, and its passages wait in a
  // spool beside the pond until the document is saved whole.
  PassageStream stream(parts_, stop);
  const auto text_limit = parts_.text_bound.for_size(
      static_cast<std::uint64_t>(std::max<std::int64_t>(before.size, 0)));
  pass::BoundedText bounded(stream, text_limit);
  try {
    CombinedParser parser(*parts_.first, parts_.second.get());
    SourceFile source(path, platform::files::descriptor_path(fd));
    source.stream = &bounded;
    try {
      parsed = parser.parse(source, stop);
    } catch (const TextBoundReached&) {
      // What came before the bound is the document.
      parsed = {doc.title, {}, text_cut_note(text_limit), true};
    }
    if (!parsed.streamed && pass::cut_pages(parsed.pages, text_limit))
      parsed.note = join_notes(parsed.note, text_cut_note(text_limit));
    if (parsed.streamed) stream.finish();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The stream's own failure (the spool could not be written) is the pond's, not the file's:
  // nothing is stored, and the next pass reads the file again.
  if (stream.failure()) {
    file.error = *stream.failure();
    return file;
  }

  // The digest and the passages must come from the same bytes: a file written while it was read
  // is left for the next pass, which its new modification time queues it for. One that is
  // written all the time (a log) is taken as it was read; it keeps the metadata from before the
  // read, so the next pass reads it again.
  struct stat now {};
  const bool measured = ::fstat(fd, &now) == 0;
  if (!measured || metadata(now) != before) {
    file.changed_while_read = true;
    if (!measured || !take_changed) {
      file.outcome = ReadFile::Outcome::Later;
      return file;
    }
  }
  // A read cut short by a stop is no failure of the file: stored as failed, it would not be
  // read again until it changes.
  if (failure && stop.stop_requested()) {
    file.outcome = ReadFile::Outcome::Later;
    return file;
  }

  if (failure) {
    file.outcome = ReadFile::Outcome::Failed;
    doc.status = "failed";
    doc.error = failure;
    file.error = failure;
    return file;
  }

  doc.title = parsed.title;
  // A document read in part is ready, and says what it lacks.
  doc.error = parsed.note;
  if (parsed.streamed) {
    if (stream.pages() >= 2) doc.pages = stream.pages();
    file.opening = stream.opening();
    try {
      file.spool.emplace(stream.take_spool());
    } catch (const std::exception& e) {
      file.error = e.what();
      return file;
    }
    file.outcome = ReadFile::Outcome::Ready;
    return file;
  }
  if (parts_.masker)
    for (auto& page : parsed.pages) page = parts_.masker->mask(page);
  if (parsed.pages.size() >= 2) doc.pages = static_cast<std::int64_t>(parsed.pages.size());
  file.chunks = parts_.chunker.chunks(parsed);
  parsed = {};
  // Embedding belongs to reading, not saving: with files read ahead, the next documents queue
  // for the embedder while one is saved, so the slowest stage never waits on the store.
  if (parts_.embedder) {
    // A slice at a time: a copy of every passage's text at once would cost a large file's size
    // again on top of its passages. Past a failure the rest is saved without vectors; the
    // backfill gives them later.
    for (std::size_t from = 0; from < file.chunks.size(); from += kEmbedSlice) {
      const std::size_t to = std::min(file.chunks.size(), from + kEmbedSlice);
      if (!embed_slice(*parts_.embedder, std::span(file.chunks).subspan(from, to - from), stop)) break;
    }
  }

  file.outcome = ReadFile::Outcome::Ready;
  return file;
}

std::optional<std::string> PondIngestor::save(ReadFile file, std::stop_token stop) {
  auto& store = *parts_.store;
  auto& doc = file.document;
  switch (file.outcome) {
    case ReadFile::Outcome::Error: return file.error;
    case ReadFile::Outcome::Later: return std::nullopt;
    case ReadFile::Outcome::Touch:
      platform::best_effort("a document whose time and size aren't refreshed is read again by the next pass",
                            [&] { store.touch(doc.path, doc.modified_at, doc.size); });
      return std::nullopt;
    case ReadFile::Outcome::Failed:
      doc.ingested_at = graph::DbDate::now();
      platform::best_effort("a failed file not stored as failed is read again by the next pass",
                            [&] { store.save(doc, {}); });
      return file.error;
    case ReadFile::Outcome::Ready: break;
  }

  if (parts_.summariser) {
    std::string text = file.opening;
    for (std::size_t i = 0; !file.spool && i < file.chunks.size() && i < kSummaryPassages; ++i) {
      if (i > 0) text += "\n\n";
      text += file.chunks[i].text;
    }
    try {
      doc.summary = parts_.summariser->summarise(doc.title, text, stop);
    } catch (const std::exception&) {
      doc.summary.reset();
    }
  }

  // Stopped while summarising: saved now, the document would keep no summary for good.
  if (parts_.summariser && stop.stop_requested()) return std::nullopt;
  doc.ingested_at = graph::DbDate::now();
  try {
    if (file.spool) store.save_spooled(doc, std::move(*file.spool));
    else store.save(doc, std::move(file.chunks));
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

std::optional<std::string> PondIngestor::ingest(const fs::path& path, const fs::path& folder,
                                                const std::optional<graph::PondDocument>& existing,
                                                std::stop_token stop) {
  return save(read(path, folder, existing, stop, false), stop);
}

}  // namespace narv::ingest
