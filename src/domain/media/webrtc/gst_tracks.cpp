// Core: tracks and data channels added to and removed from the connection.
#include "domain/media/webrtc/gst_peer_connection_internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "domain/media/webrtc/sdp_text.h"

namespace corvane::media::webrtc::gst {

namespace {

// A starting viewer's video track is written the stream's latest key frame and every unit since at
// once (up to the stream's key-frame cache bounds: 512 units, 8 MiB). Its queue holds such a burst
// while the stack sends it; a smaller one would drop its oldest packets, the key frame first.
constexpr guint64 kVideoAppSrcMaxBuffers = 8192;
constexpr guint64 kVideoAppSrcMaxBytes = 8 * 1024 * 1024;

// The stack's retransmission sender keeps the latest packets of every SSRC it has sent for as long
// as the connection lives, and with them the packet pool of a removed track. It lets go of an
// SSRC's history when told that the SSRC collided, the event the RTP session sends when an SSRC
// must not be used any more; the event then goes on upstream, where nothing else acts on it.
void ForgetRetransmissionHistory(GstElement* webrtc, std::uint32_t ssrc) {
  ForEachElementMadeBy(webrtc, "rtprtxsend", [ssrc](GstElement* rtx) {
    GstPad* src = gst_element_get_static_pad(rtx, "src");
    if (src == nullptr) return;
    GstStructure* s = gst_structure_new("GstRTPCollision", "ssrc", G_TYPE_UINT, guint{ssrc}, nullptr);
    GstEvent* collision = gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s);
    (void)gst_pad_send_event(src, collision);  // false: nothing upstream acts on it
    gst_object_unref(src);
  });
}

}  // namespace

