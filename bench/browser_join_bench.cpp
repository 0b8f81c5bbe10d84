// The operator's road, end to end: from "media.stream.join" sent to the agent to the first video
// frame decoded in headless Chromium. The whole agent (test build) is logged in and linked to the
// fake cloud, which relays the browsers' signalling (tests/e2e_cloud); the camera is GStreamer's
// RTSP server with a key frame every second, or every 4 s (--gop 4). Each operator has a web
// session and a WebRTC session negotiated through the cloud (its data channel) and connected before
// it joins, as a browser tab has.
//   warm:    another operator already watches the camera, so the join lands between two key frames;
//   cold:    nobody does, so the join also sets up the camera's RTSP session;
//   re-join: an operator's camera drops (its stream's run ends in error) and comes back on the
//            same address, and the operator joins again on the same WebRTC session, which builds
//            a fresh run.
// The anchor of the cold join is the camera's own RTSP set-up, measured in this process: the RTSP
// source from its start to the first unit at a reader; that of the re-join also on a camera just
// started again. The join is sent on loopback, so the time from sending it to the agent receiving
// it is well under a millisecond. Each join is also split where the cloud and the browser see it:
// the join's reply, the agent's offer of the new track at the cloud, the browser's answer, the
// track's first packet at the browser and its first decoded frame, all from the join's sending
// (each sample on a line of its own); and the agent's own RTSP connection time from its log ("RTSP
// connection established"). Runs itself inside a network namespace of its own
// (loopback and a veth pair inside it: needs root). Each join waits a random part of the key-frame
// interval first, so that joins fall anywhere between two key frames. As many cold joins and
// re-joins as warm ones are timed; the load average is printed before and after each kind.
//
//   corvane_browser_join_bench [--runs N] [--gop 1|4]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cloud_pump.h"
#include "first_unit.h"

