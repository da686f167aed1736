#pragma once
// The pond manager as the application state sees it: the views and the search model's state
// for the pages, the sharing switch and its policy file, and starting or stopping every pond.
// `IdlePonds` stands in until the manager is built: no ponds, no model, nothing shared.
#include <memory>
#include <optional>
#include <string>

#include "narv/app/app_handle.hpp"
#include "narv/platform/json.hpp"

namespace narv::app {

class PondManager {
 public:
  virtual ~PondManager() = default;
  // The array of every pond's view, in list order (the "ponds" payload).
  virtual json::Json views() const = 0;
  // The search model's download state (the "model" payload).
  virtual json::Json model_state() const = 0;
  // What the pages tell the user about the list of ponds itself, for the whole run: a sentence
  // when it did not read whole at the start, else none.
  virtual std::optional<std::string> notice() const { return std::nullopt; }
  virtual bool sharing() const = 0;
  virtual void set_sharing(bool on) = 0;
  // Writes the AI tools' access policy for the current switch; failures are only logged.
  virtual void write_mcp_policy() = 0;
  virtual void start_all() = 0;
  // Stops every watcher and every reading pass that runs now; ponds can start again later.
  virtual void stop_all() = 0;
  // The end of the run: stops everything the manager runs (watchers, passes, the model's
  // download) and returns once all of it has ended. Nothing starts afterwards.
  virtual void shutdown() {}
  // After the shutdown, once nothing of the run can reach a pond any more: closes every pond
  // file, its write-ahead log copied in and removed, so that each pond is one file again.
  virtual void close_files() {}
  // Shows what another program changed in the list of ponds: when the list was read again
  // since the last call, the pages get the views ("ponds"), and ponds unlisted there stop here.
  virtual void show_changes() {}
  // Where the manager's own events go, given once at set-up.
  virtual void set_handle(std::shared_ptr<AppHandle>) {}
};

class IdlePonds : public PondManager {
 public:
  json::Json views() const override;
  json::Json model_state() const override;  // not ready, not downloading, 0 of 0, no error
  bool sharing() const override;
  void set_sharing(bool on) override;
  void write_mcp_policy() override {}
  void start_all() override {}
  void stop_all() override {}

 private:
  bool sharing_ = false;
};

}  // namespace narv::app
