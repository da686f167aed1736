// Filling a pond from the shell: one ingestion pass (or a watch that keeps re-reading), and a
// question asked of a pond through the service.

#include <iostream>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "narv/embed/local_embedder.hpp"
#include "narv/graph/connection.hpp"
#include "narv/graph/pond_info.hpp"
#include "narv/graph/store.hpp"
#include "narv/ingest/folder_watcher.hpp"
#include "narv/ingest/pond_chat.hpp"
#include "narv/ingest/pond_ingestor.hpp"
#include "narv/platform/end_signals.hpp"
#include "narv/platform/runtime.hpp"
#include "service_connection.hpp"
#include "verbs.hpp"

namespace narv::dev {
namespace {

namespace fs = std::filesystem;
using ingest::IngestProgress;

// Opened read-write for both verbs here, so ask needs a writable pond file just as ingest does,
// though it only puts a question.
std::shared_ptr<graph::PondStore> open_store(const std::string& file) {
  return graph::PondStore::prepare(graph::open_connection(file, graph::Access::ReadWrite));
}

// Without --models the result is null, and both callers hand that null on to the ingestor as it
// is.
std::shared_ptr<embed::Embedder> embedder_of(const Options& options) {
  if (auto dir = options.value("--models")) return std::make_shared<embed::LocalEmbedder>(*dir);
  return nullptr;
}

void print(const IngestProgress& p) {
  json::Json j = p;
  std::cout << json::dump(j) << std::endl;
}

// The options are checked before the pond is opened or the service contacted, so a usage error
// leaves the pond file alone.
int ingest_verb(const Args& args) {
  Options options(args, {{"--pond", Takes::One},
                         {"--mode", Takes::One},
                         {"--models", Takes::One},
                         {"--masking", Takes::One},
                         {"--watch", Takes::Flag}});
  options.expect_positional(1, SIZE_MAX);
  const auto mode_text = options.value("--mode").value_or("local");
  if (mode_text != "local" && mode_text != "cloud") throw UsageError("--mode must be local or cloud");
  const auto mode = mode_text == "cloud" ? graph::PondMode::Cloud : graph::PondMode::Local;
  std::vector<fs::path> folders;
  // Folder arguments are resolved against the current directory here, and the same absolute list
  // then goes to the pond description, the sync calls and the watcher.
  for (const auto& f : options.positional()) folders.push_back(fs::absolute(f));
  auto pond = graph::PondInfo::make("narv-dev", folders, mode, "general");
  if (auto masking = options.value("--masking")) {
    // Leaving --masking out and giving "none" come to the same thing: pond.masking keeps what
    // PondInfo::make set.
    if (*masking == "details") pond.masking = graph::Masking::Details;
    else if (*masking == "detailsAndNames") pond.masking = graph::Masking::DetailsAndNames;
    else if (*masking != "none") throw UsageError("--masking must be none, details or detailsAndNames");
  }

  // This optional also serves as the mode switch: empty means a single pass further down, filled
  // means watch until its token is stopped.
  std::optional<platform::EndSignals> interrupts;
  if (options.flag("--watch")) interrupts.emplace();

  auto store = open_store(options.required("--pond"));
  // The general template goes in only when the pond has no entity types yet, so a later run over
  // the same file keeps the ontology it already holds.
  if (store->ontology().entity_types.empty()) store->set_ontology(graph::Ontology::from_template("general"));
  std::shared_ptr<core::NarvService> service;
  // Only cloud mode asks for a device key and connects; in local mode the ingestor gets a null
  // service.
  if (mode == graph::PondMode::Cloud) service = connect(device_key(std::nullopt)).service;
  auto ingestor = ingest::make_ingestor(pond, store, service, embedder_of(options));
  // Each report with the failures set since the one before; the last line of a pass is whole.
  ingestor->set_listener([reports = std::make_shared<ingest::ProgressReports>()](const IngestProgress& p) {
    // What next returns depends on the reports before it, so the state sits behind a shared_ptr:
    // copies of this listener continue one sequence instead of each starting their own.
    std::cout << json::dump(reports->next(p)) << std::endl;
  });

  if (!interrupts) {
    ingestor->sync(folders);
    print(ingestor->progress());
    return 0;
  }

  // Declared before the watcher because the callback holds it by reference: locals are destroyed
  // in reverse order, so the channel outlives the watcher even when a sync throws.
  runtime::Channel<int> wakes;
  auto watcher = ingest::FolderWatcher::start(folders, std::chrono::seconds(2), [&wakes] { wakes.send(1); });
  const auto stop = interrupts->token();
  do {
    // Wakes are drained before the sync, not after. If three arrive during a pass, recv takes one,
    // this loop takes the other two, and a single pass covers them all. A wake sent while sync
    // runs stays queued and brings on another pass; draining afterwards would lose it.
    while (wakes.try_recv()) {
    }
    ingestor->sync(folders, stop);
    print(ingestor->progress());
  } while (wakes.recv(stop) && !stop.stop_requested());
  watcher.reset();
  return 0;
}

// Standard output carries, in order, one JSON line with the sources and facts, the answer piece by
// piece, and a closing newline.
int ask_verb(const Args& args) {
  Options options(args, {{"--pond", Takes::One}, {"--models", Takes::One}});
  options.expect_positional(1, 1);
  auto store = open_store(options.required("--pond"));
  ingest::IngestorParts parts;
  parts.store = store;
  parts.embedder = embedder_of(options);
  auto ingestor = std::make_shared<ingest::PondIngestor>(std::move(parts));
  auto service = connect(device_key(std::nullopt)).service;
  ingest::PondChat chat(ingestor, store, std::make_shared<ingest::CloudAnswerer>(service));
  auto turn = chat.ask(
      options.positional()[0], {},
      [](const ingest::Turn& found) {
        // The whole turn is converted, but just these two keys are printed, since the answer text
        // arrives through the other callback.
        json::Json j = found;
        std::cout << json::dump(json::Json{{"sources", j["sources"]}, {"facts", j["facts"]}}) << std::endl;
      },
      [](const std::string& piece) { std::cout << piece << std::flush; });
  // Printed before the error check, so that a failure sentence starts on a fresh line in a
  // terminal even if part of the answer is already out.
  std::cout << "\n";
  if (turn.error) return fail(*turn.error);
  return 0;
}

const Registrar ingest_registrar(
    {"ingest",
     "--pond FILE [--mode local|cloud] [--models DIR] [--masking none|details|detailsAndNames] [--watch] FOLDER...",
     ingest_verb});
const Registrar ask_registrar({"ask", "--pond FILE [--models DIR] QUESTION", ask_verb});

}  // namespace
}  // namespace narv::dev
