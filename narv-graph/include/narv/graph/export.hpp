#pragma once
// Exports of a pond into a folder: a Markdown note vault, CSV tables, one JSON document or one
// GraphML graph. An export only reads the pond.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "narv/graph/graph.hpp"
#include "narv/graph/store.hpp"
#include "narv/platform/json.hpp"

namespace narv::graph {

enum class PondExport { Obsidian, Csv, Json, Graphml };

// "obsidian", "csv", "json", "graphml", or an object whose only key is one of them with null.
PondExport read_pond_export(const json::Node& n);

// One distinct relation row; `document_title` is absent when the relation has no passage.
struct RelationRow {
  std::int64_t source_id = 0;
  std::int64_t target_id = 0;
  std::string type;
  std::optional<std::string> document_title;
};

// An entity is mentioned in at least one passage of the document.
struct MentionPair {
  std::int64_t entity_id = 0;
  std::int64_t document_id = 0;
};

// What one export writes.
struct Everything {
  std::vector<GraphEntity> entities;    // most mentioned first
  std::vector<RelationRow> relations;   // by source id, then type
  std::vector<PondDocument> documents;  // by title bytes
  std::vector<MentionPair> mentions;
};

// Reads everything an export needs. Throws StoreError.
Everything everything(PondStore& store);

// Where an export's files go: `folder` is the user's choice (created with its parents) and may be
// reached through a link; `inside`, when not empty, is one plain folder name below it that is
// made and opened, like every folder below it, without following a link.
struct ExportPlace {
  ExportPlace(std::filesystem::path chosen, std::string below = {})
      : folder(std::move(chosen)), inside(std::move(below)) {}
  std::filesystem::path folder;
  std::string inside;
  std::filesystem::path target() const { return inside.empty() ? folder : folder / inside; }
};

// Writes the pond in `format` into `place` and gives the paths written, in writing order.
// `name` is the pond's name. Throws StoreError.
std::vector<std::filesystem::path> export_pond(PondStore& store, PondExport format, std::string_view name,
                                               const ExportPlace& place);

// The writing half, from what was read. `today` is the date the index note names
// ("5 March 2024"); none: today in local time.
std::vector<std::filesystem::path> write_export(const Everything& all, PondExport format, std::string_view name,
                                                const ExportPlace& place,
                                                std::optional<std::string> today = std::nullopt);

// Writes one file of an export at `folder`/`relative` ("/" between names; every name a plain
// file or folder name, so the file lies inside `folder`). Throws StoreError.
std::filesystem::path write_export_file(const std::filesystem::path& folder, std::string_view relative,
                                        std::string_view content);

// "5 March 2024": the day without a leading zero, the English month, the year.
std::string export_date(int year, unsigned month, unsigned day);

}  // namespace narv::graph
