/*
 * Turns a text into the token ids of a BERT-style model, by WordPiece rules read from four JSON
 * files. The constructor checks the files and fills Impl, which the const methods then read
 * without changing it. Encoding starts from the opening special ids, cuts the raw text at special
 * tokens written out in it, and takes each stretch between them through normalising, splitting and
 * piece lookup. These steps append to one id list under a common limit that keeps room for the
 * closing ids, and report false once the list is full so that their callers stop.
 */
#include "narv/embed/tokenizer.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include "narv/platform/utf8.hpp"

namespace narv::embed {
namespace {

using nlohmann::json;
namespace utf8 = narv::platform::utf8;

// The length the model was trained for; the files may only lower it.
constexpr std::size_t kMaxLength = 512;

// is_transparent, together with std::equal_to<>, lets word_pieces look up a string_view without
// building a string for each candidate.
struct Hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using Vocabulary = std::unordered_map<std::string, std::int64_t, Hash, std::equal_to<>>;

json parse(std::string_view text, std::string_view name) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    throw TokenizerError(fmt::format("{} is not JSON ({})", name, e.what()));
  }
}

// A special token's text as special_tokens_map.json or tokenizer_config.json write it: a text,
// or an object with "content".
std::optional<std::string> token_text(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object() && it->contains("content") && (*it)["content"].is_string())
    return (*it)["content"].get<std::string>();
  return std::nullopt;
}

// A missing key, a null or a value that is not a boolean gives the fallback, as does an `object`
// that is no JSON object.
bool flag(const json& object, const char* key, bool fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// What the BERT rules count as punctuation: ASCII punctuation and symbols, and every Unicode
// punctuation category.
bool is_punctuation(char32_t c) {
  // ASCII symbols such as '$' (36) and '+' (43) are outside Unicode's punctuation categories, so
  // the ranges are spelled out.
  if (c < 0x80) return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}

// Control characters and the other "Other" categories are dropped (tab and line ends are white
// space instead).
bool is_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_C_MASK) != 0;
}

// Ideographs alone: kana and Hangul are outside these ranges, so normalising puts no spaces around
// them and they stay inside words.
bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

}  // namespace

struct Tokenizer::Impl {
  Vocabulary vocab;                // pieces that start a word
  Vocabulary continuation;         // pieces inside a word, without their prefix
  std::vector<std::string> names;  // id -> piece as the vocabulary writes it
  std::string prefix = "##";
  std::int64_t unk = 0;
  std::size_t max_word_chars = 100;
  bool clean_text = true, chinese = true, strip_accents = true, lowercase = true;
  // The template of one text: special ids before and after it, and the type of its tokens.
  std::vector<std::int64_t> before, after;
  std::int64_t type = 0;
  std::size_t max_length = kMaxLength;
  struct Special {
    std::string content;
    std::int64_t id;
  };
  std::vector<Special> specials;  // matched in the raw text, before normalising
  std::int64_t pad = 0;
  // ICU's shared instance, owned by ICU and not to be deleted.
  const icu::Normalizer2* nfd = nullptr;

  std::int64_t id_of(const std::string& token, std::string_view what) const {
    auto it = vocab.find(token);
    if (it == vocab.end()) throw TokenizerError(fmt::format("the {} token {} is not in the vocabulary", what, token));
    return it->second;
  }

