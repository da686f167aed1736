// Pond files from the shell: create one, add a document with its passages, search it, list it.
#include <charconv>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "narv/embed/local_embedder.hpp"
#include "narv/graph/connection.hpp"
#include "narv/graph/store.hpp"
#include "narv/ingest/pond_ingestor.hpp"
#include "narv/platform/json.hpp"
#include "verbs.hpp"

namespace narv::dev {
namespace {

using graph::PondStore;

// Opening and preparing is all that "pond create" does; the other verbs go through the same call,
// so they too open the file read-write.
std::shared_ptr<PondStore> open_pond(const std::string& file) {
  return PondStore::prepare(graph::open_connection(file, graph::Access::ReadWrite));
}

// Numbers are read as doubles and narrowed to float. It reads a whole --vector file, and also
// serves as the element reader for --embeddings, which is a list of such lists.
std::vector<float> read_vector(const json::Node& n) {
  return json::read_list(n, [](const json::Node& x) { return static_cast<float>(json::read_f64(x)); });
}

// Counts runs of characters between whitespace, so repeated spaces and line breaks add nothing: "a
// b" followed by a new line and "c" gives 3, and an empty text gives 0.
std::int64_t word_count(const std::string& text) {
  std::istringstream words(text);
  std::int64_t n = 0;
  for (std::string w; words >> w;) ++n;
  return n;
}

// Expects a JSON array of objects, each with a "text" and, if known, a "page". The order of the
// array matters, because add numbers the passages by it.
std::vector<graph::PondChunk> read_passages(const std::string& file) {
  return json::read_document(read_file(file), [](const json::Node& root) {
    return json::read_list(root, [](const json::Node& item) {
      graph::PondChunk chunk;
      json::Record("struct Passage")
          .required("text", [&](const json::Node& n) { chunk.text = json::read_string(n); })
          .optional("page", [&](const json::Node& n) { chunk.page = json::read_optional(n, json::read_i64); })
          .read(item);
      // Has to follow the read above, which fills in the text. The count is of words, not of a
      // model's tokens: "The pond is deep" gives 4.
      chunk.token_count = word_count(chunk.text);
      return chunk;
    });
  });
}

int create(const Args& args) {
  Options options(args, {});
  options.expect_positional(1, 1);
  open_pond(options.positional()[0]);
  return 0;
}

// Both JSON files and the required options are read before the pond is opened, so bad input stops
// the verb without touching the pond file.
int add(const Args& args) {
  Options options(
      args,
      {{"--path", Takes::One}, {"--title", Takes::One}, {"--passages", Takes::One}, {"--embeddings", Takes::One}});
  options.expect_positional(1, 1);
  auto chunks = read_passages(options.required("--passages"));
  if (auto embeddings_file = options.value("--embeddings")) {
    auto vectors = json::read_document(read_file(*embeddings_file),
                                       [](const json::Node& root) { return json::read_list(root, read_vector); });
    // Vectors are matched to passages by position alone, so the counts must agree: two vectors for
    // three passages are refused here, and the loop below can index both lists with the same i.
    if (vectors.size() != chunks.size()) throw UsageError("--embeddings must hold one vector per passage");
    for (std::size_t i = 0; i < chunks.size(); ++i) chunks[i].embedding = std::move(vectors[i]);
  }
  // Positions start at 0 and follow the order of the passages file.
  for (std::size_t i = 0; i < chunks.size(); ++i) chunks[i].ord = static_cast<std::int64_t>(i);

  graph::PondDocument document;
  document.path = options.required("--path");
  // Taken from the path as typed, without making it absolute: "docs/a.pdf" gives "docs", and
  // "a.pdf" gives an empty folder.
  document.folder = std::filesystem::path(document.path).parent_path().string();
  document.title = options.required("--title");
  document.ingested_at = graph::DbDate::now();
  // Both dates are the moment of this call; the file's own modification time isn't read.
  document.modified_at = document.ingested_at;
  std::error_code error;
  // The overload with an error code doesn't throw, so a path that doesn't exist on disk can still
  // be added; its size then stays at the document's default.
  if (auto size = std::filesystem::file_size(document.path, error); !error)
    document.size = static_cast<std::int64_t>(size);

  auto saved = open_pond(options.positional()[0])->save(document, chunks);
  std::cout << json::dump_pretty(json::Json(saved)) << "\n";
  return 0;
}

int search(const Args& args) {
  Options options(args, {{"--vector", Takes::One}, {"--limit", Takes::One}, {"--models", Takes::One}});
  options.expect_positional(2, 2);
  std::optional<std::vector<float>> vector;
  if (auto file = options.value("--vector")) vector = json::read_document(read_file(*file), read_vector);
  std::size_t limit = 10;
  if (auto text = options.value("--limit")) {
    // Both checks are needed. "10x" parses as 10 but stops before the x, so the end pointer gives
    // it away; "-3", an empty text or a number too large for size_t sets the error code.
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), limit);
    if (error != std::errc() || end != text->data() + text->size()) throw UsageError("--limit must be a whole number");
  }
  auto store = open_pond(options.positional()[0]);
  std::vector<graph::SearchHit> hits;
  // There are two ways to search: with --models an ingestor over this store gets just the query
  // text and the limit, otherwise the store gets the query and the --vector contents, or no vector
  // at all.
  if (auto models = options.value("--models")) {
    // The query embedded as a pond's own search does it.
    ingest::IngestorParts parts;
    parts.store = store;
    parts.embedder = std::make_shared<embed::LocalEmbedder>(*models);
    hits = ingest::PondIngestor(std::move(parts)).search(options.positional()[1], limit);
  } else {
    hits = store->search(options.positional()[1], vector, 0.0f, limit);
  }
  std::cout << json::dump_pretty(json::Json(hits)) << "\n";
  return 0;
}

int documents(const Args& args) {
  Options options(args, {});
  options.expect_positional(1, 1);
  std::cout << json::dump_pretty(json::Json(open_pond(options.positional()[0])->documents())) << "\n";
  return 0;
}

const Registrar create_verb({"pond create", "FILE", create});
const Registrar add_verb({"pond add", "FILE --path P --title T --passages JSONFILE [--embeddings JSONFILE]", add});
const Registrar search_verb({"pond search", "FILE QUERY [--vector JSONFILE | --models DIR] [--limit N]", search});
const Registrar documents_verb({"pond documents", "FILE", documents});

}  // namespace
}  // namespace narv::dev
