// The soak: a compressed life of a deployed drone against the whole agent, all on loopback inside a
// network namespace of its own (a veth pair whose ends both stay in it). The agent is logged in to
// the fake cloud with short-lived tokens; a flight controller (node-mavlink) sends heartbeats to it
// all along; a camera is GStreamer's RTSP server. One operator's browser watches from the start to
// the end, through every link drop and relink, and joins again after each camera restart. Round
// the clock, in turn: viewers join, play and leave, close their tab while playing, or never answer
// the agent's offer; a shell is opened, typed into and closed; the catalogue is written; the link
// is dropped with the next close code (a relink on a fresh token every other time); the camera
// restarts. The local web UI is polled every second throughout.
//
// Every few seconds the agent's RSS, PSS, threads, descriptors, store and log size, and its
// warn/error lines by message, are sampled. At the end it prints each series after the warm-up,
// at the end and as a slope per hour (least squares over the samples after the warm-up), and the
// counts: requests answered exactly once, re-joins after a camera restart that played, and the
// rest of the life. Exit status 0 when every request was answered once, every re-join played
// and the watching operator played to the end; 1 otherwise; 77 without network namespaces.
//
//   corvane_soak --minutes M [--smoke]
//
// --smoke: the short close codes only and a sample every 2 s, for CI; the life still runs every
// kind of step at least once.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_harness.h"
#include "cloud_pump.h"
#include "domain/database/corvane/querier.h"
#include "domain/database/recovery.h"
#include "domain/database/service.h"
#include "support/log_capture.h"

namespace corvane::soak {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Camera;
using e2e::CloudPump;
using e2e::json;
using e2e::Relay;
using e2e::WaitUntil;
using Clock = std::chrono::steady_clock;

const std::string kMavlinkPeerDir = std::string(CORVANE_NODE_PEERS_DIR) + "/mavlink";
// The access tokens' lifetime: under the agent's 5-minute margin after a minute, so that every
// later dial refreshes first.
constexpr int kTokenSeconds = 360;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::uint16_t FreeUDPPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One HTTP/1.1 GET on loopback with Host "localhost"; its status, 0 when it failed or passed 10 s.
int HttpGet(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      std::string got;
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
      if (got.rfind("HTTP/1.1 ", 0) == 0) status = std::atoi(got.c_str() + 9);
    }
  }
  ::close(fd);
  return status;
}

// ---- the agent's figures -----------------------------------------------------------------------

long ProcField(int pid, const std::string& file, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return 0;
}

long Descriptors(int pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Bytes of the regular files under `dir` whose names begin with `prefix`.
long FileBytes(const std::string& dir, const std::string& prefix) {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) != 0) continue;
    std::error_code size_ec;
    const auto size = fs::file_size(it->path(), size_ec);
    if (!size_ec) n += static_cast<long>(size);
  }
  return n;
}

// The kind of a warn or error line of the agent's text log: its level and message; empty for
// other lines.
std::string WarnKind(const std::string& line) {
  if (line.find("level=warning") == std::string::npos && line.find("level=error") == std::string::npos &&
      line.find("level=fatal") == std::string::npos && line.find("level=panic") == std::string::npos)
    return "";
  static const std::regex re(R"re(level=(warning|error|fatal|panic) msg=("(?:[^"\\]|\\.)*"|\S+))re");
  std::smatch m;
  if (!std::regex_search(line, m, re)) return "";
  std::string msg = m[2].str();
  if (msg.size() >= 2 && msg.front() == '"') msg = msg.substr(1, msg.size() - 2);
  return (m[1].str() == "warning" ? "warn " : m[1].str() + " ") + msg;
}

// A text field of a reply's payload object; empty when there is none.
std::string Field(const json& reply, const char* name) {
  if (!reply.is_object() || !reply.contains("payload") || !reply["payload"].is_object()) return "";
  const json v = reply["payload"].value(name, json());
  return v.is_string() ? v.get<std::string>() : "";
}

std::string Load() {
  std::string load = testing::ReadFile("/proc/loadavg");
  return load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1));
}

