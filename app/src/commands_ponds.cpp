// The pond commands: the library, export and document list, search, questions, graph, review
// and ontology. Each decodes its arguments, hands the work to the pond manager or to the pond's
// store, and turns every failure into the sentence the page shows.
#include <fmt/format.h>

#include "narv/app/command.hpp"
#include "narv/app/ponds.hpp"
#include "narv/graph/export.hpp"
#include "narv/graph/graph.hpp"
#include "narv/graph/payload.hpp"
#include "narv/graph/pond_library.hpp"
#include "narv/graph/store.hpp"
#include "narv/graph/store_error.hpp"
#include "narv/ingest/pond_chat.hpp"
#include "narv/ingest/pond_ingestor.hpp"
#include "narv/platform/best_effort.hpp"
#include "narv/platform/runtime.hpp"
#include "narv/platform/stored_file.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::app {
namespace fs = std::filesystem;
using platform::Uuid;

namespace commands {

// Carries the pond commands from the page to the manager or to one pond's store. Commands that
// change the list, such as renaming, go through the manager, while those that read contents get an
// open store from pond_store, which refuses a pond the manager will not open. After a change that
// alters what the pages list, handlers call emit_views. pond_commands wraps every handler in
// guarded(), so handlers may let PondError, StoreError and SaveError escape. The cast here fails
// when the state holds some other implementation of the ponds, and the command is then refused.
Ponds& ponds(const AppState& state) {
  auto* real = dynamic_cast<Ponds*>(&state.ponds());
  if (!real) throw Failure("Ponds are not available in this run");
  return *real;
}

// Like ponds(), but the caller shares ownership instead of borrowing. pond_export needs this,
// since its worker's closure keeps the manager alive for as long as the work runs.
std::shared_ptr<Ponds> shared_ponds(const AppState& state) {
  auto real = std::dynamic_pointer_cast<Ponds>(state.shared_ponds());
  if (!real) throw Failure("Ponds are not available in this run");
  return real;
}

// The pond's shared open store for a command that reads its contents; gone and closed ponds
// are refused.
std::shared_ptr<graph::PondStore> pond_store(const AppState& state, const Uuid& id) {
  Ponds& manager = ponds(state);
  graph::PondInfo entry;
  try {
    // Opening comes first because it refuses with a PondError, and because the library looks the
    // store up by the entry it returns. Both errors become a Failure here, so callers not wrapped
    // by guarded() get the sentence too.
    entry = manager.open(id);
  } catch (const PondError& e) {
    throw Failure(e.what());
  }
  try {
    return manager.library().store(entry);
  } catch (const graph::StoreError& e) {
    throw Failure(e.what());
  }
}

}  // namespace commands

