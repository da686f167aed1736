// The records the pages receive against their declaration: the checker finds each kind of
// difference, the declaration names every command, and each writer's JSON on representative
// states is as declared. (The harness holds every reply and event of the other tests to it too.)
#include <cmath>
#include <set>

#include "app_testing.hpp"
#include "narv/app/command.hpp"
#include "narv/app/ponds.hpp"
#include "narv/app/session.hpp"
#include "narv/app/shell/integration.hpp"
#include "narv/core/batch_state.hpp"
#include "narv/core/history.hpp"
#include "narv/core/settings.hpp"
#include "narv/graph/connection.hpp"
#include "narv/graph/graph.hpp"
#include "narv/graph/payload.hpp"
#include "narv/graph/store.hpp"
#include "narv/ingest/ingest_progress.hpp"
#include "narv/ingest/pond_chat.hpp"
#include "narv/platform/json.hpp"
#include "narv/testing/page_records.hpp"
#include "narv/testing/temp_dir.hpp"

namespace narv::app::testing {
namespace {

using narv::testing::expect_declared;
using narv::testing::PageRecords;

// A small declaration with one of each rule.
constexpr const char* kSmall = R"({
  "records": {
    "Id": { "type": "string", "format": "uuid" },
    "When": { "type": "string", "format": "date-time" },
    "Pond": {
      "type": "object",
      "properties": {
        "id": { "$ref": "#/records/Id" },
        "name": { "type": "string" },
        "count": { "type": "integer" },
        "share": { "type": "number" },
        "note": { "type": ["string", "null"] },
        "mode": { "enum": ["local", "cloud"] },
        "tags": { "type": "array", "items": { "type": "string" } },
        "failed": { "type": "object", "additionalProperties": { "type": "string" } },
        "since": { "$ref": "#/records/When" },
        "extra": { "type": "boolean" }
      },
      "required": ["id", "name", "count", "share", "note", "mode", "tags", "failed", "since"],
      "additionalProperties": false
    },
    "Message": {
      "anyOf": [
        { "type": "object", "properties": { "kind": { "const": "found" }, "n": { "type": "integer" } },
          "required": ["kind", "n"], "additionalProperties": false },
        { "type": "object", "properties": { "kind": { "const": "delta" }, "text": { "type": "string" } },
          "required": ["kind", "text"], "additionalProperties": false }
      ]
    },
    "Anything": {}
  },
  "replies": { "pond_get": { "$ref": "#/records/Pond" } }
})";

// Holds each required key of `Pond` and leaves out the optional `extra`. It must stay valid, as
// the cases below change one key of it at a time and expect only the problem that this one change
// brings.
constexpr const char* kPond =
    R"({"id":"0b6ac6f4-3d1c-4e55-9b1a-2f8e0c7d9a10","name":"a","count":1,"share":0.5,"note":null,)"
    R"("mode":"local","tags":["x"],"failed":{"f.pdf":"unreadable"},"since":"2024-05-01T10:00:00Z"})";

// The value is JSON text, not a plain string: `null` gives a null, and a string needs its own
// quotes, as in `"Local"`. A key that isn't there yet is added, which is how the undeclared
// `failedFrom` gets in.
std::string pond_with(const std::string& key, const std::string& value) {
  auto j = json::parse(kPond);
  j[key] = json::parse(value);
  return j.dump();
}

std::string pond_without(const std::string& key) {
  auto j = json::parse(kPond);
  j.erase(key);
  return j.dump();
}

