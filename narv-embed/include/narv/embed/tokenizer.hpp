#pragma once
// The embedding model's tokenizer: a BERT WordPiece tokenizer built from the model's tokenizer
// files. Text is normalised (control characters dropped, white space made plain, CJK ideographs
// spaced, accents stripped, lower-cased), split at white space and punctuation, cut into
// vocabulary pieces ("##" marks a piece inside a word, a word that cannot be cut is "[UNK]"),
// wrapped in "[CLS] … [SEP]" and truncated to the model's length.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace narv::embed {

// Tokenizer files that cannot be used; what() says why.
struct TokenizerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct TokenizerFiles {
  std::string_view tokenizer_json;
  std::string_view config_json;
  std::string_view special_tokens_map_json;
  std::string_view tokenizer_config_json;
};

class Tokenizer {
 public:
  // Throws TokenizerError.
  explicit Tokenizer(const TokenizerFiles& files);
  ~Tokenizer();
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;

  // The token ids of one text with its special tokens, at most max_length() of them. Invalid
  // UTF-8 reads as U+FFFD. The token type of every token of a single text is type_id().
  std::vector<std::int64_t> encode(std::string_view text) const;
  // The pieces as text (for tests and the developer tool).
  std::vector<std::string> tokens(const std::vector<std::int64_t>& ids) const;

  std::size_t max_length() const;
  std::int64_t pad_id() const;
  std::int64_t type_id() const;

  // The normalised text, before it is split (exposed for tests).
  std::string normalise(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace narv::embed
