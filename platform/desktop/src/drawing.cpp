/*
 * Picks composited drawing when the device directory has an entry starting with "renderD", and
 * direct drawing otherwise, even if it can't be read.
 */
#include "narv/desktop/drawing.hpp"

#include <string>
#include <system_error>

namespace narv::desktop {

Drawing drawing_for_machine(const std::filesystem::path& devices) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(devices, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind("renderD", 0) == 0) return Drawing::Composited;
  return Drawing::Direct;
}

}  // namespace narv::desktop