namespace {

// The manager's failures are the page's sentences; so are the store's and a failed save's.
template <class Body>
Body guarded(Body body) {
  // An empty body must stay empty. Wrapping it would produce a callable that looks set and throws
  // only when run, and a command could no longer be told to have just one of its two bodies.
  if (!body) return body;
  // The closure owns the body, so the wrapper can replace the original in the table. The same code
  // serves bodies that return JSON and those that return text.
  return [body = std::move(body)](Call& call) {
    try {
      return body(call);
    } catch (const PondError& e) {
      throw Failure(e.what());
    } catch (const graph::StoreError& e) {
      throw Failure(e.what());
    } catch (const platform::SaveError& e) {
      throw Failure(e.what());
    }
  };
}

Uuid id_of(const Call& call) { return call.required("id", args::uuid); }

std::optional<std::string> optional_passphrase(const Call& call) {
  auto passphrase = call.optional("passphrase", args::text);
  // An empty field from the page counts as no passphrase, so callers have a single "none" case to
  // handle.
  if (passphrase && passphrase->empty()) passphrase.reset();
  return passphrase;
}

std::vector<fs::path> folders_of(const Call& call) { return call.required("folders", args::paths); }

template <class T>
json::Json array_of(const std::vector<T>& items) {
  // Starts as an array, so an empty list is sent as [] and not as null.
  json::Json out = json::Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// One field of the pond's entry changed on the list as the file holds it now, so that what
// another program changed in the entry (its lock above all) stays; the entry as saved.
graph::PondInfo changed(Ponds& manager, const Uuid& id, const std::function<void(graph::PondInfo&)>& edit) {
  auto entry = manager.library().update(id, edit);
  // No entry back means the id is not on the list any more, for instance because the pond was
  // deleted while a page still showed it.
  if (!entry) throw Failure(ponds::kGone);
  return *entry;
}

// ---- library ---------------------------------------------------------------------------------

json::Json pond_create(Call& call) {
  const std::string name = call.required("name", args::text);
  const auto folders = folders_of(call);
  const auto mode = call.required("mode", graph::read_pond_mode);
  const std::string template_name = call.required("template", args::text);
  const auto masking = call.optional("masking", graph::read_masking);
  auto passphrase = optional_passphrase(call);
  Ponds& manager = commands::ponds(call.state());

  std::string trimmed(platform::utf8::trim_white_space(name));
  // Checked on the trimmed name, so a name of spaces alone is refused like an empty one.
  if (trimmed.empty() || folders.empty()) throw Failure("A pond needs a name and at least one folder");
  // The length is the one utf8::length counts: 3 is refused and 4 passes. Having no passphrase at
  // all skips the check.
  if (passphrase && platform::utf8::length(*passphrase) < 4) throw Failure(ponds::kShortPassphrase);
  auto entry = graph::PondInfo::make(std::move(trimmed), folders, mode, template_name);
  entry.masking = masking;
  try {
    // Done before create(), so if the passphrase can't be set, the manager never sees the pond.
    // The view points into the local string, which outlives the call.
    entry.set_passphrase(passphrase ? std::optional<std::string_view>(*passphrase) : std::nullopt);
  } catch (const std::exception& e) {
    throw Failure(e.what());
  }
  return manager.create(std::move(entry));
}

json::Json pond_import(Call& call) {
  // The file is only read: it is copied into the ponds folder and opened as data there.
  const fs::path file = call.required("file", args::path);
  Ponds& manager = commands::ponds(call.state());
  auto imported = manager.import(file);
  json::Json out = json::Json::object();
  // The entry is shown through the manager's view, while the folders are sent beside it as the
  // import reported them.
  out["pond"] = manager.view(imported.entry);
  out["folders"] = imported.folders;
  return out;
}

json::Json pond_relocate(Call& call) {
  const Uuid id = id_of(call);
  const std::string from = call.required("from", args::text);
  const fs::path to = call.required("to", args::path);
  return commands::ponds(call.state()).relocate(id, from, to);
}

json::Json pond_rename(Call& call) {
  const Uuid id = id_of(call);
  const std::string name = call.required("name", args::text);
  Ponds& manager = commands::ponds(call.state());
  const std::string trimmed(platform::utf8::trim_white_space(name));
  // The list first: a name that can't be saved is not given to the file either.
  auto entry = changed(manager, id, [&](graph::PondInfo& e) { e.name = trimmed; });
  // The list holds the name the pages show; the file's copy follows at its next opening.
  platform::best_effort("the pond file's copy of the name follows at its next opening",
                        [&] { manager.library().store(entry)->set_meta("name", entry.name); });
  // Sent last, and also when the file's copy failed, since the pages follow the list and that was
  // saved above.
  manager.emit_views();
  return nullptr;
}

json::Json pond_set_folders(Call& call) {
  const Uuid id = id_of(call);
  const auto folders = folders_of(call);
  Ponds& manager = commands::ponds(call.state());
  // The folders are saved first, and start() gets the entry as saved, so it works from the new
  // folders and not from an older copy.
  auto entry = changed(manager, id, [&](graph::PondInfo& e) { e.folders = folders; });
  manager.start(entry);
  manager.emit_views();
  return nullptr;
}

json::Json pond_set_cloud_answers(Call& call) {
  const Uuid id = id_of(call);
  const bool on = call.required("on", args::boolean);
  Ponds& manager = commands::ponds(call.state());
  changed(manager, id, [&](graph::PondInfo& e) { e.cloud_answers = on; });
  // The open conversation is dropped once the new setting is saved, so the next question does not
  // carry on one begun under the old setting.
  manager.forget_chat(id);
  manager.emit_views();
  return nullptr;
}

json::Json pond_set_passphrase(Call& call) {
  const Uuid id = id_of(call);
  auto passphrase = optional_passphrase(call);
  // Passing nullopt, from a missing or an empty field, is how the manager is told that the pond
  // should have no passphrase. The view borrows the local string and is good only for this call.
  commands::ponds(call.state())
      .set_passphrase(id, passphrase ? std::optional<std::string_view>(*passphrase) : std::nullopt);
  return nullptr;
}

json::Json pond_unlock(Call& call) {
  const Uuid id = id_of(call);
  const std::string passphrase = call.required("passphrase", args::text);
  commands::ponds(call.state()).unlock(id, passphrase);
  return nullptr;
}

json::Json pond_sync(Call& call) {
  const Uuid id = id_of(call);
  commands::shared_ponds(call.state())->sync(id);
  return nullptr;
}

// ---- export and documents --------------------------------------------------------------------

json::Json pond_export(Call& call) {
  const Uuid id = id_of(call);
  const auto format = call.required("format", graph::read_pond_export);
  const fs::path folder = call.required("folder", args::path);
  auto manager = commands::shared_ponds(call.state());
  // Pages write only where the user picked the place in a dialog.
  auto app = call.state().handle();
  // A relative path, a missing app handle and a folder not picked in a dialog are all refused with
  // the same sentence. Unlike the check for saved batch files, there is no exception for the
  // outputs folder.
  if (!folder.is_absolute() || !app || !app->chosen_for_saving(folder)) {
    throw Failure("Couldn't export: that folder wasn't picked in a dialog");
  }
  // The export runs on the blocking pool with everything captured by value, so the closure depends
  // on nothing in this frame. This handler still waits for it below.
  auto work = runtime::Runtime::shared().blocking().spawn(
      [manager, id, format, folder] { return manager->export_pond(id, format, folder); });
  Ponds::Exported exported = work.get();  // a PondError becomes the page's sentence
  // Known only once the export has run: an export without files is answered as a failure rather
  // than with the path of a folder that holds nothing.
  if (exported.files.empty()) throw Failure("Nothing to export yet");
  // The folder the export made, also for the notes that go into subfolders by type.
  return ingest::pass::path_text(exported.target);
}

json::Json pond_documents(Call& call) {
  auto store = commands::pond_store(call.state(), id_of(call));
  return array_of(store->documents());
}

// ---- search and questions --------------------------------------------------------------------

json::Json pond_search(Call& call) {
  const Uuid id = id_of(call);
  const std::string query = call.required("query", args::text);
  auto manager = commands::shared_ponds(call.state());
  // The result is not needed. The call is here for its refusal: a pond that is gone or closed
  // throws a PondError before any search starts.
  manager->open(id);
  return array_of(manager->search(id, query));
}

json::Json ponds_search_all(Call& call) {
  const std::string query = call.required("query", args::text);
  auto manager = commands::shared_ponds(call.state());
  json::Json out = json::Json::array();
  for (const auto& hit : manager->search_all(query)) out.push_back(to_json(hit));
  return out;
}

json::Json pond_ask(Call& call) {
  const Uuid id = id_of(call);
  const std::string question = call.required("question", args::text);
  call.channel_argument("onEvent");
  AppState& state = call.state();
  auto manager = commands::shared_ponds(state);
  // Refuses a gone or closed pond before a conversation is looked up or a stop source registered.
  manager->open(id);
  auto conversation = manager->chat(id);
  if (!conversation) throw Failure(ponds::kCannotOpen);
  // Registered under the pond's id in the same place chat_ask uses, so chat_stop with a pond's id
  // stops this question. It happens before the lock is taken, which lets a waiting question be
  // stopped as well.
  std::stop_source stop = state.register_stop(id);
  const auto& channel = call.channel();
  // The channel may be absent; the events are then dropped and the page gets only the finished
  // turn as the reply.
  auto send = [&](const json::Json& message) {
    if (channel) channel->send(json::dump(message));
  };
  ingest::Turn turn;
  {
    // Questions to one pond share a conversation and take turns; the lock is held until the whole
    // answer has been streamed.
    std::lock_guard asking(conversation->asking);
    // Two kinds of event go out: {"kind": "found", "turn": ...} carries a turn, and {"kind":
    // "delta", "text": ...} carries one piece of the answer. A page has to look at "kind" before
    // reading the rest.
    turn = conversation->chat->ask(
        question, stop.get_token(),
        [&](const ingest::Turn& found) {
          json::Json message = json::Json::object();
          message["kind"] = "found";
          message["turn"] = found;
          send(message);
        },
        [&](const std::string& piece) {
          json::Json message = json::Json::object();
          message["kind"] = "delta";
          message["text"] = piece;
          send(message);
        });
  }
  state.release_stop(id, stop);
  // A turn that ends without an answer leaves the account as it was shown, so no refresh is made
  // for it.
  if (!turn.answer.empty()) state.refresh_account();
  return turn;
}

// ---- graph -----------------------------------------------------------------------------------

std::optional<std::string> kind_of(const Call& call) { return call.optional("kind", args::text); }

json::Json pond_graph(Call& call) {
  const Uuid id = id_of(call);
  const auto kind = kind_of(call);
  const bool documents = call.required("documents", args::boolean);
  auto store = commands::pond_store(call.state(), id);
  // The kind is passed on as an optional, so a missing kind reaches the graph as "none given" and
  // not as some default kind.
  return graph::GraphPayload::make(*store, kind, documents, 120);
}

json::Json pond_entities(Call& call) {
  const Uuid id = id_of(call);
  const auto kind = kind_of(call);
  const std::string query = call.required("query", args::text);
  auto store = commands::pond_store(call.state(), id);
  return array_of(store->entities(kind, platform::utf8::trim_white_space(query), 500));
}

json::Json pond_entity(Call& call) {
  const Uuid id = id_of(call);
  const std::int64_t entity = call.required("entity", json::read_i64);
  auto store = commands::pond_store(call.state(), id);
  auto found = store->entity(entity);
  // A page can hold an id that has since been merged into another entity. This check comes before
  // the mentions and neighbours are read, so such an id gets a sentence and not an empty card.
  if (!found) throw Failure("That's no longer in the pond");
  json::Json out = json::Json::object();
  out["entity"] = *found;
  out["mentions"] = array_of(store->mentions(entity, 100));
  out["neighbours"] = array_of(store->neighbours(entity, 30));
  return out;
}

// An optional period ("from", "to": days as text, both included) is kept to before the limit.
json::Json pond_timeline(Call& call) {
  const Uuid id = id_of(call);
  // A missing bound is handed to the store as empty text, so a period may be open at either end or
  // at both.
  const auto from = call.optional("from", args::text).value_or("");
  const auto to = call.optional("to", args::text).value_or("");
  auto store = commands::pond_store(call.state(), id);
  return array_of(store->timeline(500, from, to));
}

// ---- review and ontology ---------------------------------------------------------------------

// Written as text: the list of a large pond is tens of megabytes.
std::string pond_proposals(Call& call) {
  // This handler fills the table's text_body, and its body is null. The store's JSON text is
  // returned as it is, without building a tree of nodes first.
  auto store = commands::pond_store(call.state(), id_of(call));
  return store->proposals_json();
}

json::Json pond_accept(Call& call) {
  const Uuid id = id_of(call);
  const std::int64_t proposal = call.required("proposal", json::read_i64);
  const std::int64_t keep = call.required("keep", json::read_i64);
  {
    // The block lets go of this handler's hold on the store before the views are sent. The views
    // follow because accepting changes the pond's contents.
    auto store = commands::pond_store(call.state(), id);
    store->accept(proposal, keep);
  }
  commands::ponds(call.state()).emit_views();
  return nullptr;
}

json::Json pond_reject(Call& call) {
  const Uuid id = id_of(call);
  const std::int64_t proposal = call.required("proposal", json::read_i64);
  // A rejection is recorded in the store alone, and no views are sent after it.
  commands::pond_store(call.state(), id)->reject(proposal);
  return nullptr;
}

json::Json pond_merge(Call& call) {
  const Uuid id = id_of(call);
  const std::int64_t gone = call.required("gone", json::read_i64);
  const std::int64_t keep = call.required("keep", json::read_i64);
  {
    // With gone 7 and keep 9 the store merges 7 into 9. With 7 and 7 nothing is merged, yet the
    // views are still sent and the reply is the same null.
    auto store = commands::pond_store(call.state(), id);
    // Merging an entity into itself would delete it: the entity and its mentions stay.
    if (gone != keep) store->merge(gone, keep);
  }
  commands::ponds(call.state()).emit_views();
  return nullptr;
}

json::Json pond_ontology(Call& call) {
  auto store = commands::pond_store(call.state(), id_of(call));
  return store->ontology();
}

json::Json pond_set_ontology(Call& call) {
  const Uuid id = id_of(call);
  const auto ontology = call.required("ontology", graph::read_ontology);
  // Written through the manager, although pond_ontology reads straight from the store.
  commands::ponds(call.state()).set_ontology(id, ontology);
  return nullptr;
}

}  // namespace

// Lists the commands first and wraps them afterwards, so a command added to the list gets the
// error handling without its own try block.
std::vector<Command> pond_commands() {
  std::vector<Command> out = {
      {"ponds_list", false, [](Call& call) -> json::Json { return commands::ponds(call.state()).views(); }},
      {"pond_create", false, pond_create},
      {"pond_import", false, pond_import},
      {"pond_relocate", false, pond_relocate},
      {"pond_rename", false, pond_rename},
      {"pond_set_folders", false, pond_set_folders},
      {"pond_set_cloud_answers", false, pond_set_cloud_answers},
      {"pond_set_passphrase", false, pond_set_passphrase},
      {"pond_unlock", false, pond_unlock},
      {"pond_close", false,
       [](Call& call) -> json::Json {
         commands::ponds(call.state()).close(id_of(call));
         return nullptr;
       }},
      {"pond_chat_reset", false,
       [](Call& call) -> json::Json {
         commands::ponds(call.state()).forget_chat(id_of(call));
         return nullptr;
       }},
      {"pond_delete", false,
       [](Call& call) -> json::Json {
         commands::ponds(call.state()).remove(id_of(call));
         return nullptr;
       }},
      {"pond_sync", true, pond_sync},
      {"model_download", false,
       [](Call& call) -> json::Json {
         commands::ponds(call.state()).ensure_model();
         return nullptr;
       }},
      {"pond_export", true, pond_export},
      {"pond_documents", false, pond_documents},
      {"pond_search", true, pond_search},
      {"ponds_search_all", true, ponds_search_all},
      {"pond_ask", true, pond_ask},
      {"pond_graph", false, pond_graph},
      {"pond_entities", false, pond_entities},
      {"pond_entity", false, pond_entity},
      {"pond_timeline", false, pond_timeline},
      {"pond_proposals", false, nullptr, pond_proposals},
      {"pond_accept", false, pond_accept},
      {"pond_reject", false, pond_reject},
      {"pond_merge", false, pond_merge},
      {"pond_ontology", false, pond_ontology},
      {"pond_set_ontology", false, pond_set_ontology},
  };
  for (auto& command : out) {
    // Both slots go through guarded(); the one a command leaves empty comes back empty. The loop
    // takes each command by reference, which is what makes the wrapped bodies replace those in the
    // table.
    command.body = guarded(std::move(command.body));
    command.text_body = guarded(std::move(command.text_body));
  }
  return out;
}

}  // namespace narv::app
