#include "narv/ingest/model_folder.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "model_check.hpp"
#include "narv/ingest/embedder.hpp"
#include "narv/platform/files.hpp"
#include "narv/platform/http.hpp"
#include "narv/platform/url.hpp"

namespace narv::ingest {
namespace {

namespace files = narv::platform::files;
using narv::platform::Url;

constexpr int kMaxRedirects = 10;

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

// SHA-256 of the bytes, and the hub's other form of a file's digest: the SHA-1 of the file as a
// git object ("blob {size}\0" then the bytes), which it announces for files kept in git itself.
class Digests {
 public:
  explicit Digests(std::uint64_t expected_size) : sha1_(EVP_MD_CTX_new()) {
    if (sodium_init() < 0 || !sha1_ || EVP_DigestInit_ex(sha1_, EVP_sha1(), nullptr) != 1)
      throw EmbedError::download("no checksum function is available");
    crypto_hash_sha256_init(&sha256_);
    std::string header = fmt::format("blob {}", expected_size);
    EVP_DigestUpdate(sha1_, header.data(), header.size() + 1);  // with its NUL
  }
  ~Digests() { EVP_MD_CTX_free(sha1_); }
  Digests(const Digests&) = delete;
  Digests& operator=(const Digests&) = delete;

  void update(std::string_view bytes) {
    crypto_hash_sha256_update(&sha256_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    EVP_DigestUpdate(sha1_, bytes.data(), bytes.size());
  }
  void finish() {
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&sha256_, out);
    sha256 = hex(out, sizeof out);
    unsigned char one[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(sha1_, one, &n);
    git_sha1 = hex(one, n);
  }

  std::string sha256, git_sha1;

 private:
  crypto_hash_sha256_state sha256_;
  EVP_MD_CTX* sha1_;
};

// A digest in a header: quotes and a weak marker removed, lower case; none unless it is 40 or
// 64 hexadecimal digits.
std::optional<std::string> digest_in(const http::Response& response, std::string_view header) {
  auto value = response.header(header);
  if (!value) return std::nullopt;
  std::string_view v = *value;
  if (v.rfind("W/", 0) == 0) v.remove_prefix(2);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (v.size() != 40 && v.size() != 64) return std::nullopt;
  std::string out;
  for (char c : v) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// What the hub announces for a file along the answers that lead to it: X-Linked-Etag (files
// kept outside git, SHA-256) wherever the hub sent it, else the ETag of an answer of the hub
// itself (files kept in git: git's SHA-1). The tags of the storage it sends us on to are no digest.
struct Announced {
  std::optional<std::string> linked, tagged;

  void read(const http::Response& response, bool from_hub) {
    if (!from_hub) return;
    if (!linked) linked = digest_in(response, "X-Linked-Etag");
    if (!tagged) tagged = digest_in(response, "ETag");
  }
  std::optional<std::string> digest() const { return linked ? linked : tagged; }
};

bool same_origin(const Url& a, const Url& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port();
}

std::string file_error(const std::filesystem::path& path, int error) {
  return fmt::format("{}: {}", path.filename().string(), std::generic_category().message(error));
}

// Where a redirect may lead: https only, except that a hub on this computer itself (tests and the
// developer tool) may also send to plain http on this computer.
std::optional<Url> redirect_target(const Url& from, std::string_view location, bool loopback_hub) {
  std::string absolute(location);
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
  ~PartFile() {
    file_ = files::File();
    if (created_) ::unlink(path_.c_str());
  }

  void create() {
    // A file or link left there by an earlier run is replaced, never written through.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) throw EmbedError::download(file_error(path_, errno));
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

    PartFile part(folder / (name + ".part"));
    Digests digests(file.size);
    std::uint64_t received = 0;
    bool too_long = false;
    http::Client::ChunkHandler on_chunk = [&](std::string_view chunk) {
      if (!part.created()) part.create();
      received += chunk.size();
      done += chunk.size();
      if (progress) progress(std::min(done, model::total_bytes()), model::total_bytes());
      if (received > file.size) {
        // More than the file can hold: it cannot match, so the rest is not fetched.
        too_long = true;
        return false;
      }
      digests.update(chunk);
      part.write(chunk);
      return true;
    };

    const Url hub = *url;
    Announced announced;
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
        if (e.kind() == http::Error::Kind::Timeout && received > 0)
          throw EmbedError::download(fmt::format("the transfer of {} stalled", name));
        if (e.kind() == http::Error::Kind::Cancelled) throw EmbedError::download("the download was stopped");
        throw EmbedError::download(e.what());
      }
      announced.read(response, same_origin(*url, hub));
      if (response.status >= 300 && response.status <= 399 && response.status != 304) {
        auto location = response.header("Location");
        if (!location) throw EmbedError::download(fmt::format("the model hub sent {} nowhere", name));
        if (hop + 1 >= kMaxRedirects) throw EmbedError::download(fmt::format("too many redirects for {}", name));
        auto next = redirect_target(*url, *location, loopback_hub);
        if (!next) throw EmbedError::download(fmt::format("the model hub sent {} to an address that is not secure", name));
        url = std::move(next);
        continue;
      }
      if (!response.ok())
        throw EmbedError::download(fmt::format("the model hub answered HTTP {} for {}", response.status, name));
      break;
    }

    if (!part.created()) part.create();  // an empty body
    part.flush();
    digests.finish();
    switch (model::judge(too_long ? file.size + 1 : received, file.size, digests.sha256, digests.git_sha1, file.sha256,
                         announced.digest())) {
      case model::Verdict::Matches: break;
      case model::Verdict::Mismatch: throw EmbedError::download(fmt::format("{} didn't match its checksum", name));
      case model::Verdict::Unchecked: throw EmbedError::download(fmt::format("the model hub gave no checksum for {}", name));
    }
    part.rename_to(folder / name);
  }
};

}  // namespace

model::Verdict model::judge(std::uint64_t received, std::uint64_t size, const std::string& sha256,
                            const std::string& git_sha1, std::string_view pinned,
                            const std::optional<std::string>& announced) {
  bool matches = received == size;
  bool checked = false;
  if (!pinned.empty()) {
    matches = matches && sha256 == pinned;
    checked = true;
  }
  if (announced) {
    matches = matches && (announced->size() == 64 ? sha256 : git_sha1) == *announced;
    checked = true;
  }
  if (!matches) return Verdict::Mismatch;
  return checked ? Verdict::Matches : Verdict::Unchecked;
}

ModelFolder::ModelFolder(std::filesystem::path models_dir) : models_dir_(std::move(models_dir)) {}

std::filesystem::path ModelFolder::path() const {
  return models_dir_ / std::string(model::folder_name) / std::string(model::revision);
}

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
  bool loopback_hub = hub && hub->scheme() == "http" && hub->is_loopback();
  // Its own client with no overall time limit: the stall limit ends a transfer that stops moving.
  http::Client client(http::Settings{"file-narv", std::chrono::seconds(30), http::Duration(0), std::nullopt});
  std::uint64_t done = 0;
  Fetch fetch{client, options, progress, stop, done, loopback_hub};
  for (const auto& file : model::files) {
    const auto target = folder / std::string(file.name);
    auto size = std::filesystem::file_size(target, ec);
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

}  // namespace narv::ingest
