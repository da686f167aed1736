/*
 * Updates the program's own image from a signed feed. A background task reads the feed, and goes
 * on only if it offers a newer version; it then downloads the image, checks its signature and
 * signed version, writes it over the running image's path and records the version in Pending
 * before announcing it. The running process keeps its old code until restart_to_update() executes
 * the path again. Nothing is installed unless download() returned, and each failure on the way is
 * an exception that run_task() turns into a log line.
 */
#include "narv/app/shell/updates.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "narv/app/app_state.hpp"
#include "narv/app/config/config.hpp"
#include "narv/platform/base64.hpp"
#include "narv/platform/files.hpp"
#include "narv/platform/http.hpp"
#include "narv/platform/json.hpp"
#include "narv/platform/log.hpp"
#include "narv/platform/runtime.hpp"
#include "narv/platform/url.hpp"

namespace narv::app::updates {
namespace fs = std::filesystem;
namespace {

auto logger() { return log::get("file_narv_lib::updates"); }

// Carries a message fit to be logged as it stands; check() relies on the separate type to tell
// these from JSON errors.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The lines of a minisign file: comment, Base64, and for signatures trusted comment, Base64.
std::vector<std::string> lines_of(std::string_view text) {
  // Empty lines inside the text are kept, because callers pick lines by position, while a final
  // newline adds none: "a\r\nb\n" gives "a" and "b".
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

// The exact size matters: verify_minisign() reads the result at fixed offsets without further
// bounds checks.
std::string decoded(const std::string& line, std::size_t size, const char* what) {
  auto bytes = platform::decode_base64_strict(line);
  if (!bytes || bytes->size() != size) throw Failure(std::string("the ") + what + " is malformed");
  return *bytes;
}

// Applies to the feed's address and also to the image address the feed names, which is not covered
// by a signature.
void require_allowed(const std::string& text) {
  auto url = platform::Url::parse(text);
  if (!url || !url->is_secure_or_loopback()) throw Failure("only https addresses are trusted for updates: " + text);
}

// A feed is a few hundred bytes; anything near this is no feed of ours.
constexpr std::uint64_t kFeedBytes = 64 * 1024;

// The address is tested before a client is made, and a status that isn't ok throws, so callers
// never mistake an error page for a feed or an image. Without `max_body` the client's default
// limit applies, as for the image.
http::Response get(const std::string& url, std::uint64_t max_body = http::Settings{}.max_body) {
  require_allowed(url);
  http::Settings s;
  s.user_agent = "FileNarvalet-Linux/0.1.0";
  s.connect_timeout = std::chrono::seconds(30);
  s.timeout = std::chrono::seconds(600);
  s.max_body = max_body;
  http::Client client(s);
  http::Request r;
  r.url = url;
  auto reply = client.send(r);
  if (!reply.ok()) throw Failure("the update server answered " + std::to_string(reply.status));
  return reply;
}

// A version as the feed or a signature writes it, with or without a leading "v".
std::string plain_version(std::string text) {
  if (!text.empty() && text[0] == 'v') text.erase(0, 1);
  return text;
}

// Compares part by part, the first difference deciding: 1.2.0 is newer than 1.1.9 because 2 > 1,
// and the patch is not looked at. Equal versions are not newer, so the running one is never
// offered again.
bool newer(const std::string& offered, const std::string& running) {
  auto a = config::parse_version(offered), b = config::parse_version(running);
  if (a.major != b.major) return a.major > b.major;
  if (a.minor != b.minor) return a.minor > b.minor;
  return a.patch > b.patch;
}

// The member `key` of an object of the feed.
json::Node field(const json::Node& object, std::string_view key) {
  // The type is tested before the lookup, so a list or a string where an object belongs fails just
  // as a missing key does.
  auto found = object.type() == json::Type::Object ? object.find(key) : std::nullopt;
  if (!found) throw Failure("the update feed is unreadable: it has no `" + std::string(key) + "`");
  return *found;
}

// The version a signature's trusted comment names: its one field "version:X.Y.Z" (a leading "v"
// dropped) among fields parted by blanks or tabs, as in "timestamp:1700000000\tversion:0.3.0",
// so that minisign's own fields may stand beside it. None without such a field, or with two.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view key = "version:";
  std::optional<std::string> found;
  std::size_t at = 0;
  while (at < trusted_comment.size()) {
    auto end = trusted_comment.find_first_of(" \t", at);
    if (end == std::string_view::npos) end = trusted_comment.size();
    auto word = trusted_comment.substr(at, end - at);
    // The key must start the word, so "fileversion:1.0.0" is passed over; two blanks in a row give
    // an empty word, which doesn't match either.
    if (word.starts_with(key)) {
      if (found) return std::nullopt;  // two versions name none
      found = plain_version(std::string(word.substr(key.size())));
    }
    at = end + 1;
  }
  return found;
}

}  // namespace

void Pending::set(std::string version) {
  std::lock_guard lock(mutex_);
  version_ = std::move(version);
}
// Returns a copy taken under the lock, since the update task may be setting the version on another
// thread.
std::optional<std::string> Pending::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

// Returns the trusted comment only once both signatures hold: the one over `data` and the one over
// the comment. `public_key` is a whole key file in Base64, whereas `signature` is the plain text
// of a signature file. Any mismatch throws.
std::string verify_minisign(std::string_view data, std::string_view signature, std::string_view public_key) {
  if (sodium_init() < 0) throw Failure("the signature check could not start");
  auto key_text = platform::decode_base64_strict(public_key);
  if (!key_text) throw Failure("the public key is malformed");
  auto key_lines = lines_of(*key_text);
  if (key_lines.size() < 2) throw Failure("the public key is malformed");
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of Ed25519 key; the signature's 74 are
  // likewise 2, 8 and 64. Hence the offset 10 for both below.
  std::string key = decoded(key_lines[1], 42, "public key");
  if (key.compare(0, 2, "Ed") != 0) throw Failure("the public key is not an Ed25519 key");

  auto sig_lines = lines_of(signature);
  if (sig_lines.size() < 4) throw Failure("the signature is malformed");
  std::string sig = decoded(sig_lines[1], 74, "signature");
  const std::string prefix = "trusted comment: ";
  if (sig_lines[2].compare(0, prefix.size(), prefix) != 0) throw Failure("the signature has no trusted comment");
  std::string trusted = sig_lines[2].substr(prefix.size());
  std::string global = decoded(sig_lines[3], 64, "trusted comment's signature");
  // The key ids only give a clearer message early; the proof is the verification further down.
  if (sig.compare(2, 8, key, 2, 8) != 0) throw Failure("the update is signed with another key");

  auto pk = reinterpret_cast<const unsigned char*>(key.data() + 10);
  auto raw = reinterpret_cast<const unsigned char*>(sig.data() + 10);
  // "ED" means the signature covers a BLAKE2b hash of the data, "Ed" the data itself.
  bool prehashed = sig.compare(0, 2, "ED") == 0;
  if (!prehashed && sig.compare(0, 2, "Ed") != 0) throw Failure("the signature's algorithm is unknown");
  int bad;
  if (prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(raw, hash, sizeof hash, pk);
  } else {
    bad = crypto_sign_verify_detached(raw, reinterpret_cast<const unsigned char*>(data.data()), data.size(), pk);
  }
  if (bad) throw Failure("the signature does not match the download");
  // The second signature covers the first one's 64 bytes followed by the comment, which ties the
  // comment, and the version in it, to this very image.
  std::string signed_comment = sig.substr(10, 64) + trusted;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  pk))
    throw Failure("the signature's trusted comment does not verify");
  return trusted;
}

