/*
 * Carries option structs, documents and messages between C++ and JSON. For the two option structs
 * that go both ways, to_json writes the same keys that the read function looks up, and enum fields
 * travel as words instead of numbers. A read function default-constructs its result, hands
 * json::Record one lambda per key, and returns the result after read(n). The lambdas write through
 * references to that local, so a Record must not outlive the function that built it.
 */
#include "narv/testing/service_args.hpp"

#include <nlohmann/json.hpp>

namespace narv::testing::args {
namespace {

// Gives the list read a one-argument shape, so that read_video_job_options can pass it to
// json::read_optional as the reader for a whole list.
std::vector<std::string> read_words(const json::Node& n) { return json::read_list(n, json::read_string); }

}  // namespace

json::SortedJson to_json(const api::ExtractOptions& o) {
  return {{"chunks", o.chunks},
          {"count_tokens", o.count_tokens},
          {"enrich", o.enrich},
          {"summarise", o.summarise},
          {"summary_length", api::to_string(o.summary_length)},
          {"window", o.window}};
}

json::SortedJson to_json(const api::PiiOptions& o) {
  return {{"audio", api::to_string(o.audio)},
          {"category_group", api::to_string(o.category_group)},
          {"exclude_words", o.exclude_words},
          {"faces", o.faces},
          {"image_style", api::to_string(o.image_style)},
          {"include_words", o.include_words}};
}

json::SortedJson to_json(const std::vector<api::FileUpload>& files) {
  // The explicit array makes an empty list come out as []; a default-constructed value would be
  // written as null.
  json::SortedJson out = json::SortedJson::array();
  for (const auto& f : files) out.push_back(json::SortedJson(f.to_json()));
  return out;
}

api::ExtractOptions read_extract_options(const json::Node& n) {
  // A field whose lambda does not run stays as the constructor left it, so the defaults belong to
  // api::ExtractOptions and are not repeated here.
  api::ExtractOptions o;
  json::Record("struct ExtractOptions")
      .optional("chunks", [&](const json::Node& v) { o.chunks = json::read_bool(v); })
      .optional("enrich", [&](const json::Node& v) { o.enrich = json::read_bool(v); })
      .optional("window", [&](const json::Node& v) { o.window = static_cast<std::uint32_t>(json::read_u64(v)); })
      .optional("summarise", [&](const json::Node& v) { o.summarise = json::read_bool(v); })
      .optional("summary_length", [&](const json::Node& v) { o.summary_length = api::read_summary_length(v); })
      .optional("count_tokens", [&](const json::Node& v) { o.count_tokens = json::read_bool(v); })
      .read(n);
  return o;
}

// Enum words go through the api readers, the counterparts of the api::to_string calls in to_json
// above; a new enum field needs both.
api::PiiOptions read_pii_options(const json::Node& n) {
  api::PiiOptions o;
  json::Record("struct PiiOptions")
      .optional("include_words", [&](const json::Node& v) { o.include_words = read_words(v); })
      .optional("exclude_words", [&](const json::Node& v) { o.exclude_words = read_words(v); })
      .optional("faces", [&](const json::Node& v) { o.faces = json::read_bool(v); })
      .optional("audio", [&](const json::Node& v) { o.audio = api::read_audio_mode(v); })
      .optional("image_style", [&](const json::Node& v) { o.image_style = api::read_image_style(v); })
      .optional("category_group", [&](const json::Node& v) { o.category_group = api::read_pii_group(v); })
      .read(n);
  return o;
}

// Here "chunks" is a list of strings, while the key of the same name in ExtractOptions is a
// boolean.
api::TextDocument read_text_document(const json::Node& n) {
  api::TextDocument d;
  json::Record("struct TextDocument")
      .required("filename", [&](const json::Node& v) { d.filename = json::read_string(v); })
      .required("chunks", [&](const json::Node& v) { d.chunks = read_words(v); })
      .read(n);
  return d;
}

api::ChatDocument read_chat_document(const json::Node& n) {
  api::ChatDocument d;
  json::Record("struct ChatDocument")
      .required("filename", [&](const json::Node& v) { d.filename = json::read_string(v); })
      .required("text", [&](const json::Node& v) { d.text = json::read_string(v); })
      .read(n);
  return d;
}

api::ChatMessage read_chat_message(const json::Node& n) {
  api::ChatMessage m;
  // json::read_variant yields the position of the word in the list: "user" is 0 and becomes
  // Role::User, "assistant" is 1 and takes the other branch. Reordering the list without changing
  // the comparison would swap the two roles.
  json::Record("struct ChatMessage")
      .required("role",
                [&](const json::Node& v) {
                  m.role = json::read_variant(v, {"user", "assistant"}) == 0 ? api::Role::User : api::Role::Assistant;
                })
      .required("content", [&](const json::Node& v) { m.content = json::read_string(v); })
      .read(n);
  return m;
}

api::KindSpec read_kind_spec(const json::Node& n) {
  api::KindSpec k;
  json::Record("struct KindSpec")
      .required("name", [&](const json::Node& v) { k.name = json::read_string(v); })
      .optional("description", [&](const json::Node& v) { k.description = json::read_string(v); })
      .read(n);
  return k;
}

api::VideoJobOptions read_video_job_options(const json::Node& n) {
  api::VideoJobOptions o;
  // The category group and both word lists go through json::read_optional, unlike the same keys in
  // read_pii_options, which are read directly. The remaining three keys are read as they are
  // there.
  json::Record("struct VideoJobOptions")
      .optional("audio", [&](const json::Node& v) { o.audio = api::read_audio_mode(v); })
      .optional("faces", [&](const json::Node& v) { o.faces = json::read_bool(v); })
      .optional("image_style", [&](const json::Node& v) { o.image_style = api::read_image_style(v); })
      .optional("category_group",
                [&](const json::Node& v) { o.category_group = json::read_optional(v, api::read_pii_group); })
      .optional("include_words", [&](const json::Node& v) { o.include_words = json::read_optional(v, read_words); })
      .optional("exclude_words", [&](const json::Node& v) { o.exclude_words = json::read_optional(v, read_words); })
      .read(n);
  return o;
}

}  // namespace narv::testing::args
