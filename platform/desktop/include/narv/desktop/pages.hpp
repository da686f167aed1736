#pragma once
// The page set carried inside the program and the rules by which the page scheme serves it: every
// file is one brotli stream keyed by its path; routes that name no file fall back to the boot page;
// HTML goes out with the content-security policy completed by the hashes of the served scripts.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace narv::desktop {

// One embedded file as the build step writes it.
struct EmbeddedFile {
  std::string_view path;      // always begins with "/"
  const unsigned char* data;  // a brotli stream
  std::size_t size;           // bytes stored
  std::size_t raw_size;       // bytes once decompressed
};

// The file table with the script hashes computed from the bytes as served.
class PageSet {
 public:
  // Decompresses every file once, to hash its scripts. Throws std::runtime_error on a stream
  // that does not decompress to its recorded size.
  explicit PageSet(std::span<const EmbeddedFile> files);

  const EmbeddedFile* find(std::string_view path) const;
  std::span<const EmbeddedFile> files() const { return files_; }
  // The decompressed bytes of a file of this set.
  std::string read(const EmbeddedFile& file) const;

  // "'sha256-…'" of every ".js" file, in table order.
  const std::vector<std::string>& script_hashes() const { return script_hashes_; }
  // The hashes of the inline scripts of one HTML page (empty for any other path).
  std::vector<std::string> inline_hashes(std::string_view page) const;

 private:
  std::span<const EmbeddedFile> files_;
  std::vector<std::string> script_hashes_;
  std::vector<std::pair<std::string, std::vector<std::string>>> inline_;
};

// "'sha256-" + Base64 of the SHA-256 of `bytes` + "'".
std::string script_hash(std::string_view bytes);
// The bodies of the inline `<script>` elements (those without a src attribute) of an HTML text.
std::vector<std::string> inline_scripts(std::string_view html);

// Percent-escapes decoded; a "%" not followed by two hex digits stays as it is; bytes that do
// not form UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// The content type sent for a path, from its extension.
std::string_view content_type_for(std::string_view path);

// `policy` with a `script-src` directive listing 'self' and `hashes` (added at its end, or
// extended when the policy has one already).
std::string complete_policy(std::string_view policy, const std::vector<std::string>& hashes);

struct PageResponse {
  int status = 200;
  std::string path;  // the file that answered, "" when none did
  std::string content_type;
  std::string body;
  std::string policy;  // the Content-Security-Policy header; empty when none is sent
};

// Answers one request of the page scheme (the path as the webview asked for it).
PageResponse serve_page(const PageSet& pages, std::string_view request_path, std::string_view policy);

}  // namespace narv::desktop
