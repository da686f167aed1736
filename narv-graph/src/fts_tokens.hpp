#pragma once
// The pond's full-text tokenizer (unicode61 then the Porter stemmer, as `chunks_fts` is made),
// taken from the connection's own FTS5, so a text read here splits into exactly the tokens the
// index holds for it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

namespace narv::graph::fts {

// FTS5 keeps at most this many bytes of a token, in the index and in queries alike.
inline constexpr std::size_t kMaxTokenBytes = 32768;

// The connection's FTS5 interface; throws StoreError when the connection has none.
fts5_api* interface_of(sqlite3* db);

// The tokens of one text, in order, each with its byte range in the text.
struct Tokens {
  struct Token {
    std::uint32_t at = 0, size = 0;  // in `bytes`
    int start = 0, end = 0;          // in the text
  };
  std::string bytes;
  std::vector<Token> list;
  // A token's text as the index stores it.
  std::string_view text(const Token& token) const { return std::string_view(bytes).substr(token.at, token.size); }
  void clear() {
    bytes.clear();
    list.clear();
  }
};

class Tokenizer {
 public:
  explicit Tokenizer(sqlite3* db);  // throws StoreError
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // A stored text's tokens. False when the tokenizer failed or gave a token at the place of
  // another (a synonym), which these callers do not reproduce.
  bool document(std::string_view text, Tokens& out);
  // The tokens of one quoted query term followed by "*", as FTS5 reads it.
  bool prefix_query(std::string_view term, Tokens& out);

 private:
  bool run(int flags, std::string_view text, Tokens& out);
  fts5_tokenizer methods_{};
  Fts5Tokenizer* tokenizer_ = nullptr;
};

}  // namespace narv::graph::fts
