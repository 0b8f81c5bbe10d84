// The camera-to-browser road for tests and benchmarks: a network namespace of its own, GStreamer's
// RTSP server as the camera, and browser viewers signalled through a relay that carries the
// cloud's signalling events.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/media/webrtc/browser_support.h"
#include "domain/media/webrtc/peer_connection.h"
#include "domain/session/web_session.h"
#include "domain/session/webrtc_session.h"
#include "support/subprocess.h"

namespace corvane::e2e {

using namespace std::chrono_literals;
using nlohmann::json;

// Set in the environment of the copy of the program that runs inside the namespace.
inline constexpr const char* kInNamespace = "CORVANE_E2E_NETNS";

inline bool InNamespace() { return std::getenv(kInNamespace) != nullptr; }

// Whether this machine lets us make a network namespace (it needs root).
inline bool NamespacesPermitted() { return std::system("unshare -n true >/dev/null 2>&1") == 0; }

// Runs this program again with `args` inside `unshare -n` with loopback up (and whatever `setup`
// adds: shell commands run first inside the namespace), output to `output` (or inherited when
// null). Returns the exit status.
inline int RunInNamespace(const std::string& args, std::string* output, const std::string& setup = "") {
  std::string path;
  if (output != nullptr) {
    char tmpl[] = "/tmp/corvane-e2e-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    path = tmpl;
  }
  const std::string cmd = std::string(kInNamespace) + "=1 unshare -n -- sh -c 'ip link set lo up && " +
                          (setup.empty() ? "" : setup + " && ") + "exec \"$0\" \"$@\"' /proc/" +
                          std::to_string(getpid()) + "/exe " + args +
                          (path.empty() ? "" : " >" + path + " 2>&1");
  const int rc = std::system(cmd.c_str());
  if (output != nullptr) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    *output = ss.str();
    unlink(path.c_str());
  }
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
}

// For a benchmark's main: outside the namespace, runs this program again inside one with `args`
// (installing the browser driver first when `browser`, and with the browser's logs quiet) and
// returns its exit status; inside it, nullopt.
inline std::optional<int> RerunInNamespace(const std::string& args, bool browser,
                                           const std::string& setup = "") {
  if (InNamespace()) return std::nullopt;
  if (!NamespacesPermitted()) {
    std::fprintf(stderr, "cannot create a network namespace (needs root)\n");
    return 1;
  }
  if (browser) {
    if (!media::webrtc::testing::InstallBrowserDriver()) return 1;
    setenv("CORVANE_BROWSER_QUIET", "1", 1);
  }
  return RunInNamespace(args, nullptr, setup);
}

// The arguments of `argv` after the program's name, separated by spaces (for RerunInNamespace).
inline std::string JoinedArguments(int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(i > 1 ? " " : "") + argv[i];
  return args;
}

inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit,
                      std::chrono::milliseconds step = 50ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

// GStreamer's RTSP server (tests/peers/rtsp_server.py) on 127.0.0.1; "/h264" serves H.264
// Constrained Baseline video and PCMU audio.
class Camera {
 public:
  // `port` 0: any free one; a fixed port brings a camera back where an earlier one was. With
  // `count_sessions` the camera reports how many RTSP sessions it holds (Sessions()); a `pausable`
  // one can be silenced (Pause, Resume).
  explicit Camera(int port = 0, bool count_sessions = false, bool pausable = false) {
    corvane::testing::ProcessOptions o;
    o.argv = {"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR) + "/tests/peers/rtsp_server.py", "--port",
              std::to_string(port)};
    if (count_sessions) o.argv.push_back("--report-sessions");
    if (pausable) o.argv.push_back("--pausable");
    o.env = corvane::testing::GStreamerPeerEnvironment();
    process_ = std::make_unique<corvane::testing::Process>(o);
    if (process_->WaitForOutput("READY ", 30s)) {
      std::istringstream in(process_->Out().substr(process_->Out().find("READY ") + 6));
      in >> port_;
    }
  }
  // The latest count of RTSP sessions of a counting camera; -1 before any.
  int Sessions() const {
    const std::string out = process_->Out();
    const auto at = out.rfind("SESSIONS ");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 9);
  }
  // Every media stops sending RTP (its RTSP session and RTCP go on), or sends again; false when
  // the camera did not say so in time.
  bool Pause() { return Toggle(SIGUSR1, "PAUSED ", ++pauses_); }
  bool Resume() { return Toggle(SIGUSR2, "RESUMED ", ++resumes_); }
  bool Ready() const { return port_ != 0; }
  int Port() const { return port_; }
  std::string Error() const { return process_->Err(); }
  std::string URL(const std::string& path) const { return fmt::format("rtsp://127.0.0.1:{}{}", port_, path); }

 private:
  bool Toggle(int sig, const std::string& said, int n) {
    process_->Signal(sig);
    return process_->WaitForOutput(said + std::to_string(n) + "\n", 30s);
  }

  std::unique_ptr<corvane::testing::Process> process_;
  int port_ = 0;
  int pauses_ = 0;
  int resumes_ = 0;
};

