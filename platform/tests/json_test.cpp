#include "narv/platform/json.hpp"
#include "narv/platform/json_pieces.hpp"
#include "narv/platform/utf8.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace narv;

namespace {

struct Pair {
  std::string name;
  std::int64_t count = 0;
  std::optional<std::string> note;
};

Pair read_pair(const json::Node& n, json::Record::Form form = json::Record::Form::ObjectOnly) {
  Pair p;
  json::Record("struct Pair")
      .required("name", [&](const json::Node& v) { p.name = json::read_string(v); })
      .required("count", [&](const json::Node& v) { p.count = json::read_i64(v); })
      .optional(
          "note", [&](const json::Node& v) { p.note = json::read_optional(v, json::read_string); }, false)
      .read(n, form);
  return p;
}

std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const json::Error& e) {
    return e.what();
  }
  return "(no failure)";
}

}  // namespace

TEST(JsonReader, SyntaxFailuresNameTheProblemAndWhereTheReaderStopped) {
  struct Case {
    std::string text, message;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul!", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[\n  1,\n  @]", "expected value at line 3 column 3"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {std::string(129, '['), "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of([&] { json::parse(c.text); }), c.message) << c.text;
}

TEST(JsonReader, TrailingWhiteSpaceIsAccepted) {
  EXPECT_NO_THROW(json::parse(" {\"a\": [1, 2.5, \"x\", true, null]} \n\t\r "));
}

TEST(JsonReader, StringsDecodeEscapesAndSurrogatePairs) {
  auto n = json::parse(R"(["a\"b\\c\/\n", "\u00e9\ud83d\ude00", "ç"])");
  EXPECT_EQ(n.items()[0].string(), "a\"b\\c/\n");
  EXPECT_EQ(n.items()[1].string(), "é😀");
  EXPECT_EQ(n.items()[2].string(), "ç");
}

TEST(JsonReader, TypedReadersReportTheValueTheyMetAndWhereItEnded) {
  struct Case {
    std::string text;
    std::function<void(const json::Node&)> read;
    std::string message;
  };
  auto field = [](std::function<void(const json::Node&)> read) {
    return [read](const json::Node& n) { read(*n.find("a")); };
  };
  // clang-format off
  const std::vector<Case> cases = {
      {R"({"a": 5})", field([](auto& n) { json::read_string(n); }),
       "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"a": null})", field([](auto& n) { json::read_string(n); }),
       "invalid type: null, expected a string at line 1 column 10"},
      {R"({"a": [1]})", field([](auto& n) { json::read_string(n); }),
       "invalid type: sequence, expected a string at line 1 column 6"},
      {R"({"a": {}})", field([](auto& n) { json::read_bool(n); }),
       "invalid type: map, expected a boolean at line 1 column 6"},
      {"{\n  \"a\": 1.5\n}", field([](auto& n) { json::read_i64(n); }),
       "invalid type: floating point `1.5`, expected i64 at line 2 column 10"},
      {R"({"a": 1e2})", field([](auto& n) { json::read_i64(n); }),
       "invalid type: floating point `100.0`, expected i64 at line 1 column 9"},
      {R"({"a": 2.0})", field([](auto& n) { json::read_i64(n); }),
       "invalid type: floating point `2.0`, expected i64 at line 1 column 9"},
      {R"({"a": 9223372036854775808})", field([](auto& n) { json::read_i64(n); }),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25"},
      {R"({"a": -1})", field([](auto& n) { json::read_u64(n); }),
       "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"a": "x\ny"})", field([](auto& n) { json::read_f64(n); }),
       "invalid type: string \"x\\ny\", expected f64 at line 1 column 12"},
      {R"({"a": true})", field([](auto& n) { json::read_list(n, json::read_string); }),
       "invalid type: boolean `true`, expected a sequence at line 1 column 10"},
      {R"({"a": "Medium"})", field([](auto& n) { json::read_variant(n, {"short", "medium", "long"}); }),
       "unknown variant `Medium`, expected one of `short`, `medium`, `long` at line 1 column 14"},
      {R"({"a": "x"})", field([](auto& n) { json::read_variant(n, {"bleep", "mute"}); }),
       "unknown variant `x`, expected `bleep` or `mute` at line 1 column 9"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(failure_of([&] { c.read(json::parse(c.text)); }), c.message) << c.text;
}

TEST(JsonReader, NumbersKeepTheirKind) {
  auto n = json::parse("[3, -4, 18446744073709551615, 18446744073709551616, 2.5]");
  EXPECT_EQ(json::read_i64(n.items()[0]), 3);
  EXPECT_EQ(json::read_i64(n.items()[1]), -4);
  EXPECT_EQ(json::read_u64(n.items()[2]), 18446744073709551615u);
  EXPECT_EQ(n.items()[3].type(), json::Type::Float);  // beyond 64 bits
  EXPECT_DOUBLE_EQ(json::read_f64(n.items()[0]), 3.0);
  EXPECT_DOUBLE_EQ(json::read_f64(n.items()[4]), 2.5);
}

TEST(JsonRecord, ReadsObjectsByKeyAndSkipsUndeclaredKeys) {
  auto p = read_pair(json::parse(R"({"extra": {"deep": [1, {"x": null}]}, "count": 2, "name": "a"})"));
  EXPECT_EQ(p.name, "a");
  EXPECT_EQ(p.count, 2);
  EXPECT_EQ(p.note, std::nullopt);
  EXPECT_EQ(read_pair(json::parse(R"({"name": "a", "count": 2, "note": null})")).note, std::nullopt);
  EXPECT_EQ(read_pair(json::parse(R"({"name": "a", "count": 2, "note": "n"})")).note, "n");
}

TEST(JsonRecord, FailuresNameTheFieldOrTheRecord) {
  using Form = json::Record::Form;
  struct Case {
    std::string text;
    Form form;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"name": "x"})", Form::ObjectOnly, "missing field `count` at line 1 column 13"},
      {R"({"name": "x", "name": "y", "count": 1})", Form::ObjectOnly, "duplicate field `name` at line 1 column 20"},
      {R"("pair")", Form::ObjectOnly, "invalid type: string \"pair\", expected struct Pair at line 1 column 6"},
      {R"(["x", 1])", Form::ObjectOnly, "invalid type: sequence, expected struct Pair at line 1 column 0"},
      {R"(["x"])", Form::ObjectOrArray, "invalid length 1, expected struct Pair with 3 elements at line 1 column 5"},
      {R"(["x", 1, null, 4])", Form::ObjectOrArray, "trailing characters at line 1 column 16"},
      {"{\"name\": \"x\",\n \"count\": \"1\"}", Form::ObjectOnly,
       "invalid type: string \"1\", expected i64 at line 2 column 13"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure_of([&] { read_pair(json::parse(c.text), c.form); }), c.message) << c.text;
}

TEST(JsonRecord, ArrayFormFillsFieldsInDeclaredOrder) {
  auto full = read_pair(json::parse(R"(["x", 1, "n"])"), json::Record::Form::ObjectOrArray);
  EXPECT_EQ(full.name, "x");
  EXPECT_EQ(full.note, "n");
  // A field with a default may be left off the end.
  auto short_form = read_pair(json::parse(R"(["x", 1])"), json::Record::Form::ObjectOrArray);
  EXPECT_EQ(short_form.note, std::nullopt);
}

TEST(JsonWriter, CompactAndPrettyFormsKeepKeyOrder) {
  json::Json v = json::Json::object();
  v["b"] = 1;
  v["a"] = json::Json::array({1.0, "x\n\"y\"\x01", nullptr, true});
  v["empty"] = json::Json::object();
  v["none"] = json::Json::array();
  EXPECT_EQ(json::dump(v), R"({"b":1,"a":[1.0,"x\n\"y\"\u0001",null,true],"empty":{},"none":[]})");
  EXPECT_EQ(json::dump_pretty(v),
            "{\n  \"b\": 1,\n  \"a\": [\n    1.0,\n    \"x\\n\\\"y\\\"\\u0001\",\n    null,\n    true\n  ],\n"
            "  \"empty\": {},\n  \"none\": []\n}");
  json::SortedJson sorted = {{"b", 1}, {"a", 2}, {"B", 3}};
  EXPECT_EQ(json::dump(sorted), R"({"B":3,"a":2,"b":1})");
}

TEST(JsonWriter, StringsEscapeExactlyWhatTheyMust) {
  struct Case {
    std::string text, written;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text, \u00e9t\u00e9 \U0001F600", "\"plain text, \u00e9t\u00e9 \U0001F600\""},
      {"\"\\/", R"("\"\\/")"},
      {std::string("a\0b\x1f\x7f", 5), R"("a\u0000b\u001f")"},
      {"\b\f\n\r\tend", R"("\b\f\n\r\tend")"},
      {"\"start and end\"", R"("\"start and end\"")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::dump(json::Json(c.text)), c.written);
    std::string appended = "[";
    json::append_string(appended, c.text);
    EXPECT_EQ(appended, "[" + c.written);
    EXPECT_EQ(json::parse(c.written).string(), c.text);
  }
  EXPECT_THROW(json::dump(json::Json(std::string("\xff"))), std::runtime_error);
}