base::Result<std::shared_ptr<RTPSender>> Core::AddTrack(const TrackInit& track) {
  base::MutexLock op(op_mu_);
  GstElement* webrtc = refWebRTC();
  if (webrtc == nullptr) return base::Fail(ErrInvalidState());
  std::uint32_t ssrc = 0;
  while (ssrc == 0) ssrc = base::RandomUint32();
  const std::string kind(KindOf(track.codec));

  if (!IsRegistered(track.codec)) {
    gst_object_unref(webrtc);
    auto sender = std::make_shared<GstSender>(track, ssrc, false, verified_);
    log_.WithField("codec", track.codec.mime_type)
        .Debug("Codec cannot be negotiated; the track sends nothing");
    base::MutexLock lock(mu_);
    senders_.push_back(sender);
    return std::shared_ptr<RTPSender>(sender);
  }

  // A new media line beside one the remote side refused: webrtcbin aborts the whole program in
  // the next offer after Chromium refused a line (an assertion on the line's index), so no such
  // line is made. The track is settled as refused; a new connection can carry it.
  if (GetSignalingState() != SignalingState::kHaveRemoteOffer && anyRejected()) {
    gst_object_unref(webrtc);
    auto sender = std::make_shared<GstSender>(track, ssrc, false, verified_);
    (void)sender->MarkRejected(std::string(kNoLineBesideARefusedOne));  // a new sender: always the first mark
    log_.WithField("codec", track.codec.mime_type)
        .WithField("track_id", track.track_id)
        .Warn("Track not offered: the remote side refused an earlier track on this connection");
    base::MutexLock lock(mu_);
    senders_.push_back(sender);
    return std::shared_ptr<RTPSender>(sender);
  }

  // While a remote offer waits for our answer, take one of its free media lines.
  std::optional<unsigned> mline;
  RtpCaps caps;
  if (GetSignalingState() == SignalingState::kHaveRemoteOffer) {
    if (auto remote = Description("remote-description")) {
      std::set<unsigned> taken;
      std::vector<std::shared_ptr<GstSender>> senders;
      {
        base::MutexLock lock(mu_);
        senders = senders_;
      }
      for (const auto& s : senders) {
        GstWebRTCRTPTransceiver* t = s->Transceiver();
        if (t == nullptr) continue;
        guint index = G_MAXUINT;
        g_object_get(t, "mlineindex", &index, nullptr);
        gst_object_unref(t);
        taken.insert(index);
      }
      const sdp::View view = sdp::Parse(remote->sdp);
      for (unsigned i = 0; i < view.media.size() && !mline; ++i) {
        const auto& m = view.media[i];
        const std::string dir = sdp::Direction(m);
        if (m.kind != kind || taken.contains(i) || (dir != "recvonly" && dir != "sendrecv")) continue;
        if (m.port == 0 && !sdp::Attribute(m.attributes, "bundle-only")) continue;
        if (auto chosen = SelectOfferedCodec(track.codec, sdp::Codecs(m))) {
          mline = i;
          caps = AnswerCaps(track.codec, *chosen, ssrc);
        }
      }
    }
  }
  if (!mline) caps = *OfferCaps(track.codec, ssrc);

  GstCaps* gcaps = ToGstCaps(caps);
  GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
  if (appsrc == nullptr) {
    gst_caps_unref(gcaps);
    gst_object_unref(webrtc);
    return base::Fail("failed to add track: no appsrc");
  }
  // No signals: nothing listens for need-data or enough-data, and each would cost an emission per
  // packet on the streaming thread.
  const bool video = kind == "video";
  g_object_set(appsrc, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE, "caps", gcaps,
               "max-buffers", video ? kVideoAppSrcMaxBuffers : kAppSrcMaxBuffers, "max-bytes",
               video ? kVideoAppSrcMaxBytes : kAppSrcMaxBytes, "block", FALSE, "emit-signals", FALSE,
               "min-latency", gint64{0}, nullptr);
  gst_util_set_object_arg(G_OBJECT(appsrc), "leaky-type", "downstream");

  if (mline) {
    // webrtcbin only lets us take a transceiver it made for the offer once it may send.
    GArray* transceivers = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceivers", &transceivers);
    if (transceivers != nullptr) {
      for (guint i = 0; i < transceivers->len; ++i) {
        auto* t = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
        guint index = G_MAXUINT;
        g_object_get(t, "mlineindex", &index, nullptr);
        if (index == *mline) {
          g_object_set(t, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                       gcaps, nullptr);
        }
      }
      g_array_unref(transceivers);
    }
  }

  GstPad* pad = nullptr;
  GstElement* pipeline = nullptr;
  {
    base::MutexLock lock(mu_);
    if (pipeline_ != nullptr) pipeline = GST_ELEMENT(gst_object_ref(pipeline_));
  }
  if (pipeline != nullptr) {
    gst_bin_add(GST_BIN(pipeline), appsrc);
    GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(webrtc), "sink_%u");
    const std::string name = mline ? fmt::format("sink_{}", *mline) : std::string();
    pad = gst_element_request_pad(webrtc, templ, mline ? name.c_str() : nullptr, gcaps);
  }
  if (pad == nullptr) {
    if (pipeline != nullptr) {
      gst_bin_remove(GST_BIN(pipeline), appsrc);
      gst_object_unref(pipeline);
    } else {
      gst_object_unref(appsrc);
    }
    gst_caps_unref(gcaps);
    gst_object_unref(webrtc);
    return base::Fail("failed to add track: the stack refused the media line");
  }
  GstPad* src = gst_element_get_static_pad(appsrc, "src");
  const GstPadLinkReturn linked = gst_pad_link(src, pad);
  gst_object_unref(src);
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(pad, "transceiver", &transceiver, nullptr);
  if (linked != GST_PAD_LINK_OK || transceiver == nullptr) {
    if (transceiver != nullptr) gst_object_unref(transceiver);
    gst_element_release_request_pad(webrtc, pad);
    gst_object_unref(pad);
    gst_bin_remove(GST_BIN(pipeline), appsrc);
    gst_object_unref(pipeline);
    gst_caps_unref(gcaps);
    gst_object_unref(webrtc);
    return base::Fail("failed to add track: cannot link the track to the stack");
  }
  g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack",
               kind == "video" ? TRUE : FALSE, "codec-preferences", gcaps, nullptr);
  g_object_set(pad, "msid", track.stream_id.c_str(), nullptr);
  gst_caps_unref(gcaps);
  gst_element_sync_state_with_parent(appsrc);

  auto sender = std::make_shared<GstSender>(track, ssrc, true, verified_);
  {
    base::MutexLock lock(mu_);
    std::string id = track.track_id;
    for (int n = 2;; ++n) {
      const bool taken = std::any_of(senders_.begin(), senders_.end(), [&](const auto& s) {
        return s->Negotiable() && s->Track().stream_id == track.stream_id && s->WireTrackId() == id;
      });
      if (!taken) break;
      id = fmt::format("{}-{}", track.track_id, n);
    }
    sender->SetWireTrackId(std::move(id));
  }
  sender->Bind(GST_ELEMENT(gst_object_ref(appsrc)), pad, transceiver, caps.payload_type);
  GstPad* appsrc_pad = gst_element_get_static_pad(appsrc, "src");
  GstSender::WatchKeyFrameRequests(sender, weak_from_this(), appsrc_pad);
  gst_object_unref(appsrc_pad);
  gst_object_unref(pipeline);
  gst_object_unref(webrtc);
  log_.WithField("codec", track.codec.mime_type)
      .WithField("payload_type", caps.payload_type)
      .WithField("answering", mline.has_value())
      .Debug("Track added");
  {
    base::MutexLock lock(mu_);
    senders_.push_back(sender);
  }
  hookTransportsLocked();
  if (!mline) {
    const Negotiation why = Description("local-description") ? Negotiation::kTrack : Negotiation::kStack;
    PostEvent([why](Core& c) { c.HandleNegotiationNeeded(why); });
  }
  return std::shared_ptr<RTPSender>(sender);
}

