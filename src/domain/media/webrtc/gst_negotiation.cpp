// Core: descriptions, candidates, signalling states and negotiation requests.
#include "domain/media/webrtc/gst_peer_connection_internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "domain/media/webrtc/fingerprint.h"
#include "domain/media/webrtc/sdp_text.h"

namespace corvane::media::webrtc::gst {
namespace {

// The media line that carries `ssrc` ("a=ssrc:<ssrc> ..."). webrtcbin gives a transceiver its mid
// only once an answer accepts it, so our own offer is searched by SSRC.
std::optional<std::size_t> MediaOfSsrc(const sdp::View& view, std::uint32_t ssrc) {
  const std::string prefix = std::to_string(ssrc) + " ";
  for (std::size_t i = 0; i < view.media.size(); ++i) {
    for (const auto& v : sdp::Attributes(view.media[i].attributes, "ssrc")) {
      if (v.starts_with(prefix)) return i;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<Core::Rejection> Core::markRejected(const std::string& answer) {
  const auto local = Description("local-description");
  if (!local) return {};
  std::vector<std::shared_ptr<GstSender>> senders;
  {
    base::MutexLock lock(mu_);
    senders = senders_;
  }
  const sdp::View offer = sdp::Parse(local->sdp);
  const sdp::View view = sdp::Parse(answer);
  std::vector<Rejection> out;
  for (const auto& s : senders) {
    if (!s->Negotiable() || s->Removed()) continue;
    // An answer has the offer's media lines in the offer's order.
    const auto index = MediaOfSsrc(offer, s->SSRC());
    if (!index || *index >= view.media.size()) continue;
    const sdp::MediaSection& m = view.media[*index];
    std::string reason;
    if (m.port == 0 && !sdp::Attribute(m.attributes, "bundle-only")) {
      reason = "media line refused (port 0)";
    } else if (sdp::Direction(m) == "inactive") {
      reason = "media line inactive";
    } else {
      s->ClearRejected();  // accepted this time
      continue;
    }
    if (s->MarkRejected(reason)) {
      out.push_back(
          {s, sdp::Attribute(offer.media[*index].attributes, "mid").value_or(""), std::move(reason)});
    }
  }
  return out;
}

void Core::logRejected(const std::vector<Rejection>& rejections) const {
  if (rejections.empty()) return;
  const auto local = Description("local-description");
  const sdp::View view = local ? sdp::Parse(local->sdp) : sdp::View{};
  for (const auto& r : rejections) {
    const CodecCapability& codec = r.sender->Track().codec;
    // What went on the wire: the media line's first format of the track's encoding.
    std::string fmtp = codec.sdp_fmtp_line;
    if (const auto index = sdp::IndexOfMid(view, r.mid)) {
      const std::string encoding = codec.mime_type.substr(codec.mime_type.find('/') + 1);
      for (const auto& c : sdp::Codecs(view.media[*index])) {
        if (g_ascii_strcasecmp(c.encoding.c_str(), encoding.c_str()) == 0) {
          fmtp = c.fmtp;
          break;
        }
      }
    }
    auto entry = log_.WithField("codec", codec.mime_type)
                     .WithField("mid", r.mid)
                     .WithField("track_id", r.sender->Track().track_id)
                     .WithField("reason", r.reason)
                     .WithField("fmtp", fmtp);
    for (const auto& [key, value] : ParseFmtp(fmtp)) {
      if (key == "profile-level-id" || key == "profile-id" || key == "profile") {
        entry = entry.WithField("profile", value);
      }
    }
    entry.Warn(
        "The remote side refused the track (it does not receive this codec or profile); no new offer "
        "is made for it");
  }
}

bool Core::anyRejected() const {
  base::MutexLock lock(mu_);
  return std::any_of(senders_.begin(), senders_.end(), [](const auto& s) { return s->Rejected(); });
}

std::string Core::munge(const std::string& text) const {
  std::vector<sdp::MsidRewrite> rewrites;
  {
    base::MutexLock lock(mu_);
    for (const auto& s : senders_) {
      if (s->Negotiable()) rewrites.push_back({s->SSRC(), s->Track().stream_id, s->WireTrackId()});
    }
  }
  return rewrites.empty() ? text : sdp::RewriteMsid(text, rewrites);
}

base::Result<SessionDescription> Core::CreateOffer(const OfferOptions& options) {
  base::MutexLock op(op_mu_);
  GstElement* webrtc = refWebRTC();
  if (webrtc == nullptr) return base::Fail(ErrInvalidState());
  if (options.ice_restart) log_.Debug("ICE restart requested; the stack makes a plain offer");
  auto reply = await("failed to create offer",
                     [&](GstPromise* p) { g_signal_emit_by_name(webrtc, "create-offer", nullptr, p); });
  gst_object_unref(webrtc);
  if (!reply) return base::Fail(reply.error());
  GstWebRTCSessionDescription* desc = nullptr;
  if (*reply == nullptr ||
      !gst_structure_get(reply->get(), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr) ||
      desc == nullptr) {
    return base::Fail("failed to create offer: no offer in the reply");
  }
  SessionDescription out{SDPType::kOffer, munge(SdpText(desc))};
  base::MutexLock lock(mu_);
  if (last_created_ != nullptr) gst_webrtc_session_description_free(last_created_);
  last_created_ = desc;
  last_created_text_ = out.sdp;
  return out;
}

base::Result<SessionDescription> Core::CreateAnswer() {
  base::MutexLock op(op_mu_);
  GstElement* webrtc = refWebRTC();
  if (webrtc == nullptr) return base::Fail(ErrInvalidState());
  auto reply = await("failed to create answer",
                     [&](GstPromise* p) { g_signal_emit_by_name(webrtc, "create-answer", nullptr, p); });
  gst_object_unref(webrtc);
  if (!reply) return base::Fail(reply.error());
  GstWebRTCSessionDescription* desc = nullptr;
  if (*reply == nullptr ||
      !gst_structure_get(reply->get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr) ||
      desc == nullptr) {
    return base::Fail("failed to create answer: no answer in the reply");
  }
  SessionDescription out{SDPType::kAnswer, munge(SdpText(desc))};
  base::MutexLock lock(mu_);
  if (last_created_ != nullptr) gst_webrtc_session_description_free(last_created_);
  last_created_ = desc;
  last_created_text_ = out.sdp;
  return out;
}

base::Status Core::SetLocalDescription(const SessionDescription& d) {
  base::MutexLock op(op_mu_);
  GstElement* webrtc = refWebRTC();
  if (webrtc == nullptr) return base::Fail(ErrInvalidState());
  GstWebRTCSessionDescription* desc = nullptr;
  {
    base::MutexLock lock(mu_);
    // Our own offer or answer comes back as we handed it out: give webrtcbin its original.
    if (last_created_ != nullptr && d.sdp == last_created_text_ && FromGst(last_created_->type) == d.type) {
      desc = gst_webrtc_session_description_copy(last_created_);
    }
  }
  if (desc == nullptr) {
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(d.sdp.c_str(), &msg) != GST_SDP_OK || msg == nullptr) {
      gst_object_unref(webrtc);
      return base::Fail("failed to set local description: the SDP cannot be parsed");
    }
    desc = gst_webrtc_session_description_new(ToGst(d.type), msg);
  }
  auto reply = await("failed to set local description",
                     [&](GstPromise* p) { g_signal_emit_by_name(webrtc, "set-local-description", desc, p); });
  gst_webrtc_session_description_free(desc);
  gst_object_unref(webrtc);
  if (!reply) return base::Fail(reply.error());
  hookTransportsLocked();
  PostEvent([](Core& c) {
    c.HandleSignalingState();
    if (c.negotiation_pending_) c.HandleNegotiationNeeded(Negotiation::kRecheck);
  });
  return base::Ok();
}

std::optional<std::string> Core::remoteFault(SDPType type, const GstSDPMessage* msg) const {
  gchar* text = gst_sdp_message_as_text(msg);
  const sdp::View remote = sdp::Parse(text != nullptr ? text : "");
  g_free(text);
  // An offer against what was negotiated; an answer against the offer waiting for it (without
  // one, the stack refuses the answer itself).
  const auto local =
      Description(type == SDPType::kOffer ? "current-local-description" : "pending-local-description");
  std::optional<sdp::View> local_view;
  if (local) local_view = sdp::Parse(local->sdp);
  if (type == SDPType::kOffer) return sdp::RemoteOfferFault(remote, local_view);
  if (type == SDPType::kAnswer && local_view && local->type == SDPType::kOffer) {
    return sdp::RemoteAnswerFault(remote, *local_view);
  }
  return std::nullopt;
}

base::Status Core::SetRemoteDescription(const SessionDescription& d) {
  base::MutexLock op(op_mu_);
  GstElement* webrtc = refWebRTC();
  if (webrtc == nullptr) return base::Fail(ErrInvalidState());
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(d.sdp.c_str(), &msg) != GST_SDP_OK || msg == nullptr ||
      gst_sdp_message_medias_len(msg) == 0) {
    if (msg != nullptr) gst_sdp_message_free(msg);
    gst_object_unref(webrtc);
    return base::Fail("failed to set remote description: the SDP cannot be parsed");
  }
  // Checked as the stack parsed it, before the stack sees it: some descriptions make it abort.
  if (auto fault = remoteFault(d.type, msg)) {
    gst_sdp_message_free(msg);
    gst_object_unref(webrtc);
    return base::Fail("failed to set remote description: " + *fault);
  }
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(ToGst(d.type), msg);
  // Marked before the stack sees the answer: it may ask for negotiation before the reply is back.
  const std::vector<Rejection> rejected =
      d.type == SDPType::kAnswer ? markRejected(d.sdp) : std::vector<Rejection>{};
  auto reply = await("failed to set remote description", [&](GstPromise* p) {
    g_signal_emit_by_name(webrtc, "set-remote-description", desc, p);
  });
  gst_webrtc_session_description_free(desc);
  gst_object_unref(webrtc);
  if (!reply) {
    for (const auto& r : rejected) r.sender->ClearRejected();
    return base::Fail(reply.error());
  }
  logRejected(rejected);
  std::string pem;
  {
    base::MutexLock lock(mu_);
    remote_sdp_ = d.sdp;
    pem = verified_pem_;
  }
  // A verified peer must keep its certificate: a new fingerprint would need a new handshake,
  // which the stack does not make.
  if (!pem.empty()) {
    if (auto ok = VerifyRemoteCertificate(pem, sdp::TransportFingerprints(sdp::Parse(d.sdp))); !ok) {
      PostEvent([err = ok.error()](Core& c) { c.failVerification(err); });
      return base::Fail(base::Wrap(ok.error(), "failed to set remote description"));
    }
  }
  hookTransportsLocked();
  PostEvent([](Core& c) {
    c.HandleSignalingState();
    c.CheckTransports();
    if (c.negotiation_pending_) c.HandleNegotiationNeeded(Negotiation::kRecheck);
  });
  return base::Ok();
}

std::optional<SessionDescription> Core::Description(const char* property) const {
  GstElement* webrtc = refWebRTC();
  if (webrtc == nullptr) return std::nullopt;
  GstWebRTCSessionDescription* desc = nullptr;
  g_object_get(webrtc, property, &desc, nullptr);
  gst_object_unref(webrtc);
  if (desc == nullptr) return std::nullopt;
  SessionDescription out{FromGst(desc->type), SdpText(desc)};
  gst_webrtc_session_description_free(desc);
  if (std::strcmp(property, "local-description") == 0) out.sdp = munge(out.sdp);
  return out;
}

base::Status Core::AddICECandidate(const ICECandidateInit& c) {
  base::MutexLock op(op_mu_);
  GstElement* webrtc = refWebRTC();
  if (webrtc == nullptr) return base::Fail(ErrInvalidState());
  auto remote = Description("remote-description");
  if (!remote) {
    gst_object_unref(webrtc);
    return base::Fail(ErrNoRemoteDescription());
  }
  std::string line = c.candidate;
  if (line.empty()) {  // end of candidates: the stack needs no marker
    gst_object_unref(webrtc);
    return base::Ok();
  }
  if (line.starts_with("a=")) line.erase(0, 2);
  const bool clean = line.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
  if (!line.starts_with("candidate:") || !clean || line.size() > 1024) {
    gst_object_unref(webrtc);
    return base::Fail("invalid ICE candidate");
  }
  const sdp::View view = sdp::Parse(remote->sdp);
  unsigned mline = 0;
  if (c.sdp_mline_index) {
    mline = *c.sdp_mline_index;
  } else if (c.sdp_mid) {
    auto index = sdp::IndexOfMid(view, *c.sdp_mid);
    if (!index) {
      gst_object_unref(webrtc);
      return base::Fail("unknown sdpMid in ICE candidate");
    }
    mline = static_cast<unsigned>(*index);
  }
  if (mline >= view.media.size()) {
    gst_object_unref(webrtc);
    return base::Fail("ICE candidate names a media line the remote description does not have");
  }
  g_signal_emit_by_name(webrtc, "add-ice-candidate", mline, line.c_str());
  gst_object_unref(webrtc);
  return base::Ok();
}

SignalingState Core::GetSignalingState() const {
  GstElement* webrtc = refWebRTC();
  if (webrtc == nullptr) return SignalingState::kClosed;
  GstWebRTCSignalingState s = GST_WEBRTC_SIGNALING_STATE_CLOSED;
  g_object_get(webrtc, "signaling-state", &s, nullptr);
  gst_object_unref(webrtc);
  return FromGst(s);
}

ICEConnectionState Core::GetICEConnectionState() const {
  GstElement* webrtc = refWebRTC();
  if (webrtc == nullptr) return ICEConnectionState::kClosed;
  GstWebRTCICEConnectionState s = GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED;
  g_object_get(webrtc, "ice-connection-state", &s, nullptr);
  gst_object_unref(webrtc);
  return FromGst(s);
}

ICEGatheringState Core::GetICEGatheringState() const {
  GstElement* webrtc = refWebRTC();
  if (webrtc == nullptr) return ICEGatheringState::kComplete;
  GstWebRTCICEGatheringState s = GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
  g_object_get(webrtc, "ice-gathering-state", &s, nullptr);
  gst_object_unref(webrtc);
  return FromGst(s);
}

PeerConnectionState Core::GetConnectionState() const {
  {
    base::MutexLock lock(mu_);
    if (closed_) return PeerConnectionState::kClosed;
    if (verify_failed_) return PeerConnectionState::kFailed;
  }
  GstElement* webrtc = refWebRTC();
  if (webrtc == nullptr) return PeerConnectionState::kClosed;
  GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED;
  g_object_get(webrtc, "connection-state", &s, nullptr);
  gst_object_unref(webrtc);
  PeerConnectionState out = FromGst(s);
  if (out == PeerConnectionState::kConnected && !Verified()) out = PeerConnectionState::kConnecting;
  return out;
}

void Core::deliver(PeerConnectionState s) {
  if (delivered_connection_ == s) return;
  delivered_connection_ = s;
  std::function<void(PeerConnectionState)> cb;
  {
    base::MutexLock lock(mu_);
    cb = callbacks_.connection;
  }
  if (cb) cb(s);
}

void Core::HandleConnectionState() {
  if (TornDown() || stack_failed_) return;
  deliver(GetConnectionState());
}

void Core::HandleSignalingState() {
  if (TornDown()) return;
  const SignalingState s = GetSignalingState();
  if (delivered_signaling_ == s) return;
  delivered_signaling_ = s;
  std::function<void(SignalingState)> cb;
  {
    base::MutexLock lock(mu_);
    cb = callbacks_.signaling;
  }
  if (cb) cb(s);
}

void Core::HandleICEConnectionState() {
  if (TornDown()) return;
  const ICEConnectionState s = GetICEConnectionState();
  if (delivered_ice_ == s) return;
  delivered_ice_ = s;
  std::function<void(ICEConnectionState)> cb;
  {
    base::MutexLock lock(mu_);
    cb = callbacks_.ice_connection;
  }
  if (cb) cb(s);
}

void Core::HandleGatheringState() {
  if (TornDown()) return;
  const ICEGatheringState s = GetICEGatheringState();
  if (delivered_gathering_ == s) return;
  delivered_gathering_ = s;
  std::function<void(ICEGatheringState)> cb;
  std::function<void(const std::optional<ICECandidateInit>&)> candidate_cb;
  {
    base::MutexLock lock(mu_);
    cb = callbacks_.ice_gathering;
    candidate_cb = callbacks_.ice_candidate;
  }
  if (cb) cb(s);
  if (s == ICEGatheringState::kComplete && candidate_cb) candidate_cb(std::nullopt);
}

void Core::HandleLocalCandidate(unsigned mline, const std::string& line) {
  if (TornDown() || line.empty()) return;
  ICECandidateInit c;
  c.candidate = line;
  c.sdp_mline_index = static_cast<std::uint16_t>(mline);
  if (auto local = Description("local-description")) {
    const sdp::View view = sdp::Parse(local->sdp);
    if (mline < view.media.size()) {
      const auto& attrs = view.media[mline].attributes;
      if (auto mid = sdp::Attribute(attrs, "mid")) c.sdp_mid = *mid;
      auto ufrag = sdp::Attribute(attrs, "ice-ufrag");
      if (!ufrag) ufrag = sdp::Attribute(view.session_attributes, "ice-ufrag");
      if (ufrag) c.username_fragment = *ufrag;
    }
  }
  std::function<void(const std::optional<ICECandidateInit>&)> cb;
  {
    base::MutexLock lock(mu_);
    cb = callbacks_.ice_candidate;
  }
  if (cb) cb(c);
}

bool Core::negotiationStillNeeded() {
  auto local = Description("local-description");
  if (!local) return true;
  const sdp::View view = sdp::Parse(local->sdp);
  std::vector<std::shared_ptr<GstSender>> senders;
  bool has_channels = false;
  {
    base::MutexLock lock(mu_);
    senders = senders_;
    has_channels = !channels_.empty();
  }
  if (has_channels && std::none_of(view.media.begin(), view.media.end(),
                                   [](const sdp::MediaSection& m) { return m.kind == "application"; })) {
    return true;
  }
  for (const auto& s : senders) {
    if (s->Rejected()) continue;
    GstWebRTCRTPTransceiver* t = s->Transceiver();
    if (t == nullptr) continue;
    gchar* mid = nullptr;
    g_object_get(t, "mid", &mid, nullptr);
    gst_object_unref(t);
    const bool negotiated = mid != nullptr && sdp::IndexOfMid(view, mid).has_value();
    g_free(mid);
    if (!negotiated) return true;
  }
  return false;
}

void Core::HandleNegotiationNeeded(Negotiation why) {
  if (TornDown()) return;
  if (why == Negotiation::kRemoval) removal_pending_ = true;
  if (GetSignalingState() != SignalingState::kStable) {
    if (why != Negotiation::kRecheck) negotiation_pending_ = true;
    return;
  }
  if (why == Negotiation::kRecheck && !negotiation_pending_) return;
  if (why == Negotiation::kStack && !Description("local-description")) {
    // webrtcbin asks once on start, before there is anything to offer, and not again for the
    // first channel or track: those post their own request.
    base::MutexLock lock(mu_);
    if (channels_.empty() && senders_.empty()) return;
  }
  negotiation_pending_ = false;
  const bool removal = removal_pending_;
  removal_pending_ = false;
  // A change that came in while an offer was out may already be in the answered description;
  // webrtcbin also raises one change twice, and a track's own request may follow the stack's.
  // A removal always needs a new offer.
  if ((why == Negotiation::kRecheck || why == Negotiation::kTrack) && !removal && !negotiationStillNeeded())
    return;
  // The stack asks again after every answer that refuses a track (its direction never becomes
  // current); another offer would be refused the same way.
  if (why == Negotiation::kStack && !removal && anyRejected() && Description("local-description") &&
      !negotiationStillNeeded()) {
    log_.Debug("Negotiation not needed: only refused tracks differ from the answer");
    return;
  }
  std::function<void()> cb;
  {
    base::MutexLock lock(mu_);
    cb = callbacks_.negotiation_needed;
  }
  if (cb) cb();
}

}  // namespace corvane::media::webrtc::gst