Updater::Updater(std::string feed, std::string public_key, std::string running_version, fs::path target)
    : feed_(std::move(feed)),
      public_key_(std::move(public_key)),
      running_(std::move(running_version)),
      target_(std::move(target)) {}

std::optional<Update> Updater::check() const {
  auto reply = get(feed_, kFeedBytes);
  try {
    auto feed = json::parse(std::move(reply.body));
    Update u;
    u.version = plain_version(json::read_string(field(feed, "version")));
    // Returning here leaves the platform entry unread, so a feed that lacks it is no error when
    // there is nothing newer.
    if (!newer(u.version, running_)) return std::nullopt;
    auto platform = field(field(feed, "platforms"), "linux-x86_64");
    u.url = json::read_string(field(platform, "url"));
    std::string signature = json::read_string(field(platform, "signature"));
    auto text = platform::decode_base64_strict(signature);
    // A signature file's plain text has blanks and colons, which strict Base64 refuses, so it is
    // then used as it stands.
    u.signature = text ? *text : signature;
    return u;
  } catch (const Failure&) {
    // Passed on unchanged; the handler below would put a second prefix before the message.
    throw;
  } catch (const std::exception& e) {
    throw Failure(std::string("the update feed is unreadable: ") + e.what());
  }
}

std::string Updater::download(const Update& update) const {
  auto reply = get(update.url);
  // What is signed names its version: a validly signed older image offered as a newer one is
  // refused.
  auto version = signed_version(verify_minisign(reply.body, update.signature, public_key_));
  if (!version) throw Failure("the signature names no version");
  // Compared as text, with the leading "v" already dropped on both sides by plain_version().
  if (*version != update.version)
    throw Failure("the signed version (" + *version + ") isn't the one the feed announces (" + update.version + ")");
  // Tested again on the signed version, because this method takes any Update, not just one from
  // check().
  if (!newer(*version, running_))
    throw Failure("the signed version (" + *version + ") isn't newer than this one (" + running_ + ")");
  return std::move(reply.body);
}

