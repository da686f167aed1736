#pragma once
// The folder of the local embedding model's five files under the models directory: whether the
// model is complete, and its download from the public model hub.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace narv::embed {

namespace model {

inline constexpr std::string_view folder_name = "bge-small-en-v1.5-q";
inline constexpr std::string_view revision = "aa8f8b060edb00e03bfdd08813a2949946c8ba55";
inline constexpr std::string_view repository = "Qdrant/bge-small-en-v1.5-onnx-Q";
// The public model hub; a file's address is hub + repository + "/resolve/" + revision + "/" + name.
inline constexpr std::string_view hub = "https://huggingface.co/";

struct File {
  std::string_view name;
  std::uint64_t size;
  // The SHA-256 of the file at the revision, 64 lower-case hexadecimal digits. A downloaded file
  // takes its name only when its bytes have this digest, whatever the hub announces.
  std::string_view sha256;
};

// In download order.
inline constexpr std::array<File, 5> files{{
    {"model_optimized.onnx", 66465124, "51f1bd0addd6e859e42c2c8021a5e5461385bb676a649f4b269aa445449f2431"},
    {"tokenizer.json", 711396, "d241a60d5e8f04cc1b2b3e9ef7a4921b27bf526d9f6050ab90f9267a1f9e5c66"},
    {"config.json", 706, "13582bcf2effc85b7bf3d3f5532e686bc1c9ce86bb009d10f0ec33cbe92299dd"},
    {"special_tokens_map.json", 695, "5d5b662e421ea9fac075174bb0688ee0d9431699900b90662acd44b2a350503a"},
    {"tokenizer_config.json", 1242, "0b29c7bfc889e53b36d9dd3e686dd4300f6525110eaa98c76a5dafceb2029f53"},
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
  // The table the files are fetched and checked by. Only tests give another: the generated test
  // model's files, with the program's names and sizes and their own digests. Nothing in the
  // program sets it, and it is never read from the environment.
  std::span<const model::File> files{model::files};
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

}  // namespace narv::embed
