/*
 * Opens a chosen file for upload and turns a failed open or a changed size into a NarvError that
 * names the file.
 */
#include <fmt/format.h>

#include "narv/api/client.hpp"

namespace narv::api {

NarvError FileUpload::cannot_read(std::string_view why) const {
  return NarvError::bad_answer(fmt::format("Couldn't read {}: {}", filename, why));
}

platform::files::File FileUpload::open() const {
  auto opened = platform::files::open_regular(path);
  if (!opened) throw cannot_read(opened.error.message());
  // The upload carries exactly the length it declares.
  if (static_cast<std::uint64_t>(opened.status.st_size) != size)
    throw cannot_read("its size changed since it was chosen");
  // A member of a local is not moved implicitly, so the move is spelled out.
  return std::move(opened.file);
}

}  // namespace narv::api
