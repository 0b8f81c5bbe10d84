// Which WebRTC session each "webrtc.session.create" made, by web session and request id, so that a
// replayed request (the same request id from the same web session) makes no second session.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace corvane::handlers {

// Thread-safe. Holds the newest kMaxCreateReplays requests.
class CreateReplays {
 public:
  static constexpr std::size_t kMaxCreateReplays = 256;

  // What the first of a request's copies did.
  struct Seen {
    bool done = false;              // false: that copy is still being handled
    std::string webrtc_session_id;  // empty: it made none
  };

  // Claims the request for the caller: nullopt when it is the first copy seen, or when the copies
  // before made no session (the caller creates and then calls Done), else what the first copy did.
  // An empty request id is never claimed.
  std::optional<Seen> Claim(const std::string& web_session_id, const std::string& request_id) {
    if (request_id.empty()) return std::nullopt;
    std::lock_guard lock(mu_);
    auto [it, fresh] = seen_.try_emplace({web_session_id, request_id});
    if (!fresh && it->second.done && it->second.webrtc_session_id.empty()) {
      it->second = Seen{};  // the first copy made none: this one may
      return std::nullopt;
    }
    if (!fresh) return it->second;
    order_.push_back(it->first);
    while (order_.size() > kMaxCreateReplays) {
      seen_.erase(order_.front());
      order_.pop_front();
    }
    return std::nullopt;
  }

  // The first copy's outcome; `webrtc_session_id` empty when it made no session.
  void Done(const std::string& web_session_id, const std::string& request_id, std::string webrtc_session_id) {
    if (request_id.empty()) return;
    std::lock_guard lock(mu_);
    if (auto it = seen_.find({web_session_id, request_id}); it != seen_.end())
      it->second = Seen{true, std::move(webrtc_session_id)};
  }

 private:
  using Key = std::pair<std::string, std::string>;
  std::mutex mu_;
  std::map<Key, Seen> seen_;
  std::deque<Key> order_;
};

}  // namespace corvane::handlers