TEST(PageRecords, TheCheckerFindsEachKindOfDifference) {
  const auto records = PageRecords::parse(kSmall);
  // `problems` is the whole list expected, in order, so a case also fails on a problem too many.
  // Paths start at `$` for the value itself: `$.tags[1]` is the second item of `tags`, and
  // `$.failed.f.pdf` is the key `f.pdf` in the map `failed`, whose own dot isn't escaped.
  struct Case {
    const char* name;
    std::string what;
    std::string value;
    std::vector<std::string> problems;
  };
  // clang-format off
  const Case cases[] = {
      {"as declared", "records/Pond", kPond, {}},
      {"through a reply", "replies/pond_get", kPond, {}},
      {"an optional key given", "records/Pond", pond_with("extra", "true"), {}},
      {"a float where a number", "records/Pond", pond_with("share", "1"), {}},
      {"a key not declared", "records/Pond", pond_with("failedFrom", "0"), {"at $: `failedFrom` is not declared"}},
      {"a key missing", "records/Pond", pond_without("note"), {"at $: `note` is missing"}},
      {"null where none is admitted", "records/Pond", pond_with("name", "null"), {"at $.name: null where string is declared"}},
      {"a float where an integer", "records/Pond", pond_with("count", "1.5"), {"at $.count: number where integer is declared"}},
      {"a value outside the enum", "records/Pond", pond_with("mode", R"("Local")"), {R"(at $.mode: "Local" is not one of ["local","cloud"])"}},
      {"an item of the wrong type", "records/Pond", pond_with("tags", R"(["x",2])"), {"at $.tags[1]: integer where string is declared"}},
      {"a map's value of the wrong type", "records/Pond", pond_with("failed", R"({"f.pdf":1})"), {"at $.failed.f.pdf: integer where string is declared"}},
      {"an id in capitals", "records/Pond", pond_with("id", R"("0B6AC6F4-3D1C-4E55-9B1A-2F8E0C7D9A10")"), {R"(at $.id: "0B6AC6F4-3D1C-4E55-9B1A-2F8E0C7D9A10" is not a uuid)"}},
      {"an id in braces", "records/Pond", pond_with("id", R"("{0b6ac6f4-3d1c-4e55-9b1a-2f8e0c7d9a10}")"), {R"(at $.id: "{0b6ac6f4-3d1c-4e55-9b1a-2f8e0c7d9a10}" is not a uuid)"}},
      {"a moment without its zone", "records/Pond", pond_with("since", R"("2024-05-01T10:00:00")"), {R"(at $.since: "2024-05-01T10:00:00" is not a date-time)"}},
      {"a moment with a fraction and an offset", "records/Pond", pond_with("since", R"("2024-05-01T10:00:00.250+02:00")"), {}},
      {"a form of a union", "records/Message", R"({"kind":"delta","text":"a"})", {}},
      {"no form of a union", "records/Message", R"({"kind":"delta","n":1})",
       {"at $: none of its 2 forms fits; the nearest:", "at $: `n` is not declared", "at $: `text` is missing"}},
      {"anything at all", "records/Anything", R"([1,{"a":null}])", {}},
      {"a name not declared", "replies/pond_lose", "null", {"replies/pond_lose is not declared"}},
      {"text that is no JSON", "records/Pond", "{", {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto problems = records.problems(c.what, c.value);
    // Only the start of this message is compared; the case's own list of problems is left empty
    // and isn't used. The choice goes by the case's name, so renaming the case in the table means
    // renaming it here.
    if (std::string(c.name) == "text that is no JSON") {
      // Stops the test unless there is exactly one problem, since the next line reads
      // `problems[0]`.
      ASSERT_EQ(problems.size(), 1u) << c.name;
      EXPECT_TRUE(problems[0].starts_with("records/Pond is not JSON")) << problems[0];
    } else {
      EXPECT_EQ(problems, c.problems) << c.name;
    }
  }
}

// A keyword that the checker passed over would make a declaration look stricter than the checks
// are. So `parse` throws when it reads the declaration, before any value is held to it.
TEST(PageRecords, ADeclarationBeyondTheCheckedSubsetIsRefused) {
  struct Case {
    const char* name;
    const char* schema;
    const char* why;
  };
  // clang-format off
  const Case cases[] = {
      {"a keyword not checked", R"({"type": "string", "pattern": "^a"})", "`pattern` is not a keyword"},
      {"an object silent on other keys", R"({"type": "object", "properties": {"a": {"type": "string"}}})", "whether it admits others"},
      {"properties without an object's type", R"({"properties": {}, "additionalProperties": false})", "properties are for an object"},
      {"a required key not among the properties", R"({"type": "object", "properties": {}, "required": ["a"], "additionalProperties": false})", "required \"a\""},
      {"a reference to nothing", R"({"$ref": "#/records/Gone"})", "is to nothing declared"},
      {"a reference with more beside it", R"({"$ref": "#/records/Thing", "type": "string"})", "stands alone"},
      {"a type that is no JSON type", R"({"type": "date"})", "not a JSON type"},
      {"a format not checked", R"({"type": "string", "format": "email"})", "`format` is"},
      {"items without an array's type", R"({"items": {"type": "string"}})", "`items` is for an array"},
      {"a union of one form", R"({"anyOf": [{"type": "string"}]})", "two forms or more"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Puts each schema under the name `Bad`, beside a sound `Thing`. The case with more beside its
    // reference points at `Thing`, so it is refused for its extra key and not for a missing
    // target.
    const std::string text = std::string(R"({"records": {"Thing": {"type": "string"}, "Bad": )") + c.schema + "}}";
    try {
      // Only `std::invalid_argument` is caught. An exception of another type leaves the test body
      // and is reported by GoogleTest as a failure.
      PageRecords::parse(text);
      ADD_FAILURE() << c.name << " was taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << c.name << ": " << e.what();
      // The message must also name the record at fault, so that an error in a long declaration can
      // be found.
      EXPECT_NE(std::string(e.what()).find("records/Bad"), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(PageRecords, TheDeclarationNamesTheReplyOfEveryCommandAndOfNoOther) {
  const auto declared = PageRecords::declared().names("replies");
  // The comparison runs both ways: a command without a declared reply lands in `missing`, and a
  // declared reply without a command in `unknown`. A new page command therefore needs its reply
  // declared before this test passes.
  std::set<std::string> commands;
  for (const auto& command : page_commands()) commands.insert(command.name);
  std::vector<std::string> missing, unknown;
  for (const auto& c : commands)
    if (std::find(declared.begin(), declared.end(), c) == declared.end()) missing.push_back(c);
  for (const auto& d : declared)
    if (!commands.contains(d)) unknown.push_back(d);
  // Comparing with an empty list, rather than asking whether it is empty, makes a failure print
  // the names.
  EXPECT_EQ(missing, std::vector<std::string>{});
  EXPECT_EQ(unknown, std::vector<std::string>{});
  // Only the commands with a channel argument stream.
  EXPECT_EQ(PageRecords::declared().names("streams"), (std::vector<std::string>{"chat_ask", "pond_ask"}));
}

// ---- the writers on representative states ---------------------------------------------------

core::BatchItem item(const std::string& path) {
  // The file name is cut from the path, so `/docs/a.pdf` gives `a.pdf`. The item starts with no
  // operations, and its random id keeps two items apart even when their paths are the same.
  api::FileUpload file;
  file.path = path;
  file.filename = std::filesystem::path(path).filename().string();
  file.mime_type = "application/pdf";
  file.size = 10;
  return core::BatchItem{platform::Uuid::random(), file, {}, std::nullopt, std::nullopt};
}

// A batch that holds every kind of result, every status, the extracted text and a measured video.
core::BatchState every_kind_of_batch() {
  using core::Operation;
  using core::OpResult;
  using core::OpState;
  // Sets the start and end times too, so that the writer meets an entity found in a recording as
  // well as one with only text and kind.
  api::PiiEntity ann;
  ann.text = "Ann";
  ann.category = "PERSON";
  ann.subcategory = "name";
  ann.confidence_score = 1;
  ann.start_time = 1.5;
  ann.end_time = 2;
  auto a = item("/docs/a.pdf");
  a.ops[Operation::Extract] = OpState::done(OpResult{OpResult::Extract{"text", 2}});
  // The second list runs beside the two pieces and holds one string and one `nullopt`, so the
  // writer meets both forms of an item.
  a.ops[Operation::Chunk] = OpState::done(
      OpResult{OpResult::Chunk{{"a", "b"}, std::vector<std::optional<std::string>>{"ca", std::nullopt}}});
  a.ops[Operation::Summarise] = OpState::done(OpResult{OpResult::Summarise{"short"}}, "Done");
  a.ops[Operation::Chat] = OpState::done(OpResult{OpResult::Chat{"t", 7}});
  a.ops[Operation::PiiDetect] = OpState::done(OpResult{OpResult::PiiDetect{{ann}, 1}});
  // A redacted video on a PDF item can't come from a real run, but the check is of the JSON's
  // shape alone. The aim is that each kind of result appears once with its fields filled.
  a.ops[Operation::PiiRedact] = OpState::done(OpResult{
      OpResult::PiiRedact{"/out/clip_redacted.mp4", std::nullopt, "WEBVTT\n", api::AudioMode::Mute, true, true}});
  // The two shares of this batch are opposites: this one has a fraction of a second in its date, a
  // number and `Original`, while the one on `b` has a whole second, `nullopt` and `Redacted`.
  a.ops[Operation::Share] = OpState::done(
      OpResult{OpResult::Share{"https://s/x", "d1", "s1", platform::parse_utc("2024-05-02T10:00:00.25Z"), 3,
                               core::ShareSource::Original, true}});
  a.extracted = core::Extracted{std::vector<std::string>{"First part.", "Second part."}, 2, 9};
  a.duration = 12.5;
  auto b = item("/docs/b.pdf");
  // Item `a` holds only finished operations, so `b` supplies the other statuses: running, queued,
  // error and skipped. A new status should get a place here, or its JSON goes unchecked by this
  // batch.
  b.ops[Operation::Extract] = OpState::running("Reading\u2026");
  b.ops[Operation::Chunk] = OpState::queued();
  b.ops[Operation::Summarise] = OpState::error("The service is busy");
  b.ops[Operation::PiiRedact] = OpState::skipped("Not a kind that can be redacted");
  b.ops[Operation::Share] = OpState::done(
      OpResult{OpResult::Share{"https://s/y", "d2", "s2", platform::parse_utc("2024-05-02T10:00:00Z"), std::nullopt,
                               core::ShareSource::Redacted, false}});
  // JSON has no way to write NaN, so this tests that the writer still gives something the
  // declaration admits when a duration isn't a number. Item `a` has the ordinary 12.5.
  b.duration = std::nan("");
  core::BatchState state;
  state.items = {a, b};
  state.selected = core::OperationSet{Operation::Extract, Operation::PiiRedact};
  state.combined_summary = OpState::done(OpResult{OpResult::Summarise{"Both."}});
  state.running = true;
  state.started_at = platform::parse_utc("2024-05-01T10:00:00Z");
  return state;
}

// With `shared` false the count of finds, the summary and the link stay unset. The history case
// writes one entry of each sort, so the JSON is checked with these fields and without them.
core::HistoryEntry history_entry(bool shared) {
  core::HistoryEntry e;
  e.id = platform::Uuid::random();
  e.date = platform::parse_utc("2024-05-01T10:00:00Z");
  e.filename = "a.pdf";
  e.source = "/docs/a.pdf";
  e.operations = {core::Operation::Extract, core::Operation::Share};
  e.failed = {core::Operation::PiiRedact};
  e.outputs = {"/out/a.md"};
  if (shared) {
    e.pii_found = 2;
    e.summary = "A letter.";
    e.link = core::HistoryLink{"https://s/x", "d1", "s1", platform::parse_utc("2024-05-02T10:00:00Z"), true};
  }
  return e;
}

// Describes a pass caught midway: 1 of 3 documents done, 4 of 10 embedded, one failure and one
// missing folder. Each call returns a fresh value, so a test can add to its copy.
ingest::IngestProgress progress_with_failures() {
  ingest::IngestProgress p;
  p.total = 3;
  p.done = 1;
  p.current = "b.pdf";
  p.failed.set("a.pdf", "It can't be read");
  p.missing_folders = {"/gone"};
  p.graph_total = 1;
  p.graph_current = "A letter";
  p.embedding = true;
  p.embed_total = 10;
  p.embed_done = 4;
  return p;
}

TEST(PageRecords, EachWriterOnRepresentativeStatesIsAsDeclared) {
  api::DeviceCode code;
  code.device_code = "secret";
  code.user_code = "ABCD-EFGH";
  code.verification_uri = *platform::Url::parse("https://example.com/device");
  code.verification_uri_complete = *platform::Url::parse("https://example.com/device?code=ABCD-EFGH");
  code.expires_in = 900;
  code.interval = 5;
  const core::BatchState batch = every_kind_of_batch();
  core::QuickResult quick{batch.items, {"/out/a.md"}, {"https://s/x"}, {"b.pdf: The service is busy"}, {"c.txt"}};
  core::Settings settings;
  settings.destination = "/out";
  // `reports` remembers what it has sent, so both calls must go to this one object, and in this
  // order. The first report carries the failure of `a.pdf`; then `c.pdf` is added, and the second
  // report has only that one to tell.
  ingest::ProgressReports reports;
  const auto first_report = narv::json::dump(reports.next(progress_with_failures()));
  auto later = progress_with_failures();
  later.failed.set("c.pdf", "Empty");
  const auto second_report = narv::json::dump(reports.next(later));

  // `what` is the place in the declaration: its section, then the name. The JSON is made while the
  // table is built, so a writer that throws ends the test before any case is checked.
  struct Case {
    const char* name;
    const char* what;
    std::string json;
  };
  // The batch appears twice on purpose, once written whole and once joined from its pieces, so the
  // two ways of writing it are held to the declaration separately. A default value stands beside a
  // filled one for the batch, the settings and the progress, to cover fields that are unset.
  const Case cases[] = {
      {"checking", "records/Session", narv::json::dump(to_json(Session::checking()))},
      {"signed out", "records/Session", narv::json::dump(to_json(Session::signed_out()))},
      {"signed out with a reason", "records/Session",
       narv::json::dump(to_json(Session::signed_out("The key was refused")))},
      {"signing in", "records/Session", narv::json::dump(to_json(Session::signing_in(code, false)))},
      {"signed in", "records/Session", narv::json::dump(to_json(Session::signed_in()))},
      {"a new batch", "records/BatchState", narv::json::dump(core::to_json(core::BatchState{}))},
      {"every kind of result", "records/BatchState", narv::json::dump(core::to_json(batch))},
      {"every kind of result in pieces", "events/batch", core::pieced_json(batch).joined()},
      {"a quick run", "records/QuickResult", narv::json::dump(core::to_json(quick))},
      {"a history", "events/history",
       narv::json::dump(core::to_json(std::vector{history_entry(true), history_entry(false)}))},
      {"settings", "records/Settings", narv::json::dump(core::to_json(settings))},
      {"default settings", "records/Settings", narv::json::dump(core::to_json(core::Settings{}))},
      {"a pass's progress", "records/IngestProgress", narv::json::dump(narv::json::Json(progress_with_failures()))},
      {"no pass yet", "records/IngestProgress", narv::json::dump(narv::json::Json(ingest::IngestProgress{}))},
      {"a first report", "records/IngestProgress", first_report},
      {"a later report", "records/IngestProgress", second_report},
      {"the desktop integrations", "replies/integration_status", narv::json::dump(integration::status())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_declared(c.what, c.json);
  }
  // A report that repeated the whole list could be as declared too, so the key is looked for by
  // itself. It is 1 because one failure had gone out before.
  EXPECT_NE(second_report.find(R"("failedFrom":1)"), std::string::npos) << "a report of the new failures alone";
}

// A pond of two documents, one failed, whose graph has people, a place, a date, a stated relation,
// names seen together and a proposal to merge two spellings of a name.
struct ReadPond {
  // The folder must be declared before the store. Members are built in this order, and the store's
  // file lies in the folder; they are destroyed in reverse, so this hold on the store is let go
  // before the folder goes.
  narv::testing::TempDir dir;
  std::shared_ptr<graph::PondStore> store = graph::PondStore::prepare(
      graph::open_connection(dir.path() / "pond.narv", graph::Access::ReadWrite));
  std::int64_t document = 0;
  std::vector<std::int64_t> chunks;

  ReadPond() {
    graph::PondDocument letter;
    letter.path = "/docs/letter.pdf";
    letter.folder = "/docs";
    letter.title = "A letter";
    letter.content_hash = "00";
    letter.size = 10;
    letter.modified_at = *graph::DbDate::from_unix(1'700'000'000, 250'000'000);
    letter.ingested_at = *graph::DbDate::from_unix(1'700'000'100);
    letter.pages = 2;
    letter.summary = "Jane writes from Paris.";
    std::vector<graph::PondChunk> parts(2);
    // Order counts from 0 and pages from 1: the first passage gets ord 0 and page 1, the second
    // ord 1 and page 2, which agrees with the letter's two pages.
    for (std::size_t i = 0; i < parts.size(); ++i) {
      parts[i].ord = static_cast<std::int64_t>(i);
      parts[i].text = i == 0 ? "Jane Doe works for Acme in Paris." : "On 3 May 1990 John Smith met Jon Smith.";
      parts[i].token_count = 8;
      parts[i].page = static_cast<std::int64_t>(i + 1);
    }
    document = *store->save(letter, parts).id;
    // The ids exist only after the save, and `add` needs them. They are taken in the order the
    // store returns them, and the calls below rely on the first being Jane's passage.
    for (const auto& c : store->chunk_texts(document)) chunks.push_back(c.id);
    // The first list gives names with their kinds, the second the stated relations. A relation
    // refers to its two ends by name, so these must be spelled as in the first list.
    store->add(
        {{{"Jane Doe", "Person"}, {"Acme", "Organization"}, {"Paris", "Place"}}, {{"Jane Doe", "works_for", "Acme"}}},
        chunks.at(0));
    // No relation is stated here, so any edges between these three come from being seen in one
    // passage. `John` and `Jon` differ by one letter, which is what yields the merge proposal the
    // test below needs; spellings further apart might yield none.
    store->add({{{"3 May 1990", "Date"}, {"John Smith", "Person"}, {"Jon Smith", "Person"}}, {}}, chunks.at(1));
    // Called once both passages have their names, as the last step of the letter's graph.
    store->finish_graph(document);
    store->set_ontology(graph::Ontology::from_template("general"));
    // Starts as a copy of the letter, so whatever a failed document shouldn't have must be taken
    // off: its pages and its summary. The path has to change as well, since the test below counts
    // two documents.
    graph::PondDocument failed = letter;
    failed.path = "/docs/broken.pdf";
    failed.title = "broken";
    failed.pages.reset();
    failed.summary.reset();
    failed.status = "failed";
    failed.error = "It can't be read";
    store->save(failed, {});
  }
};

TEST(PageRecords, EachPondRecordOnARealPondIsAsDeclared) {
  ReadPond pond;
  auto& store = *pond.store;
  const auto documents = store.documents();
  ASSERT_EQ(documents.size(), 2u);
  const auto hits = store.search("Jane", std::nullopt, 0, 10);
  ASSERT_FALSE(hits.empty());
  // A copy of a real hit with page and snippet removed, so that the JSON is checked without these
  // two fields as well.
  graph::SearchHit from_vectors = hits.front();
  from_vectors.page.reset();
  from_vectors.snippet.reset();
  const auto entities = store.entities(std::nullopt, "", 500);
  // The two passages name six: Jane Doe, Acme, Paris, 3 May 1990, John Smith and Jon Smith.
  ASSERT_GE(entities.size(), 6u);
  const auto jane = std::find_if(entities.begin(), entities.end(), [](const auto& e) { return e.name == "Jane Doe"; });
  // `jane` is dereferenced from here on, so the test has to stop if the name wasn't found.
  ASSERT_NE(jane, entities.end());
  const auto neighbours = store.neighbours(jane->id, 30);
  ASSERT_FALSE(neighbours.empty());
  ingest::Turn turn;
  turn.question = "Who is Jane?";
  turn.answer = "She works for Acme [1].";
  // The sources are numbered from 1, and the `[1]` in the answer stands for the first of them. The
  // second is the hit without page or snippet, so one turn carries both forms.
  turn.sources = {{1, hits.front()}, {2, from_vectors}};
  turn.facts = {"Jane Doe (Person): works for Acme"};
  // The fields are given by position: question, answer, sources, facts and, last, the error. A
  // failed turn keeps its question and has an empty answer.
  ingest::Turn failed_turn{"Who?", "", {}, {}, "The service is busy"};
  // No kind is picked and the documents are wanted. The cases below pass `Place`, and then `Ship`,
  // which no name in this pond has, to get an empty graph.
  const graph::GraphPayload with_documents = graph::GraphPayload::make(store, std::nullopt, true, 120);
  auto holds = [](const auto& list, auto test) { return std::any_of(list.begin(), list.end(), test); };
  EXPECT_TRUE(holds(with_documents.nodes, [](const auto& n) { return n.kind == "document"; }));
  EXPECT_TRUE(holds(with_documents.edges, [](const auto& e) { return e.stated == 1; }));
  // Asks for the kind as well, because `stated == 0` alone might be met by an edge that joins a
  // document and not two names.
  EXPECT_TRUE(holds(with_documents.edges, [](const auto& e) { return e.stated == 0 && e.kind == "entity"; }));
  const graph::Proposal* proposal = nullptr;
  const auto proposals = store.proposals();
  ASSERT_FALSE(proposals.empty()) << "two spellings of a name are proposed for a merge";
  // Points into the local list `proposals`, which must outlive it; taking the address from a
  // temporary list would leave it dangling.
  proposal = &proposals.front();
  const auto dump = [](const auto& value) { return narv::json::dump(narv::json::Json(value)); };

  struct Case {
    const char* name;
    const char* what;
    std::string json;
  };
  // Most values go through `dump`, but `proposals_json` already returns text and is used as it
  // stands; dumping it again would make one quoted string of it. The `at(0)` on mentions throws if
  // Jane has none, so an empty list can't pass unnoticed.
  const Case cases[] = {
      {"documents, read and failed", "replies/pond_documents", dump(documents)},
      {"a document before it is saved", "records/PondDocument", dump(graph::PondDocument{})},
      {"hits", "replies/pond_search", dump(hits)},
      {"a hit the vectors alone found", "records/SearchHit", dump(from_vectors)},
      {"hits of every pond", "records/AllPondsHit",
       narv::json::dump(to_json(AllPondsHit{platform::Uuid::random(), "Letters", hits.front()}))},
      {"an answered question", "replies/pond_ask", dump(turn)},
      {"a failed answer", "replies/pond_ask", dump(failed_turn)},
      {"the graph with its documents", "replies/pond_graph", dump(with_documents)},
      {"the graph of one kind", "replies/pond_graph", dump(graph::GraphPayload::make(store, "Place", false, 120))},
      {"an empty graph", "replies/pond_graph", dump(graph::GraphPayload::make(store, "Ship", false, 120))},
      {"entities", "replies/pond_entities", dump(entities)},
      {"mentions", "records/Mention", dump(store.mentions(jane->id, 100).at(0))},
      {"a mention off any page", "records/Mention", dump(graph::Mention{1, 2, "t", "/p", std::nullopt, "x"})},
      {"neighbours", "records/Neighbour", dump(neighbours.at(0))},
      {"names seen together", "records/GraphEdge", dump(graph::GraphEdge{1, 2, std::nullopt, 3})},
      {"the timeline", "replies/pond_timeline", dump(store.timeline(500, "", ""))},
      {"the proposals' list", "replies/pond_proposals", store.proposals_json()},
      {"a proposal", "records/Proposal", dump(*proposal)},
      {"the ontology", "replies/pond_ontology", dump(store.ontology())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_declared(c.what, c.json);
  }
  // An empty list has no item for the checker to look at, so the timeline's case proves something
  // only if the list isn't empty.
  EXPECT_FALSE(store.timeline(500, "", "").empty()) << "the date's passage is on the timeline";
}

}  // namespace
}  // namespace narv::app::testing
