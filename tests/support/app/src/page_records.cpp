/*
 * Checks JSON text against a declaration of the pages' records, written in a small subset of JSON
 * Schema. PageRecords::parse() loads the declaration and refuses schemas outside the subset, so
 * the checker can rely on their form without testing it again. problems() looks up a schema by
 * group and name and walks schema and value together, collecting one line for each mismatch.
 * expect_declared() does this with the file that NARV_PAGE_RECORDS names and turns the lines into
 * a test failure.
 */
#include "narv/testing/page_records.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifndef NARV_PAGE_RECORDS
#error "NARV_PAGE_RECORDS names the declaration of the pages' records"
#endif

namespace narv::testing {

using nlohmann::json;

// Defined here so that the JSON library's type is needed only in this source file. PageRecords
// holds it through a shared pointer to const, so copies share one document.
struct PageRecords::Document {
  json root;
};

namespace {

// clang-format off
const std::vector<std::string_view> kKeywords = {
    "type", "enum", "const", "properties", "required", "additionalProperties", "items", "anyOf",
    "$ref", "format", "description", "$comment"};
const std::vector<std::string_view> kTypes = {"string", "integer", "number", "boolean", "null", "object", "array"};
const std::vector<std::string_view> kFormats = {"uuid", "date-time"};
// clang-format on

bool among(const std::vector<std::string_view>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Gives the declared types as a list for both spellings, "string" and ["string", "null"]. An empty
// list means that no type is declared, which check() takes as admitting any. Entries that are not
// strings are dumped as text so that check_schema() can name them when it refuses them.
std::vector<std::string> types_of(const json& schema) {
  auto t = schema.find("type");
  if (t == schema.end()) return {};
  if (t->is_string()) return {t->get<std::string>()};
  std::vector<std::string> out;
  for (const auto& n : *t) out.push_back(n.is_string() ? n.get<std::string>() : n.dump());
  return out;
}

bool declares_type(const json& schema, std::string_view type) {
  auto types = types_of(schema);
  return std::find(types.begin(), types.end(), type) != types.end();
}

// Finds the target of a reference inside the same document: "#/events/x" becomes the pointer
// "/events/x". Gives nullptr for any other kind of reference and for a target that does not exist.
// The pointer returned lives as long as `root`.
const json* resolve(const json& root, const std::string& ref) {
  if (ref.rfind("#/", 0) != 0) return nullptr;
  json::json_pointer pointer(ref.substr(1));
  return root.contains(pointer) ? &root.at(pointer) : nullptr;
}

// Refuses a schema outside the subset, so that the declaration never says more than is checked.
void check_schema(const json& root, const json& schema, const std::string& where) {
  // Throws, so the checks below may rely on those above, and only the first fault is reported.
  auto refuse = [&](const std::string& why) { throw std::invalid_argument(fmt::format("{}: {}", where, why)); };
  if (!schema.is_object()) refuse("a schema is a JSON object");
  for (const auto& [key, value] : schema.items()) {
    if (!among(kKeywords, key)) refuse(fmt::format("`{}` is not a keyword the declaration is written in", key));
  }
  if (schema.contains("type")) {
    const json& t = schema["type"];
    if (!t.is_string() && !(t.is_array() && !t.empty())) refuse("`type` is a type's name or a list of them");
    // Must come before the uses of declares_type() further down, which expect well-formed type
    // names.
    for (const auto& name : types_of(schema)) {
      if (!among(kTypes, name)) refuse(fmt::format("`type` {} is not a JSON type", name));
    }
  }
  if (schema.contains("enum") && !(schema["enum"].is_array() && !schema["enum"].empty()))
    refuse("`enum` is a list of values");
  if (schema.contains("format")) {
    if (!schema["format"].is_string() || !among(kFormats, schema["format"].get<std::string>()))
      refuse("`format` is \"uuid\" or \"date-time\"");
    // A list that includes "string" is enough: ["string", "null"] may have a format, and check()
    // applies it only to strings.
    if (!declares_type(schema, "string")) refuse("`format` is for strings");
  }
  if (schema.contains("$ref")) {
    // Only the target's existence is tested and the reference is not followed, so a schema that
    // refers to itself does not make this recursion endless.
    if (!schema["$ref"].is_string() || !resolve(root, schema["$ref"].get<std::string>()))
      refuse(fmt::format("`$ref` {} is to nothing declared", schema["$ref"].dump()));
    // check() goes straight to the target of a `$ref` and would ignore any rule beside it, so only
    // texts for the reader may stand there.
    for (const auto& [key, value] : schema.items()) {
      if (key != "$ref" && key != "description" && key != "$comment") refuse("`$ref` stands alone");
    }
  }
  const bool object_rules = schema.contains("properties") || schema.contains("additionalProperties");
  if (object_rules && !declares_type(schema, "object")) refuse("properties are for an object's `type`");
  if (schema.contains("properties")) {
    if (!schema["properties"].is_object()) refuse("`properties` is an object");
    // check() would treat a missing `additionalProperties` as false; the declaration has to say so
    // openly.
    if (!schema.contains("additionalProperties"))
      refuse("an object with properties says in `additionalProperties` whether it admits others");
    // The path grows on the way down: `.key` for a property, `.*` for additional ones, `[]` for
    // items and `|0` for the first form of an `anyOf`.
    for (const auto& [key, value] : schema["properties"].items()) check_schema(root, value, where + "." + key);
  }
  if (schema.contains("required")) {
    if (!schema["required"].is_array()) refuse("`required` is a list of names");
    for (const auto& name : schema["required"]) {
      // Without `properties` the default is an empty object, so each required name is refused.
      // This catches a misspelled name that no record could satisfy.
      if (!name.is_string() || !schema.value("properties", json::object()).contains(name.get<std::string>()))
        refuse(fmt::format("required {} is not among the properties", name.dump()));
    }
  }
  if (schema.contains("additionalProperties")) {
    const json& more = schema["additionalProperties"];
    if (more.is_object()) {
      check_schema(root, more, where + ".*");
    } else if (more != false) {
      refuse("`additionalProperties` is false or a schema");
    }
  }
  if (schema.contains("items")) {
    if (!declares_type(schema, "array")) refuse("`items` is for an array's `type`");
    check_schema(root, schema["items"], where + "[]");
  }
  if (schema.contains("anyOf")) {
    if (!schema["anyOf"].is_array() || schema["anyOf"].size() < 2) refuse("`anyOf` lists two forms or more");
    for (std::size_t i = 0; i < schema["anyOf"].size(); ++i)
      check_schema(root, schema["anyOf"][i], fmt::format("{}|{}", where, i));
  }
}

// Names follow how the parser stored the value: 3 is an "integer" and 3.0 a "number".
std::string type_of(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "number";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    default: return "object";
  }
}

// Each integer is also a number, so 3 fits both types, while 3.0 fits "number" and not "integer".
bool is_of(const json& value, std::string_view type) {
  if (type == "number") return value.is_number();
  return type_of(value) == type;
}

// Accepts the 36-character form with lower-case hex digits and dashes at 8, 13, 18 and 23.
// Upper-case letters are refused.
bool is_uuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// RFC 3339: "2024-05-01T10:00:00Z", with perhaps a fraction of a second and an offset.
bool is_date_time(const std::string& s) {
  auto digits = [&](std::size_t from, std::size_t count) {
    if (from + count > s.size()) return false;
    return std::all_of(s.begin() + from, s.begin() + from + count, [](char c) { return c >= '0' && c <= '9'; });
  };
  // The parts are tested from left to right, and each digits() call proves the length that the
  // next index needs. A string that ends right there yields the terminating null character, which
  // matches no separator.
  if (!(digits(0, 4) && s[4] == '-' && digits(5, 2) && s[7] == '-' && digits(8, 2) && s[10] == 'T' && digits(11, 2) &&
        s[13] == ':' && digits(14, 2) && s[16] == ':' && digits(17, 2)))
    return false;
  // 19 is the length of "2024-05-01T10:00:00". A zone has to follow, so a text that ends here is
  // refused.
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    // A dot needs at least one digit after it: "10:00:00.Z" is refused.
    if (!digits(i, 1)) return false;
    while (digits(i, 1)) ++i;
  }
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  // An offset such as "+02:00" is exactly six characters. The length is compared first, which
  // keeps the indexes after it within the string.
  return i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && digits(i + 1, 2) && s[i + 3] == ':' && digits(i + 4, 2);
}

void check(const json& root, const json& schema, const json& value, const std::string& at,
           std::vector<std::string>& out);

// Whether the value has the constant keys of the form, as a record whose "kind" names its form
// does: a form whose constants differ is the nearest only when none has them.
bool names_the_form(const json& root, const json& form, const json& value) {
  const json* f = &form;
  while (f->contains("$ref")) f = resolve(root, (*f)["$ref"].get<std::string>());
  // A form without constant properties passes the loop untouched and so counts as named for any
  // value.
  const json properties = f->value("properties", json::object());
  for (const auto& [key, property] : properties.items()) {
    if (property.contains("const") && !(value.is_object() && value.contains(key) && value[key] == property["const"]))
      return false;
  }
  return true;
}

// Adds nothing when one form fits. Otherwise it reports the problems of a single form, since those
// of all of them would bury the useful ones.
void check_any_of(const json& root, const json& forms, const json& value, const std::string& at,
                  std::vector<std::string>& out) {
  std::vector<std::string> nearest;
  bool nearest_named = false;
  for (const auto& form : forms) {
    std::vector<std::string> problems;
    check(root, form, value, at, problems);
    if (problems.empty()) return;
    const bool named = names_the_form(root, form, value);
    // A form that the value names beats one it doesn't, whatever the counts: for a value of kind
    // "b", form "b" with three problems is preferred to form "a" with one. Between equals the
    // fewer problems win, and a tie keeps the earlier form.
    if (nearest.empty() || (named && !nearest_named) || (named == nearest_named && problems.size() < nearest.size())) {
      nearest = std::move(problems);
      nearest_named = named;
    }
  }
  out.push_back(fmt::format("at {}: none of its {} forms fits; the nearest:", at, forms.size()));
  out.insert(out.end(), nearest.begin(), nearest.end());
}

// Appends a line for each mismatch and goes on, so one run shows them all. It relies on
// check_schema() having accepted the declaration: references resolve, and keywords have the
// expected kinds.
void check(const json& root, const json& schema, const json& value, const std::string& at,
           std::vector<std::string>& out) {
  if (schema.contains("$ref")) return check(root, *resolve(root, schema["$ref"].get<std::string>()), value, at, out);
  // Does not return: the rules beside `anyOf` apply to the value as well.
  if (schema.contains("anyOf")) check_any_of(root, schema["anyOf"], value, at, out);
  const auto types = types_of(schema);
  if (!types.empty() && std::none_of(types.begin(), types.end(), [&](const auto& t) { return is_of(value, t); })) {
    out.push_back(fmt::format("at {}: {} where {} is declared", at, type_of(value), fmt::join(types, " or ")));
    // With the wrong type the remaining rules would only add noise about the same fault.
    return;
  }
  if (schema.contains("enum")) {
    const json& values = schema["enum"];
    if (std::find(values.begin(), values.end(), value) == values.end())
      out.push_back(fmt::format("at {}: {} is not one of {}", at, value.dump(), values.dump()));
  }
  if (schema.contains("const") && value != schema["const"])
    out.push_back(fmt::format("at {}: {} where {} is declared", at, value.dump(), schema["const"].dump()));
  if (schema.contains("format") && value.is_string()) {
    const std::string format = schema["format"].get<std::string>();
    const std::string& text = value.get_ref<const std::string&>();
    // Anything but "uuid" is "date-time" here, because check_schema() admits no third format.
    if (format == "uuid" ? !is_uuid(text) : !is_date_time(text))
      out.push_back(fmt::format("at {}: {} is not a {}", at, value.dump(), format));
  }
  if (value.is_object()) {
    const json properties = schema.value("properties", json::object());
    const json more = schema.value("additionalProperties", json(false));
    // Undeclared keys are reported only where the schema itself says "object". One with just
    // `anyOf` leaves them to its forms, while a bare {"type": "object"} admits only an empty
    // object.
    const bool typed = declares_type(schema, "object");
    for (const auto& [key, item] : value.items()) {
      const std::string where = fmt::format("{}.{}", at, key);
      if (properties.contains(key)) {
        check(root, properties[key], item, where, out);
      } else if (more.is_object()) {
        check(root, more, item, where, out);
      } else if (typed) {
        out.push_back(fmt::format("at {}: `{}` is not declared", at, key));
      }
    }
    for (const auto& name : schema.value("required", json::array())) {
      if (!value.contains(name.get<std::string>()))
        out.push_back(fmt::format("at {}: `{}` is missing", at, name.get<std::string>()));
    }
  }
  if (value.is_array() && schema.contains("items")) {
    for (std::size_t i = 0; i < value.size(); ++i)
      check(root, schema["items"], value[i], fmt::format("{}[{}]", at, i), out);
  }
}

}  // namespace

