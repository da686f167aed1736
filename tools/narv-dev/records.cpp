// Verbs for the service's records and the URL layer: read a saved reply body as the client would.
#include <functional>
#include <iostream>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "narv/api/extraction.hpp"
#include "narv/api/graph_extraction.hpp"
#include "narv/api/pii.hpp"
#include "narv/api/storage.hpp"
#include "narv/api/video_job.hpp"
#include "narv/platform/url.hpp"
#include "verbs.hpp"

namespace narv::dev {
namespace {

using namespace narv::api;

// Serves both "share" and "shares". The line comes without a newline, which the callers add, and a
// link without a URL shows "none".
std::string share_line(const ShareLink& s) {
  return fmt::format("share {} of {}: {} downloads, expires {}, url {}", s.id, s.document_id, s.download_count,
                     dates::iso(s.expires_at), s.url ? s.url->str() : "none");
}

// What each kind of reply reads into, summed up in lines.
const std::map<std::string, std::function<std::string(const std::string&)>>& readers() {
  // Built once, on the first call. The keys are the words the reply verb accepts as its kind, and
  // each function takes a whole reply body and returns finished text, newlines included. A new
  // kind needs an entry here and a word in the usage text of the reply verb.
  static const std::map<std::string, std::function<std::string(const std::string&)>> kinds = {
      {"extract",
       [](const std::string& body) {
         std::string out;
         // results is a member of the temporary reply, so the range-for keeps the whole reply
         // alive until the loop ends. A failed result without an error text shows "failed", and
         // one without content counts 0 chunks.
         for (const auto& r : ExtractResponse::parse(body).results)
           out += fmt::format("{}: {}, {} chunks\n", r.filename, r.success ? "ok" : r.error.value_or("failed"),
                              r.content ? r.content->chunks().size() : 0);
         return out;
       }},
      {"pii",
       [](const std::string& body) {
         std::string out;
         for (const auto& r : PiiResponse::parse(body).results) {
           json::Json entities = json::Json::array();
           for (const auto& e : r.entities) entities.push_back(e.to_json());
           // "none" and 0 differ: "none" means the reply had no list of faces for this file, 0
           // that it had an empty one.
           out += fmt::format("{}: {}, faces {}\n", r.filename, json::dump(entities),
                              r.faces ? std::to_string(r.faces->size()) : "none");
         }
         return out;
       }},
      {"redact",
       [](const std::string& body) {
         std::string out;
         // The count is printed for failed files too, next to their error text.
         for (const auto& r : RedactionResponse::parse(body).results)
           out += fmt::format("{}: {}, {} redactions\n", r.filename, r.success ? "ok" : r.error.value_or("failed"),
                              r.redactions_count);
         return out;
       }},
      {"stored",
       [](const std::string& body) {
         auto d = StoredDocument::parse(body);
         return fmt::format("document {} {} ({} bytes) stored {}\n", d.id, d.filename, d.size_bytes,
                            dates::iso(d.created_at));
       }},
      {"share", [](const std::string& body) { return share_line(ShareLink::parse(body)) + "\n"; }},
      {"shares",
       [](const std::string& body) {
         // One line per link, in the order of the reply; an empty list prints nothing at all.
         std::string out;
         for (const auto& s : ShareLink::parse_list(body)) out += share_line(s) + "\n";
         return out;
       }},
      {"graph",
       [](const std::string& body) {
         auto g = GraphExtraction::parse(body);
         return fmt::format("{} entities, {} relations\n", g.entities.size(), g.relations.size());
       }},
      {"job",
       [](const std::string& body) {
         auto job = VideoJob::parse(body);
         // Gives two parts, the job written back out as JSON and then its description, so the
         // fields can be checked against the wording.
         return json::dump(job.to_json()) + "\n" + job.describe() + "\n";
       }},
      {"jobs",
       [](const std::string& body) { return json::dump(VideoJob::to_json(VideoJob::parse_list(body))) + "\n"; }},
  };
  return kinds;
}

Registrar reply{{"reply", "extract|pii|redact|stored|share|shares|graph|job|jobs FILE", [](const Args& args) {
                   Options options(args, {});
                   options.expect_positional(2, 2);
                   // The kind is looked up before the file is read, so an unknown kind is reported
                   // as a usage error even if the file doesn't exist.
                   auto reader = readers().find(options.positional()[0]);
                   if (reader == readers().end()) throw UsageError("unknown kind " + options.positional()[0]);
                   try {
                     // The reader returns its complete text before anything is printed, so a body
                     // that fails halfway through a list leaves no partial output.
                     std::cout << reader->second(read_file(options.positional()[1]));
                   } catch (const json::Error& e) {
                     // Covers only bodies that don't parse. A file that can't be opened throws
                     // from read_file and is reported by main, also with exit code 1 but without
                     // the "unreadable" prefix.
                     return fail(fmt::format("unreadable: {}", e.what()));
                   }
                   return 0;
                 }}};

Registrar url{{"url", "TEXT", [](const Args& args) {
                 Options options(args, {});
                 options.expect_positional(1, 1);
                 // Passed by address for parse to fill in, and read only when parse returns
                 // nothing.
                 std::string_view reason;
                 auto parsed = platform::Url::parse(options.positional()[0], &reason);
                 if (!parsed) return fail(fmt::format("not a URL: {}", reason));
                 // Prints the URL as the parsed object writes it, not the text as typed, followed
                 // by a line on whether it is secure or loopback. Either answer ends with exit
                 // code 0; only a text that isn't a URL fails.
                 std::cout << parsed->str() << "\n"
                           << (parsed->is_secure_or_loopback() ? "secure or loopback" : "neither secure nor loopback")
                           << "\n";
                 return 0;
               }}};

}  // namespace
}  // namespace narv::dev