struct Sample {
  double t = 0;  // seconds since the life began
  std::map<std::string, double> values;
};

// One least-squares line through (t, v); its slope per hour.
double SlopePerHour(const std::vector<std::pair<double, double>>& points) {
  const double n = static_cast<double>(points.size());
  if (n < 2) return 0;
  double st = 0, sv = 0, stt = 0, stv = 0;
  for (auto [t, v] : points) {
    st += t;
    sv += v;
    stt += t * t;
    stv += t * v;
  }
  const double d = n * stt - st * st;
  return d == 0 ? 0 : (n * stv - st * sv) / d * 3600.0;
}

// ---- the cloud's side --------------------------------------------------------------------------

// The cloud link of the moment: a pump per accepted connection, replaced at each reconnect. The
// browsers' signalling and the life's requests go through whichever is current; the replies every
// pump saw are kept, so that each request's replies are counted across links.
class Link {
 public:
  void Replace(std::shared_ptr<testing::FakeSession> session) {
    auto next = std::make_shared<CloudPump>(session, "L" + std::to_string(++links_) + "-");
    std::shared_ptr<CloudPump> old;
    {
      std::lock_guard lock(mu_);
      for (const auto& [web, relay] : routes_) next->Route(web, relay);
      old = std::exchange(pump_, next);
      session_ = std::move(session);
    }
    Retire(std::move(old));
  }
  void Close() {
    std::shared_ptr<CloudPump> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(pump_, nullptr);
      session_.reset();
    }
    Retire(std::move(old));
  }
  std::shared_ptr<CloudPump> Pump() const {
    std::lock_guard lock(mu_);
    return pump_;
  }
  std::shared_ptr<testing::FakeSession> Session() const {
    std::lock_guard lock(mu_);
    return session_;
  }
  void Route(const std::string& web, std::shared_ptr<Relay> relay) {
    std::lock_guard lock(mu_);
    routes_[web] = relay;
    if (pump_) pump_->Route(web, std::move(relay));
  }
  void Unroute(const std::string& web) {
    std::lock_guard lock(mu_);
    routes_.erase(web);
    if (pump_) pump_->Route(web, nullptr);
  }
  void Event(const std::string& action, const json& payload, const std::string& web) {
    if (auto p = Pump()) p->Event(action, payload, web);
  }
  void Answered(const std::string& web, const std::string& id) {
    if (auto p = Pump()) p->Answered(web, id);
  }
  // A request and its reply, null when none came within `limit`; counted by action and outcome.
  json Request(const std::string& action, const json& payload, const std::string& web,
               std::chrono::milliseconds limit = 40s) {
    auto p = Pump();
    json reply = p ? p->Request(action, payload, web, limit) : json(nullptr);
    std::lock_guard lock(mu_);
    std::string outcome = "no reply";
    if (reply.is_object()) {
      outcome = reply.value("type", "") == "response"
                    ? "ok"
                    : "error " + (reply.contains("error") && reply["error"].is_object()
                                      ? reply["error"].value("code", "?")
                                      : std::string("?"));
    }
    ++outcomes_[action + " " + outcome];
    return reply;
  }
  json AwaitEvent(const std::string& action, const std::string& web, std::chrono::milliseconds limit = 20s) {
    auto p = Pump();
    return p ? p->AwaitEvent(action, web, limit) : json(nullptr);
  }

  struct Ledger {
    int sent = 0;
    int once = 0;
    int none = 0;
    int more = 0;
    std::vector<std::string> faults;  // ids not answered exactly once
  };
  // Every request sent so far against every reply seen (call after Close).
  Ledger Count() const {
    std::lock_guard lock(mu_);
    Ledger l;
    for (const auto& [prefix, sent] : sent_) {
      for (int i = 1; i <= sent; ++i) {
        const std::string id = prefix + std::to_string(i);
        auto it = replies_.find(id);
        const int n = it == replies_.end() ? 0 : it->second;
        ++l.sent;
        if (n == 1) ++l.once;
        if (n == 0) ++l.none;
        if (n > 1) ++l.more;
        if (n != 1 && l.faults.size() < 20) l.faults.push_back(id + " x" + std::to_string(n));
      }
    }
    return l;
  }
  std::map<std::string, int> Outcomes() const {
    std::lock_guard lock(mu_);
    return outcomes_;
  }
  int Links() const { return links_; }

 private:
  void Retire(std::shared_ptr<CloudPump> old) {
    if (!old) return;
    // What the old connection received before it ended is read first.
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(mu_);
    sent_["L" + std::to_string(retired_ + 1) + "-"] = old->Sent();
    ++retired_;
    for (const auto& [id, n] : old->Replies()) replies_[id] += n;
  }

  mutable std::mutex mu_;
  std::shared_ptr<CloudPump> pump_;
  std::shared_ptr<testing::FakeSession> session_;
  std::map<std::string, std::shared_ptr<Relay>> routes_;
  std::map<std::string, int> sent_;
  std::map<std::string, int> replies_;
  std::map<std::string, int> outcomes_;
  int links_ = 0;
  int retired_ = 0;
};

