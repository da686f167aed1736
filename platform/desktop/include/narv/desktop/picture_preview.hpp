// Previews of large pictures, made in this process so that a page shows a picture of the size it
// draws: a 12,000-pixel picture decoded by the page for a preview a few hundred pixels high held
// half a gigabyte in the web process for as long as it lived.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace narv::desktop {

// The picture scaled to fit within `side` × `side` pixels (in proportion), as PNG bytes; none for
// a picture within that size already (it is shown as it is) and for a file that is not a picture
// the toolkit reads. A JPEG is decoded at the scale needed; other kinds are decoded whole here
// and let go at once.
std::optional<std::string> picture_preview(const std::filesystem::path& file, int side);

// The side a page asks for with "preview=N" in an asset address's query, when it is a size a
// preview may have (16 to 4,096 pixels).
std::optional<int> preview_side(std::string_view uri);

}  // namespace narv::desktop