PageRecords::PageRecords(std::shared_ptr<const Document> document) : document_(std::move(document)) {}

// Loads the whole document before checking any schema, because a reference may point to a later
// group. Bad JSON and refused schemas both come out as std::invalid_argument.
PageRecords PageRecords::parse(std::string_view text) {
  auto document = std::make_shared<Document>();
  try {
    document->root = json::parse(text);
  } catch (const json::exception& e) {
    throw std::invalid_argument(fmt::format("the declaration is not JSON: {}", e.what()));
  }
  const json& root = document->root;
  if (!root.is_object()) throw std::invalid_argument("the declaration is a JSON object of groups");
  for (const auto& [group, schemas] : root.items()) {
    if (group == "$comment" || group == "description") continue;
    if (!schemas.is_object()) throw std::invalid_argument(fmt::format("{}: a group names its schemas", group));
    for (const auto& [name, schema] : schemas.items()) {
      if (name == "$comment") continue;
      check_schema(root, schema, group + "/" + name);
    }
  }
  return PageRecords(std::move(document));
}

const PageRecords& PageRecords::declared() {
  // Read once, on first use, and shared by later calls. If reading or parsing throws, the static
  // stays uninitialized and the next call tries again.
  static const PageRecords records = [] {
    std::ifstream in(NARV_PAGE_RECORDS);
    if (!in) throw std::runtime_error(fmt::format("couldn't read {}", NARV_PAGE_RECORDS));
    std::ostringstream text;
    text << in.rdbuf();
    try {
      return parse(text.str());
    } catch (const std::invalid_argument& e) {
      throw std::runtime_error(fmt::format("{}: {}", NARV_PAGE_RECORDS, e.what()));
    }
  }();
  return records;
}