// One operator's browser tab: its web session, a WebRTC session negotiated through the cloud (its
// own headless Chromium), and the stream it joined.
struct Viewer {
  std::string web;
  std::shared_ptr<Relay> relay;
  std::string webrtc_id;
  std::string stream_id;

  // Frames decoded so far on each of its video tracks, by media id.
  std::map<std::string, std::int64_t> Frames() const {
    std::map<std::string, std::int64_t> out;
    const json s = relay ? relay->Stats(webrtc_id) : json::object();
    if (!s.contains("inbound")) return out;
    for (const auto& in : s["inbound"]) {
      if (in.value("kind", "") == "video")
        out[in.value("mid", "")] = in.value("framesDecoded", std::int64_t{0});
    }
    return out;
  }
  // Whether some track decoded more than `n` frames since `before`.
  bool DecodedSince(const std::map<std::string, std::int64_t>& before, std::int64_t n = 0) const {
    for (const auto& [mid, frames] : Frames()) {
      auto it = before.find(mid);
      if (frames - (it == before.end() ? 0 : it->second) > n) return true;
    }
    return false;
  }
};

class Life {
 public:
  Life(double minutes, bool smoke) : minutes_(minutes), smoke_(smoke), cloud_(CORVANE_AGENT, false) {}

  int Run();

 private:
  // ---- set-up
  bool Setup();
  void StoreFlightController();
  std::string Logs() const { return agent_ ? agent_->Out() + agent_->Err() : std::string(); }
  void Note(const std::string& what) {
    std::fprintf(stderr, "[%7.1f s] %s\n", Seconds(Clock::now() - start_), what.c_str());
  }

  // ---- steps of the life
  bool Open(Viewer& v, const std::string& web, const std::string& role, bool with_browser);
  bool Join(Viewer& v);
  bool Plays(const Viewer& v, std::chrono::seconds limit = 40s) {
    const auto from = v.Frames();
    return WaitUntil([&] { return v.DecodedSince(from, 15); }, limit);
  }
  void Close(Viewer& v);
  void ViewerLeaves();
  void ViewerClosesTab();
  void ViewerNeverAnswers();
  void Shell();
  void CatalogueWrite();
  void DropLink();
  void RestartCamera();
  bool Reconnect(std::chrono::seconds limit);
  std::string NextWeb(const std::string& kind) { return kind + "-" + std::to_string(++webs_); }

  // ---- the background
  void Sampler();
  void Poller();
  void TakeSample();
  void Report();

  const double minutes_;
  const bool smoke_;
  e2e::AgentCloud cloud_;
  testing::TempDir fakes_;
  std::uint16_t mavlink_port_ = 0;
  std::unique_ptr<testing::Process> agent_;
  std::unique_ptr<testing::Process> flight_controller_;
  std::mutex camera_mu_;  // camera_ is replaced by the life and read by the sampler
  std::unique_ptr<Camera> camera_;
  Link link_;
  Viewer watcher_;
  std::string route_ = "r1";
  int webs_ = 0;
  int drops_ = 0;
  Clock::time_point start_;

