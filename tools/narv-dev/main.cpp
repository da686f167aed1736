/*
 * Turns a command line into a call of one registered verb. register_verb fills a map keyed by verb
 * name; main looks there for the first two words joined by a space, then for the first word alone,
 * and hands the verb the remaining arguments. The verb parses them with Options, whose constructor
 * rejects unknown options and whose accessors answer from what it stored. Exceptions end up as
 * exit codes in main: 2 with the usage line for a UsageError, 1 for other standard exceptions.
 */
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "verbs.hpp"

namespace narv::dev {
namespace {

// The map is built on the first call, so verbs can be registered during static initialisation in
// whatever order the source files run. A map at namespace scope might not exist yet at that point.
// Being sorted, it also gives help its alphabetical order.
std::map<std::string, Verb>& registry() {
  static std::map<std::string, Verb> verbs;
  return verbs;
}

int help() {
  std::cout << "narv-dev: drives the File Narvalet libraries from the shell.\n\nVerbs:\n";
  for (const auto& [name, verb] : registry()) std::cout << "  " << name << " " << verb.usage << "\n";
  return 0;
}

}  // namespace

void register_verb(Verb verb) {
  // The name is copied out first because verb itself is moved into the same emplace call. If a
  // name is registered twice, emplace keeps the first verb and drops the second.
  auto name = verb.name;
  registry().emplace(std::move(name), std::move(verb));
}

// With --folder greedy and --mode taking one value, "--folder a b --mode local x" stores a and b
// under --folder, stops at --mode, stores local there, and leaves x as a positional argument.
Options::Options(const Args& args, const std::map<std::string, Takes>& accepted) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& arg = args[i];
    // A lone "--" and words with a single dash, such as "-5", fail this test and count as
    // positional.
    if (arg.size() > 2 && arg.rfind("--", 0) == 0) {
      auto found = accepted.find(arg);
      if (found == accepted.end()) throw UsageError(fmt::format("unknown option {}", arg));
      if (found->second == Takes::Flag) {
        values_[arg].push_back("true");
        continue;
      }
      if (i + 1 >= args.size()) throw UsageError(fmt::format("{} needs a value", arg));
      // Only options that take one value refuse a repeat; a greedy option given again adds to its
      // list, and a repeated flag does no harm.
      if (found->second == Takes::One && values_.count(arg)) throw UsageError(fmt::format("{} given twice", arg));
      values_[arg].push_back(args[++i]);
      if (found->second == Takes::Greedy)
        while (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) values_[arg].push_back(args[++i]);
    } else {
      positional_.push_back(arg);
    }
  }
}

bool Options::flag(const std::string& name) const { return values_.count(name) != 0; }

std::optional<std::string> Options::value(const std::string& name) const {
  auto found = values_.find(name);
  if (found == values_.end()) return std::nullopt;
  // front() needs a non-empty list, which holds because the constructor creates an entry only
  // while pushing a value into it.
  return found->second.front();
}

std::string Options::required(const std::string& name) const {
  auto v = value(name);
  if (!v) throw UsageError(fmt::format("{} is required", name));
  return *v;
}

std::vector<std::string> Options::values(const std::string& name) const {
  auto found = values_.find(name);
  return found == values_.end() ? std::vector<std::string>{} : found->second;
}

void Options::expect_positional(std::size_t min, std::size_t max) const {
  if (positional_.size() < min || positional_.size() > max)
    throw UsageError(fmt::format("expected {} to {} arguments, got {}", min, max, positional_.size()));
}

// Binary mode keeps the bytes as they are on disk. An empty file gives an empty string, while one
// that can't be opened throws, which main turns into exit code 1.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("Couldn't read {}", path));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Returns the exit code 1 so that a verb can end with "return fail(...)".
int fail(std::string_view sentence) {
  std::cerr << sentence << "\n";
  return 1;
}

}  // namespace narv::dev

int main(int argc, char** argv) {
  using namespace narv::dev;
  Args args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "help" || args[0] == "--help") return help();
  // Longest name first: "pond create" before "pond".
  const Verb* verb = nullptr;
  std::size_t used = 0;
  if (args.size() >= 2) {
    auto found = registry().find(args[0] + " " + args[1]);
    if (found != registry().end()) verb = &found->second, used = 2;
  }
  if (!verb) {
    auto found = registry().find(args[0]);
    if (found != registry().end()) verb = &found->second, used = 1;
  }
  if (!verb) {
    std::cerr << "narv-dev: unknown verb " << args[0] << " (try narv-dev help)\n";
    return 2;
  }
  try {
    // Drops the one or two words that named the verb: "pond create x" reaches its verb as just
    // "x".
    return verb->run(Args(args.begin() + static_cast<long>(used), args.end()));
  } catch (const UsageError& e) {
    std::cerr << "narv-dev " << verb->name << ": " << e.what() << "\nusage: narv-dev " << verb->name << " "
              << verb->usage << "\n";
    return 2;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