TEST(JsonWriter, FloatsUseTheirShortestRoundTripForm) {
  struct Case {
    double value;
    std::string text;
  };
  // clang-format off
  const std::vector<Case> cases = {{1.0, "1.0"},        {0.1, "0.1"},         {-0.0, "-0.0"},
                                   {1e20, "1e20"},      {1e16, "1e16"},       {1e15, "1000000000000000.0"},
                                   {1.5e-7, "1.5e-7"},  {0.0001, "0.0001"},   {1e-5, "0.00001"},
                                   {123.456, "123.456"}, {1.2345678901234568e20, "1.2345678901234568e20"}};
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(json::dump(json::Json(c.value)), c.text);
  EXPECT_EQ(json::dump(json::Json(std::nan(""))), "null");
}

TEST(JsonWriter, RefusesInvalidUtf8) { EXPECT_THROW(json::dump(json::Json("\xff")), std::runtime_error); }

TEST(JsonPieces, JoinedPutsEachPieceWhereItsMarkerStands) {
  auto piece = json::plain_piece;
  auto big = piece(R"("a \"{\"__narvPiece\":0}\" inside a text")");
  json::Json v = json::Json::object();
  v["first"] = json::piece_marker(0);
  v["text"] = R"(looks like {"__narvPiece":1} but is a string)";
  v["list"] = json::Json::array({json::piece_marker(1), json::piece_marker(0), 3});
  json::PiecedText pieced{json::dump(v), {big, piece("[1,2]")}};
  EXPECT_EQ(pieced.skeleton, R"({"first":{"__narvPiece":0},"text":"looks like {\"__narvPiece\":1} but is a string",)"
                             R"("list":[{"__narvPiece":1},{"__narvPiece":0},3]})");
  EXPECT_EQ(
      pieced.joined(),
      R"({"first":"a \"{\"__narvPiece\":0}\" inside a text",)"
      R"("text":"looks like {\"__narvPiece\":1} but is a string","list":[[1,2],"a \"{\"__narvPiece\":0}\" inside a text",3]})");
  std::vector<std::size_t> order;
  pieced.for_each_marker([&](std::size_t n, std::size_t, std::size_t) { order.push_back(n); });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 0}));
  EXPECT_EQ((json::PiecedText{"[1]", {}}).joined(), "[1]");
  EXPECT_THROW((json::PiecedText{R"([{"__narvPiece":2}])", {big}}).joined(), std::logic_error);

  // A piece with pieces of its own is joined with them, its markers naming its own pieces.
  auto inner = std::make_shared<const json::PiecedText>(
      json::PiecedText{R"({"t":{"__narvPiece":1},"u":{"__narvPiece":0}})", {piece("1"), big}});
  json::PiecedText outer{R"([{"__narvPiece":0},{"__narvPiece":1},{"__narvPiece":0}])", {inner, piece("[2]")}};
  const std::string joined_inner = R"({"t":"a \"{\"__narvPiece\":0}\" inside a text","u":1})";
  EXPECT_EQ(outer.joined(), "[" + joined_inner + ",[2]," + joined_inner + "]");
}

