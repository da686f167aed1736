#pragma once
// The verb registry of narv-dev. Each source file of this folder registers its verbs with a
// static `Registrar`; main.cpp dispatches on the longest matching verb name ("pond create").
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace narv::dev {

using Args = std::vector<std::string>;

struct Verb {
  std::string name;                     // one or two words: "request", "pond create"
  std::string usage;                    // the argument synopsis shown by `narv-dev help`
  std::function<int(const Args&)> run;  // receives the arguments after the verb's name
};

void register_verb(Verb verb);

struct Registrar {
  explicit Registrar(Verb verb) { register_verb(std::move(verb)); }
};

// How an option of a verb takes its value.
// Many repeats (--query A --query B); Greedy also takes the words after it (--upload A B).
enum class Takes { Flag, One, Many, Greedy };

// A small argument reader: options may come anywhere; everything else is positional.
// An unknown option or a missing value throws UsageError.
class Options {
 public:
  Options(const Args& args, const std::map<std::string, Takes>& accepted);

  bool flag(const std::string& name) const;
  std::optional<std::string> value(const std::string& name) const;
  std::string required(const std::string& name) const;
  std::vector<std::string> values(const std::string& name) const;
  const std::vector<std::string>& positional() const { return positional_; }
  // Throws UsageError unless there are between min and max positional arguments.
  void expect_positional(std::size_t min, std::size_t max) const;

 private:
  std::map<std::string, std::vector<std::string>> values_;
  std::vector<std::string> positional_;
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads a whole file, throwing a sentence that names it when it cannot be read.
std::string read_file(const std::string& path);

// Prints the sentence on standard error and returns the failure exit status (1).
int fail(std::string_view sentence);

}  // namespace narv::dev
