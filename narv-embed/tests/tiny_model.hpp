#pragma once
// The tiny generated embedding model (tools/make_embed_model.py tiny), linked into a models
// directory of a test's own.
#include <filesystem>
#include <stdexcept>
#include <string>

#include "narv/embed/model_folder.hpp"
#include "narv/platform/files.hpp"

namespace narv::embed::testing {

inline std::filesystem::path tiny_model_files() { return NARV_TEST_MODEL_DIR; }

// Makes `models_dir` hold the tiny model as the model folder's five files (symbolic links).
inline void install_tiny_model(const std::filesystem::path& models_dir) {
  ModelFolder folder(models_dir);
  std::filesystem::create_directories(folder.path());
  for (const auto& file : model::files) {
    auto link = folder.path() / std::string(file.name);
    if (std::filesystem::is_symlink(link)) continue;  // installed by an earlier run on these folders
    std::filesystem::create_symlink(tiny_model_files() / std::string(file.name), link);
  }
}

inline std::string read_tiny(const std::string& name) {
  std::string out;
  if (narv::platform::files::read_all(tiny_model_files() / name, out)) throw std::runtime_error("cannot read " + name);
  return out;
}

}  // namespace narv::embed::testing
