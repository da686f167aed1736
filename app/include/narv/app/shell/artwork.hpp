#pragma once
// The application's pictures, drawn at run time: the badge icon as PNG bytes, at any size, and
// its busy variant (an amber dot in the lower right corner).
#include <string>

namespace narv::app::artwork {

std::string icon_png(int size, bool busy = false);

}  // namespace narv::app::artwork
