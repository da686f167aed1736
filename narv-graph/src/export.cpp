/*
 * Writes a pond's entities, documents, relations and mentions to disk as linked Markdown notes,
 * CSV tables, JSON or GraphML. everything() loads the rows, and write_export replaces invalid
 * UTF-8, creates the target folder, maps ids to entities and picks the writer. Each writer builds
 * the whole text of a file in memory and passes it through write_in to write_export_file, which
 * opens the folders one from another. The id map and Index hold pointers into the Everything they
 * were built from, so it has to outlive them and stay unchanged.
 */
#include "narv/graph/export.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <system_error>
#include <unordered_map>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "narv/graph/export_names.hpp"
#include "narv/graph/io_error.hpp"
#include "narv/platform/files.hpp"
#include "narv/platform/utf8.hpp"
#include "sql.hpp"

namespace narv::graph {
namespace fs = std::filesystem;
namespace {

using Paths = std::vector<fs::path>;
using EntityMap = std::unordered_map<std::int64_t, const GraphEntity*>;
using NoteNames = std::unordered_map<std::int64_t, std::string>;

// read_pond_export casts a position in this list to PondExport, so the order here has to match the
// order of the enumerators.
const std::vector<std::string_view> kFormats = {"obsidian", "csv", "json", "graphml"};

[[noreturn]] void fail_io(int error) { throw io(std::error_code(error, std::generic_category())); }

// One file of an export at `relative` in its place: below the chosen folder nothing is followed.
fs::path write_in(const ExportPlace& place, const std::string& relative, std::string_view content) {
  if (place.inside.empty()) return write_export_file(place.folder, relative, content);
  // `inside` is joined to the relative path and not to the folder, so its parts are created and
  // opened under the same no-link rule as the rest.
  return write_export_file(place.folder, place.inside + "/" + relative, content);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

std::string lines(const std::vector<std::string>& list) { return join(list, "\n") + "\n"; }

std::string spaced(std::string type) {
  std::replace(type.begin(), type.end(), '_', ' ');
  return type;
}

// Row indices of `relations` and `mentions` per entity and per document, in list order, so
// that each note is built without scanning the whole pond.
struct Index {
  // The pointers refer to elements of all.relations, so that vector must not grow or go away while
  // the Index is in use.
  std::unordered_map<std::int64_t, std::vector<const RelationRow*>> by_source, by_target;
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> documents_of;  // entity -> document ids
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> entities_in;   // document -> entity ids

  explicit Index(const Everything& all) {
    // Every relation is filed twice, under its source and under its target, so it shows up in the
    // notes of both entities.
    for (const auto& row : all.relations) {
      by_source[row.source_id].push_back(&row);
      by_target[row.target_id].push_back(&row);
    }
    for (const auto& pair : all.mentions) {
      documents_of[pair.entity_id].push_back(pair.document_id);
      entities_in[pair.document_id].push_back(pair.entity_id);
    }
  }

  // Null means that the key has no rows, so callers can leave out a whole section. A list that is
  // found has at least one element, since lists are created only when something is pushed.
  template <class Map>
  static const typename Map::mapped_type* find(const Map& map, std::int64_t key) {
    auto found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
  }
};

// Builds the note as a list of lines: a YAML block between "---" lines, the title, then
// connections and documents. Type and aliases are arbitrary text, so they are quoted for YAML. The
// note names have to be the ones the files are written under, or the links lead nowhere.
std::string entity_note(const GraphEntity& entity, const Index& index, const NoteNames& entity_notes,
                        const NoteNames& document_notes) {
  std::vector<std::string> out = {"---", "type: " + yaml_quoted(entity.type),
                                  fmt::format("mentions: {}", entity.mention_count)};
  if (!entity.aliases.empty()) {
    std::vector<std::string> quoted;
    for (const auto& alias : entity.aliases) quoted.push_back(yaml_quoted(alias));
    out.push_back("aliases: [" + join(quoted, ", ") + "]");
  }
  out.push_back("tags: [" + yaml_quoted(platform::utf8::lower(entity.type)) + "]");
  out.insert(out.end(), {"---", "", "# " + entity.name, ""});

  const auto* outgoing = Index::find(index.by_source, entity.id);
  const auto* incoming = Index::find(index.by_target, entity.id);
  if (outgoing || incoming) {
    out.push_back("## Connections");
    // A relation of type part_of from Wheel to Engine reads "- part of [[Engine]]" in the note of
    // Wheel and "- [[Wheel]] part of this" in the note of Engine. A row whose other end has no
    // note is left out, so no link points at a missing file.
    if (outgoing)
      for (const auto* row : *outgoing)
        if (auto note = entity_notes.find(row->target_id); note != entity_notes.end())
          out.push_back(fmt::format("- {} [[{}]]", spaced(row->type), note->second));
    if (incoming)
      for (const auto* row : *incoming)
        if (auto note = entity_notes.find(row->source_id); note != entity_notes.end())
          out.push_back(fmt::format("- [[{}]] {} this", note->second, spaced(row->type)));
    out.push_back("");
  }
  if (const auto* documents = Index::find(index.documents_of, entity.id)) {
    out.push_back("## Mentioned in");
    // Works on a copy because the index is shared by all notes. Sorting first brings equal ids
    // together, which std::unique needs: 7, 3, 7 becomes 3, 7.
    std::vector<std::int64_t> ids = *documents;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (auto id : ids)
      if (auto note = document_notes.find(id); note != document_notes.end())
        out.push_back(fmt::format("- [[{}]]", note->second));
  }
  return lines(out);
}

// Needs document.id to be set, as it is dereferenced without a check; write_vault skips documents
// that have none.
std::string document_note(const PondDocument& document, const Index& index, const EntityMap& entities,
                          const NoteNames& entity_notes) {
  std::vector<std::string> out = {"---", "source: " + yaml_quoted(document.path), "---", "", "# " + document.title, ""};
  if (document.summary) out.insert(out.end(), {*document.summary, ""});
  std::vector<const GraphEntity*> named;
  if (const auto* ids = Index::find(index.entities_in, *document.id))
    for (auto id : *ids)
      if (auto found = entities.find(id); found != entities.end()) named.push_back(found->second);
  if (!named.empty()) {
    out.push_back("## Mentions");
    // The entities with the most mentions come first; the stable sort leaves equal counts in the
    // order of the mention list.
    std::stable_sort(named.begin(), named.end(),
                     [](const GraphEntity* a, const GraphEntity* b) { return a->mention_count > b->mention_count; });
    for (const auto* entity : named) {
      auto note = entity_notes.find(entity->id);
      out.push_back(fmt::format("- [[{}]] ({})",
                                note == entity_notes.end() ? safe_filename(entity->name) : note->second,
                                platform::utf8::lower(entity->type)));
    }
  }
  return lines(out);
}

// Settles all note names before it writes the first note, because entity and document notes link
// to each other and each needs the final names of the others.
Paths write_vault(const Everything& all, std::string_view name, const ExportPlace& folder, const EntityMap& entities,
                  const std::string& today) {
  std::vector<std::pair<std::int64_t, std::string>> entity_titles;
  for (const auto& entity : all.entities) entity_titles.emplace_back(entity.id, entity.name);
  const auto entity_notes = unique_note_names(entity_titles, {});

  std::vector<std::pair<std::int64_t, std::string>> document_titles;
  for (const auto& document : all.documents)
    if (document.id) document_titles.emplace_back(*document.id, document.title);
  // Links such as [[Name]] carry no folder, so a document must not share a name with an entity
  // even though their files lie in different folders. The entity names are therefore handed over
  // as already taken.
  std::vector<std::string> taken;
  taken.reserve(entity_notes.size());
  for (const auto& [id, note] : entity_notes) taken.push_back(note);
  const auto document_notes = unique_note_names(document_titles, taken);

  const Index index(all);
  Paths written;
  for (const auto& entity : all.entities) {
    // Entity notes are grouped in a folder for each type. at() finds every id, since the names
    // were made from this same list.
    auto relative = fmt::format("{}/{}.md", safe_filename(entity.type), entity_notes.at(entity.id));
    written.push_back(write_in(folder, relative, entity_note(entity, index, entity_notes, document_notes)));
  }
  for (const auto& document : all.documents) {
    if (!document.id) continue;
    auto relative = fmt::format("Documents/{}.md", document_notes.at(*document.id));
    written.push_back(write_in(folder, relative, document_note(document, index, entities, entity_notes)));
  }
  auto summary = fmt::format("Exported from File Narvalet on {}: {} entities from {} documents.", today,
                             all.entities.size(), all.documents.size());
  // The summary note lies at the top of the export and takes its file name from the pond, while
  // its heading keeps the name as given.
  written.push_back(write_in(folder, safe_filename(name) + ".md", lines({fmt::format("# {}", name), "", summary})));
  return written;
}

// Each field is escaped by itself before joining, so a comma inside a name does not start a new
// column.
std::string csv_line(const std::vector<std::string>& fields) {
  std::vector<std::string> escaped;
  escaped.reserve(fields.size());
  for (const auto& field : fields) escaped.push_back(csv(field));
  return join(escaped, ",") + "\n";
}

// An id that is not in the map gives an empty name, so a relation with a missing end still gets
// its row in the table.
std::string name_of(const EntityMap& entities, std::int64_t id) {
  auto found = entities.find(id);
  return found == entities.end() ? std::string() : found->second->name;
}

Paths write_tables(const Everything& all, const ExportPlace& folder, const EntityMap& entities) {
  Paths written;
  std::string table = "id,type,name,aliases,mentions\n";
  // All aliases share one column, joined by "; ", so the number of columns does not depend on how
  // many an entity has.
  for (const auto& e : all.entities)
    table += csv_line({std::to_string(e.id), e.type, e.name, join(e.aliases, "; "), std::to_string(e.mention_count)});
  written.push_back(write_in(folder, "entities.csv", table));

  // Assigning the header drops the previous table, which has already been written; the same string
  // then collects the next one.
  table = "source,relation,target,document\n";
  for (const auto& r : all.relations)
    table += csv_line(
        {name_of(entities, r.source_id), r.type, name_of(entities, r.target_id), r.document_title.value_or("")});
  written.push_back(write_in(folder, "relations.csv", table));

  table = "title,path,summary\n";
  for (const auto& d : all.documents) table += csv_line({d.title, d.path, d.summary.value_or("")});
  written.push_back(write_in(folder, "documents.csv", table));
  return written;
}

Paths write_json(const Everything& all, std::string_view name, const ExportPlace& folder) {
  using json::SortedJson;
  // A missing value is written as null and its key stays, so every object in a list has the same
  // keys.
  auto text_or_null = [](const std::optional<std::string>& s) { return s ? SortedJson(*s) : SortedJson(nullptr); };
  SortedJson documents = SortedJson::array(), entities = SortedJson::array(), mentions = SortedJson::array(),
             relations = SortedJson::array();
  for (const auto& d : all.documents)
    documents.push_back({{"id", d.id ? SortedJson(*d.id) : SortedJson(nullptr)},
                         {"path", d.path},
                         {"summary", text_or_null(d.summary)},
                         {"title", d.title}});
  for (const auto& e : all.entities)
    entities.push_back(
        {{"aliases", e.aliases}, {"id", e.id}, {"mentions", e.mention_count}, {"name", e.name}, {"type", e.type}});
  for (const auto& m : all.mentions) mentions.push_back({{"document", m.document_id}, {"entity", m.entity_id}});
  for (const auto& r : all.relations)
    relations.push_back({{"document", text_or_null(r.document_title)},
                         {"source", r.source_id},
                         {"target", r.target_id},
                         {"type", r.type}});
  // The arrays are moved into the root to avoid copying them, so they must not be used after this
  // statement.
  SortedJson root = {{"documents", std::move(documents)},
                     {"entities", std::move(entities)},
                     {"mentions", std::move(mentions)},
                     {"pond", std::string(name)},
                     {"relations", std::move(relations)}};
  std::string text;
  // nlohmann::json throws while dumping text that is not valid UTF-8. write_export has already
  // replaced such bytes, so this is a second barrier, and it reports any standard exception from
  // the dump as an illegal byte sequence.
  try {
    text = json::dump_pretty(root);
  } catch (const std::exception&) {
    throw io(std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return {write_in(folder, safe_filename(name) + ".json", text)};
}

// The keys declared at the top are the ones each data element refers to, so a new attribute needs
// both a declaration and an entry. Names and types go through xml() before they enter the markup.
Paths write_graphml(const Everything& all, std::string_view name, const ExportPlace& folder) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<graphml xmlns=\"http://graphml.graphdrawing.org/xmlns\">\n"
      "  <key id=\"name\" for=\"node\" attr.name=\"name\" attr.type=\"string\"/>\n"
      "  <key id=\"type\" for=\"node\" attr.name=\"type\" attr.type=\"string\"/>\n"
      "  <key id=\"mentions\" for=\"node\" attr.name=\"mentions\" attr.type=\"int\"/>\n"
      "  <key id=\"relation\" for=\"edge\" attr.name=\"relation\" attr.type=\"string\"/>\n";
  out += fmt::format("  <graph id=\"{}\" edgedefault=\"directed\">\n", xml(name));
  for (const auto& e : all.entities)
    out += fmt::format(
        "    <node id=\"n{}\"><data key=\"name\">{}</data><data key=\"type\">{}</data><data "
        "key=\"mentions\">{}</data></node>\n",
        e.id, xml(e.name), xml(e.type), e.mention_count);
  // Relations bring no id of their own, so edges are numbered in list order: e0, e1 and so on.
  // Their ends must use the same "n" prefix as the nodes: entity 12 is "n12" in both places.
  std::size_t count = 0;
  for (const auto& r : all.relations)
    out += fmt::format("    <edge id=\"e{}\" source=\"n{}\" target=\"n{}\"><data key=\"relation\">{}</data></edge>\n",
                       count++, r.source_id, r.target_id, xml(r.type));
  out += "  </graph>\n</graphml>\n";
  return {write_in(folder, safe_filename(name) + ".graphml", out)};
}

std::string local_today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // std::tm counts years from 1900 and months from 0, whereas export_date wants the full year and
  // January as 1.
  return export_date(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                     static_cast<unsigned>(local.tm_mday));
}

// Folders of an export: like mkdir -p, with the usual permissions less the creation mask.
void create_folders(const fs::path& folder) {
  std::error_code error;
  // A folder that already exists is no error, so an export can go into the same place again.
  fs::create_directories(folder, error);
  if (error) throw io(error);
}

// Stored text need not be valid UTF-8 (a pond made elsewhere, a damaged file); no content is
// refused: every text an export writes has U+FFFD in place of invalid bytes. The copy is made
// only when something needs replacing.
bool needs_valid_text(const Everything& all) {
  // The fields checked here have to be the same ones that with_valid_text repairs. A text field
  // added to only one of the two would either reach the files unrepaired or never trigger the
  // copy.
  auto bad = [](std::string_view text) { return !platform::utf8::is_valid(text); };
  auto bad_optional = [&](const std::optional<std::string>& text) { return text && bad(*text); };
  for (const auto& e : all.entities) {
    if (bad(e.type) || bad(e.name) || std::any_of(e.aliases.begin(), e.aliases.end(), bad)) return true;
  }
  for (const auto& r : all.relations)
    if (bad(r.type) || bad_optional(r.document_title)) return true;
  for (const auto& d : all.documents)
    if (bad(d.path) || bad(d.title) || bad_optional(d.summary)) return true;
  return false;
}

// Repairs a full copy and leaves the caller's data as it was. Ids and counts carry over unchanged,
// so relations and mentions still match their entities and documents.
Everything with_valid_text(const Everything& all) {
  auto fix = [](std::string& text) { text = platform::utf8::lossy(text); };
  auto fix_optional = [&](std::optional<std::string>& text) {
    if (text) fix(*text);
  };
  Everything out = all;
  for (auto& e : out.entities) {
    fix(e.type);
    fix(e.name);
    for (auto& alias : e.aliases) fix(alias);
  }
  for (auto& r : out.relations) {
    fix(r.type);
    fix_optional(r.document_title);
  }
  for (auto& d : out.documents) {
    fix(d.path);
    fix(d.title);
    fix_optional(d.summary);
  }
  return out;
}

}  // namespace

PondExport read_pond_export(const json::Node& n) {
  // Accepts a format given as an object with a single null member, such as {"csv": null}, and
  // finds it by its key. Other shapes, and keys that are not in the list, go on to
  // json::read_variant with the same names.
  if (n.type() == json::Type::Object && n.members().size() == 1 && n.members()[0].value.is_null()) {
    auto found = std::find(kFormats.begin(), kFormats.end(), n.members()[0].key);
    if (found != kFormats.end()) return static_cast<PondExport>(found - kFormats.begin());
  }
  return static_cast<PondExport>(json::read_variant(n, kFormats));
}

// Gives text such as "5 May 2024", with no zero before the day. Months count from 1; the remainder
// keeps the index inside the table for any value, so 12 gives December and 13 comes round to
// January.
std::string export_date(int year, unsigned month, unsigned day) {
  static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
  return fmt::format("{} {} {}", day, kMonths[(month - 1) % 12], year);
}

// Splits and checks the whole relative path before anything on disk is touched, then walks down
// folder by folder, creating those that are missing, and writes the file from the last one.
// `folder` itself must already exist. Returns the full path of the file.
fs::path write_export_file(const fs::path& folder, std::string_view relative, std::string_view content) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The comparison includes the end of the text, so "a/" yields an empty last part and is refused,
  // just like "/a", "a//b" and an empty path.
  while (start <= relative.size()) {
    auto end = std::min(relative.find('/', start), relative.size());
    auto part = relative.substr(start, end - start);
    // ".." would climb out of the chosen folder, and a NUL would cut the name short once it is
    // passed on as a C string.
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) fail_io(EINVAL);
    parts.emplace_back(part);
    start = end + 1;
  }
  // The target itself is the user's choice and may be a link; below it every folder is opened
  // without following a link, from the one opened before, so no note is written elsewhere.
  platform::files::File dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd() < 0) fail_io(errno);
  fs::path path = folder;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // A name that already exists is accepted here whatever it is; the open that follows insists on
    // a real folder.
    if (::mkdirat(dir.fd(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) fail_io(errno);
    platform::files::File next(::openat(dir.fd(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd() < 0) fail_io(errno);  // a link here gives ELOOP or ENOTDIR
    dir = std::move(next);
    // `path` serves only the return value. The opens go by descriptor, so a folder renamed
    // meanwhile does not redirect them.
    path /= parts[i];
  }
  path /= parts.back();
  // Never through a link, and never waiting on a FIFO: the file written is a regular one inside.
  auto opened = platform::files::open_regular(parts.back(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666, dir.fd());
  if (!opened) throw io(opened.error);
  // Closing belongs inside the try because some write errors are reported only then. Both steps
  // throw std::system_error, which is turned into the same io error as the other failures.
  try {
    platform::files::write_all(opened.file.fd(), content);
    opened.file.close();
  } catch (const std::system_error& e) {
    fail_io(e.code().value());
  }
  return path;
}

std::vector<fs::path> write_export(const Everything& given, PondExport format, std::string_view given_name,
                                   const ExportPlace& folder, std::optional<std::string> today) {
  // Has to live as long as `all`, which refers to it when a repair was needed and to the caller's
  // data otherwise.
  std::optional<Everything> replaced;
  if (needs_valid_text(given)) replaced = with_valid_text(given);
  const Everything& all = replaced ? *replaced : given;
  // The pond's name is not part of Everything, so it is repaired separately.
  const std::string name = platform::utf8::lossy(given_name);
  // Comes before any writing, because write_export_file creates folders below this one but expects
  // this one to exist.
  create_folders(folder.folder);
  EntityMap entities;
  entities.reserve(all.entities.size());
  // Stores addresses of elements in `all`. Should an id occur twice, emplace keeps the first
  // entity.
  for (const auto& entity : all.entities) entities.emplace(entity.id, &entity);
  switch (format) {
    // Only the vault mentions a date. A caller that passes `today` gets text that does not depend
    // on the clock.
    case PondExport::Obsidian: return write_vault(all, name, folder, entities, today ? *today : local_today());
    case PondExport::Csv: return write_tables(all, folder, entities);
    case PondExport::Json: return write_json(all, name, folder);
    case PondExport::Graphml: return write_graphml(all, name, folder);
  }
  return {};
}

Everything everything(PondStore& store) {
  Everything all;
  all.entities = store.entities(std::nullopt, "", 1000000);
  all.documents = store.documents();
  // Titles are compared byte by byte, so "Zebra" comes before "apple"; equal titles keep the order
  // the store gave them.
  std::stable_sort(all.documents.begin(), all.documents.end(),
                   [](const PondDocument& a, const PondDocument& b) { return a.title < b.title; });
  store.with_connection([&](SQLite::Database& db) {
    // The left joins keep a relation that has no chunk or document and give it a NULL title.
    // DISTINCT merges repeats of one relation under the same title, while the same relation in two
    // documents with different titles stays as two rows.
    SQLite::Statement relations(db,
                                "SELECT DISTINCT r.source_id, r.target_id, r.type, d.title FROM relations r "
                                "LEFT JOIN chunks c ON c.id = r.chunk_id LEFT JOIN documents d ON d.id = c.document_id "
                                "ORDER BY r.source_id, r.type");
    while (relations.executeStep())
      all.relations.push_back({sql::read_i64(relations, 0), sql::read_i64(relations, 1), sql::read_text(relations, 2),
                               sql::read_optional_text(relations, 3)});
    // Mentions are stored per chunk and exported per document: an entity named in three chunks of
    // one document gives one pair. The inner join drops mentions whose chunk is gone.
    SQLite::Statement mentions(
        db, "SELECT DISTINCT m.entity_id, c.document_id FROM mentions m JOIN chunks c ON c.id = m.chunk_id");
    while (mentions.executeStep()) all.mentions.push_back({sql::read_i64(mentions, 0), sql::read_i64(mentions, 1)});
  });
  return all;
}

std::vector<fs::path> export_pond(PondStore& store, PondExport format, std::string_view name,
                                  const ExportPlace& folder) {
  // The store is read completely before the first folder or file is created, so a failed read
  // leaves nothing on disk.
  auto all = everything(store);
  return write_export(all, format, name, folder);
}

}  // namespace narv::graph
