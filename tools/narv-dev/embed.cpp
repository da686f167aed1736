// narv-dev embed, model status, model download: the local embedding model and its folder.
#include <filesystem>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "narv/embed/local_embedder.hpp"
#include "narv/embed/model_folder.hpp"
#include "narv/platform/json.hpp"
#include "verbs.hpp"

namespace narv::dev {
namespace {

using embed::EmbedError;
using embed::ModelFolder;

// Returns the exit status for success, so that a verb can end with "return print(...)".
int print(const json::Json& value) {
  std::cout << json::dump(value) << "\n";
  return 0;
}

// Embeds the texts given on the command line and prints a single JSON array of vectors. An
// EmbedError raised while embedding becomes the verb's failure message, and then no array is
// printed.
const Registrar embed_verb{{"embed", "--models DIR [--query] TEXT...", [](const Args& args) {
                              Options options(args, {{"--models", Takes::One}, {"--query", Takes::Flag}});
                              // At least one text is needed; SIZE_MAX leaves the number open above
                              // that.
                              options.expect_positional(1, SIZE_MAX);
                              embed::LocalEmbedder embedder(options.required("--models"));
                              try {
                                std::vector<embed::Vector> vectors;
                                // The flag chooses between the embedder's two entry points.
                                // Queries are embedded one by one, while documents are handed over
                                // together as one list.
                                if (options.flag("--query")) {
                                  for (const auto& text : options.positional())
                                    vectors.push_back(embedder.embed_query(text));
                                } else {
                                  vectors = embedder.embed_documents(options.positional());
                                }
                                json::Json out = json::Json::array();
                                for (const auto& v : vectors) out.push_back(v);
                                return print(out);
                              } catch (const EmbedError& e) {
                                return fail(e.what());
                              }
                            }}};

// Reports on the model folder without starting a download: its path, whether it counts as ready,
// and for each file in the model's table the listed size beside the size on disk.
const Registrar status_verb{{"model status", "--models DIR", [](const Args& args) {
                               Options options(args, {{"--models", Takes::One}});
                               options.expect_positional(0, 0);
                               ModelFolder folder(options.required("--models"));
                               json::Json out = json::Json::object();
                               out["path"] = folder.path().string();
                               out["ready"] = folder.is_ready();
                               json::Json files = json::Json::array();
                               for (const auto& f : embed::model::files) {
                                 std::error_code ec;
                                 // With an error_code, a file that is missing sets ec and does not
                                 // throw, so the report goes on to the next file.
                                 auto size = std::filesystem::file_size(folder.path() / std::string(f.name), ec);
                                 json::Json file = json::Json::object();
                                 file["name"] = f.name;
                                 file["size"] = f.size;
                                 // This holds a byte count, not a yes or no. A file listed with
                                 // 1000 bytes but cut off at 400 shows size 1000 and present 400;
                                 // one whose size can't be read shows null.
                                 file["present"] = ec ? json::Json(nullptr) : json::Json(size);
                                 files.push_back(std::move(file));
                               }
                               out["files"] = std::move(files);
                               return print(out);
                             }}};

// Downloads the model into the folder. Progress goes to standard error, which leaves standard
// output for the JSON object at the end.
const Registrar download_verb{{"model download", "--models DIR [--hub URL]", [](const Args& args) {
                                 Options options(args, {{"--models", Takes::One}, {"--hub", Takes::One}});
                                 options.expect_positional(0, 0);
                                 ModelFolder folder(options.required("--models"));
                                 embed::DownloadOptions download;
                                 // Without --hub, the value that DownloadOptions starts with stays
                                 // in force.
                                 if (auto hub = options.value("--hub")) download.hub = *hub;
                                 // The address must end in a slash, so "hub" becomes "hub/" and
                                 // "hub/" stays as it is. The test for empty comes first because
                                 // back() needs at least one character.
                                 if (download.hub.empty() || download.hub.back() != '/') download.hub += '/';
                                 // No percentage equals -1, so the first report is printed even
                                 // when it is 0%.
                                 int shown = -1;
                                 try {
                                   folder.download(
                                       [&](std::uint64_t done, std::uint64_t total) {
                                         // The division rounds down: 999 of 1000 bytes gives 99,
                                         // and 100 appears only once done reaches total.
                                         int percent = static_cast<int>(done * 100 / total);
                                         // Only a change of the whole percent prints a line. After
                                         // 101 of 1000 bytes, a report of 109 is still 10% and
                                         // stays silent.
                                         if (percent != shown)
                                           std::cerr << fmt::format("{}% ({} of {} bytes)\n", percent, done, total);
                                         shown = percent;
                                       },
                                       download);
                                 } catch (const EmbedError& e) {
                                   return fail(e.what());
                                 }
                                 json::Json out = json::Json::object();
                                 out["path"] = folder.path().string();
                                 // The folder is asked again after the download, so the answer
                                 // describes its state now.
                                 out["ready"] = folder.is_ready();
                                 return print(out);
                               }}};

}  // namespace
}  // namespace narv::dev
