// narv-dev parse and chunk: a file read as a pond reads it (locally, or through the service with
// the local reader as fallback), and the passages the chunker makes of it.
#include <iostream>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "narv/ingest/chunker.hpp"
#include "narv/ingest/cloud_parser.hpp"
#include "narv/ingest/local_parser.hpp"
#include "narv/platform/json.hpp"
#include "service_connection.hpp"
#include "verbs.hpp"

namespace narv::dev {
namespace {

// Shared by both verbs because read, which they both call, is what looks these options up.
const std::map<std::string, Takes> kAccepted = {{"--mode", Takes::One}, {"--key", Takes::One}};

// The file read by the combined reader of a pond of the given mode; the parse error's sentence
// is thrown as it is.
ingest::ParsedDocument read(const Options& options) {
  // The argument checks live here, so parse and chunk have the same rules. A UsageError thrown
  // from here passes their ParseError handlers and reaches main, which prints the usage line and
  // returns 2.
  options.expect_positional(1, 1);
  const auto mode = options.value("--mode").value_or("local");
  if (mode != "local" && mode != "cloud") throw UsageError("--mode is local or cloud");
  const std::filesystem::path file = options.positional()[0];
  // Needed in both modes: as the only reader in local mode, and as the fallback handed over by
  // pointer in cloud mode. It therefore has to live until parse returns.
  ingest::LocalParser local;
  // The null second argument means there is no other reader to fall back on.
  if (mode == "local") return ingest::CombinedParser(local, nullptr).parse(file);
  // The service is contacted, and --key looked at, only on this path, so local mode works without
  // a key or a connection.
  ingest::CloudParser cloud(connect(device_key(options.value("--key"))).service);
  return ingest::CombinedParser(cloud, &local).parse(file);
}

const Registrar parse_verb{{"parse", "FILE [--mode local|cloud] [--key KEY]", [](const Args& args) {
                              Options options(args, kAccepted);
                              try {
                                // The read comes before any output, so a file that can't be parsed
                                // leaves standard output empty.
                                auto document = read(options);
                                json::Json out = json::Json::object();
                                out["title"] = document.title;
                                out["pages"] = document.pages;
                                std::cout << json::dump_pretty(out) << "\n";
                                return 0;
                              } catch (const ingest::ParseError& e) {
                                // Gives the parser's own sentence on standard error and exit code
                                // 1, without the usage line, since the command itself was well
                                // formed.
                                return fail(e.what());
                              }
                            }}};

const Registrar chunk_verb{{"chunk", "FILE [--mode local|cloud] [--key KEY]", [](const Args& args) {
                              Options options(args, kAccepted);
                              try {
                                // Everything read can throw is raised inside this expression, so
                                // the handler below covers the reading as well as the chunking.
                                auto passages = ingest::Chunker(400, true).chunks(read(options));
                                json::Json out = json::Json::array();
                                for (const auto& p : passages) {
                                  json::Json passage = json::Json::object();
                                  passage["ord"] = p.ord;
                                  // A passage without a page gets an explicit null, so every
                                  // object in the output has the same four keys.
                                  passage["page"] = p.page ? json::Json(*p.page) : json::Json(nullptr);
                                  passage["tokenCount"] = p.token_count;
                                  passage["text"] = p.text;
                                  out.push_back(std::move(passage));
                                }
                                std::cout << json::dump_pretty(out) << "\n";
                                return 0;
                              } catch (const ingest::ParseError& e) {
                                return fail(e.what());
                              }
                            }}};

}  // namespace
}  // namespace narv::dev