// The cloud's side of signalling for one browser (one Chromium with one page): events addressed
// to a WebRTC session travel as JSON text in the cloud's shapes ("webrtc.session.offer" with
// {"webrtc_session_id","type","sdp"}, "webrtc.session.answer" likewise, "webrtc.session.ice" with
// {"webrtc_session_id","candidate"}), translated at the page's edge into its driver's lines.
class Relay {
 public:
  // Called with an event's action and its payload text.
  using DeviceHandler = std::function<void(const std::string& action, const std::string& payload)>;

  bool Start() {
    return browser_.Start([this](const json& m) { FromPage(m); });
  }

  void Register(const std::string& webrtc_session_id, DeviceHandler handler) {
    std::lock_guard lock(mu_);
    handlers_[webrtc_session_id] = std::move(handler);
  }
  void Unregister(const std::string& webrtc_session_id) {
    std::lock_guard lock(mu_);
    handlers_.erase(webrtc_session_id);
  }

  // An event from the device to the browser.
  void ToBrowser(const std::string& action, const std::string& payload_text) {
    const json payload = json::parse(payload_text, nullptr, false);
    if (payload.is_discarded()) return;
    const std::string peer = payload.value("webrtc_session_id", "");
    if (action == "webrtc.session.offer") {
      browser_.Send({{"type", "offer"}, {"peer", peer}, {"sdp", payload.value("sdp", "")}});
    } else if (action == "webrtc.session.ice") {
      browser_.Send({{"type", "candidate"}, {"peer", peer}, {"candidate", payload["candidate"]}});
    }
  }

  // The page closes that peer connection, as the browser's own script would.
  void ClosePeer(const std::string& webrtc_session_id) {
    browser_.Send({{"type", "close"}, {"peer", webrtc_session_id}});
  }

  json Stats(const std::string& webrtc_session_id) const {
    std::lock_guard lock(mu_);
    auto it = stats_.find(webrtc_session_id);
    return it == stats_.end() ? json::object() : it->second;
  }
  // The largest value of `field` among the peer's inbound streams of that kind.
  std::int64_t Inbound(const std::string& webrtc_session_id, const std::string& kind,
                       const std::string& field) const {
    std::int64_t best = 0;
    const json s = Stats(webrtc_session_id);
    if (!s.contains("inbound")) return 0;
    for (const auto& in : s["inbound"]) {
      if (in.value("kind", "") == kind) best = std::max<std::int64_t>(best, in.value(field, std::int64_t{0}));
    }
    return best;
  }
  std::int64_t FramesDecoded(const std::string& id) const { return Inbound(id, "video", "framesDecoded"); }
  // The media ids of the peer's video tracks so far, and the frames decoded on tracks of other ids
  // (a stream joined again comes on a new track).
  std::set<std::string> VideoMids(const std::string& id) const {
    std::set<std::string> out;
    const json s = Stats(id);
    if (!s.contains("inbound")) return out;
    for (const auto& in : s["inbound"]) {
      if (in.value("kind", "") == "video") out.insert(in.value("mid", ""));
    }
    return out;
  }
  std::int64_t FramesDecodedExcept(const std::string& id, const std::set<std::string>& mids) const {
    std::int64_t best = 0;
    const json s = Stats(id);
    if (!s.contains("inbound")) return 0;
    for (const auto& in : s["inbound"]) {
      if (in.value("kind", "") != "video" || mids.contains(in.value("mid", ""))) continue;
      best = std::max<std::int64_t>(best, in.value("framesDecoded", std::int64_t{0}));
    }
    return best;
  }
  // When the page reported the peer's first decoded video frame, if it has.
  std::optional<std::chrono::steady_clock::time_point> FirstFrame(
      const std::string& webrtc_session_id) const {
    std::lock_guard lock(mu_);
    auto it = first_frames_.find(webrtc_session_id);
    if (it == first_frames_.end()) return std::nullopt;
    return it->second;
  }
  // When the page reported the first decoded frame of each of the peer's video tracks so far, by
  // media id.
  std::map<std::string, std::chrono::steady_clock::time_point> TrackFirstFrames(
      const std::string& webrtc_session_id) const {
    return Marks(track_first_frames_, webrtc_session_id);
  }
  // Likewise the first received packet of each.
  std::map<std::string, std::chrono::steady_clock::time_point> TrackFirstPackets(
      const std::string& webrtc_session_id) const {
    return Marks(track_first_packets_, webrtc_session_id);
  }