TEST(JsonPieces, AsciiFormIsTheSameValueInAsciiAlone) {
  // Curly quotes, an accent, a character past U+FFFF (a surrogate pair), the line separator,
  // in strings and keys, next to escapes the text had already.
  const std::string text = "{\"caf\u00e9\":[\"it\u2019s \\\"\U0001F600\\\" \u2028\",1.5,null]}";
  std::string out = "[";
  json::append_ascii(out, text);
  EXPECT_EQ(out, R"([{"caf\u00e9":["it\u2019s \"\ud83d\ude00\" \u2028",1.5,null]})");
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  EXPECT_EQ(json::parse(out.substr(1)).to_json(), json::parse(text).to_json());
  std::string plain;
  json::append_ascii(plain, R"("plain")");
  EXPECT_EQ(plain, R"("plain")");
}

// Every run of `list`, none when it fails.
std::optional<std::vector<std::string_view>> runs_of(std::string_view list, std::size_t bytes) {
  json::ListRuns cutter(list);
  std::vector<std::string_view> runs;
  while (auto run = cutter.next(bytes)) runs.push_back(*run);
  if (cutter.failed()) return std::nullopt;
  return runs;
}

TEST(JsonPieces, AListIsCutBetweenItsItemsAlone) {
  // Strings holding what a cut looks for (commas, brackets, escaped quotes, a backslash last),
  // nested lists and objects, and every kind of value.
  const std::string list =
      R"([{"a":"x,y]},{"},"q\"],[\\",[1,[2,3]],-1.5e3,true,false,null,{"b":{"c":[]}},"__proto__"])";
  struct Case {
    std::size_t bytes;
    std::size_t runs;
  };
  for (auto c : {Case{0, 9}, Case{1, 9}, Case{12, 5}, Case{10000, 1}}) {
    SCOPED_TRACE(c.bytes);
    auto runs = runs_of(list, c.bytes);
    ASSERT_TRUE(runs);
    EXPECT_EQ(runs->size(), c.runs);
    std::string joined;
    for (std::size_t i = 0; i < runs->size(); ++i) {
      if (i + 1 < runs->size()) {
        EXPECT_GE((*runs)[i].size(), c.bytes);
      }
      EXPECT_TRUE(nlohmann::json::parse("[" + std::string((*runs)[i]) + "]").is_array());
      joined += (i ? "," : "") + std::string((*runs)[i]);
    }
    EXPECT_EQ("[" + joined + "]", list);
  }
  EXPECT_EQ(runs_of(" [ 1 ,\n2 ]\n", 0), (std::vector<std::string_view>{" 1 ", "\n2 "}));
  EXPECT_EQ(runs_of("[]", 0), std::vector<std::string_view>{});
  EXPECT_EQ(runs_of("[ ]", 0), std::vector<std::string_view>{});
  EXPECT_EQ(runs_of(R"([{"x":"__proto__"}])", 0), std::vector<std::string_view>{R"({"x":"__proto__"})"});
}

