#pragma once
// The tiny generated embedding model as a hub on this computer serves it: the model table with its
// own digests, for the application's tests of the model download.
#include <array>
#include <span>
#include <string>

#include "narv/embed/model_folder.hpp"
#include "narv/ingest/pond_ingestor.hpp"
#include "tiny_model.hpp"

namespace narv::embed::testing {

// The model table with the tiny model's own digests (it has the real files' names and sizes), for
// a download from a hub on this computer that serves the tiny model.
inline std::span<const model::File> tiny_model_table() {
  struct Table {
    std::array<std::string, 5> digests;
    std::array<model::File, 5> files;
  };
  static const Table table = [] {
    Table t{{}, model::files};
    for (std::size_t i = 0; i < t.files.size(); ++i) {
      t.digests[i] = ingest::hash_file(tiny_model_files() / std::string(t.files[i].name));
      t.files[i].sha256 = t.digests[i];
    }
    return t;
  }();
  return table.files;
}

}  // namespace narv::embed::testing