void Updater::install(const std::string& bytes) const {
  try {
    // The mode keeps the file executable, which the later execv needs.
    platform::files::replace(target_, bytes, 0755);
  } catch (const std::exception& e) {
    throw Failure(std::string("the new version could not be installed: ") + e.what());
  }
}

void run_task(const Updater& updater, Pending& pending, const std::function<void(const std::string&)>& emit,
              std::stop_token stop) {
  try {
    auto update = updater.check();
    if (!update || stop.stop_requested()) return;  // an ending run starts no download
    logger()->info("downloading File Narvalet {}", update->version);
    std::string bytes = updater.download(*update);
    updater.install(bytes);
    // Set before the event goes out, so a page that asks on hearing it finds the version.
    pending.set(update->version);
    emit(nlohmann::json{{"version", update->version}}.dump());
  } catch (const std::exception& e) {
    logger()->warn("couldn't update: {}", e.what());
  }
}

void check_in_background(AppState& state, Pending& pending, const std::string& feed, const std::string& public_key,
                         const std::string& running_version) {
  // APPIMAGE holds the path of the image file that is to be replaced; without it there is no
  // target and no check runs.
  const char* image = std::getenv("APPIMAGE");
  if (image == nullptr) return;
  auto updater = std::make_shared<Updater>(feed, public_key, running_version, fs::path(image));
  // The task shares ownership of the state and the updater but only refers to `pending`, which
  // must outlive it.
  state.spawn([self = state.shared_from_this(), updater, &pending](std::stop_token stop) {
    run_task(
        *updater, pending, [&](const std::string& json) { self->publish_text("update-ready", json); }, stop);
  });
}

void restart_to_update() {
  std::string program;
  if (const char* image = std::getenv("APPIMAGE"); image && *image) program = image;
  if (program.empty()) {
    std::error_code ec;
    program = fs::read_symlink("/proc/self/exe", ec).string();
  }
  // Only the program's path is passed on; this run's other arguments are dropped.
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  ::execv(program.c_str(), argv);
  // Reached only when execv failed, as it doesn't return on success.
  std::_Exit(0);
}

}  // namespace narv::app::updates