TEST(JsonPieces, AListIsCutOnlyWhenAScriptReadsItAsJsonDoes) {
  for (const char* text : {"",
                           "{}",
                           R"("x")",
                           "1",
                           "[1",
                           "[1]]",
                           "[1] x",
                           "[{]}",
                           R"(["open])",
                           "[nulls]",
                           "[true1]",
                           "[self]",
                           "[1,alert(1)]",
                           "[Infinity]",
                           "[.5]",
                           "[1,e]",
                           "[\"\xc3\xa9\",\xc3\xa9]",
                           R"([{"__proto__":1}])",
                           R"([{"a":{"__proto__" :[]}}])",
                           R"([{"\u005f_proto__":1}])",
                           R"([{"__pr\u006fto__":1}])"})
    EXPECT_FALSE(runs_of(text, 0)) << text;
}

TEST(JsonPieces, BytesFormHoldsEachStringsUtf8BytesAsItsCharacters) {
  // Each string read from the bytes form, its characters taken as bytes, is the string's UTF-8.
  auto as_bytes = [](const nlohmann::json& v, auto&& self) -> nlohmann::json {
    if (v.is_string()) {
      const auto chars = v.get<std::string>();
      std::string bytes;
      for (std::size_t at = 0; at < chars.size();) {
        char32_t c = platform::utf8::next_code_point(chars, at);
        EXPECT_LE(c, 0xFFu);
        bytes += static_cast<char>(c);
      }
      return bytes;
    }
    nlohmann::json out = v;
    if (v.is_array())
      for (std::size_t i = 0; i < v.size(); ++i) out[i] = self(v[i], self);
    if (v.is_object()) {
      out = nlohmann::json::object();
      for (const auto& [k, item] : v.items()) {
        const std::string key = self(nlohmann::json(k), self);
        out[key] = self(item, self);
      }
    }
    return out;
  };
  const std::string text = R"({"café":["it’s \"😀\" \\u2028 \u0001",1.5,null]})";
  std::string out = "[";
  ASSERT_TRUE(json::append_bytes_ascii(out, text));
  EXPECT_EQ(out,
            R"([{"caf\u00c3\u00a9":["it\u00e2\u0080\u0099s \"\u00f0\u009f\u0098\u0080\" \\u2028 \u0001",1.5,null]})");
  EXPECT_EQ(as_bytes(nlohmann::json::parse(out.substr(1)), as_bytes), nlohmann::json::parse(text));
  // An escape past ASCII of the text's own is no byte: nothing is written.
  for (const char* own : {R"(["\u2019 and more"])", R"(["\u00e9"])", R"(["\u0080"])"}) {
    std::string none = "x";
    EXPECT_FALSE(json::append_bytes_ascii(none, own)) << own;
    EXPECT_EQ(none, "x");
  }
}

TEST(JsonReader, NodesConvertToDocuments) {
  auto v = json::parse(R"({"z": [1, -2, 2.5, "s", false, null], "a": {}})").to_json();
  EXPECT_EQ(json::dump(v), R"({"z":[1,-2,2.5,"s",false,null],"a":{}})");
}

