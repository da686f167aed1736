#include "narv/graph/pond_info.hpp"


#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "narv/graph/passphrase.hpp"

namespace narv::graph {
namespace {

using namespace std::chrono;

const std::vector<std::string_view> kModes = {"local", "cloud"};
const std::vector<std::string_view> kMaskings = {"details", "detailsAndNames"};

// Reads exactly `count` digits at `at`, advancing it.
std::optional<int> digits(std::string_view s, std::size_t& at, std::size_t count) {
  if (at + count > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = s[at + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += count;
  return value;
}

bool take(std::string_view s, std::size_t& at, std::string_view any_of) {
  if (at < s.size() && any_of.find(s[at]) != std::string_view::npos) {
    ++at;
    return true;
  }
  return false;
}

}  // namespace

std::string_view to_string(PondMode mode) { return kModes[static_cast<std::size_t>(mode)]; }
std::string_view to_string(Masking masking) { return kMaskings[static_cast<std::size_t>(masking)]; }
PondMode read_pond_mode(const json::Node& n) { return static_cast<PondMode>(json::read_variant(n, kModes)); }
Masking read_masking(const json::Node& n) { return static_cast<Masking>(json::read_variant(n, kMaskings)); }

std::string format_rfc3339(Instant t) {
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> time{t - day};
  auto nanos = time.subseconds().count();
  std::string fraction;
  if (nanos % 1000000 == 0 && nanos != 0) fraction = fmt::format(".{:03}", nanos / 1000000);
  else if (nanos % 1000 == 0 && nanos != 0) fraction = fmt::format(".{:06}", nanos / 1000);
  else if (nanos != 0) fraction = fmt::format(".{:09}", nanos);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), fraction);
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
  std::size_t at = 0;
  auto year = digits(s, at, 4);
  if (!year || !take(s, at, "-")) return std::nullopt;
  auto month = digits(s, at, 2);
  if (!month || !take(s, at, "-")) return std::nullopt;
  auto day = digits(s, at, 2);
  if (!day || !take(s, at, "Tt ")) return std::nullopt;
  auto hour = digits(s, at, 2);
  if (!hour || !take(s, at, ":")) return std::nullopt;
  auto minute = digits(s, at, 2);
  if (!minute || !take(s, at, ":")) return std::nullopt;
  auto second = digits(s, at, 2);
  if (!second) return std::nullopt;
  std::int64_t nanos = 0;
  if (take(s, at, ".")) {
    std::size_t count = 0;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) {
      if (count < 9) nanos = nanos * 10 + (s[at] - '0');
      ++count, ++at;
    }
    if (count == 0) return std::nullopt;
    for (; count < 9; ++count) nanos *= 10;
  }
  minutes offset{0};
  if (!take(s, at, "Zz")) {
    if (at >= s.size() || (s[at] != '+' && s[at] != '-')) return std::nullopt;
    int sign = s[at++] == '-' ? -1 : 1;
    auto oh = digits(s, at, 2);
    if (!oh || !take(s, at, ":")) return std::nullopt;
    auto om = digits(s, at, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = minutes(sign * (*oh * 60 + *om));
  }
  if (at != s.size()) return std::nullopt;
  year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                     std::chrono::day(static_cast<unsigned>(*day))};
  // 60 is a leap second; it reads as the first instant of the next minute.
  // Instants are 64-bit nanoseconds: years 1678 to 2261.
  if (*year < 1678 || *year > 2261) return std::nullopt;
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  auto local = sys_days(ymd) + hours(*hour) + minutes(*minute) + seconds(*second) + nanoseconds(nanos);
  return Instant(local - offset);
}

PondInfo PondInfo::make(std::string name, std::vector<std::filesystem::path> folders, PondMode mode,
                        std::string template_name) {
  PondInfo info;
  info.id = platform::Uuid::random();
  info.name = std::move(name);
  info.folders = std::move(folders);
  info.mode = mode;
  info.template_name = std::move(template_name);
  info.created_at = time_point_cast<nanoseconds>(system_clock::now());
  return info;
}

void PondInfo::set_passphrase(std::optional<std::string_view> new_passphrase) {
  if (!new_passphrase) {
    passphrase.reset();
    return;
  }
  passphrase = hash_passphrase(*new_passphrase);
}

bool PondInfo::opens_with(std::string_view candidate) const {
  return !passphrase || passphrase_matches(*passphrase, candidate);
}

json::Json to_json(const PondInfo& info) {
  json::Json folders = json::Json::array();
  for (const auto& folder : info.folders) folders.push_back(folder.native());
  json::Json out;
  out["id"] = info.id.hyphenated();
  out["name"] = info.name;
  out["folders"] = std::move(folders);
  out["mode"] = to_string(info.mode);
  out["template"] = info.template_name;
  out["createdAt"] = format_rfc3339(info.created_at);
  out["masking"] = info.masking ? json::Json(to_string(*info.masking)) : json::Json(nullptr);
  out["passphrase"] = info.passphrase ? json::Json(*info.passphrase) : json::Json(nullptr);
  out["cloudAnswers"] = info.cloud_answers;
  return out;
}

PondInfo read_pond_info(const json::Node& n) {
  PondInfo info;
  json::Record("struct PondInfo")
      .required("id", [&](const json::Node& v) { info.id = platform::Uuid::read(v); })
      .required("name", [&](const json::Node& v) { info.name = json::read_string(v); })
      .required("folders",
                [&](const json::Node& v) {
                  info.folders = json::read_list(v, [](const json::Node& f) { return std::filesystem::path(json::read_string(f)); });
                })
      .required("mode", [&](const json::Node& v) { info.mode = read_pond_mode(v); })
      .required("template", [&](const json::Node& v) { info.template_name = json::read_string(v); })
      .required("createdAt",
                [&](const json::Node& v) {
                  auto t = parse_rfc3339(json::read_string(v));
                  if (!t) json::fail_custom(v, "invalid RFC 3339 time");
                  info.created_at = *t;
                })
      .optional("masking", [&](const json::Node& v) { info.masking = json::read_optional(v, read_masking); })
      .optional("passphrase",
                [&](const json::Node& v) { info.passphrase = json::read_optional(v, json::read_string); })
      .optional("cloudAnswers", [&](const json::Node& v) { info.cloud_answers = json::read_bool(v); })
      .read(n);
  return info;
}

std::vector<PondInfo> read_pond_list(std::string_view text) {
  return json::read_document(text, [](const json::Node& root) { return json::read_list(root, read_pond_info); });
}

std::string write_pond_list(const std::vector<PondInfo>& ponds) {
  json::Json list = json::Json::array();
  for (const auto& info : ponds) list.push_back(to_json(info));
  return json::dump_pretty(list);
}

}  // namespace narv::graph
