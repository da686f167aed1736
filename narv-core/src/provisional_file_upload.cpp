// Stand-in for the client core's file description until it lands; removed at that merge.
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <system_error>

#include "narv/api/provisional_client.hpp"
#include "narv/core/file_kinds.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::api {

// Throws before building anything when the path can't be read by stat; the error carries the code
// but not the path.
FileUpload FileUpload::make(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category());
  static const std::map<std::string, std::string> kTypes{
      {"pdf", "application/pdf"}, {"txt", "text/plain"},  {"md", "text/markdown"}, {"mp4", "video/mp4"},
      {"png", "image/png"},       {"jpg", "image/jpeg"}, {"wav", "audio/wav"},    {"csv", "text/csv"}};
  // The keys are lower case without a dot, and the match is exact: "pdf" gives application/pdf,
  // while an unlisted extension falls back to application/octet-stream.
  auto type = kTypes.find(core::file_kinds::ext(path));
  return FileUpload{path, platform::utf8_lossy(path.filename().string()),
                    type == kTypes.end() ? "application/octet-stream" : type->second,
                    static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace narv::api
