// The two tables of in-memory state that the login and Wi-Fi pages share, each under its own
// reader/writer lock, alive from program start to exit.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace corvane::webui {

struct AuthState;        // the binding pages' login records
struct TransitionState;  // the Wi-Fi pages' transition records

template <class T>
class StateTable {
 public:
  std::shared_ptr<T> Get(const std::string& key) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
  }
  void Set(const std::string& key, std::shared_ptr<T> value) {
    std::unique_lock lock(mu_);
    entries_[key] = std::move(value);
  }
  void Erase(const std::string& key) {
    std::unique_lock lock(mu_);
    entries_.erase(key);
  }
  void Clear() {
    std::unique_lock lock(mu_);
    entries_.clear();
  }
  std::map<std::string, std::shared_ptr<T>> Snapshot() const {
    std::shared_lock lock(mu_);
    return entries_;
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<T>> entries_;
};

// Browser session id (the `session_id` cookie) to its login state.
inline StateTable<AuthState>& authStates() {
  static StateTable<AuthState> table;
  return table;
}
// Wi-Fi transition key to its state.
inline StateTable<TransitionState>& transitionStates() {
  static StateTable<TransitionState> table;
  return table;
}

}  // namespace corvane::webui
