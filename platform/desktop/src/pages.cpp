/*
 * Serves web pages that are embedded as Brotli data and writes the content-security policy that
 * lets their own scripts run. PageSet unpacks the scripts and pages once when it is built, and
 * keeps the hashes of the .js files for the whole set and those of inline scripts by page. For a
 * request, serve_page decodes the path, finds a file, unpacks it again and, for HTML, has
 * complete_policy add both kinds of hash to script-src. The hashes must come from the very bytes
 * that are served, so both steps go through decompress.
 */
#include "narv/desktop/pages.hpp"

#include <brotli/decode.h>
#include <sodium.h>

#include <stdexcept>

#include "narv/platform/base64.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::desktop {

namespace {

std::string decompress(const EmbeddedFile& f) {
  std::string out(f.raw_size, '\0');
  std::size_t size = out.size();
  // size goes in as the room in out and comes back as the bytes written; both an overrun and a
  // shorter result are refused.
  if (BrotliDecoderDecompress(f.size, f.data, &size, reinterpret_cast<std::uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != f.raw_size)
    throw std::runtime_error("the embedded page file " + std::string(f.path) + " is damaged");
  return out;
}

// Only s is folded to lower case, so suffix has to be lower case already.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string script_hash(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return "'sha256-" + platform::encode_base64({reinterpret_cast<const char*>(digest), sizeof digest}) + "'";
}

// Takes the text between the tags byte for byte, since the browser hashes exactly that. With the
// opening tag's end at 7 and the closing tag at 11, the 3 bytes from 8 are taken.
std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = html.find("<script", at)) != std::string_view::npos) {
    std::size_t open_end = html.find('>', at);
    if (open_end == std::string_view::npos) break;
    std::string_view tag = html.substr(at, open_end - at);
    std::size_t close = html.find("</script>", open_end);
    if (close == std::string_view::npos) break;
    // Only a src set off by white space counts, so data-src= does not make a script external.
    if (tag.find(" src=") == std::string_view::npos && tag.find("\tsrc=") == std::string_view::npos &&
        tag.find("\nsrc=") == std::string_view::npos)
      out.emplace_back(html.substr(open_end + 1, close - open_end - 1));
    at = close + 9;
  }
  return out;
}

// A damaged script or page throws here, at construction, not first at a request.
PageSet::PageSet(std::span<const EmbeddedFile> files) : files_(files) {
  for (const auto& f : files_) {
    if (ends_with_ci(f.path, ".js")) script_hashes_.push_back(script_hash(decompress(f)));
    if (ends_with_ci(f.path, ".html")) {
      std::vector<std::string> hashes;
      for (const auto& body : inline_scripts(decompress(f))) hashes.push_back(script_hash(body));
      inline_.emplace_back(std::string(f.path), std::move(hashes));
    }
  }
}

const EmbeddedFile* PageSet::find(std::string_view path) const {
  for (const auto& f : files_)
    if (f.path == path) return &f;
  return nullptr;
}

std::string PageSet::read(const EmbeddedFile& file) const { return decompress(file); }

std::vector<std::string> PageSet::inline_hashes(std::string_view page) const {
  for (const auto& [path, hashes] : inline_)
    if (path == page) return hashes;
  return {};
}

// One pass only: %2541 gives %41, not A. A % without two hex digits after it stays as it is, and
// bytes that do not form UTF-8 are left to lossy.
std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(char(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return platform::utf8::lossy(bytes);
}

std::string_view content_type_for(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".mjs", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".svg", "image/svg+xml"},  {".png", "image/png"},       {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".webp", "image/webp"},    {".gif", "image/gif"},       {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},     {".ttf", "font/ttf"},        {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  };
  for (const auto& [ext, type] : types)
    if (ends_with_ci(path, ext)) return type;
  return "application/octet-stream";
}

std::string complete_policy(std::string_view policy, const std::vector<std::string>& hashes) {
  std::string extra;
  for (const auto& h : hashes) {
    extra += ' ';
    extra += h;
  }
  std::string out(policy);
  // The trailing space keeps script-src-elem from matching.
  std::size_t at = out.find("script-src ");
  if (at != std::string::npos && (at == 0 || out[at - 1] == ' ')) {
    std::size_t end = out.find(';', at);
    // Goes in before the directive's semicolon: script-src 'self'; img-src * becomes script-src
    // 'self' 'sha256-...'; img-src *.
    out.insert(end == std::string::npos ? out.size() : end, extra);
    return out;
  }
  if (!out.empty()) out += "; ";
  out += "script-src 'self'";
  out += extra;
  return out;
}

PageResponse serve_page(const PageSet& pages, std::string_view request_path, std::string_view policy) {
  std::string_view p = request_path;
  if (p.ends_with('/')) p.remove_suffix(1);
  std::string path = percent_decode_lossy(p);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const EmbeddedFile* file = nullptr;
  // For settings/ the order is /settings, /settings.html, /settings/index.html, /index.html. The
  // last one answers unknown paths with the start page, so a 404 needs a set without it.
  for (const std::string& candidate :
       {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
    if ((file = pages.find(candidate))) break;
  }
  PageResponse r;
  if (!file) {
    r.status = 404;
    r.content_type = "text/plain";
    r.body = "not found";
    return r;
  }
  r.path = std::string(file->path);
  r.content_type = std::string(content_type_for(file->path));
  r.body = pages.read(*file);
  if (r.content_type == "text/html") {
    // A copy, so that the page's own hashes do not pile up in the shared list.
    auto hashes = pages.script_hashes();
    for (auto& h : pages.inline_hashes(file->path)) hashes.push_back(std::move(h));
    r.policy = complete_policy(policy, hashes);
  }
  return r;
}

}  // namespace narv::desktop