  std::mutex counts_mu_;
  std::map<std::string, int> counts_;
  void Count(const std::string& what, int n = 1) {
    std::lock_guard lock(counts_mu_);
    counts_[what] += n;
  }

  std::atomic<bool> stop_{false};
  std::mutex samples_mu_;
  std::vector<Sample> samples_;
  std::size_t log_read_ = 0;
  std::map<std::string, int> warn_kinds_;
};

void Life::StoreFlightController() {
  mavlink_port_ = FreeUDPPort();
  auto pool = database::OpenPool(cloud_.Home() + "/.local/share/corvane-agent/corvane.db");
  if (!pool) return;
  corvane::testing::CapturedLog log;
  if (!database::MigrateWithRecovery(base::Context::Background(), **pool, log.logger())) return;
  corvanedb::Queries queries(*pool);
  const auto now = std::chrono::system_clock::now();
  (void)queries.CreateMavlinkConfig(base::Context::Background(),
                                    {"fc-radio", "Telemetry radio", "udp-server",
                                     "127.0.0.1:" + std::to_string(mavlink_port_), "common", now, now});
}

bool Life::Setup() {
  if (!cloud_.Problem().empty()) {
    std::fprintf(stderr, "%s\n", cloud_.Problem().c_str());
    return false;
  }
  const std::string token = e2e::CloudToken(e2e::UnixNow(), "t0", kTokenSeconds);
  cloud_.SeedLogin(token, "rt-0", std::chrono::seconds(kTokenSeconds));
  cloud_.Cloud().SetToken(token);
  (void)cloud_.Auth().Script(
      {{"POST /v1/oauth2/device/refresh", {e2e::Granted(token, "rt-0", kTokenSeconds)}}});
  StoreFlightController();

  // sudo, reboot and apt that only say they were called, first on the agent's PATH.
  for (const char* name : {"sudo", "reboot", "apt", "apt-get"}) {
    const std::string path = fakes_.Path() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\necho \"$0 $*\" >>" << fakes_.Path() << "/calls.log\nexit 0\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  auto options = cloud_.Options({});
  options.env["PATH"] = fakes_.Path() + ":" + options.env["PATH"];
  agent_ = std::make_unique<testing::Process>(options);
  auto session = cloud_.Cloud().NextSession(40s);
  if (!session) {
    std::fprintf(stderr, "the agent did not link\n%s\n", Logs().c_str());
    return false;
  }
  link_.Replace(session);
  if (!agent_->WaitForOutput("Application is now running", 30s) ||
      !WaitUntil([&] { return Logs().find("MAVLink auto-connect successful") != std::string::npos; }, 30s)) {
    std::fprintf(stderr, "the agent did not start\n%s\n", Logs().c_str());
    return false;
  }

  testing::ProcessOptions fc;
  fc.argv = {"/usr/bin/node", kMavlinkPeerDir + "/heartbeat_peer.js", "udp",
             "127.0.0.1:" + std::to_string(mavlink_port_), "100"};
  fc.env = testing::GStreamerPeerEnvironment();
  flight_controller_ = std::make_unique<testing::Process>(fc);
  if (!flight_controller_->WaitForOutput("READY ", 30s)) {
    std::fprintf(stderr, "flight controller: %s\n", flight_controller_->Err().c_str());
    return false;
  }
  camera_ = std::make_unique<Camera>(0, true);
  if (!camera_->Ready()) {
    std::fprintf(stderr, "camera: %s\n", camera_->Error().c_str());
    return false;
  }
  if (auto problem = e2e::StoreCameraRoute(cloud_, camera_->URL("/h264")); !problem.empty()) {
    std::fprintf(stderr, "route: %s\n", problem.c_str());
    return false;
  }
  if (!Open(watcher_, "web-watcher", "operator", true) || !Join(watcher_) || !Plays(watcher_)) {
    std::fprintf(stderr, "the watching operator did not play\n%s\n", Logs().c_str());
    return false;
  }
  return true;
}

bool Life::Open(Viewer& v, const std::string& web, const std::string& role, bool with_browser) {
  v.web = web;
  if (with_browser) {
    v.relay = std::make_shared<Relay>();
    if (!v.relay->Start()) {
      Count("browser did not start");
      return false;
    }
    link_.Route(web, v.relay);
  }
  link_.Event("client.connection.active", {{"user_role", role}}, web);
  if (!link_.AwaitEvent("device.session.ready", web).is_object()) {
    Count("no device.session.ready");
    return false;
  }
  json created = link_.Request("webrtc.session.create", json::object(), web);
  if (created.value("type", "") != "response") return false;
  v.webrtc_id = Field(created, "webrtc_session_id");
  if (v.relay) {
    v.relay->Register(v.webrtc_id,
                      [this, web, id = v.webrtc_id](const std::string& action, const std::string& payload) {
                        link_.Event(action, json::parse(payload), web);
                        if (action == "webrtc.session.answer") link_.Answered(web, id);
                      });
  }
  return true;
}

bool Life::Join(Viewer& v) {
  json joined = link_.Request("media.stream.join", {{"route_id", route_}}, v.web);
  if (joined.value("type", "") != "response") return false;
  v.stream_id = Field(joined, "stream_id");
  return true;
}

void Life::Close(Viewer& v) {
  link_.Unroute(v.web);
  v.relay.reset();
}

void Life::ViewerLeaves() {
  Viewer v;
  Count("viewers joined");
  if (Open(v, NextWeb("web-leaves"), "viewer", true) && Join(v) && Plays(v)) Count("viewers joined, played");
  link_.Request("media.stream.leave", {{"stream_id", v.stream_id}}, v.web);
  link_.Request("webrtc.session.close", {{"webrtc_session_id", v.webrtc_id}}, v.web);
  Close(v);
  Count("viewers left");
}

void Life::ViewerClosesTab() {
  Viewer v;
  Count("viewers joined");
  if (Open(v, NextWeb("web-tab"), "operator", true) && Join(v) && Plays(v)) Count("viewers joined, played");
  Close(v);  // the page goes with its browser; nothing is sent
  Count("viewers closed their tab");
}

void Life::ViewerNeverAnswers() {
  Viewer v;
  if (Open(v, NextWeb("web-silent"), "viewer", false)) Join(v);
  Count("viewers that never answered");
}

void Life::Shell() {
  const std::string web = NextWeb("web-shell");
  link_.Event("client.connection.active", {{"user_role", "operator"}}, web);
  if (!link_.AwaitEvent("device.session.ready", web).is_object()) return;
  Count("shells opened");
  json reply = link_.Request("terminal.connect", {{"cols", 100}, {"rows", 30}}, web);
  if (reply.value("type", "") != "response") return;
  const std::string mark = "soak-" + std::to_string(webs_);
  link_.Event("terminal.input", {{"data", "echo so''ak-" + std::to_string(webs_) + "\n"}}, web);
  std::string output;
  const auto end = Clock::now() + 20s;
  while (Clock::now() < end && output.find(mark) == std::string::npos) {
    json e = link_.AwaitEvent("terminal.data", web, 1s);
    output += Field(e, "data");
  }
  if (output.find(mark) != std::string::npos) Count("shells echoed");
  link_.Request("terminal.disconnect", json::object(), web);
}

void Life::CatalogueWrite() {
  // An operator's browser, announced as such: the catalogue refuses web sessions it was not told of.
  const std::string web = NextWeb("web-catalogue");
  link_.Event("client.connection.active", {{"user_role", "operator"}}, web);
  if (!link_.AwaitEvent("device.session.ready", web).is_object()) return;
  const std::string name = "soak-" + std::to_string(++webs_);
  json made = link_.Request("media.sources.create",
                            {{"name", name},
                             {"type", "rtsp"},
                             {"config", {{"url", "rtsp://127.0.0.1:9/" + name}, {"transport", "tcp"}}}},
                            web);
  std::string id;
  if (made.value("type", "") == "response" && made["payload"].is_array()) {
    for (const auto& row : made["payload"]) {
      if (row.is_object() && row.value("name", "") == name) id = row.value("id", "");
    }
  }
  if (!id.empty()) {
    link_.Request("media.sources.delete", {{"id", id}}, web);
    Count("catalogue writes");
  }
  link_.Request("media.sources.all", json::object(), web);
}

bool Life::Reconnect(std::chrono::seconds limit) {
  auto session = cloud_.Cloud().NextSession(limit);
  if (!session) return false;
  link_.Replace(session);
  return true;
}

void Life::DropLink() {
  // The close codes of the cycle, with the waits the link applies after each (README, Limits).
  struct Drop {
    const char* name;
    int code;  // 0: the stream ends without a close frame
    bool reset;
  };
  static const std::vector<Drop> full = {
      {"1000", 1000, false},           {"1001", 1001, false}, {"1006 (no close frame)", 0, false},
      {"1001 then reset", 1001, true}, {"1011", 1011, false}, {"1012", 1012, false}};
  static const std::vector<Drop> short_codes = {{"1000", 1000, false}, {"1006 (no close frame)", 0, false}};
  const auto& codes = smoke_ ? short_codes : full;
  const Drop& d = codes[static_cast<std::size_t>(drops_) % codes.size()];
  const bool relink = drops_ % 2 == 0;
  ++drops_;
  if (!link_.Session()) return;
  if (relink) {
    // The cloud stops taking the token: the next dial is refused with 401 and the link is rebuilt
    // on a refreshed one.
    const std::string fresh = e2e::CloudToken(e2e::UnixNow(), "t" + std::to_string(drops_), kTokenSeconds);
    (void)cloud_.Auth().Script({{"POST /v1/oauth2/device/refresh",
                                 {e2e::Granted(fresh, "rt-" + std::to_string(drops_), kTokenSeconds)}}});
    cloud_.Cloud().SetToken(fresh);
  }
  Note(std::string("link drop ") + d.name + (relink ? ", relink" : ""));
  auto current = link_.Session();
  if (d.code == 0) {
    current->Abort();
  } else if (d.reset) {
    current->CloseAndDrop(d.code, 0ms, true);
  } else {
    current->Close(d.code);
  }
  Count(std::string("link drops ") + d.name);
  if (relink) Count("relinks asked");
  if (!Reconnect(300s)) {
    Count("link did not come back");
    Note("the link did not come back");
  }
}

void Life::RestartCamera() {
  // The camera goes away until the watcher's stream stops saying "active", comes back where it
  // was, and the watcher joins again on its first WebRTC session: the new track must play.
  const int port = camera_->Port();
  const auto old_mids = watcher_.relay->VideoMids(watcher_.webrtc_id);
  const std::string first_stream = watcher_.stream_id;
  Note("camera restart");
  Count("camera restarts");
  {
    std::lock_guard lock(camera_mu_);
    camera_.reset();
  }
  auto status = [&] {
    const json r = link_.Request("media.stream.status", {{"stream_id", first_stream}}, watcher_.web);
    return Field(r, "pipeline_status");
  };
  if (!WaitUntil([&] { return status() != "active"; }, 60s, 1s)) Count("stream stayed active with no camera");
  auto camera = std::make_unique<Camera>(port, true);
  {
    std::lock_guard lock(camera_mu_);
    camera_ = std::move(camera);
  }
  if (!camera_->Ready()) {
    Count("camera did not come back");
    return;
  }
  Count("re-joins");
  if (!Join(watcher_)) {
    Count("re-joins refused");
    return;
  }
  if (WaitUntil([&] { return watcher_.relay->FramesDecodedExcept(watcher_.webrtc_id, old_mids) > 15; },
                60s)) {
    Count("re-joins played");
  } else {
    Note("a re-join did not play: " + watcher_.relay->Stats(watcher_.webrtc_id).dump());
  }
}

// ---- the background ----------------------------------------------------------------------------

void Life::TakeSample() {
  const int pid = agent_->Pid();
  Sample s;
  s.t = Seconds(Clock::now() - start_);
  s.values["RSS (KiB)"] = static_cast<double>(ProcField(pid, "status", "VmRSS"));
  s.values["PSS (KiB)"] = static_cast<double>(ProcField(pid, "smaps_rollup", "Pss"));
  s.values["threads"] = static_cast<double>(ProcField(pid, "status", "Threads"));
  s.values["descriptors"] = static_cast<double>(Descriptors(pid));
  s.values["store (bytes)"] =
      static_cast<double>(FileBytes(cloud_.Home() + "/.local/share/corvane-agent", "corvane.db"));
  s.values["log (bytes)"] =
      static_cast<double>(FileBytes(cloud_.Home() + "/.local/state/corvane-agent/logs", "corvane-agent"));
  {
    std::lock_guard lock(camera_mu_);
    if (camera_) s.values["camera RTSP sessions"] = camera_->Sessions();
  }
  const std::string out = agent_->Out();
  std::size_t at = log_read_;
  for (std::size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string kind = WarnKind(out.substr(at, nl - at));
    if (!kind.empty()) ++warn_kinds_[kind];
  }
  log_read_ = at;
  for (const auto& [kind, n] : warn_kinds_) s.values["lines: " + kind] = n;
  std::lock_guard lock(samples_mu_);
  samples_.push_back(std::move(s));
}

void Life::Sampler() {
  const auto every = smoke_ ? 2s : 10s;
  auto next = Clock::now();
  while (!stop_) {
    TakeSample();
    next += every;
    while (!stop_ && Clock::now() < next) std::this_thread::sleep_for(100ms);
  }
  TakeSample();
}

void Life::Poller() {
  while (!stop_) {
    for (const char* path : {"/health", "/"}) {
      const int status = HttpGet(cloud_.HttpPort(), path);
      Count("web UI polls");
      Count("web UI polls answered " + std::to_string(status));
    }
    for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(100ms);
  }
}

void Life::Report() {
  const double warmup = std::max(20.0, minutes_ * 60.0 / 12.0);
  std::vector<Sample> samples;
  {
    std::lock_guard lock(samples_mu_);
    samples = samples_;
  }
  std::vector<std::string> names;
  for (const auto& s : samples) {
    for (const auto& [name, v] : s.values) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return (a.rfind("lines: ", 0) == 0) < (b.rfind("lines: ", 0) == 0);
  });
  const double end_t = samples.empty() ? 0 : samples.back().t;
  std::printf("\nsoak: %.1f min of life, warm-up %.1f min, %zu samples; load average %s\n", end_t / 60.0,
              warmup / 60.0, samples.size(), Load().c_str());
  std::printf("| series | after warm-up | end | min - max after warm-up | slope per hour |\n");
  std::printf("| --- | --- | --- | --- | --- |\n");
  for (const auto& name : names) {
    std::vector<std::pair<double, double>> points;
    for (const auto& s : samples) {
      auto it = s.values.find(name);
      if (s.t >= warmup) points.emplace_back(s.t, it == s.values.end() ? 0.0 : it->second);
    }
    if (points.empty()) continue;
    double lo = points.front().second, hi = lo;
    for (auto [t, v] : points) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    std::printf("| %s | %.0f | %.0f | %.0f - %.0f | %+.1f |\n", name.c_str(), points.front().second,
                points.back().second, lo, hi, SlopePerHour(points));
  }

  const Link::Ledger ledger = link_.Count();
  std::printf("\nrequests: %d sent, %d answered once, %d unanswered, %d answered more than once\n",
              ledger.sent, ledger.once, ledger.none, ledger.more);
  for (const auto& f : ledger.faults) std::printf("  not answered once: %s\n", f.c_str());
  std::printf("replies by action and outcome:\n");
  for (const auto& [what, n] : link_.Outcomes()) std::printf("  %-60s %d\n", what.c_str(), n);
  std::printf("links accepted: %d, dials refused (401): %d; token refreshes at the account service: %zu\n",
              link_.Links(), cloud_.Cloud().UpgradeRequests() - cloud_.Cloud().AcceptedSessions(),
              cloud_.Auth().RequestsTo("POST", "/v1/oauth2/device/refresh").size());
  std::printf("life:\n");
  std::lock_guard lock(counts_mu_);
  for (const auto& [what, n] : counts_) std::printf("  %-60s %d\n", what.c_str(), n);
}

