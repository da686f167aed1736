// The entity graph's costs: adding entities that are each compared with the entities of their
// kind, and graph(120) and neighbours on a pond with 1,000,000 mentions; and, given a pond that a
// pass filled (bench/first_pass.py --keep leaves one), its entities added again in the order
// they were found, as a pass meets them.
//   build/bench/bench_graph [folder] [entities|large]   (a temporary folder and both parts by default)
//   build/bench/bench_graph folder replay POND
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "narv/graph/connection.hpp"
#include "narv/graph/graph_queries.hpp"
#include "narv/graph/graph_rows.hpp"
#include "narv/graph/names.hpp"
#include "narv/graph/store.hpp"

namespace {

using namespace narv::graph;
using Clock = std::chrono::steady_clock;

// Wall-clock time, so waits for the disk count, unlike in cpu_ms. The steady clock keeps a change
// of the system time out of the figures.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of this thread: what the work costs without waiting for the disk to sync.
double cpu_ms() {
  timespec t{};
  // This clock counts the calling thread alone: work that a library handed to another thread would
  // show in ms_since but not here.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Sorts its own copy, so the caller's samples stay in the order they were taken, then picks the
// value at index p × n, rounded down and held to the last one. Of 10 samples, p = 0.5 gives index
// 5, the sixth smallest, and p = 0.95 gives index 9, the slowest. There must be at least one
// sample: size() - 1 wraps round on an empty vector.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// 100 first names and 100 surnames make exactly the 10,000 pairs that entity_additions indexes.
// Taking a name from either list would leave it reading past the end unless its total drops too.
const char* const first_names[] = {
    "James",     "Mary",    "John",        "Patricia", "Robert",  "Jennifer", "Michael",  "Linda",    "William",
    "Elizabeth", "David",   "Barbara",     "Richard",  "Susan",   "Joseph",   "Jessica",  "Thomas",   "Sarah",
    "Charles",   "Karen",   "Christopher", "Nancy",    "Daniel",  "Lisa",     "Matthew",  "Betty",    "Anthony",
    "Margaret",  "Mark",    "Sandra",      "Donald",   "Ashley",  "Steven",   "Kimberly", "Paul",     "Emily",
    "Andrew",    "Donna",   "Joshua",      "Michelle", "Kenneth", "Dorothy",  "Kevin",    "Carol",    "Brian",
    "Amanda",    "George",  "Melissa",     "Edward",   "Deborah", "José",     "María",    "François", "Zoë",
    "Jürgen",    "Søren",   "Ólafur",      "Łukasz",   "Chloé",   "Renée",    "Ahmed",    "Fatima",   "Wei",
    "Mei",       "Hiroshi", "Yuki",        "Sanjay",   "Priya",   "Olu",      "Amara",    "Liam",     "Olivia",
    "Noah",      "Emma",    "Oliver",      "Ava",      "Elijah",  "Sophia",   "Lucas",    "Isabella", "Mateo",
    "Mia",       "Levi",    "Amelia",      "Ezra",     "Harper",  "Leo",      "Evelyn",   "Jack",     "Abigail",
    "Hugo",      "Inès",    "Lars",        "Ingrid",   "Pieter",  "Anouk",    "Marco",    "Giulia",   "Tomás",
    "Aoife"};
// Accents, apostrophes, particles and near-twins such as Nowak and Novák give the name comparison
// varied input.
const char* const surnames[] = {
    "Smith",     "Johnson",  "Williams",     "Brown",        "Jones",     "Garcia",   "Miller",   "Davis",
    "Rodriguez", "Martinez", "Hernandez",    "Lopez",        "Gonzalez",  "Wilson",   "Anderson", "Thomas",
    "Taylor",    "Moore",    "Jackson",      "Martin",       "Lee",       "Perez",    "Thompson", "White",
    "Harris",    "Sanchez",  "Clark",        "Ramirez",      "Lewis",     "Robinson", "Walker",   "Young",
    "Allen",     "King",     "Wright",       "Scott",        "Torres",    "Nguyen",   "Hill",     "Flores",
    "Green",     "Adams",    "Nelson",       "Baker",        "Hall",      "Rivera",   "Campbell", "Mitchell",
    "Carter",    "Roberts",  "Müller",       "Schmidt",      "Schneider", "Fischer",  "Weber",    "Dubois",
    "Lefèvre",   "Moreau",   "Rossi",        "Ferrari",      "Jensen",    "Nielsen",  "Hansen",   "Kowalski",
    "Nowak",     "Novák",    "Horváth",      "Papadopoulos", "Yılmaz",    "Kaya",     "O'Brien",  "O'Connor",
    "MacDonald", "McCarthy", "Murphy",       "Kelly",        "Walsh",     "Byrne",    "Ryan",     "Doyle",
    "Tanaka",    "Suzuki",   "Wang",         "Zhang",        "Chen",      "Singh",    "Patel",    "Kumar",
    "Okafor",    "Mensah",   "van der Berg", "de Vries",     "Jansen",    "Bakker",   "Visser",   "Silva",
    "Santos",    "Oliveira", "Pereira",      "Costa"};

// Builds every pairing of the two lists, shuffles them and keeps the first `count`, so the names
// are distinct. Asked for more than there are pairs, it returns them all, fewer than `count`.
std::vector<std::string> realistic_names(std::size_t count, std::mt19937& random) {
  std::vector<std::string> names;
  for (const char* first : first_names)
    for (const char* last : surnames) names.push_back(fmt::format("{} {}", first, last));
  // Without the shuffle, all 100 people with one first name would arrive in a row, and the first
  // and last additions would not be alike.
  std::shuffle(names.begin(), names.end(), random);
  names.resize(std::min(count, names.size()));
  return names;
}

// Deletes the pond a former run left at this path before opening it, so each measure starts from
// no entities. A path with no file is no error.
std::shared_ptr<PondStore> fresh_pond(const std::filesystem::path& path) {
  std::filesystem::remove(path);
  return PondStore::prepare(open_connection(path, Access::ReadWrite));
}

// Saves one document of `count` short passages and returns their ids as the store lists them;
// callers pair the i-th id with their i-th entity.
std::vector<std::int64_t> save_passages(PondStore& store, const std::string& title, std::size_t count) {
  std::vector<PondChunk> chunks(count);
  for (std::size_t i = 0; i < count; ++i) {
    chunks[i].ord = static_cast<std::int64_t>(i);
    chunks[i].text = fmt::format("passage {}", i);
    chunks[i].token_count = 2;
  }
  PondDocument d;
  // The path comes from the title and the hash is the same for every document, so titles have to
  // differ within one pond for its documents to be told apart.
  d.path = "/bench/" + title + ".txt";
  d.folder = "/bench";
  d.title = title;
  d.content_hash = "00";
  d.ingested_at = DbDate::now();
  const auto saved = store.save(d, chunks);
  std::vector<std::int64_t> ids;
  // Read back from the store because the mentions and relations written later refer to passages by
  // these ids.
  for (const auto& c : store.chunk_texts(*saved.id)) ids.push_back(c.id);
  return ids;
}

// Keeps the store's order, so comparing two results with == asks for the same pairs in the same
// order. The ids are comparable between ponds only if both were given the same names in the same
// order.
std::vector<std::pair<std::int64_t, std::int64_t>> proposal_pairs(PondStore& store) {
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  for (const auto& p : store.proposals()) pairs.emplace_back(p.a.id, p.b.id);
  return pairs;
}

void entity_additions(const std::filesystem::path& folder) {
  constexpr std::size_t total = 10'000;
  constexpr std::size_t window = 500;
  // A fixed seed gives every run the same names in the same order, so that runs can be compared.
  std::mt19937 random(42);
  const auto names = realistic_names(total, random);
  auto store = fresh_pond(folder / "entities.narv");
  // One passage per entity, saved before the clock starts, so the figures hold the additions
  // alone.
  const auto chunks = save_passages(*store, "people", total);

  std::vector<double> each;
  std::vector<double> each_cpu;
  const auto start = Clock::now();
  const double start_cpu = cpu_ms();
  // All are of one kind, so each addition has more earlier entities to be compared with than the
  // last; the first and last 500 are reported apart to show how the cost grows.
  for (std::size_t i = 0; i < total; ++i) {
    const auto t = Clock::now();
    const double c = cpu_ms();
    store->add({{FoundEntity(names[i], "Person")}, {}}, chunks[i]);
    each.push_back(ms_since(t));
    each_cpu.push_back(cpu_ms() - c);
  }
  const double total_ms = ms_since(start);
  const double total_cpu = cpu_ms() - start_cpu;
  auto mean = [](auto begin, auto end) { return std::accumulate(begin, end, 0.0) / static_cast<double>(end - begin); };
  std::printf("add: %zu Person entities in %.0f ms (%.3f ms per entity), CPU %.0f ms (%.3f ms per entity)\n", total,
              total_ms, total_ms / total, total_cpu, total_cpu / total);
  std::printf("  first %zu: mean %.3f ms, p95 %.3f ms per entity; CPU mean %.3f ms\n", window,
              mean(each.begin(), each.begin() + window), percentile({each.begin(), each.begin() + window}, 0.95),
              mean(each_cpu.begin(), each_cpu.begin() + window));
  std::printf("  last %zu: mean %.3f ms, p95 %.3f ms per entity; CPU mean %.3f ms\n", window,
              mean(each.end() - window, each.end()), percentile({each.end() - window, each.end()}, 0.95),
              mean(each_cpu.end() - window, each_cpu.end()));
  const auto cached = proposal_pairs(*store);
  std::printf("  %zu merge proposals\n", cached.size());

  // The same entities without the cache of prepared names: every comparison prepares both names.
  constexpr std::size_t baseline = 3'000;
  auto plain = fresh_pond(folder / "plain.narv");
  auto cached_part = fresh_pond(folder / "cached.narv");
  const auto plain_chunks = save_passages(*plain, "people", baseline);
  const auto cached_chunks = save_passages(*cached_part, "people", baseline);
  double plain_ms = 0;
  double cached_ms = 0;
  double plain_cpu = 0;
  double cached_cpu = 0;
  // The two ponds take turns name by name, so a change in the machine's load falls on both sides
  // rather than on one.
  for (std::size_t i = 0; i < baseline; ++i) {
    // Normalised before the clock starts, so this step is not in the figures of the pond without
    // the cache.
    const auto canonical = normalised(names[i], "Person");
    auto t = Clock::now();
    double c = cpu_ms();
    // Does by hand what this measure needs of an addition, the entity and its mention, in a
    // transaction for each name.
    plain->in_transaction([&](SQLite::Database& db) {
      const auto id = entity_id(db, "Person", names[i], canonical);  // a fresh cache per call
      SQLite::Statement m(db, "INSERT OR IGNORE INTO mentions(entity_id, chunk_id) VALUES (?1, ?2)");
      m.bind(1, id);
      m.bind(2, plain_chunks[i]);
      m.exec();
    });
    plain_ms += ms_since(t);
    plain_cpu += cpu_ms() - c;
    t = Clock::now();
    c = cpu_ms();
    cached_part->add({{FoundEntity(names[i], "Person")}, {}}, cached_chunks[i]);
    cached_ms += ms_since(t);
    cached_cpu += cpu_ms() - c;
  }
  // The cache may change only the time: both ways must propose the same merges, or the speed-up
  // printed below means nothing.
  const bool same = proposal_pairs(*plain) == proposal_pairs(*cached_part);
  std::printf(
      "  first %zu without the cache: %.0f ms (CPU %.0f ms), with it: %.0f ms (CPU %.0f ms, %.1fx less); "
      "proposals identical: %s\n",
      baseline, plain_ms, plain_cpu, cached_ms, cached_cpu, plain_cpu / cached_cpu, same ? "yes" : "NO");
}

// Writes its rows with SQL rather than through add, so building 50,000 entities costs no name
// comparisons; only the queries afterwards are measured run by run.
void large_pond(const std::filesystem::path& folder) {
  constexpr std::size_t documents = 500;
  constexpr std::size_t passages_per_document = 100;
  constexpr std::size_t per_passage = 20;  // 500 × 100 × 20 = 1,000,000 mentions
  constexpr std::size_t entity_count = 50'000;
  const char* const kinds[] = {"Person", "Organization", "Place", "Date", "Amount", "Topic"};
  std::mt19937 random(7);

  auto store = fresh_pond(folder / "large.narv");
  auto t = Clock::now();
  std::vector<std::int64_t> chunks;
  // 500 documents of 100 passages give the 50,000 passages that the mentions are spread over.
  for (std::size_t d = 0; d < documents; ++d)
    for (auto id : save_passages(*store, fmt::format("doc {:03}", d), passages_per_document)) chunks.push_back(id);

  // Popularity follows Zipf's law, as names in real documents do.
  std::vector<double> weights(entity_count);
  // The entity of rank r weighs 1 / (r + 1): the first 1, the second 0.5, the hundredth 0.01. The
  // distribution scales the weights to a sum of 1 itself.
  for (std::size_t r = 0; r < entity_count; ++r) weights[r] = 1.0 / static_cast<double>(r + 1);
  std::discrete_distribution<std::size_t> popular(weights.begin(), weights.end());
  // One transaction for all the rows, since a commit for each of more than a million would swamp
  // the build.
  store->in_transaction([&](SQLite::Database& db) {
    SQLite::Statement entity(db, "INSERT INTO entities(id, type, name, normalized) VALUES (?1, ?2, ?3, ?4)");
    for (std::size_t i = 0; i < entity_count; ++i) {
      // SQLite refuses new bindings on a statement that has been stepped until it is reset.
      entity.reset();
      // Ids run from 1 in order of rank, so a draw from `popular` plus one is an entity's id with
      // no lookup.
      entity.bind(1, static_cast<std::int64_t>(i + 1));
      // The six kinds take turns, so each has both popular and rare entities.
      entity.bind(2, kinds[i % std::size(kinds)]);
      entity.bind(3, fmt::format("Entity {}", i + 1));
      entity.bind(4, fmt::format("entity {}", i + 1));
      entity.exec();
    }
    SQLite::Statement mention(db, "INSERT INTO mentions(entity_id, chunk_id) VALUES (?1, ?2)");
    SQLite::Statement relation(
        db, "INSERT OR IGNORE INTO relations(source_id, target_id, type, chunk_id) VALUES (?1, ?2, ?3, ?4)");
    for (auto chunk : chunks) {
      std::vector<std::int64_t> named;
      // Draws again on a repeat until the passage names 20 different entities. That keeps one
      // mention per entity and passage, and the total at exactly 1,000,000. It ends because there
      // are far more than 20 entities to draw.
      while (named.size() < per_passage) {
        const auto e = static_cast<std::int64_t>(popular(random) + 1);
        if (std::find(named.begin(), named.end(), e) == named.end()) named.push_back(e);
      }
      for (auto e : named) {
        mention.reset();
        mention.bind(1, e);
        mention.bind(2, chunk);
        mention.exec();
      }
      // r takes 0, 4, 8, 12 and 16, which relates entities 0-1, 4-5, 8-9, 12-13 and 16-17: five
      // relations per passage. The others share the passage without a relation, which leaves
      // co-mentions for neighbours to count.
      for (std::size_t r = 0; r + 1 < per_passage; r += 4) {
        relation.reset();
        relation.bind(1, named[r]);
        relation.bind(2, named[r + 1]);
        relation.bind(3, "related_to");
        relation.bind(4, chunk);
        relation.exec();
      }
    }
    // Runs after the last insert and before the commit, so it sees the whole pond.
    tidy(db);
  });
  // The time runs from before the passages were saved, so it covers them as well as the rows.
  std::printf("large pond: %zu passages, %zu mentions, %lld entities built in %.0f ms\n", chunks.size(),
              chunks.size() * per_passage, static_cast<long long>(store->entity_count()), ms_since(t));

  std::vector<double> graph_ms;
  std::size_t edges = 0;
  // With ten runs the p95 is simply the slowest, and the first run, with nothing warmed up by an
  // earlier one, is among them.
  for (int run = 0; run < 10; ++run) {
    t = Clock::now();
    edges = store->graph(120, std::nullopt).second.size();
    graph_ms.push_back(ms_since(t));
  }
  std::printf("graph(120): p50 %.1f ms, p95 %.1f ms (%zu edges)\n", percentile(graph_ms, 0.5),
              percentile(graph_ms, 0.95), edges);

  // The worst case for neighbours is the entity with the most passages; asking for one entity
  // relies on the list starting with it. at() throws if the pond has none.
  const auto top = store->entities(std::nullopt, "", 1).at(0);
  std::vector<double> top_ms;
  for (int run = 0; run < 10; ++run) {
    t = Clock::now();
    store->neighbours(top.id, 50);
    top_ms.push_back(ms_since(t));
  }
  std::printf("neighbours(most mentioned, %lld mentions, 50): p50 %.1f ms, p95 %.1f ms\n",
              static_cast<long long>(top.mention_count), percentile(top_ms, 0.5), percentile(top_ms, 0.95));
  // A limit beyond its relations: the co-mentions of all its passages are counted too.
  std::vector<double> wide_ms;
  std::size_t wide = 0;
  for (int run = 0; run < 10; ++run) {
    t = Clock::now();
    wide = store->neighbours(top.id, 20'000).size();
    wide_ms.push_back(ms_since(t));
  }
  std::printf("neighbours(most mentioned, 20000, with its co-mentions): p50 %.1f ms, p95 %.1f ms (%zu listed)\n",
              percentile(wide_ms, 0.5), percentile(wide_ms, 0.95), wide);

  // The limit equals the number of entities, so the random picks below can reach any of them.
  const auto listed = store->entities(std::nullopt, "", 50'000);
  // Each entity is equally likely, however often it is mentioned, so most picks are rare ones:
  // rank 25,000 has 1/25,000 of the first's weight. Both bounds are inclusive, hence the - 1.
  std::uniform_int_distribution<std::size_t> any(0, listed.size() - 1);
  std::vector<double> typical_ms;
  for (int run = 0; run < 200; ++run) {
    // Picked before the clock starts, so the draw is not timed.
    const auto id = listed[any(random)].id;
    t = Clock::now();
    store->neighbours(id, 50);
    typical_ms.push_back(ms_since(t));
  }
  std::printf("neighbours(random entity, 50): p50 %.2f ms, p95 %.2f ms\n", percentile(typical_ms, 0.5),
              percentile(typical_ms, 0.95));
}

// Each entity of the pond, by id, added to a fresh pond with a passage of its own, in a pass's
// write batch. The proposals' digest tells two builds' merges apart.
void replay(const std::filesystem::path& folder, const std::filesystem::path& source) {
  // Held in memory so that the source pond is closed, and none of its reading timed, before the
  // first addition.
  std::vector<std::pair<std::string, std::string>> found;  // kind, name
  {
    SQLite::Database db(source.string(), SQLite::OPEN_READONLY);
    SQLite::Statement query(db, "SELECT type, name FROM entities ORDER BY id");
    while (query.executeStep()) found.emplace_back(query.getColumn(0).getString(), query.getColumn(1).getString());
  }
  // The source must be another file than this one, which fresh_pond deletes.
  auto store = fresh_pond(folder / "replay.narv");
  const auto chunks = save_passages(*store, "replay", found.size());
  const auto start = Clock::now();
  const double start_cpu = cpu_ms();
  {
    // The inner scope ends the batch before the totals are taken, so whatever it still has to
    // write is in the figures.
    PondStore::WriteBatch batch(*store);
    for (std::size_t i = 0; i < found.size(); ++i) {
      // The pair holds the kind first, while FoundEntity takes the name first.
      store->add({{FoundEntity(found[i].second, found[i].first)}, {}}, chunks[i]);
      store->commit_if_due();
    }
  }
  const double total_ms = ms_since(start), total_cpu = cpu_ms() - start_cpu;
  std::vector<std::string> pairs;
  // Names and reasons, not ids, identify a proposal, and line breaks keep the parts apart: "ab"
  // with "c" does not read as "a" with "bc".
  for (const auto& p : store->proposals()) pairs.push_back(p.a.name + "\n" + p.b.name + "\n" + p.reason);
  // The digest depends on the order of its bytes; sorting makes it depend only on which proposals
  // there are.
  std::sort(pairs.begin(), pairs.end());
  // Each byte is mixed in by xor and a multiplication that wraps at 64 bits. The loop's unsigned
  // char matters for accented names, whose bytes could otherwise be negative and flip the high
  // bits.
  std::uint64_t digest = 1469598103934665603ULL;
  for (const auto& pair : pairs)
    for (unsigned char c : pair + "\n") digest = (digest ^ c) * 1099511628211ULL;
  std::printf(
      "replay: %zu entities of %s in %.0f ms, CPU %.0f ms (%.3f ms per entity); %zu proposals, digest %016llx\n",
      found.size(), source.c_str(), total_ms, total_cpu, total_cpu / static_cast<double>(found.size()), pairs.size(),
      static_cast<unsigned long long>(digest));
}

}  // namespace

// Exits with 1 if no temporary folder can be made and 2 if replay lacks its pond. A folder named
// by the user is kept, with the ponds in it.
int main(int argc, char** argv) {
  std::filesystem::path folder;
  bool temporary = argc < 2;
  if (temporary) {
    // mkdtemp writes the final name over the X's, so it needs a buffer of its own to change.
    std::string pattern = (std::filesystem::temp_directory_path() / "narv-bench-graph-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    folder = pattern;
  } else {
    folder = argv[1];
    std::filesystem::create_directories(folder);
  }
  {
    // Shows how busy the machine was, for judging the wall times. Where this file does not exist,
    // both values print as blanks.
    std::ifstream load("/proc/loadavg");
    std::string one, five;
    load >> one >> five;
    std::printf("load average at start: %s (1 min), %s (5 min); one thread\n", one.c_str(), five.c_str());
  }
  const std::string part = argc > 2 ? argv[2] : "";
  // Needs the folder as first argument, so the folder is never a temporary one here and the early
  // return leaves nothing to remove.
  if (part == "replay") {
    if (argc < 4) return 2;
    replay(folder, argv[3]);
    return 0;
  }
  // Each part is skipped only when the other is named, so no word, or an unknown one, runs both.
  if (part != "large") entity_additions(folder);
  if (part != "entities") large_pond(folder);
  // Both parts have let go of their stores on returning, so the ponds are no longer in use here.
  if (temporary) std::filesystem::remove_all(folder);
  return 0;
}
