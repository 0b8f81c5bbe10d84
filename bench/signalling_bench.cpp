// Signalling round trips per second through the message router, next to the same work done on the
// WebRTC sessions directly.
//
// The device side is real: WebRTC sessions whose peer connections are webrtcbin, each browser's in
// a web session of its own (as every operator's browser has one). The browser side of each round trip is a
// new webrtcbin peer connection in this process. A round trip is one WebRTC session's whole signalling as a
// browser tab has it: the session is made (with its data channel), the device offers, the browser answers and
// sends one ICE candidate, the session is closed.
//   router: everything travels as cloud envelopes (JSON text frames) through the message client
//           and the real MessageRouter (its listener and pool, the session middleware and the
//           WebRTC handlers): "webrtc.session.create", the device's "webrtc.session.offer" event,
//           the browser's "webrtc.session.answer" and "webrtc.session.ice" events, and
//           "webrtc.session.close". The web sessions come from "client.connection.active".
//   bare:   the same steps on the web sessions, the WebRTC session and its peer connection, with
//           no envelopes and no router.
// Each browser runs its round trips one after another; several browsers run at once, each on a
// thread of its own. Logging is at error level in both modes.
//
//   corvane_signalling_bench router|bare [--sessions N] [--seconds S]
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/services/message_router_service.h"
#include "base/timer.h"
#include "domain/mavlink/connection_manager.h"
#include "domain/media/webrtc/gst_peer_connection.h"
#include "domain/session/webrtc_session.h"
#include "domain/session/webrtc_session_manager.h"
#include "e2e/e2e_support.h"
#include "in_process_cloud.h"
#include "infrastructure/di/container.h"
#include "infrastructure/di/keys.h"
#include "infrastructure/logging/message_logger.h"
#include "interfaces/websocket/handlers/message_router.h"
#include "message/client.h"
#include "message/envelope.h"

namespace corvane::bench {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace webrtc = media::webrtc;
using Clock = std::chrono::steady_clock;

// Each browser is a web session of its own, as every operator's browser is.
std::string WebSessionOf(int index) { return "web-bench-" + std::to_string(index); }

webrtc::PeerConnectionConfig LoopbackConfig() {
  webrtc::PeerConnectionConfig config;
  config.local_addresses = {"127.0.0.1"};
  return config;
}

// What the device sent, by the key a waiter asks for: a WebRTC session id for its signalling
// events, a request id for a reply, the action for any other event.
class Mailbox {
 public:
  void Put(const std::string& key, json message) {
    {
      std::lock_guard lock(mu_);
      boxes_[key].push_back(std::move(message));
    }
    cv_.notify_all();
  }
  std::optional<json> Take(const std::string& key, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !boxes_[key].empty(); })) return std::nullopt;
    json m = std::move(boxes_[key].front());
    boxes_[key].pop_front();
    return m;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<json>> boxes_;
};

// The text of `key` in the object `o`["payload"], or empty.
std::string PayloadText(const json& o, const std::string& key) {
  if (!o.is_object() || !o.contains("payload") || !o["payload"].is_object()) return "";
  const json& v = o["payload"][key];
  return v.is_string() ? v.get<std::string>() : "";
}

// The cloud's end of the device's link: frames pushed here are what the device receives; frames
// the device sends are sorted into the mailbox.
class CloudEnd final : public InProcessCloudEnd {
 public:
  explicit CloudEnd(Mailbox& mailbox) : mailbox_(mailbox) {}

 private:
  void Sort(json m) override {
    const std::string action = m.value("action", "");
    if (m.contains("reply_to")) {
      const std::string key = m.value("reply_to", "");
      mailbox_.Put(key, std::move(m));
    } else if (action == "webrtc.session.offer") {
      const std::string key = PayloadText(m, "webrtc_session_id");
      mailbox_.Put(key, std::move(m));
    } else if (action != "webrtc.session.ice") {
      mailbox_.Put(action, std::move(m));
    }
  }

  Mailbox& mailbox_;
};