// Problems are returned, not thrown: an undeclared name or text that is not JSON gives a list with
// one line. An empty list means that the value fits.
std::vector<std::string> PageRecords::problems(std::string_view what, std::string_view json_text) const {
  const json& root = document_->root;
  const std::string ref = fmt::format("#/{}", what);
  // A name without a slash would resolve to a whole group, which is not a schema, so it counts as
  // undeclared.
  const json* schema = what.find('/') == std::string_view::npos ? nullptr : resolve(root, ref);
  if (!schema) return {fmt::format("{} is not declared", what)};
  json value;
  try {
    value = json::parse(json_text);
  } catch (const json::exception& e) {
    return {fmt::format("{} is not JSON: {}", what, e.what())};
  }
  std::vector<std::string> out;
  check(root, *schema, value, "$", out);
  return out;
}

// An unknown group gives an empty list, the same as a group without schemas.
std::vector<std::string> PageRecords::names(std::string_view group) const {
  std::vector<std::string> out;
  const json& root = document_->root;
  if (auto it = root.find(std::string(group)); it != root.end() && it->is_object()) {
    for (const auto& [name, schema] : it->items()) {
      if (name != "$comment") out.push_back(name);
    }
  }
  return out;
}

void expect_declared(std::string_view what, std::string_view json) {
  auto problems = PageRecords::declared().problems(what, json);
  if (problems.empty()) return;
  // Only the text shown in the message is cut; the check covers all of it.
  constexpr std::size_t kShown = 600;
  ADD_FAILURE() << what << " is not as " << NARV_PAGE_RECORDS << " declares it:\n  "
                << fmt::format("{}", fmt::join(problems, "\n  ")) << "\nin "
                << (json.size() > kShown ? std::string(json.substr(0, kShown)) + "…" : std::string(json));
}

}  // namespace narv::testing
