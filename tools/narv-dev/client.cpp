// Verbs for the service client: send one request exactly as the application would.
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "narv/api/base_url.hpp"
#include "narv/api/client.hpp"
#include "verbs.hpp"

namespace narv::dev {
namespace {

// The comparison is exact, with no folding of case, and a name that matches none of the five is a
// usage error.
http::Method method_named(const std::string& name) {
  for (auto m : {http::Method::Get, http::Method::Post, http::Method::Put, http::Method::Patch, http::Method::Delete})
    if (http::to_string(m) == name) return m;
  throw UsageError(fmt::format("unknown method {} (GET, POST, PUT, PATCH or DELETE)", name));
}

// Cuts at each slash and keeps empty pieces: "a/b" gives a and b, "/a" gives an empty segment and
// then a. An empty text gives one empty segment, so the result always has at least one.
std::vector<std::string> split_segments(const std::string& text) {
  std::vector<std::string> segments;
  std::size_t at = 0;
  for (;;) {
    auto slash = text.find('/', at);
    segments.push_back(text.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) return segments;
    at = slash + 1;
  }
}

api::Query query_pairs(const std::vector<std::string>& values) {
  api::Query query;
  for (const auto& v : values) {
    // The first equals sign divides the pair, so "a=b=c" gives the key a with the value "b=c", and
    // "a=" gives an empty value.
    auto eq = v.find('=');
    if (eq == std::string::npos) throw UsageError(fmt::format("--query {} is not KEY=VALUE", v));
    query.emplace_back(v.substr(0, eq), v.substr(eq + 1));
  }
  return query;
}

// Checks how the flags fit together before it makes the client, then takes one of three ways: a
// JSON body, an upload, or a plain request with the given method.
int request(const Args& args) {
  Options options(args, {{"--key", Takes::One},
                         {"--query", Takes::Many},
                         {"--json", Takes::One},
                         {"--field", Takes::One},
                         {"--upload", Takes::Greedy}});
  options.expect_positional(2, 2);
  auto method = method_named(options.positional()[0]);
  auto segments = split_segments(options.positional()[1]);
  auto query = query_pairs(options.values("--query"));
  auto json_body = options.value("--json");
  auto uploads = options.values("--upload");
  // post_json and upload are not told the method, so any other choice would be silently dropped if
  // it were not refused here.
  if ((json_body || !uploads.empty()) && method != http::Method::Post)
    throw UsageError("--json and --upload send a POST");
  // post_json takes only the segments and the value, which leaves no place for a query or files.
  if (json_body && (!uploads.empty() || !query.empty()))
    throw UsageError("--json goes alone, without --query or --upload");
  if (options.value("--field") && uploads.empty()) throw UsageError("--field names the field of --upload");

  api::NarvClient client(api::base_url_from_env(), api::fixed_device_key(options.value("--key")));
  std::string body;
  try {
    if (json_body) {
      json::SortedJson value;
      try {
        // Parsing comes before the post, so a malformed body ends as a usage error with nothing
        // sent.
        value = json::SortedJson::parse(*json_body);
      } catch (const std::exception& e) {
        throw UsageError(fmt::format("--json is not JSON: {}", e.what()));
      }
      body = client.post_json(segments, value);
    } else if (!uploads.empty()) {
      std::vector<api::FileUpload> files;
      for (const auto& path : uploads) {
        try {
          // Every file is described before the upload starts, so one path that can't be read ends
          // the verb without a request.
          files.push_back(api::FileUpload::describe(path));
        } catch (const std::filesystem::filesystem_error& e) {
          return fail(fmt::format("Couldn't read {}: {}", path, e.code().message()));
        }
      }
      body = client.upload(segments, query, options.value("--field").value_or("files"), files);
    } else {
      body = client.send(client.request(method, segments, query));
    }
  } catch (const api::NarvError& e) {
    return fail(e.what());
  }
  // No newline is added, so standard output holds just the body.
  std::cout << body << std::flush;
  return 0;
}

Registrar request_verb{
    {"request", "METHOD SEGMENTS [--key KEY] [--query K=V]... [--json BODY] [--field NAME --upload FILE...]", request}};

}  // namespace
}  // namespace narv::dev
