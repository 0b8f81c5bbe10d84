// Threads and memory of the device process per viewer's peer connection.
//
// Runs itself inside a network namespace with only loopback. Each session is what a viewer's
// WebRTC session holds: one peer connection with the "corvane-rtt" data channel and an H.264
// track, offered to a webrtcbin peer connection in another process (this program with --peer), so
// only the device side counts here. For 1, 2, 4, 8, 16 and 32 connected sessions it prints the
// threads (/proc/self/task) and resident memory of this process and their growth per session
// after the first, then the threads by name (digits shown as #), and the last lines
// "threads_per_session", "kib_per_session", "threads_at_32" and "rss_kib_at_32".
//
// With --bare each session is the reference instead: the same channel and track on bare webrtcbin
// (bench/bare_viewer.h), nothing of the agent's, offered to the same peer program.

#include <cctype>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>

#include "bare_viewer.h"
#include "domain/media/webrtc/browser_support.h"
#include "domain/media/webrtc/gst_peer_connection.h"
#include "domain/media/webrtc/viewer_cost.h"

namespace corvane::media::webrtc {
namespace {

using testing::json;

PeerConnectionConfig LoopbackConfig() {
  PeerConnectionConfig c;
  c.local_addresses = {"127.0.0.1"};
  return c;
}

TrackInit H264Track() {
  return {{"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
          "video",
          "corvane-one"};
}

// The thread names of this process, digits folded, with their counts.
std::map<std::string, int> ThreadNames() {
  std::map<std::string, int> names;
  for (std::string name : testing::SelfThreadNames()) {
    for (char& ch : name) {
      if (std::isdigit(static_cast<unsigned char>(ch))) ch = '#';
    }
    ++names[name];
  }
  return names;
}

// One whole line at a time: answers go out on the main thread, candidates on the stack's threads.
void Send(const json& j) {
  static std::mutex mu;
  const std::string line = j.dump() + "\n";
  std::lock_guard lock(mu);
  std::cout << line << std::flush;
}

// The remote side: answers every offer read on standard input with a peer connection of its own.
int RunPeer() {
  if (!InitGStreamer()) return 1;
  logging::StandardCore()->SetLevel(logging::Level::kError);
  std::map<std::string, std::shared_ptr<PeerConnection>> peers;
  std::map<std::string, std::vector<ICECandidateInit>> early;
  Send({{"type", "ready"}});
  std::string line;
  while (std::getline(std::cin, line)) {
    json m = json::parse(line, nullptr, false);
    if (m.is_discarded()) continue;
    const std::string id = m.value("peer", "");
    if (m.value("type", "") == "offer") {
      auto made = NewGstPeerConnection(LoopbackConfig(), logging::StandardLogger());
      if (!made) return 1;
      auto pc = *made;
      pc->OnICECandidate([id](const std::optional<ICECandidateInit>& c) {
        if (c) Send({{"type", "candidate"}, {"peer", id}, {"candidate", json(c->ToJSON())}});
      });
      if (auto set = pc->SetRemoteDescription({SDPType::kOffer, m.value("sdp", "")}); !set) {
        std::fprintf(stderr, "peer %s: offer refused: %s\n", id.c_str(), set.error().Message().c_str());
        return 1;
      }
      auto answer = pc->CreateAnswer();
      if (!answer) {
        std::fprintf(stderr, "peer %s: no answer: %s\n", id.c_str(), answer.error().Message().c_str());
        return 1;
      }
      if (auto set = pc->SetLocalDescription(*answer); !set) {
        std::fprintf(stderr, "peer %s: answer refused: %s\n", id.c_str(), set.error().Message().c_str());
        return 1;
      }
      Send({{"type", "answer"}, {"peer", id}, {"sdp", answer->sdp}});
      for (const auto& c : early[id]) (void)pc->AddICECandidate(c);
      early.erase(id);
      peers[id] = pc;
    } else if (m.value("type", "") == "candidate" && !m["candidate"].is_null()) {
      auto c = ICECandidateInit::FromJSON(m["candidate"]);
      if (!c) continue;
      if (auto it = peers.find(id); it != peers.end()) {
        (void)it->second->AddICECandidate(*c);
      } else {
        early[id].push_back(*c);
      }
    }
  }
  for (auto& [id, pc] : peers) (void)pc->Close();
  return 0;
}

struct Session {
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<DataChannel> channel;
  std::shared_ptr<RTPSender> sender;
  std::unique_ptr<bench::BareViewer> bare;
  std::vector<ICECandidateInit> early;
  bool answered = false;

  bool Connected() const {
    return bare ? bare->connected.load() : pc->GetConnectionState() == PeerConnectionState::kConnected;
  }
};

int Run(bool bare) {
  if (auto ok = InitGStreamer(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().Message().c_str());
    return 1;
  }
  logging::StandardCore()->SetLevel(logging::Level::kError);
  std::mutex mu;
  std::map<std::string, Session> sessions;
  testing::BrowserPeer peer;
  if (!peer.StartProgram(
          [&](const json& m) {
            std::lock_guard lock(mu);
            auto it = sessions.find(m.value("peer", ""));
            if (it == sessions.end()) return;
            Session& s = it->second;
            const std::string type = m.value("type", "");
            if (s.bare) {
              if (type == "answer") {
                if (!s.bare->SetAnswer(m.value("sdp", ""))) std::fprintf(stderr, "bad answer\n");
              } else if (type == "candidate") {
                s.bare->AddCandidate(m["candidate"]);
              }
            } else if (type == "answer") {
              (void)s.pc->SetRemoteDescription({SDPType::kAnswer, m.value("sdp", "")});
              s.answered = true;
              for (const auto& c : s.early) (void)s.pc->AddICECandidate(c);
              s.early.clear();
            } else if (type == "candidate") {
              auto c = ICECandidateInit::FromJSON(m["candidate"]);
              if (!c) return;
              if (s.answered) {
                (void)s.pc->AddICECandidate(*c);
              } else {
                s.early.push_back(*c);
              }
            }
          },
          {"/proc/self/exe", "--peer"})) {
    std::fprintf(stderr, "peer process did not start\n");
    return 1;
  }

  // The agent's: offered once its channel and track are on it, as a viewer's WebRTC session does.
  // Each maker returns the session's id, or nothing when it could not make it.
  auto add_agent = [&](int index) -> std::optional<std::string> {
    const std::string id = "s" + std::to_string(index);
    auto made = NewGstPeerConnection(LoopbackConfig(), logging::StandardLogger());
    if (!made) return std::nullopt;
    auto pc = *made;
    pc->OnICECandidate([&peer, id](const std::optional<ICECandidateInit>& c) {
      if (c) peer.Send({{"type", "candidate"}, {"peer", id}, {"candidate", json(c->ToJSON())}});
    });
    Session s;
    s.pc = pc;
    s.channel = *pc->CreateDataChannel("corvane-rtt");
    s.sender = *pc->AddTrack(H264Track());
    {
      std::lock_guard lock(mu);
      sessions[id] = std::move(s);
    }
    auto offer = pc->CreateOffer();
    if (!offer || !pc->SetLocalDescription(*offer)) return std::nullopt;
    peer.Send({{"type", "offer"}, {"peer", id}, {"sdp", offer->sdp}});
    return id;
  };
  // The reference's: made and offered under the lock, so its answer finds it.
  auto add_bare = [&](int index) -> std::optional<std::string> {
    std::lock_guard lock(mu);
    auto v = bench::MakeBareViewer(index, peer);
    std::string id = v->id;
    sessions[id].bare = std::move(v);
    return id;
  };
  // Waits up to 30 s for the session to connect; one that does not is said with its states.
  auto add = [&](int index) -> bool {
    const auto id = bare ? add_bare(index) : add_agent(index);
    if (!id) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (sessions[*id].Connected()) return true;
      }
      if (std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard lock(mu);
    const Session& s = sessions[*id];
    if (s.bare) {
      GstWebRTCPeerConnectionState pcs{};
      GstWebRTCICEConnectionState ice{};
      GstWebRTCSignalingState sig{};
      g_object_get(s.bare->webrtc, "connection-state", &pcs, "ice-connection-state", &ice, "signaling-state",
                   &sig, nullptr);
      std::fprintf(stderr, "%s: connection %d, ICE %d, signalling %d\n", id->c_str(), pcs, ice, sig);
    } else {
      std::fprintf(stderr, "%s: connection %s, ICE %s, signalling %s\n", id->c_str(),
                   std::string(ToString(s.pc->GetConnectionState())).c_str(),
                   std::string(ToString(s.pc->GetICEConnectionState())).c_str(),
                   std::string(ToString(s.pc->GetSignalingState())).c_str());
    }
    return false;
  };

  std::printf("%s\n\n", bare ? "bare webrtcbin sessions (the same channel and track, nothing of the agent's)"
                             : "the agent's peer connections");
  std::printf(
      "| sessions | threads | RSS | threads per further session | RSS per further session |\n"
      "|---|---|---|---|---|\n");
  long first_threads = 0, first_rss = 0, last_threads = 0, last_rss = 0;
  int made = 0;
  for (int target : {1, 2, 4, 8, 16, 32}) {
    while (made < target) {
      if (!add(made)) {
        std::fprintf(stderr, "session %d did not connect\n", made);
        return 1;
      }
      ++made;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the pool workers' linger, the stack settled
    last_threads = testing::SelfStatusField("Threads");
    last_rss = testing::SelfStatusField("VmRSS");
    if (target == 1) {
      first_threads = last_threads;
      first_rss = last_rss;
      std::printf("| 1 | %ld | %.1f MiB | | |\n", last_threads, static_cast<double>(last_rss) / 1024.0);
    } else {
      std::printf("| %d | %ld | %.1f MiB | %.1f | %.0f KiB |\n", target, last_threads,
                  static_cast<double>(last_rss) / 1024.0,
                  static_cast<double>(last_threads - first_threads) / (target - 1),
                  static_cast<double>(last_rss - first_rss) / (target - 1));
    }
    std::fflush(stdout);
  }
  std::printf("\nthreads by name at %d sessions:\n", made);
  for (const auto& [name, count] : ThreadNames()) std::printf("  %4d  %s\n", count, name.c_str());
  std::printf("\nthreads_per_session %.1f\nkib_per_session %.0f\nthreads_at_%d %ld\nrss_kib_at_%d %ld\n",
              static_cast<double>(last_threads - first_threads) / (made - 1),
              static_cast<double>(last_rss - first_rss) / (made - 1), made, last_threads, made, last_rss);
  std::fflush(stdout);
  peer.Stop();
  std::lock_guard lock(mu);
  for (auto& [id, s] : sessions) {
    if (s.pc) (void)s.pc->Close();
  }
  sessions.clear();
  return 0;
}

}  // namespace
}  // namespace corvane::media::webrtc

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--peer") return corvane::media::webrtc::RunPeer();
  const bool bare = argc > 1 && std::string(argv[1]) == "--bare";
  if (std::getenv("CORVANE_WEBRTC_NETNS") == nullptr) {
    const std::string cmd =
        std::string("CORVANE_WEBRTC_NETNS=1 unshare -n -- sh -c 'ip link set lo up && exec \"$0\" \"$@\"' ") +
        "/proc/" + std::to_string(getpid()) + "/exe" + (bare ? " --bare" : "");
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : 1;
  }
  return corvane::media::webrtc::Run(bare);
}
