#pragma once
// Steps of a pond's ingestor that tests script: a reader of small text files, an embedder and an
// extractor that record what they were asked; and a fixture with a real pond file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>

#include "narv/api/error.hpp"
#include "narv/graph/connection.hpp"
#include "narv/graph/ontology.hpp"
#include "narv/graph/store.hpp"
#include "narv/ingest/pond_ingestor.hpp"
#include "narv/testing/temp_dir.hpp"

namespace narv::ingest::testing {

namespace fs = std::filesystem;

// Reads .txt and .md files; pages are separated by form feeds. .bad files fail to read. A file
// whose name begins with "part" is read in part: its note says so.
class TextParser final : public DocumentParser {
 public:
  bool can_parse(const fs::path& path) const override {
    if (listed) listed(path);
    auto ext = path.extension().string();
    return ext == ".txt" || ext == ".md" || ext == ".bad";
  }
  ParsedDocument parse(const SourceFile& file, std::stop_token) const override {
    const auto& path = file.name;
    ++calls;
    if (hook) hook(path);
    if (path.extension() == ".bad") throw ParseError::failed("it is bad");
    std::ifstream in(file.bytes, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> pages;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find('\f', from)) != std::string::npos; from = at + 1)
      pages.push_back(text.substr(from, at - from));
    pages.push_back(text.substr(from));
    if (!has_text(pages)) throw ParseError::empty();
    ParsedDocument document{parse::title(path), pages};
    if (path.filename().string().starts_with("part")) document.note = "The last pages weren't read";
    return document;
  }
  mutable std::atomic<int> calls{0};
  std::function<void(const fs::path&)> hook;
  // Called for every file the listing asks about, while it walks.
  std::function<void(const fs::path&)> listed;
};

// Four-dimensional unit vectors from letter counts; records every batch.
class FakeEmbedder final : public embed::Embedder {
 public:
  std::string identifier() const override { return id; }
  float min_similarity() const override { return 0.1f; }
  std::vector<embed::Vector> embed_documents(const std::vector<std::string>& texts, std::stop_token) override {
    {
      std::lock_guard lock(mutex);
      batches.push_back(texts.size());
    }
    if (!ready) throw embed::EmbedError::not_ready();
    std::vector<embed::Vector> out;
    for (const auto& t : texts) out.push_back(vector(t));
    if (short_by && out.size() >= short_by) out.resize(out.size() - short_by);
    return out;
  }
  embed::Vector embed_query(const std::string& text, std::stop_token) override {
    {
      std::lock_guard lock(mutex);
      queries.push_back(text);
    }
    if (while_embedding) while_embedding();
    if (!ready) throw embed::EmbedError::not_ready();
    return vector(text);
  }
  static embed::Vector vector(const std::string& t) {
    embed::Vector v(4, 0.01f);
    for (unsigned char c : t) v[c % 4] += 1;
    float n = 0;
    for (float x : v) n += x * x;
    for (float& x : v) x /= std::sqrt(n);
    return v;
  }
  std::string id = "fake-embedder-1";
  std::atomic<bool> ready{true};
  std::size_t short_by = 0;
  std::mutex mutex;
  std::vector<std::size_t> batches;
  std::vector<std::string> queries;
  // Runs inside every query's embedding.
  std::function<void()> while_embedding;
};

// One Person per text, named after the text's first word; records every call's texts.
class FakeExtractor final : public GraphExtractor {
 public:
  std::string identifier() const override { return id; }
  std::size_t batch_size() const override { return batch; }
  std::vector<graph::Findings> extract(const std::vector<std::string>& texts, const graph::Ontology&,
                                       std::stop_token) override {
    calls.push_back(texts);
    if (fail_call && calls.size() == *fail_call) throw api::NarvError::api("extractor refused", 503);
    std::vector<graph::Findings> out;
    for (const auto& t : texts) {
      graph::Findings f;
      auto word = t.substr(0, t.find_first_of(" .\n"));
      f.entities.push_back({word, "Person"});
      out.push_back(f);
    }
    if (fewer && out.size() > fewer) out.resize(out.size() - fewer);
    return out;
  }
  std::string id = "fake-extractor-1";
  std::size_t batch = 16;
  std::optional<std::size_t> fail_call;
  std::size_t fewer = 0;
  std::vector<std::vector<std::string>> calls;
};

class PondFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    store = graph::PondStore::prepare(graph::open_connection(dir.path() / "pond.narv", graph::Access::ReadWrite));
    store->set_ontology(graph::Ontology::from_template("general"));
    root = dir.path() / "docs";
    fs::create_directories(root);
  }

  std::shared_ptr<PondIngestor> make(std::size_t read_ahead = 0, bool with_embedder = true,
                                     std::shared_ptr<GraphExtractor> extractor = nullptr,
                                     std::size_t extract_ahead = 0) {
    IngestorParts parts;
    parts.store = store;
    parts.extract_ahead = extract_ahead;
    parts.first = parser;
    if (with_embedder) parts.embedder = embedder;
    parts.extractor = std::move(extractor);
    parts.read_ahead = read_ahead;
    return std::make_shared<PondIngestor>(std::move(parts));
  }

  fs::path write(const fs::path& name, const std::string& content) {
    auto path = root / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Sets a file's modification time to a whole number of milliseconds after a fixed instant.
  static void set_time(const fs::path& path, std::int64_t ms) {
    auto t = fs::file_time_type::clock::from_sys(
        std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(1'700'000'000'000LL + ms)));
    fs::last_write_time(path, t);
  }

  // Every progress state the listener received, as compact JSON.
  static std::shared_ptr<std::vector<std::string>> record(PondIngestor& ingestor) {
    auto seen = std::make_shared<std::vector<std::string>>();
    ingestor.set_listener([seen](const IngestProgress& p) {
      json::Json j = p;
      seen->push_back(j.dump());
    });
    return seen;
  }

  narv::testing::TempDir dir;
  std::shared_ptr<graph::PondStore> store;
  fs::path root;
  std::shared_ptr<TextParser> parser = std::make_shared<TextParser>();
  std::shared_ptr<FakeEmbedder> embedder = std::make_shared<FakeEmbedder>();
};

}  // namespace narv::ingest::testing
