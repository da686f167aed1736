/*
 * Finds the files in a watched folder that are ready to run, by comparing two scans taken one
 * after the other. A scan maps each path to a fingerprint of name, size and modification time, and
 * a file is ready once its fingerprint has stayed the same and is not in the done set.
 */
#include "narv/core/hot_folder_scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "narv/core/file_kinds.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::core::hot_folders {
namespace fs = std::filesystem;

std::optional<Fingerprint> fingerprint(const fs::path& path) {
  struct stat st {};
  // lstat does not follow symbolic links, so links are left out along with folders.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Fingerprint{platform::utf8::lossy(path.filename().string()), static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

Scan fingerprints(const fs::path& folder) {
  Scan scan;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    const auto name = path.filename().string();
    if (name.empty() || name.front() == '.') continue;
    const auto ext = file_kinds::ext(path);
    // These extensions mark downloads still under way; the finished file appears under another
    // name.
    if (ext == "part" || ext == "crdownload" || ext == "download") continue;
    if (auto print = fingerprint(path)) scan.emplace(path, std::move(*print));
  }
  return scan;
}

std::vector<fs::path> ready(const Scan& previous, const Scan& current, const DoneSet& done) {
  std::vector<fs::path> out;
  for (const auto& [path, print] : current) {
    auto before = previous.find(path);
    // A file that is new or has changed since the last scan may still be being written, so it
    // waits for a scan that finds it unchanged.
    if (before == previous.end() || before->second != print) continue;
    // An empty file is held back without being marked as done, so it can run once it has content.
    if (done.count(print) || print.size == 0) continue;
    out.push_back(path);
  }
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return out;
}

}  // namespace narv::core::hot_folders
