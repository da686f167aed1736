#pragma once
// A ponds folder as the application leaves it (pond list, sharing policy, pond files), a fake
// embedder, and a server over them.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "narv/embed/embedder.hpp"
#include "narv/graph/connection.hpp"
#include "narv/graph/pond_info.hpp"
#include "narv/graph/store.hpp"
#include "narv/mcp/policy.hpp"
#include "narv/mcp/server.hpp"
#include "narv/platform/files.hpp"
#include "narv/testing/temp_dir.hpp"

namespace narv::mcp::testing {

// Deterministic vectors: one axis of eight, chosen by a hash of the text.
class FakeEmbedder : public embed::Embedder {
 public:
  explicit FakeEmbedder(std::string identifier = "fake-embedder@1") : identifier_(std::move(identifier)) {}
  static std::vector<float> vector_for(const std::string& text) {
    std::vector<float> v(8, 0.0f);
    v[std::hash<std::string>{}(text) % v.size()] = 1.0f;
    return v;
  }
  std::string identifier() const override { return identifier_; }
  float min_similarity() const override { return 0.5f; }
  std::vector<embed::Vector> embed_documents(const std::vector<std::string>& texts, std::stop_token) override {
    std::vector<embed::Vector> out;
    for (const auto& t : texts) out.push_back(vector_for(t));
    return out;
  }
  embed::Vector embed_query(const std::string& text, std::stop_token) override {
    ++queries;
    if (fail) throw embed::EmbedError::not_ready();
    return vector_for(text);
  }
  std::atomic<int> queries{0};
  bool fail = false;

 private:
  std::string identifier_;
};

inline graph::PondDocument document(const std::string& path, const std::string& title) {
  graph::PondDocument d;
  d.path = path;
  d.folder = "/docs";
  d.title = title;
  d.content_hash = "00";
  d.modified_at = d.ingested_at = *graph::DbDate::from_unix(1'700'000'000);
  return d;
}

inline graph::PondChunk chunk(std::int64_t ord, std::string text, std::optional<std::int64_t> page = std::nullopt,
                              std::optional<std::vector<float>> embedding = std::nullopt) {
  graph::PondChunk c;
  c.ord = ord;
  c.page = page;
  c.text = std::move(text);
  c.token_count = 1;
  c.embedding = std::move(embedding);
  return c;
}

class PondsFolder {
 public:
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path file_of(const graph::PondInfo& pond) const {
    return root() / (pond.id.hyphenated_upper() + ".narv");
  }

  // Lists a new pond (and makes its file unless told not to); gives its entry.
  graph::PondInfo add(const std::string& name, bool locked = false, bool make_file = true) {
    auto info = graph::PondInfo::make(name, {"/docs"}, graph::PondMode::Local, "default");
    if (locked) info.passphrase = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA";
    list_.push_back(info);
    write_list();
    if (make_file) writer(info);
    return info;
  }
  // Lists `info` as it is: a second entry of an id already listed, say.
  void list(const graph::PondInfo& info) {
    list_.push_back(info);
    write_list();
  }
  void write_list() { platform::files::replace(root() / "ponds.json", graph::write_pond_list(list_), 0600); }
  void share(const std::vector<graph::PondInfo>& ponds, Access access = Access::Full) {
    McpPolicy policy{access, {}};
    for (const auto& p : ponds) policy.ponds.push_back(p.id);
    policy.write(root());
  }
  // The application's read-write store of a pond.
  std::shared_ptr<graph::PondStore> writer(const graph::PondInfo& pond) {
    return graph::PondStore::prepare(graph::open_connection(file_of(pond), graph::Access::ReadWrite));
  }

 private:
  narv::testing::TempDir dir_;
  std::vector<graph::PondInfo> list_;
};

// A tool call through the whole message road; gives (text, isError).
inline ToolResult call_tool(McpServer& server, const std::string& name, const std::string& arguments = "{}") {
  auto line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name + R"(","arguments":)" +
              arguments + "}}";
  auto out = server.handle(line);
  EXPECT_TRUE(out.has_value());
  if (!out) return {};
  EXPECT_EQ(out->find('\n'), std::string::npos);  // one line, whatever the text holds
  auto reply = nlohmann::json::parse(*out);
  return {reply["result"]["content"][0]["text"].get<std::string>(), reply["result"]["isError"].get<bool>()};
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : embedder(std::make_shared<FakeEmbedder>()), server(ponds.root(), embedder) {}

  ToolResult call(const std::string& name, const std::string& arguments = "{}") {
    return call_tool(server, name, arguments);
  }

  PondsFolder ponds;
  std::shared_ptr<FakeEmbedder> embedder;
  McpServer server;
};

}  // namespace narv::mcp::testing
