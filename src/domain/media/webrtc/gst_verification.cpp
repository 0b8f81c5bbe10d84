// Core: the remote DTLS certificate checked against the remote description's fingerprint.
#include "domain/media/webrtc/gst_peer_connection_internal.h"

#include <algorithm>

#include "domain/media/webrtc/fingerprint.h"
#include "domain/media/webrtc/sdp_text.h"

namespace corvane::media::webrtc::gst {

namespace {

void OnTransportStateCb(GObject*, GParamSpec*, gpointer data) {
  if (auto core = static_cast<CoreRef*>(data)->lock()) {
    core->PostEvent([](Core& c) { c.CheckTransports(); });
  }
}

}  // namespace

void Core::hookTransportsLocked() {
  GstElement* webrtc = refWebRTC();
  if (webrtc == nullptr) return;
  std::vector<GstWebRTCDTLSTransport*> found;
  GArray* transceivers = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &transceivers);
  if (transceivers != nullptr) {
    for (guint i = 0; i < transceivers->len; ++i) {
      auto* t = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
      GstWebRTCRTPSender* sender = nullptr;
      g_object_get(t, "sender", &sender, nullptr);
      if (sender == nullptr) continue;
      GstWebRTCDTLSTransport* dtls = nullptr;
      g_object_get(sender, "transport", &dtls, nullptr);
      if (dtls != nullptr) found.push_back(dtls);
      gst_object_unref(sender);
    }
    g_array_unref(transceivers);
  }
  GstWebRTCSCTPTransport* sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
  if (sctp != nullptr) {
    GstWebRTCDTLSTransport* dtls = nullptr;
    g_object_get(sctp, "transport", &dtls, nullptr);
    if (dtls != nullptr) found.push_back(dtls);
    gst_object_unref(sctp);
  }
  // Sender reports come from webrtcbin's RTP session (it cannot take ours): about once a second.
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin")) {
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    if (session != nullptr) {
      g_object_set(session, "rtcp-min-interval", static_cast<guint64>(GST_SECOND), nullptr);
      g_object_unref(session);
    }
    gst_object_unref(rtpbin);
  }
  gst_object_unref(webrtc);

  const CoreRef self = weak_from_this();
  for (auto* dtls : found) {
    bool known = false;
    {
      base::MutexLock lock(mu_);
      known = torn_down_ || std::any_of(transports_.begin(), transports_.end(),
                                        [&](const HookedTransport& h) { return h.transport == dtls; });
    }
    if (known) {
      gst_object_unref(dtls);
      continue;
    }
    gulong h = g_signal_connect_data(dtls, "notify::state", G_CALLBACK(OnTransportStateCb), new CoreRef(self),
                                     DeleteBoxed<CoreRef>, static_cast<GConnectFlags>(0));
    base::MutexLock lock(mu_);
    transports_.push_back({dtls, h});
  }
  PostEvent([](Core& c) { c.CheckTransports(); });
}

void Core::CheckTransports() {
  std::vector<GstWebRTCDTLSTransport*> transports;
  std::string remote;
  {
    base::MutexLock lock(mu_);
    if (torn_down_ || verify_failed_ || verified_->load()) return;
    for (auto& t : transports_) transports.push_back(GST_WEBRTC_DTLS_TRANSPORT(gst_object_ref(t.transport)));
    remote = remote_sdp_;
  }
  std::optional<base::Error> failure;
  std::string verified_pem;
  for (auto* t : transports) {
    GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
    g_object_get(t, "state", &state, nullptr);
    if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED && !failure) {
      gchar* pem = nullptr;
      g_object_get(t, "remote-certificate", &pem, nullptr);
      const std::string cert = pem != nullptr ? pem : "";
      g_free(pem);
      if (cert.empty()) {
        failure = base::Error("the remote DTLS certificate is not available");
      } else if (auto ok = VerifyRemoteCertificate(cert, sdp::TransportFingerprints(sdp::Parse(remote)));
                 !ok) {
        failure = ok.error();
      } else {
        verified_pem = cert;
      }
    }
    gst_object_unref(t);
  }
  if (failure) {
    failVerification(*failure);
    return;
  }
  if (verified_pem.empty()) return;
  std::vector<std::function<void()>> held;
  std::vector<std::shared_ptr<GstSender>> senders;
  {
    base::MutexLock lock(mu_);
    verified_pem_ = verified_pem;
    verified_->store(true, std::memory_order_release);
    held.swap(held_);
    for (auto& fn : held) executor_->Post(std::move(fn));
    senders = senders_;
  }
  for (const auto& s : senders) s->SendHeld();
  log_.Debug("Remote DTLS certificate matches the remote description");
  HandleConnectionState();
}

void Core::failVerification(const base::Error& err) {
  {
    base::MutexLock lock(mu_);
    if (torn_down_ || verify_failed_) return;
    verify_failed_ = true;
    held_.clear();
  }
  verified_->store(false, std::memory_order_release);
  log_.WithError(err).Error("Remote peer failed DTLS certificate verification; closing the connection");
  {
    base::MutexLock op(op_mu_);
    teardownLocked();
  }
  deliver(PeerConnectionState::kFailed);
}

}  // namespace corvane::media::webrtc::gst
