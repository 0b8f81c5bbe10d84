// The fake cloud's side of the whole-agent browser road, shared by the tests and the benchmarks:
// the pump that relays the agent's signalling events to each operator's browser, the network
// namespace's local link, and a camera route written into the running agent's store.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_harness.h"
#include "domain/database/testing.h"
#include "e2e/e2e_support.h"

namespace corvane::e2e {

// The cloud's side of one link, read by one pump thread: the agent's signalling events go to the
// browser of their web session, everything else waits for the test. The page applies what it is
// given at once, so a WebRTC session's candidates are held until the browser has answered.
class CloudPump {
 public:
  // Request ids are `id_prefix` and a count (pumps of successive links of one run can keep them
  // apart).
  explicit CloudPump(std::shared_ptr<testing::FakeSession> session, std::string id_prefix = "req-")
      : session_(std::move(session)), id_prefix_(std::move(id_prefix)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~CloudPump() {
    stop_ = true;
    thread_.join();
  }

  // The browser of web session `web`: what the agent sends to that web session goes to `relay`.
  void Route(const std::string& web, std::shared_ptr<Relay> relay) {
    std::lock_guard lock(mu_);
    relays_[web] = std::move(relay);
  }
  // Called on the pump's thread with each of the agent's signalling events (offer or candidate)
  // as it reaches the cloud, before it is relayed or held.
  using Observer = std::function<void(const std::string& action, const json& payload)>;
  void Observe(Observer observer) {
    std::lock_guard lock(mu_);
    observer_ = std::move(observer);
  }
  // The browser answered `webrtc_id`: its held candidates go to the page.
  void Answered(const std::string& web, const std::string& webrtc_id) {
    std::shared_ptr<Relay> relay;
    std::vector<json> held;
    {
      std::lock_guard lock(mu_);
      answered_.insert(webrtc_id);
      held.swap(held_[webrtc_id]);
      auto it = relays_.find(web);
      if (it != relays_.end()) relay = it->second;
    }
    if (relay) {
      for (const json& payload : held) relay->ToBrowser("webrtc.session.ice", payload.dump());
    }
  }
  void Event(const std::string& action, const json& payload, const std::string& web) {
    session_->Send(json{
        {"type", "event"}, {"action", action}, {"payload", payload}, {"source", "cloud"}, {"session_id", web}}
                       .dump());
  }
  // A request and its reply (response or error); null at the limit.
  json Request(const std::string& action, const json& payload, const std::string& web,
               std::chrono::milliseconds limit = 40s) {
    const std::string id = id_prefix_ + std::to_string(++next_);
    session_->Send(json{
        {"type", "request"},
        {"action", action},
        {"payload", payload},
        {"source", "cloud"},
        {"request_id", id},
        {"session_id",
         web}}.dump());
    return Await([&](const json& e) { return e.value("reply_to", "") == id; }, limit);
  }
  // The requests sent so far: ids `id_prefix` 1 to Sent().
  int Sent() const { return next_; }
  // How many replies ("response" or "error") reached this link for each request id, claimed or not.
  std::map<std::string, int> Replies() const {
    std::lock_guard lock(mu_);
    return replies_;
  }
  json AwaitEvent(const std::string& action, const std::string& web, std::chrono::milliseconds limit = 20s) {
    return Await(
        [&](const json& e) {
          return e.value("type", "") == "event" && e.value("action", "") == action &&
                 e.value("session_id", "") == web;
        },
        limit);
  }

 private:
  json Await(const std::function<bool(const json&)>& match, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mu_);
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
          if (match(*it)) {
            json found = std::move(*it);
            kept_.erase(it);
            return found;
          }
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return nullptr;
  }

  void Run() {
    while (!stop_) {
      auto message = session_->NextMessage(100ms);
      if (!message) continue;
      json e = json::parse(message->data, nullptr, false);
      if (e.is_discarded() || !e.is_object()) continue;
      const std::string action = e.value("action", "");
      if (e.value("type", "") == "event" &&
          (action == "webrtc.session.offer" || action == "webrtc.session.ice")) {
        Observer observer;
        {
          std::lock_guard lock(mu_);
          observer = observer_;
        }
        if (observer) observer(action, e["payload"]);
        std::shared_ptr<Relay> relay;
        {
          std::lock_guard lock(mu_);
          const std::string id = e["payload"].value("webrtc_session_id", "");
          if (action == "webrtc.session.ice" && !answered_.contains(id)) {
            held_[id].push_back(e["payload"]);
            continue;
          }
          auto it = relays_.find(e.value("session_id", ""));
          if (it != relays_.end()) relay = it->second;
        }
        if (relay) relay->ToBrowser(action, e["payload"].dump());
        continue;
      }
      std::lock_guard lock(mu_);
      if (e.contains("reply_to")) ++replies_[e.value("reply_to", "")];
      kept_.push_back(std::move(e));
    }
  }

  std::shared_ptr<testing::FakeSession> session_;
  const std::string id_prefix_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Relay>> relays_;
  Observer observer_;
  std::set<std::string> answered_;
  std::map<std::string, std::vector<json>> held_;
  std::deque<json> kept_;
  std::map<std::string, int> replies_;
  std::atomic<int> next_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The agent runs as on a device: its WebRTC stack gathers candidates on every interface but
// loopback. A veth pair whose ends both stay in the namespace gives it and the browser one local
// address; traffic to it never leaves the namespace.
inline constexpr const char* kLocalLink =
    "ip link add cv0 type veth peer name cv1 && ip addr add 10.231.0.1/24 dev cv0 && ip link set cv0 up && "
    "ip link set cv1 up";

inline bool LocalLinkPermitted() {
  return std::system((std::string("unshare -n sh -c '") + kLocalLink + "' >/dev/null 2>&1").c_str()) == 0;
}

// A source for the camera at `url` and the route "r1" from it to the default WebRTC destination,
// written into the running agent's store; empty, or what failed. Written again while the agent
// holds the store's lock (both rows are written once whatever the tries).
inline std::string StoreCameraRoute(const AgentCloud& cloud, const std::string& url) {
  database::testing::SideConnection db(cloud.Home() + "/.local/share/corvane-agent/corvane.db");
  const std::string config = json{{"url", url}, {"transport", "tcp"}}.dump();
  std::string problem;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    const std::string destination =
        db.Scalar("SELECT id FROM media_destinations WHERE name='Default WebRTC Stream'");
    problem = db.Exec(
        "INSERT OR IGNORE INTO media_sources (id, name, type, config) VALUES ('cam', 'Camera', 'rtsp', '" +
        config + "')");
    if (problem.empty()) {
      problem = db.Exec(
          "INSERT OR IGNORE INTO media_routes (id, source_id, destination_id, enabled) VALUES ('r1', 'cam', "
          "'" +
          destination + "', 1)");
    }
    if (problem.find("locked") == std::string::npos) return problem;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < end);
  return problem;
}

}  // namespace corvane::e2e
