// webrtcbin behind PeerConnection: the facade, GStreamer's one-time set-up and the factory.
#include "domain/media/webrtc/gst_peer_connection.h"

#include <fmt/format.h>

#include "domain/media/webrtc/gst_peer_connection_internal.h"

namespace corvane::media::webrtc {
namespace {

using gst::Callbacks;
using gst::Core;

std::atomic<unsigned> g_peer_counter{0};

class GstPeerConnection final : public PeerConnection {
 public:
  explicit GstPeerConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~GstPeerConnection() override { (void)core_->Close(); }  // a destructor has nobody to tell

  base::Result<SessionDescription> CreateOffer(const OfferOptions& o) override {
    return core_->CreateOffer(o);
  }
  base::Result<SessionDescription> CreateAnswer() override { return core_->CreateAnswer(); }
  base::Status SetLocalDescription(const SessionDescription& d) override {
    return core_->SetLocalDescription(d);
  }
  base::Status SetRemoteDescription(const SessionDescription& d) override {
    return core_->SetRemoteDescription(d);
  }
  std::optional<SessionDescription> LocalDescription() const override {
    return core_->Description("local-description");
  }
  std::optional<SessionDescription> RemoteDescription() const override {
    return core_->Description("remote-description");
  }
  base::Status AddICECandidate(const ICECandidateInit& c) override { return core_->AddICECandidate(c); }
  SignalingState GetSignalingState() const override { return core_->GetSignalingState(); }
  ICEConnectionState GetICEConnectionState() const override { return core_->GetICEConnectionState(); }
  ICEGatheringState GetICEGatheringState() const override { return core_->GetICEGatheringState(); }
  PeerConnectionState GetConnectionState() const override { return core_->GetConnectionState(); }
  base::Result<std::shared_ptr<RTPSender>> AddTrack(const TrackInit& t) override {
    return core_->AddTrack(t);
  }
  base::Status RemoveTrack(const std::shared_ptr<RTPSender>& s) override { return core_->RemoveTrack(s); }
  base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(std::string label,
                                                               const DataChannelInit& init) override {
    return core_->CreateDataChannel(label, init);
  }
  void OnICECandidate(std::function<void(const std::optional<ICECandidateInit>&)> h) override {
    core_->SetCallback(&Callbacks::ice_candidate, std::move(h));
  }
  void OnNegotiationNeeded(std::function<void()> h) override {
    core_->SetCallback(&Callbacks::negotiation_needed, std::move(h));
  }
  void OnSignalingStateChange(std::function<void(SignalingState)> h) override {
    core_->SetCallback(&Callbacks::signaling, std::move(h));
  }
  void OnICEConnectionStateChange(std::function<void(ICEConnectionState)> h) override {
    core_->SetCallback(&Callbacks::ice_connection, std::move(h));
  }
  void OnICEGatheringStateChange(std::function<void(ICEGatheringState)> h) override {
    core_->SetCallback(&Callbacks::ice_gathering, std::move(h));
  }
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> h) override {
    core_->SetCallback(&Callbacks::connection, std::move(h));
  }
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> h) override {
    core_->SetCallback(&Callbacks::data_channel, std::move(h));
  }
  bool RemotePeerLeft() const override { return core_->DataAssociationEnded(); }
  void AcceptDataChannels(std::function<bool(const std::string&)> accept) override {
    core_->SetCallback(&Callbacks::accept_channel, std::move(accept));
  }
  base::Status Close() override { return core_->Close(); }

  const Core& core() const { return *core_; }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

base::Status InitGStreamer() {
  static const base::Status result = []() -> base::Status {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      std::string text = err != nullptr && err->message != nullptr ? err->message : "unknown error";
      g_clear_error(&err);
      return base::Fail("failed to initialise GStreamer: " + text);
    }
    std::string missing;
    for (const char* name : {"webrtcbin", "appsrc", "nicesrc", "nicesink", "dtlssrtpenc", "dtlssrtpdec",
                             "sctpenc", "sctpdec", "rtpbin", "rtprtxsend"}) {
      GstElementFactory* f = gst_element_factory_find(name);
      if (f == nullptr) {
        missing += missing.empty() ? name : std::string(", ") + name;
      } else {
        gst_object_unref(f);
      }
    }
    if (!missing.empty()) return base::Fail("GStreamer elements missing: " + missing);
    return base::Ok();
  }();
  return result;
}

base::Result<std::shared_ptr<PeerConnection>> NewGstPeerConnection(const PeerConnectionConfig& config,
                                                                   const logging::Logger& logger) {
  if (auto ok = InitGStreamer(); !ok) return base::Fail(base::Wrap(ok.error(), "error initializing media"));
  const std::string name = fmt::format("pc{}", g_peer_counter.fetch_add(1));
  auto core = std::make_shared<Core>(
      config, logger.WithField("component", "webrtc_peer_connection").WithField("peer", name), name);
  if (auto ok = core->Start(); !ok) {
    (void)core->Close();  // the start's error is the one returned
    return base::Fail(ok.error());
  }
  return std::shared_ptr<PeerConnection>(std::make_shared<GstPeerConnection>(core));
}

std::optional<bool> ICEAgentUsesUPnP(const PeerConnection& pc) {
  const auto* gst = dynamic_cast<const GstPeerConnection*>(&pc);
  return gst != nullptr ? gst->core().ICEAgentUsesUPnP() : std::nullopt;
}

std::optional<std::size_t> DataChannelCount(const PeerConnection& pc) {
  const auto* gst = dynamic_cast<const GstPeerConnection*>(&pc);
  return gst != nullptr ? std::optional<std::size_t>(gst->core().ChannelCount()) : std::nullopt;
}

int LiveWebRTCBinCount() { return gst::g_live_webrtcbins.load(); }

int LivePacketPoolCount() { return gst::g_live_packet_pools.load(); }

}  // namespace corvane::media::webrtc