 private:
  void FromPage(const json& m) {
    const std::string type = m.value("type", "");
    const std::string peer = m.value("peer", "p0");
    if (type == "stats") {
      std::lock_guard lock(mu_);
      stats_[peer] = m;
      return;
    }
    if (type == "first-frame") {
      std::lock_guard lock(mu_);
      first_frames_.emplace(peer, std::chrono::steady_clock::now());
      return;
    }
    if (type == "track-first-frame" || type == "track-first-packet") {
      std::lock_guard lock(mu_);
      auto& marks = type == "track-first-frame" ? track_first_frames_ : track_first_packets_;
      marks[peer].emplace(m.value("mid", ""), std::chrono::steady_clock::now());
      return;
    }
    std::string action;
    json payload = {{"webrtc_session_id", peer}};
    if (type == "answer") {
      action = "webrtc.session.answer";
      payload["type"] = "answer";
      payload["sdp"] = m.value("sdp", "");
    } else if (type == "candidate") {
      action = "webrtc.session.ice";
      payload["candidate"] = m.contains("candidate") ? m["candidate"] : json(nullptr);
    } else {
      return;
    }
    DeviceHandler handler;
    {
      std::lock_guard lock(mu_);
      auto it = handlers_.find(peer);
      if (it == handlers_.end()) return;
      handler = it->second;
    }
    handler(action, payload.dump());
  }

  using TrackMarks = std::map<std::string, std::map<std::string, std::chrono::steady_clock::time_point>>;
  std::map<std::string, std::chrono::steady_clock::time_point> Marks(const TrackMarks& marks,
                                                                     const std::string& peer) const {
    std::lock_guard lock(mu_);
    auto it = marks.find(peer);
    if (it == marks.end()) return {};
    return it->second;
  }

  mutable std::mutex mu_;
  std::map<std::string, DeviceHandler> handlers_;
  std::map<std::string, json> stats_;
  std::map<std::string, std::chrono::steady_clock::time_point> first_frames_;
  TrackMarks track_first_frames_;
  TrackMarks track_first_packets_;
  // Last: it goes first, and its reader thread with it.
  media::webrtc::testing::BrowserPeer browser_;
};

// One WebRTC session of a web session, wired to a relay the way the device's signalling handlers
// wire it: the device offers (a data channel first, the attached stream's tracks on the
// renegotiation), trickles its candidates, and applies the browser's answer and candidates
// through the session.
class Viewer : public std::enable_shared_from_this<Viewer> {
 public:
  // Hold it in a std::shared_ptr: the relay reaches it through a weak reference.
  Viewer(std::shared_ptr<session::WebSession> web, std::shared_ptr<Relay> relay)
      : web_(std::move(web)), relay_(std::move(relay)) {}
  ~Viewer() {
    if (auto relay = relay_.lock()) relay->Unregister(id_);
  }

