#pragma once
// File kinds by extension (never by content), upload size limits, sizes for people, the names
// of redacted copies, and the cutting of a batch's files into request groups.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "narv/platform/uuid.hpp"

namespace narv::core::file_kinds {

inline constexpr std::uint64_t kVideoJobLimit = 524'288'000;  // 500 MiB
inline constexpr std::uint64_t kMediaLimit = 104'857'600;     // 100 MiB
inline constexpr std::uint64_t kFileLimit = 20'971'520;       // 20 MiB

// The lower-cased extension of the path's last component, without the dot; empty when there is
// none ('.bashrc' has none, 'notes.' has an empty one).
std::string ext(const std::filesystem::path& path);

bool is_document(const std::filesystem::path& path);
bool is_picture(const std::filesystem::path& path);
bool is_video(const std::filesystem::path& path);
bool is_audio(const std::filesystem::path& path);
bool is_media(const std::filesystem::path& path);        // video or audio
bool is_extractable(const std::filesystem::path& path);  // documents, pictures and media
bool is_redactable(const std::filesystem::path& path);   // docx, pptx, pdf, pictures and media

// The upload limit: the video-job limit whenever `via_job`, else by the file's kind.
std::uint64_t max_bytes(const std::filesystem::path& path, bool via_job);

// "999 bytes", "1 KB", "1.1 KB", "1000 KB", "21 MB", "104.9 MB", "5000 GB".
std::string format_bytes(std::uint64_t bytes);

// "_redacted" before the extension: 'clip.mp4' -> 'clip_redacted.mp4', '.env' -> '.env_redacted'.
std::string redacted_filename(std::string_view name);

// Cuts `ids` into consecutive groups of at most `max_count` ids whose sizes add up to at most
// `max_total`; an id missing from `sizes` counts 0, and a group's first id is always taken.
std::vector<std::vector<platform::Uuid>> groups(const std::vector<platform::Uuid>& ids,
                                                const std::map<platform::Uuid, std::uint64_t>& sizes,
                                                std::size_t max_count, std::uint64_t max_total);

}  // namespace narv::core::file_kinds