TEST(JsonReader, FindRefusesAKeyGivenTwiceAsRecordsDo) {
  auto n = json::parse(R"({"a":1,"b":2,"a":3})");
  EXPECT_EQ(n.find("b")->number_text(), "2");
  EXPECT_FALSE(n.find("c"));
  try {
    n.find("a");
    ADD_FAILURE() << "a key given twice was found";
  } catch (const json::Error& e) {
    EXPECT_STREQ(e.what(), "duplicate field `a` at line 1 column 16");
  }
  EXPECT_THROW(n.to_json(), json::Error);
}

TEST(JsonReader, FindLastTakesTheLastOfAKeyGivenTwice) {
  struct Case {
    const char* document;
    const char* key;
    std::optional<std::string> value;  // the member's text, or none
  };
  // clang-format off
  const Case cases[] = {
      {R"({"a":1,"b":2,"a":3})", "a",  "3"},
      {R"({"a":1,"b":2,"a":3})", "b",  "2"},
      {R"({"a":1})",             "c",  std::nullopt},
      {R"({"a":{"c":1}})",       "c",  std::nullopt},
      {R"([{"a":1}])",           "a",  std::nullopt},
      {R"("a")",                 "a",  std::nullopt},
      {R"({"a":[1,{"a":2}],"b":{"a":4}})", "a", "[1,{\"a\":2}]"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto found = json::parse(c.document).find_last(c.key);
    EXPECT_EQ(found ? std::optional(json::dump(found->to_json())) : std::nullopt, c.value) << c.document;
  }
}

TEST(JsonReader, NumbersRoundCorrectlyAtBothEndsOfTheRange) {
  const std::string zeros(400, '0');
  struct Case {
    std::string text;
    std::optional<double> value;  // none: "number out of range"
  };
  const Case cases[] = {
      {"1" + zeros + "e-1", std::nullopt},  // about 1e399
      {"1" + zeros, std::nullopt},
      {"-1" + zeros + ".5", std::nullopt},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"0." + zeros + "1", 0.0},
      {"-0." + zeros + "1", -0.0},
      {"-1e-400", -0.0},
      {"1e-400", 0.0},
      {"0." + zeros + "1e400", 0.1},
      {"1e-310", 1e-310},                                    // a subnormal, not zero
      {"-4.9e-324", -4.9406564584124654e-324},               // the smallest subnormal
      {"2.4703282292062328e-324", 4.9406564584124654e-324},  // just above half of it rounds up
      {"2.4703282292062327e-324", 0.0},                      // just below rounds down
  };
  for (const auto& c : cases) {
    if (!c.value) {
      try {
        json::parse(c.text);
        ADD_FAILURE() << c.text.substr(0, 40) << " was read";
      } catch (const json::Error& e) {
        EXPECT_EQ(e.problem(), "number out of range") << c.text.substr(0, 40);
      }
      continue;
    }
    double got = json::read_f64(json::parse(c.text));
    EXPECT_EQ(got, *c.value) << c.text.substr(0, 40);
    EXPECT_EQ(std::signbit(got), std::signbit(*c.value)) << c.text.substr(0, 40);
  }
}

TEST(JsonReader, PositionsCountLinesAndBytesAcrossADocument) {
  const std::string text = "{\n  \"a\": 1,\n  \"list\": [\"x\\ny\", {\"k\": true}, []],\n  \"é\": null\n}";
  auto root = json::parse(text);
  EXPECT_EQ(root.before().line, 1u);
  EXPECT_EQ(root.end().line, 5u);
  EXPECT_EQ(root.end().column, 1u);
  try {
    json::read_string(*root.find("a"));
    ADD_FAILURE();
  } catch (const json::Error& e) {
    EXPECT_STREQ(e.what(), "invalid type: integer `1`, expected a string at line 2 column 8");
  }
  auto list = root.find("list")->items();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].string(), "x\ny");
  EXPECT_EQ(list[0].end().column, 17u);
  EXPECT_TRUE(list.at(1).find("k")->boolean());
  EXPECT_TRUE(list[2].items().empty());
  EXPECT_THROW(list.at(3), std::out_of_range);
  auto members = root.members();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[2].key, "é");
  EXPECT_EQ(members[2].key_end.line, 4u);
  EXPECT_EQ(members[2].key_end.column, 6u);
  EXPECT_TRUE(members[2].value.is_null());
  // A node keeps its document: it outlives the root it came from.
  json::Node kept = [] { return json::parse(R"({"deep":[[["z"]]]})").find("deep")->items()[0]; }();
  EXPECT_EQ(json::dump(kept.to_json()), R"([["z"]])");
  EXPECT_TRUE(json::Node().is_null());
}
