#pragma once
// The names a file takes beside taken ones: "clip.mp4", then "clip 2.mp4", "clip 3.mp4" and so on,
// for output written for the user and for the copies kept of unreadable files.
#include <string>
#include <string_view>

namespace narv::platform::file_names {

// The n-th name tried for `name`: the name itself for n = 1, else the stem, a space, n and the
// extension, split at the last "." that is not the first character ('clip 2.mp4', 'clip 2').
std::string numbered(std::string_view name, unsigned long n);

}  // namespace narv::platform::file_names