namespace corvane::bench {
namespace {

using namespace std::chrono_literals;
using e2e::CloudPump;
using e2e::json;
using e2e::Relay;

// When the cloud saw each WebRTC session's offers and answers.
class SignalMarks {
 public:
  void Note(const std::string& kind, const std::string& webrtc_id) {
    std::lock_guard lock(mu_);
    marks_[kind + " " + webrtc_id].push_back(std::chrono::steady_clock::now());
  }
  // The first mark of `kind` for the session at or after `from`.
  std::optional<SteadyTime> First(const std::string& kind, const std::string& webrtc_id,
                                  SteadyTime from) const {
    std::lock_guard lock(mu_);
    auto it = marks_.find(kind + " " + webrtc_id);
    if (it == marks_.end()) return std::nullopt;
    for (const auto& t : it->second) {
      if (t >= from) return t;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<SteadyTime>> marks_;
};

// One operator's browser tab: a page peer of the shared Chromium, its web session, and one WebRTC
// session negotiated through the cloud.
struct Operator {
  std::string web;
  std::string webrtc_id;
  std::string stream_id;

  // client.connection.active, webrtc.session.create and the first negotiation, until the page's
  // connection is up; empty or the problem.
  std::string Open(CloudPump& cloud, const std::shared_ptr<Relay>& relay, const std::string& id,
                   const std::shared_ptr<SignalMarks>& marks) {
    web = id;
    cloud.Route(web, relay);
    cloud.Event("client.connection.active", {{"user_role", "operator"}}, web);
    if (!cloud.AwaitEvent("device.session.ready", web).is_object()) return "no device.session.ready";
    json created = cloud.Request("webrtc.session.create", json::object(), web);
    if (created.value("type", "") != "response") return "webrtc.session.create: " + created.dump();
    webrtc_id = created["payload"].value("webrtc_session_id", "");
    relay->Register(webrtc_id, [&cloud, marks, web = web, rtc = webrtc_id](const std::string& action,
                                                                           const std::string& payload) {
      if (action == "webrtc.session.answer") marks->Note("answer", rtc);
      cloud.Event(action, json::parse(payload), web);
      if (action == "webrtc.session.answer") cloud.Answered(web, rtc);
    });
    // Connected (ICE and DTLS up), as a tab that has been open a while is: a join that comes while
    // the connection is still being set up waits for another key frame, which is not what is timed.
    if (!e2e::WaitUntil([&] { return relay->Stats(webrtc_id).value("state", "") == "connected"; }, 30s))
      return "the WebRTC session did not connect: " + relay->Stats(webrtc_id).dump();
    return "";
  }
  std::string Join(CloudPump& cloud) {
    json joined = cloud.Request("media.stream.join", {{"route_id", "r1"}}, web);
    if (joined.value("type", "") != "response") return "media.stream.join: " + joined.dump();
    stream_id = joined["payload"].value("stream_id", "");
    return "";
  }
  std::string StreamStatus(CloudPump& cloud) const {
    json status = cloud.Request("media.stream.status", {{"stream_id", stream_id}}, web);
    if (!status.is_object() || !status.contains("payload")) return "";
    return status["payload"].value("pipeline_status", "");
  }
  void Close(CloudPump& cloud, Relay& relay) {
    if (!stream_id.empty()) (void)cloud.Request("media.stream.leave", {{"stream_id", stream_id}}, web);
    relay.ClosePeer(webrtc_id);
    (void)cloud.Request("webrtc.session.close", {{"webrtc_session_id", webrtc_id}}, web);
    relay.Unregister(webrtc_id);
  }
};

// One timed join, in milliseconds from its sending; a phase the bench did not see is absent.
struct Sample {
  double first_frame = 0;
  double reply = 0;
  std::optional<double> offer;          // the agent's offer of the new track at the cloud
  std::optional<double> answer;         // the browser's answer at the cloud
  std::optional<double> packet;         // the track's first packet at the browser
  std::int64_t pli = -1;                // key frames the browser asked for on the track, soon after
  std::optional<double> agent_connect;  // the agent's RTSP connection time, from its log
};

// The samples of one kind of join, printed as "<kind>_<figure>_ms" summaries.
struct Samples {
  std::vector<double> first_frame, reply, offer, negotiation, media, packet, decode, agent_connect;
  // Adds the sample and prints it on a line of its own ("sample <kind> <figure> <ms> ...", -1 for a
  // phase not seen).
  void Add(const std::string& kind, const Sample& s) {
    first_frame.push_back(s.first_frame);
    reply.push_back(s.reply);
    if (s.offer) offer.push_back(*s.offer);
    if (s.offer && s.answer) negotiation.push_back(*s.answer - *s.offer);
    if (s.answer) media.push_back(s.first_frame - *s.answer);
    if (s.answer && s.packet) packet.push_back(*s.packet - *s.answer);
    if (s.packet) decode.push_back(s.first_frame - *s.packet);
    if (s.agent_connect) agent_connect.push_back(*s.agent_connect);
    std::printf(
        "sample %s first_frame %.1f reply %.1f offer %.1f answer %.1f packet %.1f agent_rtsp_connect %.1f "
        "pli %lld\n",
        kind.c_str(), s.first_frame, s.reply, s.offer.value_or(-1), s.answer.value_or(-1),
        s.packet.value_or(-1), s.agent_connect.value_or(-1), static_cast<long long>(s.pli));
    std::fflush(stdout);
  }
  void Print(const std::string& kind) const {
    PrintSummary(kind + "_first_frame_ms", first_frame);
    PrintSummary(kind + "_join_reply_ms", reply);
    PrintSummary(kind + "_offer_ms", offer);              // join -> the agent's offer at the cloud
    PrintSummary(kind + "_negotiation_ms", negotiation);  // offer -> the browser's answer
    PrintSummary(kind + "_answer_to_frame_ms", media);    // answer -> first decoded frame
    PrintSummary(kind + "_answer_to_packet_ms", packet);  // answer -> the track's first packet at the browser
    PrintSummary(kind + "_packet_to_frame_ms", decode);   // that packet -> first decoded frame
    PrintSummary(kind + "_agent_rtsp_connect_ms", agent_connect);
  }
};

// A duration as the agent's log writes it ("850.2µs", "12.5ms", "1.02s", "1m2.5s"), in ms.
std::optional<double> DurationMilliseconds(const std::string& text) {
  double total = 0;
  std::size_t i = 0;
  bool any = false;
  while (i < text.size()) {
    std::size_t used = 0;
    double v = 0;
    try {
      v = std::stod(text.substr(i), &used);
    } catch (...) {
      return std::nullopt;
    }
    i += used;
    const std::string rest = text.substr(i);
    auto unit = [&](const char* u, double ms) {
      if (rest.rfind(u, 0) != 0) return false;
      total += v * ms;
      i += std::string(u).size();
      return true;
    };
    if (!(unit("ns", 1e-6) || unit("µs", 1e-3) || unit("us", 1e-3) || unit("ms", 1) || unit("h", 3.6e6) ||
          unit("m", 6e4) || unit("s", 1e3)))
      return std::nullopt;
    any = true;
  }
  if (!any) return std::nullopt;
  return total;
}

// The connection time of the agent's first "RTSP connection established" line at or after byte
// `from` of its output.
std::optional<double> AgentConnectTime(const std::string& out, std::size_t from) {
  const std::size_t line = out.find("RTSP connection established", from);
  if (line == std::string::npos) return std::nullopt;
  const std::size_t begin = out.rfind('\n', line);
  const std::size_t end = out.find('\n', line);
  const std::string text = out.substr(begin == std::string::npos ? 0 : begin,
                                      end == std::string::npos ? std::string::npos : end - begin);
  const std::size_t at = text.find("connection_time=");
  if (at == std::string::npos) return std::nullopt;
  std::size_t stop = text.find_first_of(" \t\"", at + 16);
  return DurationMilliseconds(
      text.substr(at + 16, stop == std::string::npos ? std::string::npos : stop - at - 16));
}

void PrintLoad(const std::string& name) {
  std::ifstream in("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  in >> a >> b >> c;
  std::printf("load_%s %.2f/%.2f/%.2f\n", name.c_str(), a, b, c);
  std::fflush(stdout);
}

int Run(int runs, int gop_seconds) {
  logging::StandardCore()->SetLevel(logging::Level::kError);
  e2e::AgentCloud cloud(CORVANE_AGENT_TESTBED, /*verbose=*/false);
  if (auto problem = cloud.Problem(); !problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 1;
  }
  const std::string token = e2e::CloudToken(e2e::UnixNow(), "bench");
  if (!cloud.SeedLogin(token, "rt-bench")) {
    std::fprintf(stderr, "cannot store the login\n");
    return 1;
  }
  cloud.Cloud().SetToken(token);
  auto agent = cloud.StartAgent();
  auto session = cloud.Cloud().NextSession(40s);
  if (!session || !agent->WaitForOutput("Application is now running", 30s)) {
    std::fprintf(stderr, "the agent did not connect\n%s%s\n", agent->Out().c_str(), agent->Err().c_str());
    return 1;
  }
  auto camera = std::make_unique<e2e::Camera>();
  if (!camera->Ready()) {
    std::fprintf(stderr, "camera: %s\n", camera->Error().c_str());
    return 1;
  }
  const int port = camera->Port();
  const std::string path = gop_seconds == 4 ? "/h264-gop4s" : "/h264-gop1s";
  const std::string url = camera->URL(path);
  std::printf("key_frame_interval_ms %d\n", gop_seconds * 1000);
  if (auto problem = e2e::StoreCameraRoute(cloud, url); !problem.empty()) {
    std::fprintf(stderr, "route: %s\n", problem.c_str());
    return 1;
  }
  auto relay = std::make_shared<Relay>();
  if (!relay->Start()) {
    std::fprintf(stderr, "browser driver did not start\n");
    return 1;
  }

  int rc = 0;
  {
    CloudPump pump(session);
    auto marks = std::make_shared<SignalMarks>();
    pump.Observe([marks](const std::string& action, const json& payload) {
      if (action == "webrtc.session.offer") marks->Note("offer", payload.value("webrtc_session_id", ""));
    });
    int next = 0;
    std::mt19937 random(7);
    auto random_wait = [&] {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(0, gop_seconds * 1000 - 1)(random)));
    };
    // Joins `op` (already open) and times it to the first decoded frame of a video track whose
    // media id is not among `seen`.
    auto timed_join = [&](Operator& op, const std::set<std::string>& seen,
                          bool rtsp) -> std::optional<Sample> {
      auto fresh = [&](const std::map<std::string, SteadyTime>& by_mid) -> std::optional<SteadyTime> {
        for (const auto& [mid, at] : by_mid) {
          if (!seen.contains(mid)) return at;
        }
        return std::nullopt;
      };
      auto decoded = [&] { return fresh(relay->TrackFirstFrames(op.webrtc_id)); };
      const std::size_t log_from = rtsp ? agent->Out().size() : 0;
      const auto t0 = std::chrono::steady_clock::now();
      if (auto problem = op.Join(pump); !problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return std::nullopt;
      }
      Sample s;
      s.reply = MillisecondsBetween(t0, std::chrono::steady_clock::now());
      if (!e2e::WaitUntil([&] { return decoded().has_value(); }, 30s, 5ms)) {
        std::fprintf(stderr, "no frame decoded: %s\n", relay->Stats(op.webrtc_id).dump().c_str());
        return std::nullopt;
      }
      s.first_frame = MillisecondsBetween(t0, *decoded());
      if (auto t = marks->First("offer", op.webrtc_id, t0)) s.offer = MillisecondsBetween(t0, *t);
      if (auto t = marks->First("answer", op.webrtc_id, t0)) s.answer = MillisecondsBetween(t0, *t);
      if (auto t = fresh(relay->TrackFirstPackets(op.webrtc_id))) s.packet = MillisecondsBetween(t0, *t);
      if (rtsp) s.agent_connect = AgentConnectTime(agent->Out(), log_from);
      // The page's next statistics (twice a second): did the browser ask for a key frame?
      std::string mid;
      for (const auto& [m, at] : relay->TrackFirstFrames(op.webrtc_id)) {
        if (!seen.contains(m)) mid = m;
      }
      std::this_thread::sleep_for(600ms);
      const json stats = relay->Stats(op.webrtc_id);
      if (stats.contains("inbound")) {
        for (const auto& in : stats["inbound"]) {
          if (in.value("kind", "") == "video" && in.value("mid", "") == mid) s.pli = in.value("pliCount", -1);
        }
      }
      return s;
    };
    // A new operator opened (not timed), then its join timed to its first decoded frame.
    auto timed = [&](bool rtsp) -> std::optional<Sample> {
      Operator op;
      if (auto problem = op.Open(pump, relay, "web-" + std::to_string(next++), marks); !problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return std::nullopt;
      }
      // Joins at a random point of the camera's key-frame interval, not in step with it.
      random_wait();
      auto s = timed_join(op, {}, rtsp);
      op.Close(pump, *relay);
      return s;
    };

    Samples warm, cold, rejoin;
    std::vector<double> rtsp, rtsp_ready, rtsp_fresh, rtsp_fresh_ready;
    Operator keeper;
    if (auto problem = keeper.Open(pump, relay, "web-keeper", marks); !problem.empty()) {
      std::fprintf(stderr, "%s\n", problem.c_str());
      rc = 1;
    } else if (auto joined = keeper.Join(pump); !joined.empty()) {
      std::fprintf(stderr, "%s\n", joined.c_str());
      rc = 1;
    } else if (!e2e::WaitUntil([&] { return relay->FirstFrame(keeper.webrtc_id).has_value(); }, 30s)) {
      std::fprintf(stderr, "the first operator sees nothing\n");
      rc = 1;
    }
    PrintLoad("warm_before");
    for (int i = 0; rc == 0 && i < runs; ++i) {
      if (auto s = timed(false)) warm.Add("warm", *s);
    }
    PrintLoad("warm_after");
    keeper.Close(pump, *relay);
    PrintLoad("cold_before");
    for (int i = 0; rc == 0 && i < runs; ++i) {
      if (auto s = timed(true)) cold.Add("cold", *s);
      double ready = 0;
      if (auto ms = RTSPSetupMilliseconds(url, &ready)) {
        rtsp.push_back(*ms);
        rtsp_ready.push_back(ready);
      }
    }
    PrintLoad("cold_after");

    // Re-joins: one operator watches; each time its camera goes away, the operator waits until
    // the stream no longer reads "active", the camera comes back where it was, and the operator
    // joins again on the same WebRTC session (its new track has a new media id).
    PrintLoad("rejoin_before");
    Operator watcher;
    if (rc == 0) {
      if (auto problem = watcher.Open(pump, relay, "web-rejoin", marks); !problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        rc = 1;
      } else if (auto joined = watcher.Join(pump); !joined.empty()) {
        std::fprintf(stderr, "%s\n", joined.c_str());
        rc = 1;
      } else if (!e2e::WaitUntil([&] { return !relay->TrackFirstFrames(watcher.webrtc_id).empty(); }, 30s)) {
        std::fprintf(stderr, "the re-joining operator sees nothing\n");
        rc = 1;
      }
    }
    const std::size_t rejoin_log_from = agent->Out().size();
    for (int i = 0; rc == 0 && i < runs; ++i) {
      camera.reset();  // the camera goes away
      if (!e2e::WaitUntil([&] { return watcher.StreamStatus(pump) != "active"; }, 60s, 20ms)) {
        std::fprintf(stderr, "the stream still reads active after its camera went away\n");
        rc = 1;
        break;
      }
      camera = std::make_unique<e2e::Camera>(port);  // and comes back where it was
      if (!camera->Ready()) {
        std::fprintf(stderr, "camera did not come back: %s\n", camera->Error().c_str());
        rc = 1;
        break;
      }
      random_wait();
      std::set<std::string> seen;
      for (const auto& [mid, at] : relay->TrackFirstFrames(watcher.webrtc_id)) seen.insert(mid);
      auto s = timed_join(watcher, seen, true);
      if (s) {
        rejoin.Add("rejoin", *s);
      } else {
        rc = 1;
      }
    }
    if (rc == 0) watcher.Close(pump, *relay);
    // How the agent saw the drops: the run ended in error, or the camera ended it cleanly.
    const std::string rejoin_log = agent->Out().substr(rejoin_log_from);
    auto count = [&](const std::string& text) {
      int n = 0;
      for (std::size_t at = rejoin_log.find(text); at != std::string::npos;
           at = rejoin_log.find(text, at + 1))
        ++n;
      return n;
    };
    std::printf("rejoin_runs_ended_in_error %d\nrejoin_runs_ended_cleanly %d\n",
                count("media source failed, ending stream session"),
                count("media source ended, ending stream session"));
    PrintLoad("rejoin_after");
    // The camera's own set-up right after it came back (its first session since it started).
    for (int i = 0; rc == 0 && i < runs; ++i) {
      camera.reset();
      camera = std::make_unique<e2e::Camera>(port);
      if (!camera->Ready()) break;
      double ready = 0;
      if (auto ms = RTSPSetupMilliseconds(url, &ready)) {
        rtsp_fresh.push_back(*ms);
        rtsp_fresh_ready.push_back(ready);
      }
    }
    warm.Print("warm");
    cold.Print("cold");
    rejoin.Print("rejoin");
    PrintSummary("rtsp_setup_ms", rtsp);
    PrintSummary("rtsp_ready_ms", rtsp_ready);
    PrintSummary("rtsp_setup_fresh_camera_ms", rtsp_fresh);
    PrintSummary("rtsp_ready_fresh_camera_ms", rtsp_fresh_ready);
    if (warm.first_frame.empty() || cold.first_frame.empty() || rejoin.first_frame.empty() || rtsp.empty())
      rc = 1;
  }
  agent->Signal(SIGTERM);
  (void)agent->Wait(15s);
  return rc;
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  int runs = 8;
  int gop = 1;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--gop") gop = std::atoi(argv[i + 1]) == 4 ? 4 : 1;
  }
  if (!corvane::e2e::InNamespace() && !corvane::e2e::LocalLinkPermitted()) {
    std::fprintf(stderr, "cannot create a network namespace with a veth link (needs root)\n");
    return 1;
  }
  if (auto rc = corvane::e2e::RerunInNamespace(
          "--runs " + std::to_string(runs) + " --gop " + std::to_string(gop), true, corvane::e2e::kLocalLink))
    return *rc;
  return corvane::bench::Run(runs, gop);
}
