// The two tables of in-memory state that the login and Wi-Fi pages share, each under its own
// reader/writer lock; the router holds them for its whole life.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "domain/auth/wire.h"

namespace corvane::webui {

// The login state of one browser session. Read and written only under its table's lock.
struct AuthState {
  bool Complete = false;
  std::string Error;
  std::shared_ptr<const auth::DeviceCodeResponse> DeviceAuth;  // set when made, never changed
  std::chrono::steady_clock::time_point StartTime;
  bool AuthInProgress = false;
  // When the entry was stored under its id: the table's bound drops the oldest first.
  std::chrono::steady_clock::time_point Stored;
};

// The progress of one background Wi-Fi join. Replaced whole on every update.
struct TransitionState {
  std::string Step;  // "connecting", "complete" or "error"
  std::string Message;
  std::string Error;
  std::chrono::system_clock::time_point Time;
  // The join's token (its client's `wifi_join` cookie); empty for none.
  std::string Token;
};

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
  // Runs `f` on the entries under the exclusive lock; `f` must not call out.
  template <class F>
  auto Mutate(F&& f) {
    std::unique_lock lock(mu_);
    return f(entries_);
  }
  // Runs `f` on the entries under the shared lock; `f` copies what it needs and must not call out.
  template <class F>
  auto Read(F&& f) const {
    std::shared_lock lock(mu_);
    return f(static_cast<const std::map<std::string, std::shared_ptr<T>>&>(entries_));
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<T>> entries_;
};

}  // namespace corvane::webui
