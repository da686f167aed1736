/*
 * Brings a model's files from a hub into one folder and tells whether they are all there.
 * ModelFolder::download goes through the files in turn, skips those whose size is right and hands
 * the others to Fetch. Fetch follows redirects itself and feeds the received chunks to a Digest
 * and a PartFile side by side. A file gets its final name after its size and SHA-256 have matched,
 * so a failed transfer puts nothing under that name. The byte count `done` runs on across the
 * files for the progress calls.
 */
#include "narv/embed/model_folder.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "model_check.hpp"
#include "narv/embed/embedder.hpp"
#include "narv/platform/files.hpp"
#include "narv/platform/http.hpp"
#include "narv/platform/url.hpp"

namespace narv::embed {
namespace {

namespace files = narv::platform::files;
using narv::platform::Url;

// The tenth redirect answer for a file already throws, so at most nine are followed.
constexpr int kMaxRedirects = 10;

// Two lower-case digits for each byte, high half first: 0xAF gives "af". model::matches compares
// the texts exactly, so the pinned digests have to be in lower case too.
std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

// The SHA-256 of the bytes, fed chunk by chunk.
class Digest {
 public:
  Digest() {
    // sodium_init gives 1 when the library was already set up, so a negative value alone is a
    // failure.
    if (sodium_init() < 0) throw EmbedError::download("no checksum function is available");
    crypto_hash_sha256_init(&state_);
  }
  void update(std::string_view bytes) {
    crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  std::string finish() {
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state_, out);
    return hex(out, sizeof out);
  }

 private:
  crypto_hash_sha256_state state_;
};

std::string file_error(const std::filesystem::path& path, int error) {
  return fmt::format("{}: {}", path.filename().string(), std::generic_category().message(error));
}

// Where a redirect may lead: https only, except that a hub on this computer itself (tests and the
// developer tool) may also send to plain http on this computer.
std::optional<Url> redirect_target(const Url& from, std::string_view location, bool loopback_hub) {
  std::string absolute(location);
  // Two slashes keep just the current scheme; one slash keeps scheme, host and port. The two-slash
  // test comes first because such a location also begins with a single one.
  if (location.rfind("//", 0) == 0) {
    absolute = from.scheme() + ":" + absolute;
  } else if (!location.empty() && location.front() == '/') {
    absolute = from.scheme() + "://" + from.host() + (from.port() ? fmt::format(":{}", *from.port()) : "") + absolute;
  }
  auto url = Url::parse(absolute);
  if (!url) return std::nullopt;
  if (url->scheme() == "https") return url;
  if (loopback_hub && url->scheme() == "http" && url->is_loopback()) return url;
  return std::nullopt;
}

// The part file of one download; removed unless it was renamed to its target.
class PartFile {
 public:
  explicit PartFile(std::filesystem::path path) : path_(std::move(path)) {}
  // Lets go of the file, then unlinks the part if created_ still holds, which covers a throw
  // anywhere between create() and rename_to().
  ~PartFile() {
    file_ = files::File();
    if (created_) ::unlink(path_.c_str());
  }

  void create() {
    // A file or link left there by an earlier run is replaced, never written through.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) throw EmbedError::download(file_error(path_, errno));
    // O_EXCL makes the open fail if something has taken the name since the unlink, so the bytes go
    // to a new file.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw EmbedError::download(file_error(path_, errno));
    file_ = files::File(fd);
    created_ = true;
  }
  bool created() const { return created_; }

  void write(std::string_view bytes) {
    try {
      files::write_all(file_.fd(), bytes);
    } catch (const std::system_error& e) {
      throw EmbedError::download(file_error(path_, e.code().value()));
    }
  }

  void flush() {
    // The bytes must be on disk before rename_to gives them the final name, or a crash could leave
    // that name on incomplete content. Closing can report a late write error, so it is checked
    // too.
    if (::fsync(file_.fd()) != 0) throw EmbedError::download(file_error(path_, errno));
    try {
      file_.close();
    } catch (const std::system_error& e) {
      throw EmbedError::download(file_error(path_, e.code().value()));
    }
  }

  void rename_to(const std::filesystem::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) throw EmbedError::download(file_error(target, errno));
    created_ = false;
    // The folder too, so that the new name survives a crash.
    int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the file already has its name, so a folder that can't be opened or synced fails
    // nothing.
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }

 private:
  std::filesystem::path path_;
  files::File file_;
  bool created_ = false;
};

struct Fetch {
  const http::Client& client;
  const DownloadOptions& options;
  const ModelFolder::Progress& progress;
  std::stop_token stop;
  std::uint64_t& done;
  bool loopback_hub;