  // Appends the normalised form of one character that is not ASCII.
  void normalise_wide(char32_t c, std::string& out) const {
    if (clean_text) {
      // U+FFFD is a symbol by category, so is_control would let it through.
      if (c == 0xFFFD || is_control(c)) return;
      if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
        out.push_back(' ');
        return;
      }
    }
    if (chinese && is_cjk(c)) {
      out.push_back(' ');
      utf8::append(out, c);
      out.push_back(' ');
      return;
    }
    icu::UnicodeString chars;
    // With accents stripped, U+00C9 becomes E and U+0301; the loop drops the mark and lower-cases
    // the E. Parts that aren't marks are not joined again, so a Hangul syllable comes out as its
    // separate letters.
    if (!strip_accents || !nfd->getDecomposition(static_cast<UChar32>(c), chars))
      chars = icu::UnicodeString(static_cast<UChar32>(c));
    for (int32_t i = 0; i < chars.length();) {
      UChar32 d = chars.char32At(i);
      i += U16_LENGTH(d);
      if (strip_accents && u_charType(d) == U_NON_SPACING_MARK) continue;
      if (!lowercase || d < 0x80) {
        utf8::append(out, static_cast<char32_t>(d < 0x80 && lowercase && d >= 'A' && d <= 'Z' ? d + 32 : d));
        continue;
      }
      // The full mapping of the character alone, as BERT's rules ask (no final-sigma context).
      UChar src[2];
      int32_t n = 0;
      U16_APPEND_UNSAFE(src, n, d);
      UChar dst[8];
      UErrorCode status = U_ZERO_ERROR;
      int32_t len = u_strToLower(dst, 8, src, n, "", &status);
      if (U_FAILURE(status)) {
        utf8::append(out, static_cast<char32_t>(u_tolower(d)));
        continue;
      }
      // Lower-casing can give more than one character: U+0130 with accents kept becomes i followed
      // by U+0307.
      for (int32_t j = 0; j < len;) {
        UChar32 l;
        U16_NEXT_UNSAFE(dst, j, l);
        utf8::append(out, static_cast<char32_t>(l));
      }
    }
  }

  std::string normalise(std::string_view text) const {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    std::size_t at = 0;
    while (at < text.size()) {
      auto b = static_cast<unsigned char>(text[at]);
      if (b < 0x80) {
        ++at;
        if (clean_text) {
          // Tested before the control range, which also holds tab and line ends and would drop
          // them, joining the words on either side.
          if (b == '\t' || b == '\n' || b == '\r' || b == ' ') {
            out.push_back(' ');
            continue;
          }
          if (b < 0x20 || b == 0x7F) continue;
        }
        out.push_back(lowercase && b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
        continue;
      }
      normalise_wide(utf8::next_code_point(text, at), out);
    }
    return out;
  }

  // Cuts one word into pieces; false when the output is full.
  bool word_pieces(std::string_view word, std::vector<std::int64_t>& ids, std::size_t limit) const {
    // An empty word adds nothing, so encode_plain may flush between adjacent separators. Callers
    // come with ids shorter than limit, which leaves room for at least one id.
    if (word.empty()) return true;
    // With the default of 100, a word of length 101 becomes a single unknown id without any
    // lookup.
    if (utf8::length(word) > max_word_chars) {
      ids.push_back(unk);
      return ids.size() < limit;
    }
    std::size_t first = ids.size();
    std::size_t start = 0;
    // Greedy, longest match first: if the vocabulary has "fish" and "##ing" but no longer match,
    // "fishing" shrinks from the right to "fish", then "ing" is looked up in continuation, whose
    // keys lack the prefix.
    while (start < word.size()) {
      std::size_t end = word.size();
      std::optional<std::int64_t> found;
      const Vocabulary& table = start == 0 ? vocab : continuation;
      while (end > start) {
        auto it = table.find(word.substr(start, end - start));
        if (it != table.end()) {
          found = it->second;
          break;
        }
        // Back to the previous character boundary.
        do --end;
        while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80);
      }
      // A part that matches nothing spoils the whole word: the pieces found so far are taken back
      // and one unknown id stands for it.
      if (!found) {
        ids.resize(first);
        ids.push_back(unk);
        return ids.size() < limit;
      }
      ids.push_back(*found);
      start = end;
    }
    // Trimmed here and not in the loop, because a later part without a match would still turn all
    // the pieces into one id. With limit 511 and 510 ids before, a word of three pieces reaches
    // 513 and is cut to 511.
    if (ids.size() > limit) ids.resize(limit);
    return ids.size() < limit;
  }

  // Appends the pieces of a stretch of text without special tokens; false when the output is full.
  bool encode_plain(std::string_view text, std::vector<std::int64_t>& ids, std::size_t limit) const {
    std::string normal = normalise(text);
    std::size_t at = 0, word = 0;
    bool open = true;
    auto flush = [&](std::size_t end) {
      if (open) open = word_pieces(std::string_view(normal).substr(word, end - word), ids, limit);
    };
    while (at < normal.size() && open) {
      std::size_t begin = at;
      auto b = static_cast<unsigned char>(normal[at]);
      char32_t c = b < 0x80 ? (++at, static_cast<char32_t>(b)) : utf8::next_code_point(normal, at);
      bool space = c < 0x80 ? (c == ' ' || (c >= 9 && c <= 13)) : u_isUWhiteSpace(static_cast<UChar32>(c));
      if (space) {
        flush(begin);
        word = at;
      } else if (is_punctuation(c)) {
        // "fish, river" gives "fish", then "," as a word of its own, then "river"; the earlier
        // word is flushed first to keep the ids in text order.
        flush(begin);
        word = begin;
        flush(at);
        word = at;
      }
    }
    // The last word has no separator after it, so it is still waiting here.
    if (at >= normal.size()) flush(normal.size());
    return open;
  }

  std::vector<std::int64_t> encode(std::string_view text) const {
    std::vector<std::int64_t> ids(before);
    // Can't wrap below zero, since the constructor refuses a max_length under before + after + 1.
    // With 512 and one id on each side, the text gets up to 510.
    const std::size_t limit = max_length - after.size();
    // The special tokens written out in the text ("[SEP]") are those tokens, as the model's own
    // tokenizer reads them; the text between them is read as plain text.
    std::size_t from = 0;
    bool open = true;
    while (open) {
      // The earliest special token from here on wins. npos is the largest value, so one that
      // doesn't occur can't win, and of two at the same place the first in specials is taken.
      std::size_t best = std::string_view::npos;
      const Special* found = nullptr;
      if (!specials.empty())
        for (const auto& sp : specials)
          if (auto at = text.find(sp.content, from); at < best) best = at, found = &sp;
      if (!found) {
        open = encode_plain(text.substr(from), ids, limit);
        break;
      }
      // (White space beside it gives no token either way, so its strip flags change nothing.)
      open = encode_plain(text.substr(from, best - from), ids, limit);
      if (open) {
        ids.push_back(found->id);
        open = ids.size() < limit;
      }
      from = best + found->content.size();
    }
    // Added whatever ended the loop, so a cut text still has its closing ids, and an empty text
    // gives the frame alone.
    ids.insert(ids.end(), after.begin(), after.end());
    return ids;
  }
};

