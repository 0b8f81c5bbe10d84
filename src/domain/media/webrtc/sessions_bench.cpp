// Threads and memory of the device process per viewer's peer connection.
//
// Runs itself inside a network namespace with only loopback. Each session is what a viewer's
// WebRTC session holds: one peer connection with the "corvane-rtt" data channel and an H.264
// track, offered to a webrtcbin peer connection in another process (this program with --peer), so
// only the device side counts here. For 1, 2, 4, 8, 16 and 32 connected sessions it prints the
// threads (/proc/self/task) and resident memory of this process and their growth per session
// after the first, then the threads by name (digits shown as #).

#include <cctype>
#include <cstdio>
#include <iostream>
#include <map>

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

void Send(const json& j) { std::cout << j.dump() << "\n" << std::flush; }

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
      if (!pc->SetRemoteDescription({SDPType::kOffer, m.value("sdp", "")})) return 1;
      auto answer = pc->CreateAnswer();
      if (!answer || !pc->SetLocalDescription(*answer)) return 1;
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
  std::vector<ICECandidateInit> early;
  bool answered = false;
};

int Run() {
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
            if (m.value("type", "") == "answer") {
              (void)s.pc->SetRemoteDescription({SDPType::kAnswer, m.value("sdp", "")});
              s.answered = true;
              for (const auto& c : s.early) (void)s.pc->AddICECandidate(c);
              s.early.clear();
            } else if (m.value("type", "") == "candidate") {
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

  auto add = [&](int index) -> bool {
    const std::string id = "s" + std::to_string(index);
    auto made = NewGstPeerConnection(LoopbackConfig(), logging::StandardLogger());
    if (!made) return false;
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
      sessions[id] = s;
    }
    auto offer = pc->CreateOffer();
    if (!offer || !pc->SetLocalDescription(*offer)) return false;
    peer.Send({{"type", "offer"}, {"peer", id}, {"sdp", offer->sdp}});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pc->GetConnectionState() != PeerConnectionState::kConnected) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };

  std::printf(
      "| sessions | threads | RSS | threads per further session | RSS per further session |\n"
      "|---|---|---|---|---|\n");
  long first_threads = 0, first_rss = 0;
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
    const long threads = testing::SelfStatusField("Threads");
    const long rss = testing::SelfStatusField("VmRSS");
    if (target == 1) {
      first_threads = threads;
      first_rss = rss;
      std::printf("| 1 | %ld | %.1f MiB | | |\n", threads, static_cast<double>(rss) / 1024.0);
    } else {
      std::printf("| %d | %ld | %.1f MiB | %.1f | %.0f KiB |\n", target, threads,
                  static_cast<double>(rss) / 1024.0,
                  static_cast<double>(threads - first_threads) / (target - 1),
                  static_cast<double>(rss - first_rss) / (target - 1));
    }
    std::fflush(stdout);
  }
  std::printf("\nthreads by name at %d sessions:\n", made);
  for (const auto& [name, count] : ThreadNames()) std::printf("  %4d  %s\n", count, name.c_str());
  std::fflush(stdout);
  peer.Stop();
  for (auto& [id, s] : sessions) (void)s.pc->Close();
  return 0;
}

}  // namespace
}  // namespace corvane::media::webrtc

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--peer") return corvane::media::webrtc::RunPeer();
  if (std::getenv("CORVANE_WEBRTC_NETNS") == nullptr) {
    const std::string cmd =
        std::string("CORVANE_WEBRTC_NETNS=1 unshare -n -- sh -c 'ip link set lo up && exec \"$0\"' ") +
        "/proc/" + std::to_string(getpid()) + "/exe";
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : 1;
  }
  return corvane::media::webrtc::Run();
}