  void run(const model::File& file, const std::filesystem::path& folder) {
    const std::string name(file.name);
    std::string address = fmt::format("{}{}/resolve/{}/{}", options.hub, model::repository, model::revision, name);
    auto url = Url::parse(address);
    if (!url || !url->is_secure_or_loopback())
      throw EmbedError::download(fmt::format("the model hub's address {} is not a secure web address", options.hub));

    // Beside its target, so the rename stays within one folder and replaces an older file in one
    // step.
    PartFile part(folder / (name + ".part"));
    Digest digest;
    std::uint64_t received = 0;
    bool too_long = false;
    http::Client::ChunkHandler on_chunk = [&](std::string_view chunk) {
      // Created at the first chunk, so a request that fails before any body leaves the disk as it
      // was.
      if (!part.created()) part.create();
      received += chunk.size();
      done += chunk.size();
      if (progress) progress(std::min(done, model::total_bytes()), model::total_bytes());
      if (received > file.size) {
        // More than the file can hold: it cannot match, so the rest is not fetched.
        too_long = true;
        return false;
      }
      digest.update(chunk);
      part.write(chunk);
      return true;
    };

    for (int hop = 0;; ++hop) {
      http::Request request;
      request.url = url->str();
      request.timeout = http::Duration(0);
      request.low_speed = http::LowSpeed{options.stall_bytes_per_second,
                                         std::chrono::duration_cast<http::Duration>(options.stall_window)};
      http::Response response;
      try {
        response = client.stream(request, on_chunk, stop);
      } catch (const http::Error& e) {
        // A timeout after the first byte is told as a stall; one before it falls through to the
        // client's own message.
        if (e.kind() == http::Error::Kind::Timeout && received > 0)
          throw EmbedError::download(fmt::format("the transfer of {} stalled", name));
        if (e.kind() == http::Error::Kind::Cancelled) throw EmbedError::download("the download was stopped");
        throw EmbedError::download(e.what());
      }
      // 304 lies in the range but names no new place, so it goes on to the ok() check.
      if (response.status >= 300 && response.status <= 399 && response.status != 304) {
        auto location = response.header("Location");
        if (!location) throw EmbedError::download(fmt::format("the model hub sent {} nowhere", name));
        if (hop + 1 >= kMaxRedirects) throw EmbedError::download(fmt::format("too many redirects for {}", name));
        auto next = redirect_target(*url, *location, loopback_hub);
        if (!next)
          throw EmbedError::download(fmt::format("the model hub sent {} to an address that is not secure", name));
        url = std::move(next);
        continue;
      }
      if (!response.ok())
        throw EmbedError::download(fmt::format("the model hub answered HTTP {} for {}", response.status, name));
      break;
    }

    if (!part.created()) part.create();  // an empty body
    part.flush();
    // After an overlong body the digest lacks the last chunk; a size one past the file's makes the
    // comparison fail whatever the digest says.
    if (!model::matches(too_long ? file.size + 1 : received, digest.finish(), file))
      throw EmbedError::download(fmt::format("{} didn't match its checksum", name));
    part.rename_to(folder / name);
  }
};

}  // namespace

bool model::matches(std::uint64_t received, const std::string& sha256, const File& file) {
  return received == file.size && sha256 == file.sha256;
}

ModelFolder::ModelFolder(std::filesystem::path models_dir) : models_dir_(std::move(models_dir)) {}

std::filesystem::path ModelFolder::path() const {
  return models_dir_ / std::string(model::folder_name) / std::string(model::revision);
}

// Compares sizes without reading any content; a file that is missing, a byte short or a link to
// nothing gives false.
bool ModelFolder::is_ready() const {
  const auto folder = path();
  for (const auto& file : model::files) {
    std::error_code ec;
    auto size = std::filesystem::file_size(folder / std::string(file.name), ec);
    if (ec || size != file.size) return false;
  }
  return true;
}

void ModelFolder::download(const Progress& progress, std::stop_token stop) const {
  download(progress, DownloadOptions{}, std::move(stop));
}

void ModelFolder::download(const Progress& progress, const DownloadOptions& options, std::stop_token stop) const {
  const auto folder = path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw EmbedError::download(fmt::format("{}: {}", folder.string(), ec.message()));

  auto hub = Url::parse(options.hub);
  // An https hub on this computer gives false here too: redirects to plain http are for a hub that
  // is itself reached by plain http.
  bool loopback_hub = hub && hub->scheme() == "http" && hub->is_loopback();
  // Its own client with no overall time limit: the stall limit ends a transfer that stops moving.
  http::Client client(http::Settings{"file-narv", std::chrono::seconds(30), http::Duration(0), std::nullopt});
  std::uint64_t done = 0;
  Fetch fetch{client, options, progress, stop, done, loopback_hub};
  for (const auto& file : options.files) {
    const auto target = folder / std::string(file.name);
    auto size = std::filesystem::file_size(target, ec);
    // A file in place from an earlier run counts in full, so progress goes on from there; one of
    // another size is fetched again from its start.
    if (!ec && size == file.size) {
      done += file.size;
      if (progress) progress(done, model::total_bytes());
      continue;
    }
    std::uint64_t before = done;
    fetch.run(file, folder);
    done = before + file.size;
  }
}

}  // namespace narv::embed
