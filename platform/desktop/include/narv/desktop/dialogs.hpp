#pragma once
// File dialogs behind an interface, so tests answer them without a person.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace narv::desktop {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct OpenOptions {
  bool directory = false;
  bool multiple = false;
  std::vector<FileFilter> filters;
  std::string title;
};

struct SaveOptions {
  std::string default_path;
  std::string title;
};

// The chosen paths; none when cancelled.
using Chosen = std::optional<std::vector<std::string>>;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Both run on the window thread and answer there, once, possibly later.
  virtual void open(void* parent_window, const OpenOptions& options, std::function<void(Chosen)> done) = 0;
  virtual void save(void* parent_window, const SaveOptions& options,
                    std::function<void(std::optional<std::string>)> done) = 0;
};

// The desktop's own file chooser.
std::unique_ptr<Dialogs> native_dialogs();

// Answers from a queue of prepared answers (cancelled when the queue is empty) and keeps what it
// was asked.
class FakeDialogs : public Dialogs {
 public:
  void answer_open(Chosen chosen);
  void answer_save(std::optional<std::string> chosen);
  std::vector<OpenOptions> opened() const;
  std::vector<SaveOptions> saved() const;

  void open(void*, const OpenOptions& options, std::function<void(Chosen)> done) override;
  void save(void*, const SaveOptions& options, std::function<void(std::optional<std::string>)> done) override;

 private:
  mutable std::mutex mutex_;
  std::deque<Chosen> open_answers_;
  std::deque<std::optional<std::string>> save_answers_;
  std::vector<OpenOptions> opened_;
  std::vector<SaveOptions> saved_;
};

}  // namespace narv::desktop
