#pragma once
// Runs outside the main window (hot folders, the drop window, the command line's run action):
// a private batch per run, run to its end, its results written as files into a destination.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include "narv/core/batch_state.hpp"
#include "narv/core/history.hpp"
#include "narv/core/media.hpp"
#include "narv/core/narv_service.hpp"
#include "narv/core/operation.hpp"
#include "narv/core/settings.hpp"
#include "narv/core/video_jobs.hpp"

namespace narv::core {

class QuickRunner {
 public:
  // Receives the items of every run, finished or not, and the files written for each, once they
  // are written.
  using OnFinished = std::function<void(const std::vector<BatchItem>&, const SavedFiles&)>;

  // `working`: where each run's batch writes its redacted copies before they are copied out.
  QuickRunner(std::shared_ptr<NarvService> service, std::filesystem::path working,
              std::shared_ptr<const VideoJobRunner> videos, media::Probe probe, OnFinished on_finished = {});

  // Runs `operations` over `files` and writes the results into `destination`. Never fails:
  // every failure is a line of the result. Blocks the calling task; runs may overlap.
  QuickResult run(const std::vector<std::filesystem::path>& files, const OperationSet& operations,
                  const RunOptions& options, const std::filesystem::path& destination, std::stop_token stop = {}) const;

 private:
  std::shared_ptr<NarvService> service_;
  std::filesystem::path working_;
  std::shared_ptr<const VideoJobRunner> videos_;
  media::Probe probe_;
  OnFinished on_finished_;
};

namespace quick_run {

// The first failed write of write_outputs, with the operation whose output it was: none when the
// item had nothing to write.
class OutputError : public std::system_error {
 public:
  OutputError(std::error_code code, std::optional<Operation> op) : std::system_error(code), op_(op) {}
  std::optional<Operation> op() const { return op_; }

 private:
  std::optional<Operation> op_;
};

// Writes the files of one item's done results into `folder`, each under a free name, and
// returns their paths in the order written. Throws OutputError at the first failure.
std::vector<std::filesystem::path> write_outputs(const BatchItem& item, const std::filesystem::path& folder);

// The contents of the ".chunks.json" and ".pii.md" files.
std::string chunk_list(const OpResult::Chunk& result);
std::string pii_list(const std::string& filename, const OpResult::PiiDetect& result);

// The file name without its last extension ("report.pdf" -> "report"; ".env" stays whole).
std::string stem(const std::string& filename);

// The short sentence for notifications: "3 files saved, 1 link copied, 1 failed, 2 skipped".
std::string summary(const QuickResult& result);

}  // namespace quick_run
}  // namespace narv::core