  base::Status Start(const std::shared_ptr<media::stream::MediaStream>& stream) {
    auto made = web_->CreateWebRTCSession();
    if (!made) return base::Fail(made.error());
    rtc_ = *made;
    id_ = rtc_->GetID();
    auto pc = rtc_->PeerConnection();
    auto relay_now = relay_.lock();
    if (!relay_now) return base::Fail("the browser is gone");
    std::weak_ptr<media::webrtc::PeerConnection> weak = pc;
    std::weak_ptr<Relay> relay = relay_;
    const std::string id = id_;
    relay_now->Register(id, [self = weak_from_this()](const std::string& action, const std::string& payload) {
      if (auto v = self.lock()) v->FromBrowser(action, payload);
    });
    pc->OnICECandidate([relay, id](const std::optional<media::webrtc::ICECandidateInit>& c) {
      json payload = {{"webrtc_session_id", id}, {"candidate", c ? json(c->ToJSON()) : json(nullptr)}};
      if (auto r = relay.lock()) r->ToBrowser("webrtc.session.ice", payload.dump());
    });
    pc->OnNegotiationNeeded([relay, id, weak, offers = offers_] {
      auto p = weak.lock();
      if (!p || p->GetSignalingState() != media::webrtc::SignalingState::kStable) return;
      auto offer = p->CreateOffer();
      if (!offer || !p->SetLocalDescription(*offer)) return;
      ++*offers;
      json payload = {{"webrtc_session_id", id}, {"type", "offer"}, {"sdp", offer->sdp}};
      if (auto r = relay.lock()) r->ToBrowser("webrtc.session.offer", payload.dump());
    });
    if (stream) {
      if (auto ok = rtc_->AttachMediaStream(stream); !ok) return ok;
    }
    auto channel = pc->CreateDataChannel("corvane-rtt");
    if (!channel) return base::Fail(channel.error());
    channel_ = *channel;
    return base::Ok();
  }

  const std::string& ID() const { return id_; }
  const std::shared_ptr<session::WebRTCSession>& Session() const { return rtc_; }
  // Offers the device has sent so far.
  int Offers() const { return offers_->load(); }
  // While held, the browser's answers wait here instead of being applied; ReleaseAnswer applies
  // the one waiting. Whether one waits.
  void HoldAnswers() { hold_answers_ = true; }
  bool AnswerWaiting() const {
    std::lock_guard lock(mu_);
    return !held_answer_.empty();
  }
  void ReleaseAnswer() {
    std::string held;
    {
      std::lock_guard lock(mu_);
      hold_answers_ = false;
      held.swap(held_answer_);
    }
    if (!held.empty()) FromBrowser("webrtc.session.answer", held);
  }
  // The first failure met while applying the browser's signalling, or empty.
  std::string SignallingError() const {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  void FromBrowser(const std::string& action, const std::string& payload_text) {
    const json payload = json::parse(payload_text, nullptr, false);
    if (payload.is_discarded()) return Note("unreadable payload");
    auto pc = rtc_->PeerConnection();
    if (action == "webrtc.session.answer" && hold_answers_) {
      std::lock_guard lock(mu_);
      held_answer_ = payload_text;
      return;
    }
    if (action == "webrtc.session.answer") {
      if (auto ok = pc->SetRemoteDescription({media::webrtc::SDPType::kAnswer, payload.value("sdp", "")});
          !ok)
        return Note("set remote description: " + ok.error().Message());
      if (auto ok = rtc_->OnRemoteDescriptionSet(); !ok)
        Note("remote description set: " + ok.error().Message());
    } else if (action == "webrtc.session.ice") {
      if (!payload.contains("candidate") || payload["candidate"].is_null()) return;
      auto c = media::webrtc::ICECandidateInit::FromJSON(payload["candidate"]);
      if (!c) return Note("candidate: " + c.error().Message());
      (void)rtc_->AddICECandidate(*c);
    }
  }
  void Note(const std::string& what) {
    std::lock_guard lock(mu_);
    if (error_.empty()) error_ = what;
  }

  std::shared_ptr<session::WebSession> web_;
  std::weak_ptr<Relay> relay_;
  std::shared_ptr<session::WebRTCSession> rtc_;
  std::shared_ptr<media::webrtc::DataChannel> channel_;
  std::shared_ptr<std::atomic<int>> offers_ = std::make_shared<std::atomic<int>>(0);
  std::string id_;
  mutable std::mutex mu_;
  std::string error_;
  std::atomic<bool> hold_answers_{false};
  std::string held_answer_;  // guarded by mu_
};

}  // namespace corvane::e2e