int Life::Run() {
  start_ = Clock::now();
  if (!Setup()) return 1;
  Note("set up; the life begins");
  start_ = Clock::now();
  std::thread sampler([this] { Sampler(); });
  std::thread poller([this] { Poller(); });

  using Step = void (Life::*)();
  const std::vector<Step> steps = {&Life::ViewerLeaves,    &Life::Shell,          &Life::CatalogueWrite,
                                   &Life::ViewerClosesTab, &Life::DropLink,       &Life::ViewerNeverAnswers,
                                   &Life::RestartCamera,   &Life::CatalogueWrite, &Life::DropLink};
  const auto end =
      start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes_ * 60));
  auto watched = watcher_.Frames();
  bool watcher_stopped = false;
  for (std::size_t i = 0; i < steps.size() || Clock::now() < end; ++i) {
    (this->*steps[i % steps.size()])();
    // The watcher plays on whatever happened (a camera restart is followed by its re-join).
    if (!WaitUntil([&] { return watcher_.DecodedSince(watched); }, 20s)) {
      if (!watcher_stopped) Note("the watching operator stopped playing");
      watcher_stopped = true;
    }
    watched = watcher_.Frames();
  }
  Note("the life ends");
  json telemetry = watcher_.relay->Stats(watcher_.webrtc_id);
  if (telemetry.contains("channels")) {
    for (const auto& [label, counters] : telemetry["channels"].items()) {
      if (label.rfind("mavlink/", 0) == 0 && counters.is_object())
        Count("MAVLink frames at the watcher", counters.value("binary", 0));
    }
  }
  stop_ = true;
  poller.join();
  sampler.join();
  link_.Close();
  Report();

  const Link::Ledger ledger = link_.Count();
  int rejoins = 0, played = 0;
  {
    std::lock_guard lock(counts_mu_);
    rejoins = counts_["re-joins"];
    played = counts_["re-joins played"];
  }
  const bool ok =
      ledger.none == 0 && ledger.more == 0 && rejoins == played && rejoins > 0 && !watcher_stopped;
  std::printf(
      "\nverdict: %s (every request answered once: %s; re-joins played: %d of %d; the watcher played "
      "throughout: %s)\n",
      ok ? "ok" : "FAILED", ledger.none == 0 && ledger.more == 0 ? "yes" : "no", played, rejoins,
      watcher_stopped ? "no" : "yes");
  watcher_.relay.reset();
  agent_->Signal(SIGTERM);
  const auto result = agent_->Wait(15s);
  std::printf("agent stopped with status %d\n", result.status);
  return ok && result.status == 0 ? 0 : 1;
}

}  // namespace
}  // namespace corvane::soak