// The browser's peer connection for one device session.
class BrowserSide {
 public:
  bool Open() {
    auto made = webrtc::NewGstPeerConnection(LoopbackConfig(), logging::StandardLogger());
    if (!made) return false;
    pc_ = *made;
    pc_->OnICECandidate([gathered = gathered_](const std::optional<webrtc::ICECandidateInit>& c) {
      if (!c || c->candidate.empty()) return;
      std::lock_guard lock(gathered->mu);
      if (!gathered->first) gathered->first = *c;
      gathered->cv.notify_all();
    });
    return true;
  }
  ~BrowserSide() {
    if (pc_) (void)pc_->Close();
  }
  // Answers the device's first offer (its data channels).
  base::Result<std::string> Answer(const std::string& offer) {
    if (auto st = pc_->SetRemoteDescription({webrtc::SDPType::kOffer, offer}); !st)
      return base::Fail(st.error());
    auto answer = pc_->CreateAnswer();
    if (!answer) return base::Fail(answer.error());
    if (auto st = pc_->SetLocalDescription(*answer); !st) return base::Fail(st.error());
    return answer->sdp;
  }
  base::Result<std::string> Offer() {
    auto offer = pc_->CreateOffer();
    if (!offer) return base::Fail(offer.error());
    if (auto st = pc_->SetLocalDescription(*offer); !st) return base::Fail(st.error());
    return offer->sdp;
  }
  base::Status Answered(const std::string& sdp) {
    return pc_->SetRemoteDescription({webrtc::SDPType::kAnswer, sdp});
  }
  // The first local candidate (gathered after the first local description).
  std::optional<webrtc::ICECandidateInit> Candidate(std::chrono::milliseconds limit) {
    std::unique_lock lock(gathered_->mu);
    gathered_->cv.wait_for(lock, limit, [&] { return gathered_->first.has_value(); });
    return gathered_->first;
  }

 private:
  struct Gathered {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<webrtc::ICECandidateInit> first;
  };
  std::shared_ptr<Gathered> gathered_ = std::make_shared<Gathered>();
  std::shared_ptr<webrtc::PeerConnection> pc_;
};

// Where the round trips' time goes: milliseconds per named step, summed over every round trip.
class Phases {
 public:
  // Adds the time since the previous mark (or `from`) to `step`.
  void Mark(const std::string& step, Clock::time_point& from) {
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    auto& [ms, n] = steps_[step];
    ms += std::chrono::duration<double, std::milli>(now - from).count();
    ++n;
    if (std::find(order_.begin(), order_.end(), step) == order_.end()) order_.push_back(step);
    from = now;
  }
  void Print(int sessions) const {
    std::lock_guard lock(mu_);
    for (const auto& step : order_) {
      const auto& [ms, n] = steps_.at(step);
      std::printf("step_ms_%d_%s %.2f\n", sessions, step.c_str(), n > 0 ? ms / n : 0.0);
    }
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::pair<double, long>> steps_;
  std::vector<std::string> order_;
};

Phases g_phases;

// One signalling round trip after another for one browser; `RoundTrip` runs one.
class Pair {
 public:
  virtual ~Pair() = default;
  virtual base::Status RoundTrip() = 0;
};

// Through the router: envelopes both ways. A round trip is "webrtc.session.create", the device's
// offer event, the browser's answer and candidate events, and "webrtc.session.close"; the events
// are dispatched in order before the close request, so its reply comes after them.
class RoutedPair final : public Pair {
 public:
  RoutedPair(CloudEnd& cloud, Mailbox& mailbox, session::WebSessionManager& sessions, int index)
      : cloud_(cloud),
        mailbox_(mailbox),
        sessions_(sessions),
        index_(index),
        web_session_(WebSessionOf(index)) {}