Tokenizer::Tokenizer(const TokenizerFiles& files) : impl_(std::make_unique<Impl>()) {
  // The order matters: the vocabulary is filled before id_of looks up special tokens in it, and
  // the frame is known before the length check counts it.
  Impl& t = *impl_;
  json tok = parse(files.tokenizer_json, "tokenizer.json");
  json config = parse(files.config_json, "config.json");
  json special = parse(files.special_tokens_map_json, "special_tokens_map.json");
  json tok_config = parse(files.tokenizer_config_json, "tokenizer_config.json");
  if (!tok.is_object()) throw TokenizerError("tokenizer.json holds no tokenizer");

  const json& model = tok.value("model", json::object());
  if (!model.is_object() || model.value("type", "WordPiece") != "WordPiece")
    throw TokenizerError("tokenizer.json does not describe a WordPiece model");
  const json& vocab = model.value("vocab", json::object());
  if (!vocab.is_object() || vocab.empty()) throw TokenizerError("tokenizer.json holds no vocabulary");
  if (model.contains("continuing_subword_prefix") && model["continuing_subword_prefix"].is_string())
    t.prefix = model["continuing_subword_prefix"].get<std::string>();
  if (model.contains("max_input_chars_per_word") && model["max_input_chars_per_word"].is_number_unsigned())
    t.max_word_chars = model["max_input_chars_per_word"].get<std::size_t>();
  for (const auto& [piece, id] : vocab.items()) {
    // An id is also an index into names, so a negative one can't be stored and a huge one would
    // make the resize below allocate that many strings.
    if (!id.is_number_integer() || id.get<std::int64_t>() < 0 || id.get<std::int64_t>() > 10'000'000)
      throw TokenizerError(fmt::format("the vocabulary's id of {} is not usable", piece));
    auto n = id.get<std::int64_t>();
    t.vocab.emplace(piece, n);
    // "##ing" is also kept as "ing"; the strict size test leaves out a piece that is just the
    // prefix, which would give an empty key.
    if (!t.prefix.empty() && piece.size() > t.prefix.size() && piece.compare(0, t.prefix.size(), t.prefix) == 0)
      t.continuation.emplace(piece.substr(t.prefix.size()), n);
    // Ids may come in any order and with gaps; a gap keeps an empty name.
    if (static_cast<std::size_t>(n) >= t.names.size()) t.names.resize(static_cast<std::size_t>(n) + 1);
    t.names[static_cast<std::size_t>(n)] = piece;
  }
  std::string unk = model.value("unk_token", token_text(special, "unk_token").value_or("[UNK]"));
  t.unk = t.id_of(unk, "unknown-word");

  const json& norm = tok.value("normalizer", json());
  if (norm.is_object()) {
    if (norm.value("type", "") != "BertNormalizer")
      throw TokenizerError("tokenizer.json asks for a normaliser other than BERT's");
    t.clean_text = flag(norm, "clean_text", true);
    t.chinese = flag(norm, "handle_chinese_chars", true);
    t.lowercase = flag(norm, "lowercase", true);
    t.strip_accents = flag(norm, "strip_accents", t.lowercase);  // null follows lower-casing
  } else {
    t.lowercase = flag(tok_config, "do_lower_case", true);
    t.strip_accents = t.lowercase;
  }
  const json& pre = tok.value("pre_tokenizer", json());
  if (pre.is_object() && pre.value("type", "") != "BertPreTokenizer")
    throw TokenizerError("tokenizer.json asks for a pre-tokeniser other than BERT's");

  // The frame of one text: a template, BERT's own processing, or the special-token map.
  const json& post = tok.value("post_processor", json());
  std::string post_type = post.is_object() ? post.value("type", "") : "";
  if (post_type == "TemplateProcessing") {
    // Special tokens ahead of the text's place go to before, later ones to after: a template of
    // [CLS], the text and [SEP] gives one id on each side.
    bool seen = false;
    for (const auto& piece : post.value("single", json::array())) {
      if (piece.contains("Sequence")) {
        seen = true;
        t.type = piece["Sequence"].value("type_id", 0);
      } else if (piece.contains("SpecialToken")) {
        std::string name = piece["SpecialToken"].value("id", "");
        const json& specials = post.value("special_tokens", json::object());
        std::vector<std::int64_t> ids;
        if (specials.contains(name) && specials[name].contains("ids"))
          ids = specials[name]["ids"].get<std::vector<std::int64_t>>();
        else ids.push_back(t.id_of(name, "special"));
        auto& side = seen ? t.after : t.before;
        side.insert(side.end(), ids.begin(), ids.end());
      }
    }
    if (!seen) throw TokenizerError("tokenizer.json's template has no place for the text");
  } else if (post_type == "BertProcessing" || post_type == "RobertaProcessing") {
    // Each entry is a pair of text and id, such as ["[SEP]", 102], so index 1 is the id.
    t.before.push_back(post.at("cls").at(1).get<std::int64_t>());
    t.after.push_back(post.at("sep").at(1).get<std::int64_t>());
  } else if (post_type.empty()) {
    t.before.push_back(t.id_of(token_text(special, "cls_token").value_or("[CLS]"), "start"));
    t.after.push_back(t.id_of(token_text(special, "sep_token").value_or("[SEP]"), "end"));
  } else {
    throw TokenizerError(fmt::format("tokenizer.json asks for an unknown post-processor {}", post_type));
  }

  // The smallest limit wins: 512 with 256 in one file gives 256. A missing key or a value that
  // isn't an unsigned integer, such as one too large for 64 bits, which is parsed as
  // floating-point, changes nothing.
  auto lower_to = [&](const json& object, const char* key) {
    if (object.is_object() && object.contains(key) && object[key].is_number_unsigned())
      t.max_length = std::min(t.max_length, object[key].get<std::size_t>());
  };
  lower_to(tok.value("truncation", json()), "max_length");
  lower_to(tok_config, "model_max_length");
  lower_to(config, "max_position_embeddings");
  if (t.max_length < t.before.size() + t.after.size() + 1)
    throw TokenizerError("the model's length leaves no room for text");

  // The first usable source wins: the padding settings, the pad token's id in the vocabulary, then
  // config.json; with none of them pad stays 0.
  const json& padding = tok.value("padding", json());
  if (padding.is_object() && padding.contains("pad_id") && padding["pad_id"].is_number_integer())
    t.pad = padding["pad_id"].get<std::int64_t>();
  else if (auto name = token_text(special, "pad_token"); name && t.vocab.count(*name)) t.pad = t.vocab.at(*name);
  else if (config.is_object() && config.contains("pad_token_id") && config["pad_token_id"].is_number_integer())
    t.pad = config["pad_token_id"].get<std::int64_t>();

  for (const auto& added : tok.value("added_tokens", json::array())) {
    if (!added.is_object() || !added.contains("content") || !added["content"].is_string() || !added.contains("id"))
      continue;
    // An empty text would be found at any position without moving encode forward, so it is left
    // out below.
    std::string content = added["content"].get<std::string>();
    // Tokens matched after normalising are found by the vocabulary anyway.
    if (content.empty() || flag(added, "normalized", false) || !added["id"].is_number_integer()) continue;
    t.specials.push_back({content, added["id"].get<std::int64_t>()});
  }

  UErrorCode status = U_ZERO_ERROR;
  t.nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) throw TokenizerError("Unicode decomposition is not available");
}

// Defaulted here, where Impl is complete, as unique_ptr needs to delete it. A moved-from Tokenizer
// holds no Impl: it may be destroyed or assigned to, but not asked for anything.
Tokenizer::~Tokenizer() = default;
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;

std::vector<std::int64_t> Tokenizer::encode(std::string_view text) const { return impl_->encode(text); }

// An id outside the names is shown as its number, so the result has one entry for each id.
std::vector<std::string> Tokenizer::tokens(const std::vector<std::int64_t>& ids) const {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (auto id : ids)
    out.push_back(id >= 0 && static_cast<std::size_t>(id) < impl_->names.size()
                      ? impl_->names[static_cast<std::size_t>(id)]
                      : std::to_string(id));
  return out;
}

std::size_t Tokenizer::max_length() const { return impl_->max_length; }
std::int64_t Tokenizer::pad_id() const { return impl_->pad; }
std::int64_t Tokenizer::type_id() const { return impl_->type; }
std::string Tokenizer::normalise(std::string_view text) const { return impl_->normalise(text); }

}  // namespace narv::embed