int main(int argc, char** argv) {
  double minutes = 1;
  bool smoke = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--minutes" && i + 1 < argc) minutes = std::max(0.1, std::atof(argv[++i]));
    if (a == "--smoke") smoke = true;
  }
  if (!corvane::e2e::InNamespace()) {
    if (!corvane::e2e::NamespacesPermitted() || !corvane::e2e::LocalLinkPermitted()) {
      std::fprintf(stderr, "cannot create a network namespace with a veth link (needs root): skipped\n");
      return 77;
    }
    const std::string install =
        "cd " + corvane::soak::kMavlinkPeerDir +
        " && flock .install.lock sh -c 'cmp -s package-lock.json node_modules/.installed-lock || { npm ci "
        "--offline "
        "--no-audit --no-fund --silent && cp package-lock.json node_modules/.installed-lock; }' "
        ">/dev/null 2>&1";
    if (std::system(install.c_str()) != 0) {
      std::fprintf(stderr, "npm install in the MAVLink peer failed\n");
      return 1;
    }
  }
  if (auto rc = corvane::e2e::RerunInNamespace(corvane::e2e::JoinedArguments(argc, argv), true,
                                               corvane::e2e::kLocalLink))
    return *rc;
  signal(SIGPIPE, SIG_IGN);
  corvane::soak::Life life(minutes, smoke);
  return life.Run();
}
