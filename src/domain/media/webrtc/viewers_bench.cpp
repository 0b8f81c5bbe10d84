// CPU, memory and threads of the device process per WebRTC viewer of one stream.
//
// Runs itself inside a network namespace with only loopback. An encoder in another process sends
// 720p30 H.264 at 2 Mbit/s to a UDP port; this process hands every packet to a media stream
// (ProcessRTPPacket, as a camera source does), and every viewer is one H.264 consumer read from
// that stream (its own delivery queue and worker) into one peer connection (with the
// "corvane-rtt" data channel) to a page of one headless Chromium. For 0, 1, 4 and 8 viewers it
// prints CPU (percent of one core), resident memory and threads of this process, measured over
// 10 seconds after a warm-up; bench/webrtc_sender_anchor.cpp prints the same for a bare
// webrtcbin sender.

#include <atomic>
#include <cstdio>
#include <map>

#include "domain/media/consumer/consumer_factory.h"
#include "domain/media/stream/media_stream.h"
#include "domain/media/webrtc/browser_support.h"
#include "domain/media/webrtc/gst_peer_connection.h"
#include "domain/media/webrtc/viewer_cost.h"

namespace corvane::media::webrtc {
namespace {

using testing::BrowserPeer;
using testing::json;

constexpr int kPort = 5004;

struct Viewer {
  std::string id;
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<DataChannel> channel;
  std::shared_ptr<consumer::Consumer> reader;
  std::vector<ICECandidateInit> early;
  std::int64_t frames = 0;
};

int Run() {
  if (auto ok = InitGStreamer(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().Message().c_str());
    return 1;
  }
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Viewer>> viewers;
  BrowserPeer browser;
  auto find = [&](const std::string& id) -> Viewer* {
    auto it = viewers.find(id);
    return it == viewers.end() ? nullptr : it->second.get();
  };
  if (!browser.Start([&](const json& m) {
        std::lock_guard lock(mu);
        Viewer* v = find(m.value("peer", "p0"));
        if (v == nullptr) return;
        const std::string type = m.value("type", "");
        if (type == "answer") {
          (void)v->pc->SetRemoteDescription({SDPType::kAnswer, m.value("sdp", "")});
          for (const auto& c : v->early) (void)v->pc->AddICECandidate(c);
          v->early.clear();
        } else if (type == "candidate" && !m["candidate"].is_null()) {
          auto c = ICECandidateInit::FromJSON(m["candidate"]);
          if (c && !v->pc->AddICECandidate(*c)) v->early.push_back(*c);
        } else if (type == "stats") {
          for (const auto& in : m["inbound"])
            v->frames = std::max<std::int64_t>(v->frames, in.value("framesDecoded", 0));
        }
      })) {
    std::fprintf(stderr, "browser driver did not start\n");
    return 1;
  }

  auto desc = std::make_shared<description::Session>();
  auto h264 = std::make_shared<format::H264>();
  h264->payload_type = 96;
  h264->packetization_mode = 1;
  auto m = std::make_shared<description::Media>();
  m->type = "video";
  m->formats = {h264};
  desc->medias = {m};
  logging::StandardCore()->SetLevel(logging::Level::kError);
  auto made_stream = stream::NewMediaStream(logging::StandardLogger(), desc);
  if (!made_stream) {
    std::fprintf(stderr, "stream: %s\n", made_stream.error().Message().c_str());
    return 1;
  }
  std::shared_ptr<stream::MediaStream> media = *made_stream;

  // The source: UDP packets into the stream, as a camera client hands them over.
  const int fd = testing::LoopbackUdpSocket(kPort);
  if (fd < 0) return 1;
  testing::Encoder encoder(kPort);
  if (!encoder.Started()) return 1;
  std::atomic<bool> stop{false};
  std::thread source([&] {
    std::uint8_t buf[2048];
    std::optional<std::uint32_t> first;
    while (!stop) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      auto p = rtp::Packet::Unmarshal(
          Bytes::Copy(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n))));
      if (!p) continue;
      if (!first) first = p->header.timestamp;
      const std::int64_t pts = static_cast<std::int32_t>(p->header.timestamp - *first);
      media->ProcessRTPPacket(m.get(), h264.get(), std::move(*p), std::chrono::system_clock::now(), pts);
    }
  });

  auto add_viewer = [&](int index) {
    auto v = std::make_unique<Viewer>();
    v->id = "p" + std::to_string(index);
    PeerConnectionConfig config;
    config.local_addresses = {"127.0.0.1"};
    v->pc = *NewGstPeerConnection(config, logging::StandardLogger());
    const std::string id = v->id;
    auto* pc = v->pc.get();
    pc->OnICECandidate([&browser, id](const std::optional<ICECandidateInit>& c) {
      browser.Send(
          {{"type", "candidate"}, {"peer", id}, {"candidate", c ? json(c->ToJSON()) : json(nullptr)}});
    });
    pc->OnNegotiationNeeded([&browser, id, pc] {
      if (pc->GetSignalingState() != SignalingState::kStable) return;
      auto offer = pc->CreateOffer();
      if (!offer || !pc->SetLocalDescription(*offer)) return;
      browser.Send({{"type", "offer"}, {"peer", id}, {"sdp", offer->sdp}});
    });
    v->channel = *pc->CreateDataChannel("corvane-rtt");
    auto consumers = consumer::ConsumerFactory().CreateAllConsumers(logging::StandardLogger(), *desc);
    auto c = consumers->front();
    (void)c->OutgoingTrack()->Setup(*pc);
    v->reader = c;
    {
      std::lock_guard lock(mu);
      viewers[id] = std::move(v);
    }
    media->AddConsumer(c);
    media->StartConsumer(base::Context::Background(), c);
  };

  auto fewest = [&]() -> long long {
    std::lock_guard lock(mu);
    long long least = 0;
    bool first = true;
    for (auto& [id, v] : viewers) {
      least = first ? v->frames : std::min<long long>(least, v->frames);
      first = false;
    }
    return least;
  };

  testing::PrintViewerHeader();
  testing::MeasureViewers(0, fewest);
  int made = 0;
  for (int target : {1, 4, 8}) {
    while (made < target) add_viewer(made++);
    testing::MeasureViewers(target, fewest);
  }
  stop = true;
  source.join();
  close(fd);
  for (auto& [id, v] : viewers) media->RemoveConsumer(v->reader);
  media->Close();
  browser.Stop();
  for (auto& [id, v] : viewers) (void)v->pc->Close();
  return 0;
}

}  // namespace
}  // namespace corvane::media::webrtc

int main(int argc, char** argv) {
  if (std::getenv("CORVANE_WEBRTC_NETNS") == nullptr) {
    if (!corvane::media::webrtc::testing::InstallBrowserDriver()) return 1;
    const std::string cmd = std::string(
                                "CORVANE_WEBRTC_NETNS=1 CORVANE_BROWSER_QUIET=1 unshare -n -- sh -c 'ip link "
                                "set lo up && exec \"$0\"' ") +
                            "/proc/" + std::to_string(getpid()) + "/exe";
    (void)argc;
    (void)argv;
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : 1;
  }
  return corvane::media::webrtc::Run();
}
