// narv-dev names: the canonical form of entity names, their similarity, dates in text.
#include <iostream>

#include <nlohmann/json.hpp>

#include "narv/graph/dates.hpp"
#include "narv/graph/names.hpp"
#include "narv/platform/json.hpp"
#include "verbs.hpp"

namespace narv::dev {
namespace {

// Returns the exit code as well, so a verb can finish with "return print(...)".
int print(const json::Json& value) {
  std::cout << json::dump(value) << "\n";
  return 0;
}

// The command line puts KIND first while normalised takes the text first, hence p[1] before p[0].
// Both are required, so a name of several words must be quoted in the shell.
const Registrar normalise_verb{{"names normalise", "KIND TEXT", [](const Args& args) {
                                  Options options(args, {});
                                  options.expect_positional(2, 2);
                                  const auto& p = options.positional();
                                  return print(graph::normalised(p[1], p[0]));
                                }}};

// Compares two names the way the graph does: by their canonical forms.
const Registrar similar_verb{{"names similar", "KIND A B", [](const Args& args) {
                                Options options(args, {});
                                options.expect_positional(3, 3);
                                const auto& p = options.positional();
                                // Both names are normalised under the one kind in p[0]; the
                                // results are printed too, so a surprising score can be traced
                                // back to the forms that were compared.
                                const auto a = graph::normalised(p[1], p[0]);
                                const auto b = graph::normalised(p[2], p[0]);
                                json::Json out = json::Json::object();
                                out["a"] = a;
                                out["b"] = b;
                                // The score and the verdict are both worked out from a and b, not
                                // from the typed names; only the verdict also takes the kind into
                                // account.
                                out["jaroWinkler"] = graph::jaro_winkler(a, b);
                                out["mightBeSame"] = graph::might_be_same(a, b, p[0]);
                                return print(out);
                              }}};

const Registrar iso_day_verb{{"names iso-day", "TEXT", [](const Args& args) {
                                Options options(args, {});
                                options.expect_positional(1, 1);
                                const auto day = graph::iso_day(options.positional()[0]);
                                // Text in which no day is found is not a failure: it prints null
                                // and the exit code is still 0.
                                return print(day ? json::Json(*day) : json::Json(nullptr));
                              }}};

}  // namespace
}  // namespace narv::dev
