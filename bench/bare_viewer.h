// Benchmark reference: one viewer's peer connection as bare webrtcbin, with nothing of the agent's.
//
// A pipeline of an appsrc into webrtcbin: a send-only H.264 track (payload type 96, NACK on) and
// the "corvane-rtt" data channel, bundled, as the agent's peer connections have them, with the
// ICE agent set as the agent sets its own (consent checks, no UPnP, the loopback address named).
// Signalling goes through a BrowserPeer (a Chromium page or a webrtcbin peer program): the offer
// and this side's candidates are sent as {"type", "peer", ...} lines, the answer and the remote
// candidates are handed to SetAnswer and AddCandidate.
#pragma once

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "domain/media/webrtc/browser_support.h"
#include "loopback_ice.h"

namespace corvane::bench {

inline constexpr int kBareViewerPayloadType = 96;

struct BareViewer {
  std::string id;
  media::webrtc::testing::BrowserPeer* browser = nullptr;
  std::uint32_t ssrc = 0;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstElement* appsrc = nullptr;
  GstWebRTCDataChannel* channel = nullptr;
  std::atomic<bool> connected{false};
  std::atomic<long long> frames{0};

  BareViewer() = default;
  BareViewer(const BareViewer&) = delete;
  BareViewer& operator=(const BareViewer&) = delete;
  ~BareViewer() {
    if (pipeline != nullptr) gst_element_set_state(pipeline, GST_STATE_NULL);
    if (channel != nullptr) g_object_unref(channel);
    if (appsrc != nullptr) gst_object_unref(appsrc);
    if (webrtc != nullptr) gst_object_unref(webrtc);
    if (pipeline != nullptr) gst_object_unref(pipeline);
  }

  // Header as the agent's senders write it: own payload type and SSRC. False when the viewer is
  // not connected (nothing pushed).
  bool Push(const std::uint8_t* data, std::size_t size) {
    if (!connected.load(std::memory_order_acquire)) return false;
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, size, nullptr);
    GstMapInfo map;
    if (buf == nullptr || !gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
      if (buf != nullptr) gst_buffer_unref(buf);
      return false;
    }
    std::memcpy(map.data, data, size);
    map.data[1] = static_cast<std::uint8_t>((map.data[1] & 0x80) | kBareViewerPayloadType);
    for (int i = 0; i < 4; ++i) map.data[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
    gst_buffer_unmap(buf, &map);
    // A full appsrc drops the buffer (leaky), as the agent's senders do; nothing to count here.
    (void)gst_app_src_push_buffer(GST_APP_SRC(appsrc), buf);
    return true;
  }

  // The remote side's answer, waited for; false when it is not SDP or webrtcbin refuses it.
  bool SetAnswer(const std::string& sdp) {
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK) return false;
    GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc, "set-remote-description", answer, promise);
    gst_webrtc_session_description_free(answer);
    bool ok = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
    if (const GstStructure* reply = gst_promise_get_reply(promise); reply != nullptr) {
      GError* error = nullptr;
      gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
      if (error != nullptr) {
        std::fprintf(stderr, "%s: answer refused: %s\n", id.c_str(), error->message);
        g_error_free(error);
        ok = false;
      }
    }
    gst_promise_unref(promise);
    return ok;
  }

  // A remote candidate as {"candidate", "sdpMLineIndex", ...}; one without text is ignored.
  void AddCandidate(const media::webrtc::testing::json& c) {
    if (!c.is_object()) return;
    const auto text = c.find("candidate");
    if (text == c.end() || !text->is_string() || text->get<std::string>().empty()) return;
    const auto index = c.find("sdpMLineIndex");
    const guint mline = index != c.end() && index->is_number_unsigned() ? index->get<guint>() : 0u;
    g_signal_emit_by_name(webrtc, "add-ice-candidate", mline, text->get<std::string>().c_str());
  }
};

namespace bare_viewer_detail {

inline void OnConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto* v = static_cast<BareViewer*>(data);
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  v->connected.store(state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED, std::memory_order_release);
}

inline void OnIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto* v = static_cast<BareViewer*>(data);
  v->browser->Send(
      {{"type", "candidate"},
       {"peer", v->id},
       {"candidate", {{"candidate", candidate}, {"sdpMid", nullptr}, {"sdpMLineIndex", mline}}}});
}