  base::Status RoundTrip() override {
    auto t = Clock::now();
    BrowserSide browser;
    if (!browser.Open()) return base::Fail("browser peer connection");
    g_phases.Mark("browser_made", t);
    auto created = Request("webrtc.session.create", json::object());
    g_phases.Mark("session_made", t);
    if (!created || created->value("type", "") != "response")
      return base::Fail("webrtc.session.create: " + (created ? created->dump() : std::string("no reply")));
    const std::string id = PayloadText(*created, "webrtc_session_id");
    auto offer = mailbox_.Take(id, 20s);
    if (!offer) return base::Fail("no device offer");
    g_phases.Mark("device_offer", t);
    auto answer = browser.Answer(PayloadText(*offer, "sdp"));
    if (!answer) return base::Fail(answer.error());
    g_phases.Mark("browser_answer", t);
    Event("webrtc.session.answer", {{"webrtc_session_id", id}, {"type", "answer"}, {"sdp", *answer}});
    if (auto c = browser.Candidate(5s)) {
      Event("webrtc.session.ice", {{"webrtc_session_id", id}, {"candidate", c->ToJSON()}});
    }
    if (!checked_) {
      // Once: the answer really left the device stable.
      auto web = sessions_.GetExistingSession(web_session_);
      auto rtc = web ? web->GetWebRTCSession(id)
                     : base::Result<std::shared_ptr<session::WebRTCSession>>(base::Fail("no web session"));
      if (!rtc) return base::Fail(rtc.error());
      auto pc = (*rtc)->PeerConnection();
      const auto end = Clock::now() + 20s;
      while (pc->GetSignalingState() != webrtc::SignalingState::kStable && Clock::now() < end) {
        std::this_thread::sleep_for(1ms);
      }
      if (pc->GetSignalingState() != webrtc::SignalingState::kStable) return base::Fail("device not stable");
      checked_ = true;
    }
    g_phases.Mark("candidate", t);
    auto closed = Request("webrtc.session.close", {{"webrtc_session_id", id}});
    if (!closed || PayloadText(*closed, "status") != "closed")
      return base::Fail("webrtc.session.close: " + (closed ? closed->dump() : std::string("no reply")));
    g_phases.Mark("answer_applied_and_closed", t);
    return base::Ok();
  }

 private:
  std::optional<json> Request(const std::string& action, json payload) {
    const std::string id = "req-" + std::to_string(index_) + "-" + std::to_string(++requests_);
    cloud_.Push({{"type", "request"},
                 {"action", action},
                 {"source", "cloud"},
                 {"request_id", id},
                 {"session_id", web_session_},
                 {"payload", std::move(payload)}});
    return mailbox_.Take(id, 20s);
  }
  void Event(const std::string& action, json payload) {
    cloud_.Push({{"type", "event"},
                 {"action", action},
                 {"source", "cloud"},
                 {"session_id", web_session_},
                 {"payload", std::move(payload)}});
  }

  CloudEnd& cloud_;
  Mailbox& mailbox_;
  session::WebSessionManager& sessions_;
  const int index_;
  const std::string web_session_;
  long requests_ = 0;
  bool checked_ = false;
};

// The same steps on the web session and its WebRTC session directly: a session with its data
// channel, the device's offer, the browser's answer and candidate, the close.
class BarePair final : public Pair {
 public:
  explicit BarePair(session::WebSession& web) : web_(web) {}

  base::Status RoundTrip() override {
    auto t = Clock::now();
    BrowserSide browser;
    if (!browser.Open()) return base::Fail("browser peer connection");
    g_phases.Mark("browser_made", t);
    auto made = web_.CreateWebRTCSession();
    if (!made) return base::Fail(made.error());
    auto rtc = *made;
    auto pc = rtc->PeerConnection();
    auto channel = pc->CreateDataChannel("corvane-rtt");
    if (!channel) return base::Fail(channel.error());
    g_phases.Mark("session_made", t);
    auto offer = pc->CreateOffer();
    if (!offer) return base::Fail(offer.error());
    if (auto st = pc->SetLocalDescription(*offer); !st) return st;
    g_phases.Mark("device_offer", t);
    auto answer = browser.Answer(offer->sdp);
    if (!answer) return base::Fail(answer.error());
    g_phases.Mark("browser_answer", t);
    if (pc->GetSignalingState() != webrtc::SignalingState::kHaveLocalOffer)
      return base::Fail("no local offer");
    if (auto st = pc->SetRemoteDescription({webrtc::SDPType::kAnswer, *answer}); !st) return st;
    (void)rtc->OnRemoteDescriptionSet();
    if (auto c = browser.Candidate(5s)) (void)rtc->AddICECandidate(*c);
    g_phases.Mark("candidate", t);
    if (pc->GetSignalingState() != webrtc::SignalingState::kStable) return base::Fail("device not stable");
    auto closed = web_.CloseWebRTCSession(rtc->GetID());
    g_phases.Mark("answer_applied_and_closed", t);
    return closed;
  }

