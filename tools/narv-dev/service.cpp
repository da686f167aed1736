// narv-dev service OPERATION, chat and sign-in: every operation of the document service from the
// shell, against the application's base URL, with the device key given or kept by the key store.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "narv/api/account.hpp"
#include "narv/api/device_sign_in.hpp"
#include "narv/core/narv_service.hpp"
#include "narv/platform/base64.hpp"
#include "narv/testing/service_args.hpp"
#include "service_connection.hpp"
#include "service_json.hpp"
#include "verbs.hpp"

namespace narv::dev {
namespace {

using core::NarvService;

// --- arguments --------------------------------------------------------------------------------

json::Node arg(const json::Node& args, std::string_view name) {
  // Checked here, before the lookup, so that an array or a bare string gets a plain usage message.
  // A member that is present but null passes this function and is left to the caller's reader,
  // unlike in optional_arg.
  if (args.type() != json::Type::Object) throw UsageError("--args must be a JSON object");
  auto value = args.find(name);
  if (!value) throw UsageError(fmt::format("--args needs \"{}\"", name));
  return *value;
}

// A missing member and an explicit null both come back as nullopt, so {"window": null} behaves
// like {}. The object check is repeated because a handler may read only optional members and never
// call arg.
std::optional<json::Node> optional_arg(const json::Node& args, std::string_view name) {
  if (args.type() != json::Type::Object) throw UsageError("--args must be a JSON object");
  auto value = args.find(name);
  return value && !value->is_null() ? value : std::nullopt;
}

std::string text_arg(const json::Node& args, std::string_view name) { return json::read_string(arg(args, name)); }

// Only absence and null give nullopt; a value of the wrong type still reaches read_string and is
// not taken as absent.
std::optional<std::string> optional_text(const json::Node& args, std::string_view name) {
  const auto v = optional_arg(args, name);
  return v ? std::optional<std::string>(json::read_string(*v)) : std::nullopt;
}

std::uint32_t u32_arg(const json::Node& args, std::string_view name) {
  return static_cast<std::uint32_t>(json::read_u64(arg(args, name)));
}

// Medium stands in for a missing or null length, both for process_text and for combine_summaries.
api::SummaryLength length_arg(const json::Node& args, std::string_view name) {
  const auto v = optional_arg(args, name);
  return v ? api::read_summary_length(*v) : api::SummaryLength::Medium;
}

// The element type is whatever `read` returns for a node. The call inside decltype is never
// evaluated, so `args` serves there only for its type. A missing or null list becomes an empty
// vector, which suits lists the caller may leave out; files_arg reads its list through arg
// instead, because "files" is required.
template <class F>
auto list_arg(const json::Node& args, std::string_view name, F&& read) {
  const auto v = optional_arg(args, name);
  using T = std::decay_t<decltype(read(args))>;
  return v ? json::read_list(*v, read) : std::vector<T>{};
}

// Arguments name files by path, and the path is described for upload here. A file that can't be
// read therefore fails while the arguments are being read, before the service is called.
api::FileUpload file_from(const json::Node& n) { return describe_file(json::read_string(n)); }

std::vector<api::FileUpload> files_arg(const json::Node& args) {
  return json::read_list(arg(args, "files"), file_from);
}

// With no "options" member the reader is given an empty object instead of being skipped, so the
// defaults come from the same reader in both cases.
template <class F>
auto options_arg(const json::Node& args, F&& read) {
  const auto v = optional_arg(args, "options");
  return v ? read(*v) : read(json::parse("{}"));
}

// (file name, summary) pairs, as [name, summary] arrays or {"filename", "summary"} objects.
std::pair<std::string, std::string> read_pair(const json::Node& n) {
  if (n.type() == json::Type::Array && n.items().size() == 2)
    return {json::read_string(n.items()[0]), json::read_string(n.items()[1])};
  std::pair<std::string, std::string> out;
  json::Record("struct SummaryItem")
      .required("filename", [&](const json::Node& v) { out.first = json::read_string(v); })
      .required("summary", [&](const json::Node& v) { out.second = json::read_string(v); })
      .read(n);
  return out;
}

// Operations without a reply print {} so that standard output still carries one JSON document on
// success.
json::Json nothing() { return json::Json::object(); }

// The size is reported either way. With --out the raw bytes go to the file and the JSON carries
// only its path; without it they are embedded as base64, since JSON text can't hold arbitrary
// bytes.
json::Json bytes_json(const std::string& bytes, const Options& options) {
  json::Json out = json::Json::object();
  out["size"] = bytes.size();
  if (auto path = options.value("--out")) {
    // Binary mode keeps the bytes unchanged. The stream is a temporary, so it is closed at the end
    // of this statement, before the path is put in the answer.
    std::ofstream(*path, std::ios::binary) << bytes;
    out["path"] = *path;
  } else {
    out["base64"] = platform::encode_base64(bytes);
  }
  return out;
}

// --- operations -------------------------------------------------------------------------------

using Handler = std::function<json::Json(Connection& c, const json::Node& args, const Options& options)>;

// Pairs each operation name with the handler that turns --args into a call and the reply into
// JSON. Handlers let json::Error escape, and service() turns it into a usage error. A vector keeps
// the order written here, which is also the order of the names in the unknown-operation message.
// The table is static, so pointers to its handlers stay valid.
const std::vector<std::pair<std::string, Handler>>& operations() {
  // clang-format off
  static const std::vector<std::pair<std::string, Handler>> table = {
      {"extract",
       [](Connection& c, const json::Node& a, const Options&) {
         return list_json(c.service->extract(files_arg(a), options_arg(a, testing::args::read_extract_options)));
       }},
      {"process_text",
       [](Connection& c, const json::Node& a, const Options&) {
         // Each flag is false when missing or null, and otherwise must read as a boolean. A
         // missing window is passed as 0.
         const auto summarise = optional_arg(a, "summarise");
         const auto enrich = optional_arg(a, "enrich");
         const auto window = optional_arg(a, "window");
         return list_json(c.service->process_text(
             list_arg(a, "documents", testing::args::read_text_document), summarise && json::read_bool(*summarise),
             length_arg(a, "summary_length"), enrich && json::read_bool(*enrich),
             window ? static_cast<std::uint32_t>(json::read_u64(*window)) : 0));
       }},
      {"combine_summaries",
       [](Connection& c, const json::Node& a, const Options&) {
         return json::Json(c.service->combine_summaries(list_arg(a, "items", read_pair), length_arg(a, "length")));
       }},
      {"detect_pii",
       [](Connection& c, const json::Node& a, const Options&) {
         return list_json(c.service->detect_pii(files_arg(a), options_arg(a, testing::args::read_pii_options)));
       }},
      {"detect_pii_in_text",
       [](Connection& c, const json::Node& a, const Options&) {
         const auto group = optional_arg(a, "group");
         // CommonPii is the group used when none is given.
         return list_json(c.service->detect_pii_in_text(
             text_arg(a, "text"), group ? api::read_pii_group(*group) : api::PiiGroup::CommonPii));
       }},
      {"redact",
       [](Connection& c, const json::Node& a, const Options&) {
         return list_json(c.service->redact(files_arg(a), options_arg(a, testing::args::read_pii_options)));
       }},
      {"store_document",
       [](Connection& c, const json::Node& a, const Options&) {
         return to_json(c.service->store_document(file_from(arg(a, "file"))));
       }},
      {"create_share",
       [](Connection& c, const json::Node& a, const Options&) {
         // The download limit may be left out and is then passed as nullopt, not as 0. The
         // document id and "expires_in" are required.
         const auto limit = optional_arg(a, "max_downloads");
         return to_json(c.service->create_share(text_arg(a, "document_id"), json::read_i64(arg(a, "expires_in")),
                                                limit ? std::optional<std::int64_t>(json::read_i64(*limit)) : std::nullopt));
       }},
      {"shares",
       [](Connection& c, const json::Node& a, const Options&) {
         return list_json(c.service->shares(text_arg(a, "document_id")));
       }},
      {"revoke_share",
       [](Connection& c, const json::Node& a, const Options&) {
         c.service->revoke_share(text_arg(a, "document_id"), text_arg(a, "share_id"));
         return nothing();
       }},
      {"extract_graph",
       [](Connection& c, const json::Node& a, const Options&) {
         // All three lists may be left out and are then passed empty.
         return to_json(c.service->extract_graph(list_arg(a, "chunks", json::read_string),
                                                 list_arg(a, "entity_types", testing::args::read_kind_spec),
                                                 list_arg(a, "relation_types", testing::args::read_kind_spec)));
       }},
      {"wake_worker",
       [](Connection& c, const json::Node&, const Options&) {
         c.service->wake_worker();
         return nothing();
       }},
      {"warm_language_model",
       [](Connection& c, const json::Node&, const Options&) {
         c.service->warm_language_model();
         return nothing();
       }},
      {"create_video_job",
       [](Connection& c, const json::Node& a, const Options&) {
         // The duration parameter is a plain double with no room for absence, so NaN marks a
         // duration that wasn't given; 0 would look like a real length.
         const auto duration = optional_arg(a, "duration_seconds");
         return c.service
             ->create_video_job(text_arg(a, "filename"), json::read_u64(arg(a, "size_bytes")),
                                duration ? json::read_f64(*duration) : std::nan(""),
                                options_arg(a, testing::args::read_video_job_options))
             .to_json();
       }},
      {"upload_job_part",
       [](Connection& c, const json::Node& a, const Options&) {
         // "file" wins when both members are present, and its contents are read from disk.
         // Otherwise "data" is required and its text is sent as the part's bytes.
         std::string data = optional_arg(a, "file") ? read_file(text_arg(a, "file")) : text_arg(a, "data");
         c.service->upload_job_part(text_arg(a, "job_id"), u32_arg(a, "part"), std::move(data));
         return nothing();
       }},
      {"start_video_job",
       [](Connection& c, const json::Node& a, const Options&) {
         return c.service->start_video_job(text_arg(a, "job_id")).to_json();
       }},
      {"video_job",
       [](Connection& c, const json::Node& a, const Options&) {
         return c.service->video_job(text_arg(a, "job_id")).to_json();
       }},
      {"video_jobs",
       [](Connection& c, const json::Node&, const Options&) { return api::VideoJob::to_json(c.service->video_jobs()); }},
      {"cancel_video_job",
       [](Connection& c, const json::Node& a, const Options&) {
         return c.service->cancel_video_job(text_arg(a, "job_id")).to_json();
       }},
      {"video_job_result",
       [](Connection& c, const json::Node& a, const Options& o) {
         // The one handler that uses the command's options: its reply is raw bytes, which --out
         // can send to a file.
         return bytes_json(c.service->video_job_result(text_arg(a, "job_id"), u32_arg(a, "part")), o);
       }},
      {"video_job_captions",
       [](Connection& c, const json::Node& a, const Options&) {
         return json::Json(c.service->video_job_captions(text_arg(a, "job_id")));
       }},
      {"account",
       [](Connection& c, const json::Node&, const Options&) { return api::to_json(c.client->account()); }},
      {"forget_device",
       [](Connection& c, const json::Node&, const Options&) {
         c.client->forget_device();
         return nothing();
       }},
  };
  // clang-format on
  return table;
}

// Joins the table's names with "|", giving "extract|process_text|...". "chat" is added by hand
// because it is dispatched before the table is searched.
std::string operation_names() {
  std::string names;
  for (const auto& [name, handler] : operations()) names += (names.empty() ? "" : "|") + name;
  return names + "|chat";
}

json::Node args_from(const Options& options) {
  // Missing --args counts as {}, so operations without required arguments can be run with none.
  auto text = options.value("--args").value_or("{}");
  try {
    return json::parse(text);
  } catch (const json::Error& e) {
    throw UsageError(fmt::format("--args is not JSON: {}", e.what()));
  }
}

// Declared ahead because service() hands the "chat" operation to it, while the definition follows
// chat().
int chat_with(const Options& options);

int service(const Args& argv) {
  Options options(argv, {{"--key", Takes::One}, {"--args", Takes::One}, {"--out", Takes::One}});
  options.expect_positional(1, 1);
  const auto& name = options.positional()[0];
  // Chat is taken out first because it prints a line per item and sets its own exit status,
  // whereas a table handler returns a single JSON value.
  if (name == "chat") return chat_with(options);
  const Handler* handler = nullptr;
  for (const auto& [op, h] : operations())
    if (op == name) handler = &h;
  if (!handler) throw UsageError(fmt::format("unknown operation {} (one of {})", name, operation_names()));
  // The name and the JSON syntax are checked before the key store is read or a client made, so
  // usage mistakes are reported without either.
  auto args = args_from(options);
  auto connection = connect(device_key(options.value("--key")));
  try {
    // The handler reads its arguments inside this try, so a member of the wrong type, such as a
    // number for "job_id", ends as a usage error.
    std::cout << json::dump((*handler)(connection, args, options)) << "\n";
  } catch (const json::Error& e) {
    throw UsageError(fmt::format("bad --args: {}", e.what()));
  }
  return 0;
}

int chat(const Args& argv) {
  // Takes no --out, since the answer is streamed to standard output.
  Options options(argv, {{"--key", Takes::One}, {"--args", Takes::One}});
  options.expect_positional(0, 0);
  return chat_with(options);
}

// Prints each item of the answer as one JSON line as it arrives.
int chat_with(const Options& options) {
  auto args = args_from(options);
  std::vector<api::ChatDocument> documents;
  std::vector<api::ChatMessage> messages;
  std::optional<std::string> summary, token;
  // Every argument is read before connecting. The variables are declared outside the try because
  // the call below needs them; both lists may be missing and are then empty.
  try {
    documents = list_arg(args, "documents", testing::args::read_chat_document);
    messages = list_arg(args, "messages", testing::args::read_chat_message);
    summary = optional_text(args, "conversation_summary");
    token = optional_text(args, "continuation_token");
  } catch (const json::Error& e) {
    throw UsageError(fmt::format("bad --args: {}", e.what()));
  }
  auto connection = connect(device_key(options.value("--key")));
  auto stream = connection.service->chat(std::move(documents), std::move(messages), summary, token);
  bool failed = false;
  // next() blocks the loop until there is another item, and an empty result ends it.
  while (auto item = stream->next()) {
    // Set afresh for each item, so the exit status follows the last one read. An error event from
    // the service is a ChatEvent, not a NarvError; it is printed as {"error": ...} and leaves this
    // false.
    failed = std::holds_alternative<api::NarvError>(*item);
    // std::endl flushes each line, so a reader on a pipe sees the answer grow instead of getting
    // it in one block.
    std::cout << json::dump(to_json(*item)) << std::endl;
  }
  return failed ? 1 : 0;
}

std::string computer_name() {
  // The buffer starts zeroed and one byte less than its size is offered, so the text stays
  // terminated even if a long name is cut. A failed call or an empty name falls through to the
  // fixed text.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) return host;
  return "Linux computer";
}

int sign_in(const Args& argv) {
  Options options(argv, {{"--name", Takes::One}});
  options.expect_positional(0, 0);
  api::DeviceSignIn flow(base_url());
  auto code = flow.start(options.value("--name").value_or(computer_name()));
  // Flushed before the wait below, since the user must see the code and the address in order to
  // approve the sign-in that the program is waiting for.
  std::cout << "code: " << code.user_code << "\n"
            << "approve at: " << code.verification_uri_complete.str() << "\n"
            << "(or type the code at " << code.verification_uri.str() << ")\n"
            << std::flush;
  std::optional<api::DeviceToken> token;
  try {
    // An exception means the sign-in failed and carries its own sentence; an empty token means it
    // was abandoned. Both end with status 1 and nothing written to the key store.
    token = flow.wait_for_approval(code);
  } catch (const api::SignInError& e) {
    return fail(e.what());
  }
  if (!token) return fail("Sign-in was abandoned.");
  auto store = key_store();
  try {
    // The key is stored before its first use, so it stays in the store even if the account request
    // below fails. If storing fails, the command stops without making that request.
    store->write(token->access_token);
  } catch (const api::KeyStoreError& e) {
    return fail(e.what());
  }
  // Uses the new token directly instead of reading it back from the store, and printing the
  // account shows that the service accepts it.
  auto connection = connect(token->access_token);
  std::cout << json::dump(api::to_json(connection.client->account())) << "\n";
  return 0;
}

const Registrar service_verb{{"service", "OPERATION [--key KEY] [--args JSON] [--out FILE]", service}};
const Registrar chat_verb{{"chat", "[--key KEY] --args '{\"documents\":[...],\"messages\":[...]}'", chat}};
const Registrar sign_in_verb{{"sign-in", "[--name NAME]", sign_in}};

}  // namespace
}  // namespace narv::dev
