#pragma once
// The folder of the local embedding model's five files under the models directory: whether the
// model is complete, and its download from the public model hub.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace narv::ingest {

namespace model {

inline constexpr std::string_view folder_name = "bge-small-en-v1.5-q";
inline constexpr std::string_view revision = "aa8f8b060edb00e03bfdd08813a2949946c8ba55";
inline constexpr std::string_view repository = "Qdrant/bge-small-en-v1.5-onnx-Q";
// The public model hub; a file's address is hub + repository + "/resolve/" + revision + "/" + name.
inline constexpr std::string_view hub = "https://huggingface.co/";

struct File {
  std::string_view name;
  std::uint64_t size;
  // The SHA-256 of the file at the revision, 64 lower-case hexadecimal digits; empty while it is
  // not pinned here, in which case the digest the hub announces for the file is checked instead.
  std::string_view sha256;
};

// In download order.
inline constexpr std::array<File, 5> files{{
    {"model_optimized.onnx", 66465124, ""},
    {"tokenizer.json", 711396, ""},
    {"config.json", 706, ""},
    {"special_tokens_map.json", 695, ""},
    {"tokenizer_config.json", 1242, ""},
}};

constexpr std::uint64_t total_bytes() {
  std::uint64_t sum = 0;
  for (const auto& f : files) sum += f.size;
  return sum;
}
static_assert(total_bytes() == 67179163);

}  // namespace model

// Everything a download may be told beyond its progress callback; the defaults are the
// program's own.
struct DownloadOptions {
  std::string hub{model::hub};  // ends with "/"
  // A transfer slower than this for the whole window is abandoned as stalled.
  std::uint32_t stall_bytes_per_second = 1024;
  std::chrono::seconds stall_window{60};
};

class ModelFolder {
 public:
  explicit ModelFolder(std::filesystem::path models_dir);

  const std::filesystem::path& models_dir() const { return models_dir_; }
  // models directory / "bge-small-en-v1.5-q" / revision; no disk access.
  std::filesystem::path path() const;
  // True when all five files are there (links followed) at their exact sizes. Reads sizes only.
  bool is_ready() const;

  // (bytes done, total bytes); called on the downloading thread, once per chunk and once per
  // file already present.
  using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

  // Fetches the files that are missing or of the wrong size, each checked against its size and
  // digest before it takes its name. Blocks; throws EmbedError (Download) with the reason.
  void download(const Progress& progress, std::stop_token stop = {}) const;
  void download(const Progress& progress, const DownloadOptions& options, std::stop_token stop = {}) const;

 private:
  std::filesystem::path models_dir_;
};

}  // namespace narv::ingest