inline void OnOfferCreated(GstPromise* promise, gpointer data) {
  auto* v = static_cast<BareViewer*>(data);
  GstWebRTCSessionDescription* offer = nullptr;
  if (const GstStructure* reply = gst_promise_get_reply(promise); reply != nullptr) {
    gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  }
  gst_promise_unref(promise);
  if (offer == nullptr) {
    std::fprintf(stderr, "%s: no offer\n", v->id.c_str());
    return;
  }
  g_signal_emit_by_name(v->webrtc, "set-local-description", offer, nullptr);
  gchar* text = gst_sdp_message_as_text(offer->sdp);
  v->browser->Send({{"type", "offer"}, {"peer", v->id}, {"sdp", text}});
  g_free(text);
  gst_webrtc_session_description_free(offer);
}

// The ICE agent as the agent sets its own, before any gathering.
inline void SetUpICEAgent(GstElement* webrtc) {
  WithNiceAgent(webrtc, [](NiceAgent* agent) {
    g_object_set(agent, "keepalive-conncheck", TRUE, "upnp", FALSE, nullptr);
  });
  AddLoopbackCandidates(webrtc);
}

}  // namespace bare_viewer_detail

// Makes viewer `index` (id "a<index>", webrtcbin "b<index>") and sends its offer through
// `browser`; the viewer must outlive its pipeline's callbacks, so it is heap-held.
inline std::unique_ptr<BareViewer> MakeBareViewer(int index, media::webrtc::testing::BrowserPeer& browser) {
  namespace d = bare_viewer_detail;
  auto v = std::make_unique<BareViewer>();
  v->id = "a" + std::to_string(index);
  v->browser = &browser;
  v->ssrc = 0x10000000u + static_cast<std::uint32_t>(index);
  v->pipeline = gst_pipeline_new(v->id.c_str());
  v->webrtc = gst_element_factory_make("webrtcbin", ("b" + std::to_string(index)).c_str());
  gst_object_ref_sink(v->webrtc);
  gst_bin_add(GST_BIN(v->pipeline), v->webrtc);
  g_object_set(v->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

  d::SetUpICEAgent(v->webrtc);
  g_signal_connect(v->webrtc, "on-ice-candidate", G_CALLBACK(d::OnIceCandidate), v.get());
  g_signal_connect(v->webrtc, "notify::connection-state", G_CALLBACK(d::OnConnectionState), v.get());
  gst_element_set_state(v->pipeline, GST_STATE_PLAYING);

  GstCaps* caps = gst_caps_new_simple(
      "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING, "H264",
      "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT, kBareViewerPayloadType, "packetization-mode",
      G_TYPE_STRING, "1", "profile-level-id", G_TYPE_STRING, "42e01f", "level-asymmetry-allowed",
      G_TYPE_STRING, "1", "ssrc", G_TYPE_UINT, v->ssrc, nullptr);
  v->appsrc = gst_element_factory_make("appsrc", nullptr);
  gst_object_ref_sink(v->appsrc);
  g_object_set(v->appsrc, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE, "caps", caps,
               "block", FALSE, nullptr);
  gst_bin_add(GST_BIN(v->pipeline), v->appsrc);
  GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(v->webrtc), "sink_%u");
  GstPad* sink = gst_element_request_pad(v->webrtc, templ, nullptr, caps);
  GstPad* src = gst_element_get_static_pad(v->appsrc, "src");
  gst_pad_link(src, sink);
  gst_object_unref(src);
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sink, "transceiver", &transceiver, nullptr);
  if (transceiver != nullptr) {
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE,
                 "codec-preferences", caps, nullptr);
    gst_object_unref(transceiver);
  }
  gst_object_unref(sink);
  gst_caps_unref(caps);
  gst_element_sync_state_with_parent(v->appsrc);

  g_signal_emit_by_name(v->webrtc, "create-data-channel", "corvane-rtt", nullptr, &v->channel);
  g_signal_emit_by_name(v->webrtc, "create-offer", nullptr,
                        gst_promise_new_with_change_func(d::OnOfferCreated, v.get(), nullptr));
  return v;
}

}  // namespace corvane::bench
