/*
 * Keeps what the application asked of it in lists that a test reads as copies. One mutex guards
 * the lists and the answer queue, so calls may come from one thread while a test looks from
 * another. A dialog is answered before its opening call returns, so a test must queue the answer
 * before it triggers the dialog.
 */
#pragma once
// A shell for tests: records events, dialogs and exit requests, and answers the
// dialogs with the answers a test queued (nothing when none is queued).
#include "shell/shell.h"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace larkostra::shell {

class FakeShell final : public Shell {
 public:
  struct Event {
    std::string name;
    std::string payload;
    bool operator==(const Event&) const = default;
  };
  enum class DialogKind { open_file, save_file, pick_folder };
  struct Dialog {
    DialogKind kind;
    std::optional<FileFilter> filter;
    std::string suggested_name;
    std::string title;
    std::filesystem::path start_folder;
  };

  void emit(std::string_view name, std::string payload) override {
    std::lock_guard lk(mu_);
    events_.push_back({std::string(name), std::move(payload)});
  }
  void open_file(OpenFileDialog d, DialogAnswer answer) override {
    // `record` has released the lock by the time `answer` runs, so the callback may itself emit or
    // open another dialog without a deadlock.
    answer(record({DialogKind::open_file, d.filter, {}, d.title, d.start_folder}));
  }
  void save_file(SaveFileDialog d, DialogAnswer answer) override {
    answer(record({DialogKind::save_file, d.filter, d.suggested_name, d.title, d.start_folder}));
  }
  void pick_folder(FolderDialog d, DialogAnswer answer) override {
    answer(record({DialogKind::pick_folder, std::nullopt, {}, d.title, d.start_folder}));
  }
  void request_exit(int status) override {
    std::lock_guard lk(mu_);
    exits_.push_back(status);
  }
  std::string version() const override { return "1.0.0"; }

  // The next dialog answers `p` (nothing for a dismissed dialog).
  void queue_answer(std::optional<std::filesystem::path> p) {
    std::lock_guard lk(mu_);
    answers_.push_back(std::move(p));
  }
  std::vector<Event> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<Event> events_named(std::string_view name) const {
    std::lock_guard lk(mu_);
    std::vector<Event> out;
    for (auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::vector<Dialog> dialogs() const {
    std::lock_guard lk(mu_);
    return dialogs_;
  }
  std::vector<int> exits() const {
    std::lock_guard lk(mu_);
    return exits_;
  }
  // Recorded exits and queued answers stay, so an answer not yet used still goes to the next
  // dialog.
  void clear() {
    std::lock_guard lk(mu_);
    events_.clear();
    dialogs_.clear();
  }

 private:
  std::optional<std::filesystem::path> record(Dialog d) {
    std::lock_guard lk(mu_);
    dialogs_.push_back(std::move(d));
    if (answers_.empty()) return std::nullopt;
    // Oldest first, whatever the kind of dialog: after queueing a path and then nothing, the first
    // dialog gets the path and the second counts as dismissed.
    auto a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::vector<Dialog> dialogs_;
  std::deque<std::optional<std::filesystem::path>> answers_;
  std::vector<int> exits_;
};

}  // namespace larkostra::shell
