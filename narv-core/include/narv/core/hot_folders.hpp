#pragma once
// Hot folders: rules that name a folder to poll, an output folder, operations and options.
// Files that arrive in an enabled rule's folder and then stop changing go through the quick
// runner, whose results land in the rule's output folder. One polling task per enabled rule,
// on the shared runtime; the rules live in "hot-folders.json".
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "narv/core/hot_folder_rule.hpp"
#include "narv/core/hot_folder_scan.hpp"
#include "narv/core/quick_run.hpp"
#include "narv/platform/runtime.hpp"
#include "narv/platform/uuid.hpp"

namespace narv::core {

class HotFolders {
 public:
  using OnRun = std::function<void(const HotFolderRule&, const QuickResult&)>;

  inline static const std::string kWatchGone = "Can't open the watched folder any more: pick it again";
  inline static const std::string kOutputGone = "Can't open the output folder any more: pick it again";

  // Reads the rules (none when the file is missing or invalid); starts nothing. `interval`: the
  // wait between two scans (3 s in the application).
  HotFolders(std::filesystem::path path, std::shared_ptr<const QuickRunner> runner, std::chrono::milliseconds interval,
             std::shared_ptr<runtime::Sleeper> sleeper = runtime::real_sleeper());
  ~HotFolders();  // shutdown()
  HotFolders(const HotFolders&) = delete;
  HotFolders& operator=(const HotFolders&) = delete;

  std::vector<HotFolderRule> rules() const;
  // A change of the rules is made under the lock of the file's folder to the rules the file
  // holds at that moment (what another program saved meanwhile is kept), and saved before it is
  // made here: when the file can't be written, SaveError ("Couldn't save the hot folders: ...")
  // is thrown and the rules and their pollers are as they were.
  //
  // Appends the rule (in place of one with its id that another program saved meanwhile), saves,
  // and starts its poller when it is enabled.
  void add(HotFolderRule rule);
  // Replaces the rule with the same id in its place (appends it when another program removed it
  // meanwhile), saves, and restarts only that rule's poller, when the rule changed; an id this
  // service doesn't know changes nothing.
  void update(const HotFolderRule& rule);
  // Removes the rule, saves, and stops its poller.
  void remove(const platform::Uuid& id);
  // Takes the rules as the file holds them now, when another program changed them: the pollers
  // of rules gone or changed there stop or start anew, and no other starts. True when the rules
  // changed.
  bool reload();
  bool is_active(const platform::Uuid& id) const;
  // The latest text about each rule's activity, by rule id.
  std::map<platform::Uuid, std::string> last_activity() const;
  void set_on_run(OnRun on_run);

  // Brings the pollers in line with the rules: one for each enabled rule. A poller whose rule is
  // unchanged goes on as it is; one that starts again takes up from its rule's last scan, so the
  // files that came meanwhile, and those of a run that was cut short, are run.
  void start();
  void stop();
  // The end of the run: stops every poller and waits until each has ended; none starts again.
  void shutdown();

 private:
  struct Poller;
  struct LastScan;
  struct Shared;
  static void watch(const std::shared_ptr<Shared>& shared, const HotFolderRule& rule, std::stop_token stop);
  static void process(const std::shared_ptr<Shared>& shared, const HotFolderRule& rule,
                      const std::vector<std::filesystem::path>& ready, const hot_folders::Scan& current,
                      std::stop_token stop);
  // Restarts the rule's poller when the rule it polls by changed (or starts or stops it).
  void restart(const HotFolderRule& rule);
  // All called with the lock of `shared_` held.
  void change_locked(const std::function<void(std::vector<HotFolderRule>&)>& edit);
  void follow_locked(const platform::Uuid& id);
  void follow_running_locked();
  void start_locked(const HotFolderRule& rule);
  void stop_locked(const platform::Uuid& id);
  static void keep_scan_locked(Shared& shared, const HotFolderRule& rule, const hot_folders::Scan& scan,
                               std::stop_token stop);

  std::shared_ptr<Shared> shared_;
};

}  // namespace narv::core
