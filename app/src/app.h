#pragma once
// The application handle: the shell, the task runtime and the managed states that
// commands, jobs and the assistant server share.
#include "runtime/runtime.h"
#include "shell/shell.h"

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace larkostra {

// One object per type for the application's whole life.
class StateRegistry {
 public:
  // False (and `state` dropped) when an object of this type is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lk(mu_);
    return map_.emplace(std::type_index(typeid(T)), std::move(state)).second;
  }
  // Null when no object of this type is managed.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lk(mu_);
    auto it = map_.find(std::type_index(typeid(T)));
    if (it == map_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> map_;
};

class App {
 public:
  App(std::shared_ptr<shell::Shell> shell, runtime::Runtime& runtime)
      : shell_(std::move(shell)), runtime_(runtime) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  shell::Shell& shell() const { return *shell_; }
  // A handle of its own on the shell, for callbacks that outlive a call.
  std::shared_ptr<shell::Shell> shell_handle() const { return shell_; }
  runtime::Runtime& runtime() const { return runtime_; }

  template <class T>
  bool manage(std::shared_ptr<T> state) {
    return states_.manage(std::move(state));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return states_.get<T>();
  }

 private:
  std::shared_ptr<shell::Shell> shell_;
  runtime::Runtime& runtime_;
  StateRegistry states_;
};

}  // namespace larkostra