 private:
  session::WebSession& web_;
};

// Every pair on its own thread for `seconds` after a warm-up; round trips per second of them all.
double Measure(std::vector<std::unique_ptr<Pair>>& pairs, int seconds, int* failures) {
  std::atomic<long> done{0};
  std::atomic<int> failed{0};
  const auto warm_end = Clock::now() + 2s;
  const auto end = warm_end + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (auto& p : pairs) {
    threads.emplace_back([&, pair = p.get()] {
      while (Clock::now() < end) {
        if (auto st = pair->RoundTrip(); !st) {
          if (failed.fetch_add(1) == 0)
            std::fprintf(stderr, "round trip: %s\n", st.error().Message().c_str());
          if (failed.load() > 20) return;
          continue;
        }
        if (Clock::now() >= warm_end) done.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  *failures = failed.load();
  return static_cast<double>(done.load()) / seconds;
}

int Run(bool routed, int session_count, int seconds) {
  if (auto ok = webrtc::InitGStreamer(); !ok) {
    std::fprintf(stderr, "GStreamer: %s\n", ok.error().Message().c_str());
    return 1;
  }
  logging::StandardCore()->SetLevel(logging::Level::kError);
  auto logger = logging::StandardLogger();
  auto sweep = std::make_shared<base::ManualTimerService>();
  auto sessions =
      std::make_shared<session::DefaultWebSessionManager>(logger, [sweep](const logging::Logger& l) {
        session::WebRTCSessionManagerOptions o;
        o.peer_connection_config = LoopbackConfig();
        o.sweep_timer = sweep;
        return session::NewWebRTCSessionManager(l, o);
      });

  Mailbox mailbox;
  auto cloud = std::make_shared<CloudEnd>(mailbox);
  // The router as the agent has it: its managed service makes it and has the client hand each
  // envelope to it on the thread that decoded it, here the client's reading of the in-process link.
  services::MessageRouterManagedService router_service(logger);
  std::shared_ptr<message::Client> client;
  std::shared_ptr<di::Container> container;
  std::thread client_thread;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<std::shared_ptr<session::WebSession>> webs;

  int rc = 0;
  if (routed) {
    container = di::NewContainer(logger);
    client = message::NewClient(logging::MessageLogger(logger), cloud, "device", std::nullopt);
    container->Singleton(di::kMessageClient, client);
    container->Singleton(di::kWebSessionManager,
                         std::static_pointer_cast<session::WebSessionManager>(sessions));
    container->Singleton(di::kMavlinkConnectionManager, mavlink::NewConnectionManager(logger));
    if (auto started = router_service.Start(ctx, *container); !started) {
      std::fprintf(stderr, "router: %s\n", started.error().Message().c_str());
      return 1;
    }
    client_thread = std::thread([client, c = ctx] { (void)client->Listen(c); });
    for (int i = 0; i < session_count && rc == 0; ++i) {
      cloud->Push({{"type", "event"},
                   {"action", "client.connection.active"},
                   {"source", "cloud"},
                   {"session_id", WebSessionOf(i)},
                   {"payload", {{"user_role", "operator"}}}});
      if (!mailbox.Take("device.session.ready", 20s)) {
        std::fprintf(stderr, "no device.session.ready\n");
        rc = 1;
      }
    }
    for (int i = 0; i < session_count; ++i)
      pairs.push_back(std::make_unique<RoutedPair>(*cloud, mailbox, *sessions, i));
  } else {
    for (int i = 0; i < session_count; ++i) {
      webs.push_back(sessions->CreateSession(WebSessionOf(i), "operator"));
      pairs.push_back(std::make_unique<BarePair>(*webs.back()));
    }
  }

  if (rc == 0) {
    int failures = 0;
    const double rate = Measure(pairs, seconds, &failures);
    std::printf("round_trips_per_second_%d %.0f\n", session_count, rate);
    std::printf("failed_round_trips_%d %d\n", session_count, failures);
    g_phases.Print(session_count);
    if (failures > 0) rc = 1;
  }
  pairs.clear();
  for (int i = 0; i < session_count; ++i) (void)sessions->CloseSession(WebSessionOf(i));
  cancel();
  if (routed) (void)router_service.Stop();
  if (client) (void)client->Close();
  if (client_thread.joinable()) client_thread.join();
  return rc;
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  int sessions = 1;
  int seconds = 5;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--sessions") sessions = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (mode != "router" && mode != "bare") {
    std::fprintf(stderr, "usage: %s router|bare [--sessions N] [--seconds S]\n", argv[0]);
    return 2;
  }
  // Only loopback: the device's connectivity checks go nowhere else.
  if (auto rc = corvane::e2e::RerunInNamespace(corvane::e2e::JoinedArguments(argc, argv), false)) return *rc;
  return corvane::bench::Run(mode == "router", sessions, seconds);
}
