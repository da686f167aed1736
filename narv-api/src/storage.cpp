/*
 * Turns JSON replies about redactions, stored documents and share links into records. Each read
 * fills a local record through a json::Record table whose callbacks write straight into its
 * fields, then returns it; each parse runs such a reader over a whole reply body. Two local
 * readers add checks of their own to share links, so a link with an unfit URL or download limit
 * fails the whole read instead of giving a half-usable record.
 */
#include "narv/api/storage.hpp"

#include <fmt/format.h>

#include "record_fields.hpp"

namespace narv::api {

using namespace fields;
using Form = json::Record::Form;

namespace {

// A link is handed to other people: it must not travel in the clear, unless it stays on this machine.
platform::Url read_share_url(const json::Node& n) {
  // The steps go from string to URL to scheme, and each failure is reported at this node. An http
  // URL to another host parses well but is refused by the last check.
  const std::string text = json::read_string(n);
  std::string_view reason;
  auto url = platform::Url::parse(text, &reason);
  if (!url) json::fail_custom(n, std::string(reason));
  if (!url->is_secure_or_loopback()) json::fail_custom(n, fmt::format("not an https URL: {}", url->str()));
  return *url;
}

// A download limit below zero would be shown as "after -3 downloads": no link allows that.
std::int64_t read_download_limit(const json::Node& n) {
  // Zero passes and -1 is refused. A null limit does not get here: into_opt turns it into none
  // first.
  std::int64_t limit = json::read_i64(n);
  if (limit < 0) json::fail_custom(n, "invalid value: a download limit below zero");
  return limit;
}

}  // namespace

RedactionResult RedactionResult::read(const json::Node& n) {
  RedactionResult r;
  // The callbacks hold references to `r`, so the table has to be run before `r` is returned. In
  // the array form there are no names, which makes the order of the rows part of the format.
  json::Record("struct RedactionResult")
      .required("filename", into(r.filename, json::read_string))
      .required("success", into(r.success, json::read_bool))
      .optional("redacted_content", into_opt(r.redacted_content, json::read_string))
      .optional("original_format", into_opt(r.original_format, json::read_string))
      .required("redactions_count", into(r.redactions_count, json::read_i64))
      .optional("error", into_opt(r.error, json::read_string))
      .optional("transcript_vtt", into_opt(r.transcript_vtt, json::read_string))
      .optional("duration", into_opt(r.duration, json::read_f64))
      .read(n, Form::ObjectOrArray);
  return r;
}

RedactionResponse RedactionResponse::read(const json::Node& n) {
  // The list sits under "results"; the form is passed because read_results would otherwise take
  // objects only.
  return {read_results(n, "struct RedactionResponse", RedactionResult::read, Form::ObjectOrArray)};
}

RedactionResponse RedactionResponse::parse(std::string_view body) {
  return json::read_document(body, RedactionResponse::read);
}

StoredDocument StoredDocument::read(const json::Node& n) {
  StoredDocument r;
  // All six fields are required: a document that lacks one is refused.
  json::Record("struct StoredDocument")
      .required("id", into(r.id, json::read_string))
      .required("filename", into(r.filename, json::read_string))
      .required("content_type", into(r.content_type, json::read_string))
      .required("size_bytes", into(r.size_bytes, json::read_i64))
      .required("sha256", into(r.sha256, json::read_string))
      .required("created_at", into(r.created_at, read_date))
      .read(n, Form::ObjectOrArray);
  return r;
}

StoredDocument StoredDocument::parse(std::string_view body) { return json::read_document(body, StoredDocument::read); }

ShareLink ShareLink::read(const json::Node& n) {
  ShareLink r;
  json::Record("struct ShareLink")
      .required("id", into(r.id, json::read_string))
      .required("document_id", into(r.document_id, json::read_string))
      .required("created_at", into(r.created_at, read_date))
      .required("expires_at", into(r.expires_at, read_date))
      .optional("max_downloads", into_opt(r.max_downloads, read_download_limit))
      .required("download_count", into(r.download_count, json::read_i64))
      .optional("url", into_opt(r.url, read_share_url))
      .optional("token", into_opt(r.token, json::read_string))
      .read(n, Form::ObjectOrArray);
  return r;
}

ShareLink ShareLink::parse(std::string_view body) { return json::read_document(body, ShareLink::read); }

// Here the root of the body is the array itself, unlike RedactionResponse, whose list is wrapped
// in a record.
std::vector<ShareLink> ShareLink::parse_list(std::string_view body) {
  return json::read_document(body, list_of(ShareLink::read));
}

}  // namespace narv::api