base::Status Core::RemoveTrack(const std::shared_ptr<RTPSender>& sender) {
  base::MutexLock op(op_mu_);
  std::shared_ptr<GstSender> ours;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  {
    base::MutexLock lock(mu_);
    if (torn_down_) return base::Fail(ErrInvalidState());
    for (auto& s : senders_) {
      if (s == sender) ours = s;
    }
    if (!ours) return base::Fail("sender does not belong to this peer connection");
    if (pipeline_ != nullptr) pipeline = GST_ELEMENT(gst_object_ref(pipeline_));
    if (webrtc_ != nullptr) webrtc = GST_ELEMENT(gst_object_ref(webrtc_));
  }
  if (ours->Removed()) {
    if (pipeline != nullptr) gst_object_unref(pipeline);
    if (webrtc != nullptr) gst_object_unref(webrtc);
    return base::Ok();
  }
  GstSender::Parts p = ours->Detach();
  if (p.transceiver != nullptr) {
    g_object_set(p.transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, nullptr);
  }
  if (p.appsrc != nullptr) {
    // Until its media line is negotiated, webrtcbin holds the data at the sink pad the appsrc feeds,
    // and the appsrc's streaming thread waits there; stopping the appsrc would wait for that thread
    // for good. Deactivating that pad sets it flushing, which releases the thread; it sends nothing
    // downstream, so the elements this line shares with the others are left alone.
    if (p.pad != nullptr) gst_pad_set_active(p.pad, FALSE);
    gst_element_set_state(p.appsrc, GST_STATE_NULL);
    GstPad* src = gst_element_get_static_pad(p.appsrc, "src");
    if (p.pad != nullptr) gst_pad_unlink(src, p.pad);
    gst_object_unref(src);
    if (pipeline != nullptr) gst_bin_remove(GST_BIN(pipeline), p.appsrc);
    gst_object_unref(p.appsrc);
  }
  if (p.pad != nullptr) {
    if (webrtc != nullptr) gst_element_release_request_pad(webrtc, p.pad);
    gst_object_unref(p.pad);
  }
  if (webrtc != nullptr && ours->Negotiable()) ForgetRetransmissionHistory(webrtc, ours->SSRC());
  if (p.transceiver != nullptr) gst_object_unref(p.transceiver);
  if (pipeline != nullptr) gst_object_unref(pipeline);
  if (webrtc != nullptr) gst_object_unref(webrtc);
  // Releasing a pad does not make webrtcbin ask for negotiation; the media line must go inactive.
  if (ours->Negotiable()) PostEvent([](Core& c) { c.HandleNegotiationNeeded(Negotiation::kRemoval); });
  return base::Ok();
}

base::Result<std::shared_ptr<DataChannel>> Core::CreateDataChannel(const std::string& label,
                                                                   const DataChannelInit& init) {
  base::MutexLock op(op_mu_);
  if (label.size() > 65535) return base::Fail("failed to create data channel: label too long");
  if (init.max_retransmits && init.max_packet_life_time) {
    return base::Fail("failed to create data channel: both max retransmits and max packet life time given");
  }
  GstElement* webrtc = refWebRTC();
  if (webrtc == nullptr) return base::Fail(ErrInvalidState());
  GstStructure* opts =
      gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, init.ordered ? TRUE : FALSE, nullptr);
  if (init.max_retransmits)
    gst_structure_set(opts, "max-retransmits", G_TYPE_INT, int{*init.max_retransmits}, nullptr);
  if (init.max_packet_life_time) {
    gst_structure_set(opts, "max-packet-lifetime", G_TYPE_INT, int{*init.max_packet_life_time}, nullptr);
  }
  if (!init.protocol.empty())
    gst_structure_set(opts, "protocol", G_TYPE_STRING, init.protocol.c_str(), nullptr);
  GstWebRTCDataChannel* dc = nullptr;
  g_signal_emit_by_name(webrtc, "create-data-channel", label.c_str(), opts, &dc);
  gst_structure_free(opts);
  gst_object_unref(webrtc);
  if (dc == nullptr) return base::Fail("failed to create data channel");
  AdoptChannel(dc);  // normally done already, when webrtcbin prepared it
  std::shared_ptr<GstDataChannel> ch;
  {
    base::MutexLock lock(mu_);
    if (auto it = channels_.find(dc); it != channels_.end()) ch = it->second;
  }
  gst_object_unref(dc);
  if (!ch) return base::Fail("failed to create data channel");
  hookTransportsLocked();
  if (!Description("local-description"))
    PostEvent([](Core& c) { c.HandleNegotiationNeeded(Negotiation::kStack); });
  return std::shared_ptr<DataChannel>(ch);
}

}  // namespace corvane::media::webrtc::gst
