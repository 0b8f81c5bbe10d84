// Conversions between our types and GStreamer's, and waiting for a promise.
#include "domain/media/webrtc/gst_peer_connection_internal.h"

#include <fmt/format.h>

#include <cctype>
#include <set>

namespace corvane::media::webrtc::gst {

std::string ErrorText(const GstStructure* reply) {
  GError* err = nullptr;
  if (reply == nullptr || !gst_structure_has_field(reply, "error")) return {};
  gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
  std::string text = err != nullptr && err->message != nullptr ? err->message : "unknown error";
  g_clear_error(&err);
  return text;
}

std::string SdpText(const GstWebRTCSessionDescription* d) {
  if (d == nullptr || d->sdp == nullptr) return {};
  gchar* t = gst_sdp_message_as_text(d->sdp);
  std::string s = t != nullptr ? t : "";
  g_free(t);
  return s;
}

SDPType FromGst(GstWebRTCSDPType t) {
  switch (t) {
    case GST_WEBRTC_SDP_TYPE_OFFER:
      return SDPType::kOffer;
    case GST_WEBRTC_SDP_TYPE_PRANSWER:
      return SDPType::kPranswer;
    case GST_WEBRTC_SDP_TYPE_ANSWER:
      return SDPType::kAnswer;
    default:
      return SDPType::kRollback;
  }
}

GstWebRTCSDPType ToGst(SDPType t) {
  switch (t) {
    case SDPType::kOffer:
      return GST_WEBRTC_SDP_TYPE_OFFER;
    case SDPType::kPranswer:
      return GST_WEBRTC_SDP_TYPE_PRANSWER;
    case SDPType::kAnswer:
      return GST_WEBRTC_SDP_TYPE_ANSWER;
    case SDPType::kRollback:
      return GST_WEBRTC_SDP_TYPE_ROLLBACK;
  }
  return GST_WEBRTC_SDP_TYPE_OFFER;
}

SignalingState FromGst(GstWebRTCSignalingState s) {
  switch (s) {
    case GST_WEBRTC_SIGNALING_STATE_STABLE:
      return SignalingState::kStable;
    case GST_WEBRTC_SIGNALING_STATE_CLOSED:
      return SignalingState::kClosed;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER:
      return SignalingState::kHaveLocalOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER:
      return SignalingState::kHaveRemoteOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER:
      return SignalingState::kHaveLocalPranswer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER:
      return SignalingState::kHaveRemotePranswer;
  }
  return SignalingState::kClosed;
}

ICEConnectionState FromGst(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
      return ICEConnectionState::kNew;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
      return ICEConnectionState::kChecking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
      return ICEConnectionState::kConnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      return ICEConnectionState::kCompleted;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
      return ICEConnectionState::kFailed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
      return ICEConnectionState::kDisconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      return ICEConnectionState::kClosed;
  }
  return ICEConnectionState::kClosed;
}

ICEGatheringState FromGst(GstWebRTCICEGatheringState s) {
  switch (s) {
    case GST_WEBRTC_ICE_GATHERING_STATE_NEW:
      return ICEGatheringState::kNew;
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING:
      return ICEGatheringState::kGathering;
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE:
      return ICEGatheringState::kComplete;
  }
  return ICEGatheringState::kComplete;
}

PeerConnectionState FromGst(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerConnectionState::kNew;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerConnectionState::kConnecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerConnectionState::kConnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerConnectionState::kDisconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerConnectionState::kFailed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerConnectionState::kClosed;
  }
  return PeerConnectionState::kClosed;
}

bool SafeFmtpKey(std::string_view key) {
  static const std::set<std::string, std::less<>> reserved = {
      "media", "payload", "clock-rate", "encoding-name", "encoding-params", "ssrc"};
  if (key.empty() || reserved.contains(key)) return false;
  if (key.starts_with("rtcp-fb-") || key.starts_with("extmap-") || key.starts_with("a-") ||
      key.starts_with("x-")) {
    return false;
  }
  for (char c : key) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

GstCaps* ToGstCaps(const RtpCaps& c) {
  GstStructure* s = gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, c.media.c_str(),
                                      "encoding-name", G_TYPE_STRING, c.encoding_name.c_str(), "clock-rate",
                                      G_TYPE_INT, static_cast<int>(c.clock_rate), "payload", G_TYPE_INT,
                                      c.payload_type, "ssrc", G_TYPE_UINT, c.ssrc, nullptr);
  if (!c.encoding_params.empty())
    gst_structure_set(s, "encoding-params", G_TYPE_STRING, c.encoding_params.c_str(), nullptr);
  for (const auto& [k, v] : c.fmtp) {
    if (SafeFmtpKey(k)) gst_structure_set(s, k.c_str(), G_TYPE_STRING, v.c_str(), nullptr);
  }
  for (const auto& fb : c.rtcp_feedback)
    gst_structure_set(s, ("rtcp-fb-" + fb).c_str(), G_TYPE_BOOLEAN, TRUE, nullptr);
  return gst_caps_new_full(s, nullptr);
}

void OnPromiseChanged(GstPromise* promise, gpointer data) {
  auto& waiter = *static_cast<std::shared_ptr<PromiseWaiter>*>(data);
  // The state has changed, so this returns at once.
  const GstPromiseResult result = gst_promise_wait(promise);
  GstStructure* copy = nullptr;
  if (result == GST_PROMISE_RESULT_REPLIED) {
    const GstStructure* r = gst_promise_get_reply(promise);
    if (r != nullptr) copy = gst_structure_copy(r);
  }
  {
    std::lock_guard lock(waiter->mu);
    waiter->done = true;
    waiter->replied = result == GST_PROMISE_RESULT_REPLIED;
    waiter->reply = copy;
  }
  waiter->cv.notify_all();
}

void DestroyWaiter(gpointer data) { delete static_cast<std::shared_ptr<PromiseWaiter>*>(data); }

base::Result<Core::GstStructurePtr> Core::await(const char* what,
                                                const std::function<void(GstPromise*)>& emit) {
  auto waiter = std::make_shared<PromiseWaiter>();
  GstPromise* promise = gst_promise_new_with_change_func(
      OnPromiseChanged, new std::shared_ptr<PromiseWaiter>(waiter), DestroyWaiter);
  emit(promise);
  bool done = false;
  {
    std::unique_lock lock(waiter->mu);
    done = waiter->cv.wait_for(lock, config_.operation_timeout, [&] { return waiter->done; });
  }
  if (!done) {
    gst_promise_interrupt(promise);
    gst_promise_unref(promise);
    return base::Fail(
        base::Error::WithCause(fmt::format("{}: {}", what, ErrTimeout().Message()), ErrTimeout()));
  }
  gst_promise_unref(promise);
  std::lock_guard lock(waiter->mu);
  if (!waiter->replied) return base::Fail(fmt::format("{}: the stack gave no reply", what));
  GstStructure* reply = waiter->reply;
  waiter->reply = nullptr;
  GstStructurePtr out(reply, &gst_structure_free);
  if (std::string e = ErrorText(reply); !e.empty()) return base::Fail(fmt::format("{}: {}", what, e));
  return out;
}

}  // namespace corvane::media::webrtc::gst
