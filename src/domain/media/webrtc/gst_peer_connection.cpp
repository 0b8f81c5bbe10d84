// webrtcbin behind PeerConnection.
//
// Threads: webrtcbin raises its signals on its own threads. Our handlers there only copy what
// they got and post it to the connection's serial executor (the one exception: a data channel
// gets its signal handlers while webrtcbin prepares it, so nothing it receives is missed).
// Blocking operations wait on our own condition, fed by the promise's change function, never with
// gst_promise_wait. The pipeline is only ever stopped from our threads.
//
// Verification: webrtcbin does not compare the remote DTLS certificate with the remote
// description's fingerprint. Until we have, data-channel events are held back, channels report
// "connecting", the connection reports "connecting" and senders drop their packets; a mismatch
// tears the connection down and reports "failed".
#define GST_USE_UNSTABLE_API 1
#include "domain/media/webrtc/gst_peer_connection.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "base/random.h"
#include "domain/media/webrtc/codec_table.h"
#include "domain/media/webrtc/fingerprint.h"
#include "domain/media/webrtc/ice_servers.h"
#include "domain/media/webrtc/sdp_text.h"
#include "domain/media/webrtc/serial_executor.h"

namespace corvane::media::webrtc {
namespace {

std::atomic<int> g_live_webrtcbins{0};
std::atomic<unsigned> g_peer_counter{0};

// Events kept for a handler that is not set yet, and events held back before verification.
constexpr std::size_t kMaxPendingMessages = 1024;
constexpr std::size_t kMaxHeldEvents = 4096;
// Bounded appsrc queue: writes never block, the oldest packets go first.
constexpr guint64 kAppSrcMaxBuffers = 256;
constexpr guint64 kAppSrcMaxBytes = 512 * 1024;

template <typename T>
void DeleteBoxed(gpointer data, GClosure*) {
  delete static_cast<T*>(data);
}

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

// Caps fields that webrtcbin reads itself; an fmtp key of a remote offer must not set them.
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

// Waits for one promise reply.
struct PromiseWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool replied = false;
  GstStructure* reply = nullptr;
  ~PromiseWaiter() {
    if (reply != nullptr) gst_structure_free(reply);
  }
};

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

class Core;

class GstDataChannel final : public DataChannel, public std::enable_shared_from_this<GstDataChannel> {
 public:
  GstDataChannel(std::weak_ptr<Core> core, GstWebRTCDataChannel* dc);  // takes a ref
  ~GstDataChannel() override { Release(); }

  std::string Label() const override { return label_; }
  std::optional<std::uint16_t> ID() const override;
  DataChannelState ReadyState() const override;
  base::Status Send(std::span<const std::uint8_t> data) override;
  base::Status SendText(std::string_view text) override;
  void Close() override;
  void OnOpen(std::function<void()> handler) override;
  void OnClose(std::function<void()> handler) override;
  void OnMessage(std::function<void(const DataChannelMessage&)> handler) override;

  // Connects our handlers to the channel's signals (on the thread that prepares the channel).
  void Connect();
  // GStreamer side: hands the event to the connection, held back until verified.
  void FromStack(std::function<void(GstDataChannel&)> event);
  // Executor side: one event each.
  void DeliverOpen();
  void DeliverClose();
  void DeliverMessage(DataChannelMessage message);
  // Disconnects and drops the channel (after the pipeline stopped).
  void Release();
  bool CloseDelivered() const {
    std::lock_guard lock(mu_);
    return close_delivered_;
  }

 private:
  GstWebRTCDataChannel* Ref() const;

  std::weak_ptr<Core> core_;
  std::string label_;
  mutable std::mutex mu_;
  GstWebRTCDataChannel* dc_ = nullptr;
  std::vector<gulong> handlers_;
  std::function<void()> on_open_;
  std::function<void()> on_close_;
  std::function<void(const DataChannelMessage&)> on_message_;
  bool open_pending_ = false;
  bool close_pending_ = false;
  bool open_delivered_ = false;
  bool close_delivered_ = false;
  std::deque<DataChannelMessage> pending_messages_;
};

class GstSender final : public RTPSender {
 public:
  GstSender(TrackInit track, std::uint32_t ssrc, bool negotiable, std::shared_ptr<std::atomic<bool>> verified)
      : track_(std::move(track)), ssrc_(ssrc), negotiable_(negotiable), verified_(std::move(verified)) {
    seq_offset_ = static_cast<std::uint16_t>(base::RandomUint32());
  }
  ~GstSender() override { Release(); }

  std::uint32_t SSRC() const override { return ssrc_; }
  const TrackInit& Track() const override { return track_; }
  // The track id written into descriptions: Track().track_id, with "-2", "-3"... for a later
  // track of the same stream and id on this connection (browsers refuse repeated msids).
  const std::string& WireTrackId() const { return wire_track_id_; }
  void SetWireTrackId(std::string id) { wire_track_id_ = std::move(id); }
  bool Negotiable() const override { return negotiable_; }
  base::Status WriteRTP(std::span<const std::uint8_t> packet) override;
  std::uint64_t PacketsSent() const override { return sent_.load(); }
  std::uint64_t PacketsDropped() const override { return dropped_.load(); }

  // REQUIRES: the connection's operation lock is held.
  void Bind(GstElement* appsrc, GstPad* pad, GstWebRTCRTPTransceiver* transceiver, int payload_type) {
    std::lock_guard lock(mu_);
    appsrc_ = appsrc;
    pad_ = pad;
    transceiver_ = transceiver;
    payload_type_ = payload_type;
  }
  GstWebRTCRTPTransceiver* Transceiver() const {
    std::lock_guard lock(mu_);
    return transceiver_ != nullptr ? GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(transceiver_)) : nullptr;
  }
  bool Removed() const {
    std::lock_guard lock(mu_);
    return removed_;
  }
  // Stops sending and hands back the GStreamer objects for the caller to unlink and release.
  struct Parts {
    GstElement* appsrc = nullptr;
    GstPad* pad = nullptr;
    GstWebRTCRTPTransceiver* transceiver = nullptr;
  };
  Parts Detach() {
    std::lock_guard lock(mu_);
    removed_ = true;
    Parts p{appsrc_, pad_, transceiver_};
    appsrc_ = nullptr;
    pad_ = nullptr;
    transceiver_ = nullptr;
    return p;
  }
  void Release() {
    Parts p = Detach();
    if (p.appsrc != nullptr) gst_object_unref(p.appsrc);
    if (p.pad != nullptr) gst_object_unref(p.pad);
    if (p.transceiver != nullptr) gst_object_unref(p.transceiver);
  }

 private:
  const TrackInit track_;
  const std::uint32_t ssrc_;
  const bool negotiable_;
  std::string wire_track_id_;
  std::shared_ptr<std::atomic<bool>> verified_;
  mutable std::mutex mu_;
  GstElement* appsrc_ = nullptr;
  GstPad* pad_ = nullptr;
  GstWebRTCRTPTransceiver* transceiver_ = nullptr;
  int payload_type_ = 0;
  bool removed_ = false;
  std::uint16_t seq_offset_ = 0;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

base::Status GstSender::WriteRTP(std::span<const std::uint8_t> packet) {
  if (packet.size() < 12 || (packet[0] >> 6) != 2) return base::Fail("invalid RTP packet");
  GstElement* appsrc = nullptr;
  int pt = 0;
  std::uint16_t offset = 0;
  {
    std::lock_guard lock(mu_);
    if (appsrc_ != nullptr && !removed_ && verified_->load(std::memory_order_acquire)) {
      appsrc = GST_ELEMENT(gst_object_ref(appsrc_));
      pt = payload_type_;
      offset = seq_offset_;
    }
  }
  if (appsrc == nullptr) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return base::Ok();
  }
  GstBuffer* buf = gst_buffer_new_allocate(nullptr, packet.size(), nullptr);
  GstMapInfo map;
  if (buf == nullptr || !gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
    if (buf != nullptr) gst_buffer_unref(buf);
    gst_object_unref(appsrc);
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return base::Ok();
  }
  std::memcpy(map.data, packet.data(), packet.size());
  map.data[1] = static_cast<std::uint8_t>((map.data[1] & 0x80) | (pt & 0x7f));
  const std::uint16_t seq = static_cast<std::uint16_t>(((map.data[2] << 8) | map.data[3]) + offset);
  map.data[2] = static_cast<std::uint8_t>(seq >> 8);
  map.data[3] = static_cast<std::uint8_t>(seq);
  map.data[8] = static_cast<std::uint8_t>(ssrc_ >> 24);
  map.data[9] = static_cast<std::uint8_t>(ssrc_ >> 16);
  map.data[10] = static_cast<std::uint8_t>(ssrc_ >> 8);
  map.data[11] = static_cast<std::uint8_t>(ssrc_);
  gst_buffer_unmap(buf, &map);
  const GstFlowReturn ret = gst_app_src_push_buffer(GST_APP_SRC(appsrc), buf);
  gst_object_unref(appsrc);
  if (ret == GST_FLOW_OK) {
    sent_.fetch_add(1, std::memory_order_relaxed);
  } else {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  return base::Ok();
}

struct Callbacks {
  std::function<void(const std::optional<ICECandidateInit>&)> ice_candidate;
  std::function<void()> negotiation_needed;
  std::function<void(SignalingState)> signaling;
  std::function<void(ICEConnectionState)> ice_connection;
  std::function<void(ICEGatheringState)> ice_gathering;
  std::function<void(PeerConnectionState)> connection;
  std::function<void(std::shared_ptr<DataChannel>)> data_channel;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(PeerConnectionConfig config, logging::Logger logger, std::string name)
      : config_(std::move(config)),
        log_(std::move(logger)),
        name_(std::move(name)),
        executor_(std::make_unique<SerialExecutor>(name_)) {}

  base::Status Start();
  base::Status Close();

  base::Result<SessionDescription> CreateOffer(const OfferOptions& options);
  base::Result<SessionDescription> CreateAnswer();
  base::Status SetLocalDescription(const SessionDescription& d);
  base::Status SetRemoteDescription(const SessionDescription& d);
  std::optional<SessionDescription> Description(const char* property) const;
  base::Status AddICECandidate(const ICECandidateInit& c);
  SignalingState GetSignalingState() const;
  ICEConnectionState GetICEConnectionState() const;
  ICEGatheringState GetICEGatheringState() const;
  PeerConnectionState GetConnectionState() const;
  base::Result<std::shared_ptr<RTPSender>> AddTrack(const TrackInit& track);
  base::Status RemoveTrack(const std::shared_ptr<RTPSender>& sender);
  base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(const std::string& label,
                                                               const DataChannelInit& init);

  template <typename F>
  void SetCallback(F Callbacks::*member, F f) {
    std::lock_guard lock(mu_);
    callbacks_.*member = std::move(f);
  }

  // From GStreamer threads.
  void PostEvent(std::function<void(Core&)> fn);
  void PostGated(std::function<void()> fn);
  void AdoptChannel(GstWebRTCDataChannel* dc);
  void OnRemoteChannel(GstWebRTCDataChannel* dc);
  void OnBusMessage(GstMessage* msg);

  bool Verified() const { return verified_->load(std::memory_order_acquire); }
  bool TornDown() const {
    std::lock_guard lock(mu_);
    return torn_down_;
  }
  const logging::Logger& Log() const { return log_; }

  // Executor side.
  enum class Negotiation { kStack, kRemoval, kRecheck };
  void HandleNegotiationNeeded(Negotiation why);
  void HandleLocalCandidate(unsigned mline, const std::string& line);
  void HandleSignalingState();
  void HandleICEConnectionState();
  void HandleGatheringState();
  void HandleConnectionState();
  void CheckTransports();

 private:
  using GstStructurePtr = std::unique_ptr<GstStructure, decltype(&gst_structure_free)>;
  base::Result<GstStructurePtr> Await(const char* what, const std::function<void(GstPromise*)>& emit);
  GstElement* RefWebRTC() const;
  // REQUIRES: op_mu_ held.
  void TeardownLocked();
  void HookTransportsLocked();
  bool NegotiationStillNeeded();
  std::string Munge(const std::string& text) const;
  void Deliver(PeerConnectionState s);
  void FailVerification(const base::Error& err);

  PeerConnectionConfig config_;
  logging::Logger log_;
  std::string name_;
  std::unique_ptr<SerialExecutor> executor_;
  std::shared_ptr<std::atomic<bool>> verified_ = std::make_shared<std::atomic<bool>>(false);

  // Serialises the operations that change the connection. Never held by GStreamer threads, and
  // never held while waiting for the executor.
  mutable std::mutex op_mu_;

  // Guards everything below. A leaf lock: nothing is called out while it is held but
  // SerialExecutor::Post.
  mutable std::mutex mu_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::vector<gulong> webrtc_handlers_;
  struct HookedTransport {
    GstWebRTCDTLSTransport* transport;
    gulong handler;
  };
  std::vector<HookedTransport> transports_;
  std::map<GstWebRTCDataChannel*, std::shared_ptr<GstDataChannel>> channels_;
  std::vector<std::shared_ptr<GstSender>> senders_;
  Callbacks callbacks_;
  bool closed_ = false;
  bool torn_down_ = false;
  bool verify_failed_ = false;
  std::vector<std::function<void()>> held_;
  std::string remote_sdp_;
  std::string verified_pem_;
  std::string last_created_text_;
  GstWebRTCSessionDescription* last_created_ = nullptr;

  // Executor only.
  std::optional<PeerConnectionState> delivered_connection_;
  std::optional<SignalingState> delivered_signaling_;
  std::optional<ICEConnectionState> delivered_ice_;
  std::optional<ICEGatheringState> delivered_gathering_;
  bool negotiation_pending_ = false;
  bool removal_pending_ = false;
};

// Signal trampolines: user data is a heap weak_ptr, freed when the handler is disconnected.
using CoreRef = std::weak_ptr<Core>;

void OnNegotiationNeededCb(GstElement*, gpointer data) {
  if (auto core = static_cast<CoreRef*>(data)->lock()) {
    core->PostEvent([](Core& c) { c.HandleNegotiationNeeded(Core::Negotiation::kStack); });
  }
}

void OnIceCandidateCb(GstElement*, guint mline, gchar* candidate, gpointer data) {
  if (auto core = static_cast<CoreRef*>(data)->lock()) {
    std::string line = candidate != nullptr ? candidate : "";
    core->PostEvent([mline, line](Core& c) { c.HandleLocalCandidate(mline, line); });
  }
}

void OnNotifyCb(GObject*, GParamSpec* pspec, gpointer data) {
  auto core = static_cast<CoreRef*>(data)->lock();
  if (!core) return;
  const std::string_view name = g_param_spec_get_name(pspec);
  if (name == "connection-state") {
    core->PostEvent([](Core& c) { c.HandleConnectionState(); });
  } else if (name == "ice-connection-state") {
    core->PostEvent([](Core& c) { c.HandleICEConnectionState(); });
  } else if (name == "ice-gathering-state") {
    core->PostEvent([](Core& c) { c.HandleGatheringState(); });
  } else if (name == "signaling-state") {
    core->PostEvent([](Core& c) { c.HandleSignalingState(); });
  }
}

void OnTransportStateCb(GObject*, GParamSpec*, gpointer data) {
  if (auto core = static_cast<CoreRef*>(data)->lock()) {
    core->PostEvent([](Core& c) { c.CheckTransports(); });
  }
}

void OnPrepareDataChannelCb(GstElement*, GstWebRTCDataChannel* dc, gboolean, gpointer data) {
  if (auto core = static_cast<CoreRef*>(data)->lock()) core->AdoptChannel(dc);
}

void OnDataChannelCb(GstElement*, GstWebRTCDataChannel* dc, gpointer data) {
  if (auto core = static_cast<CoreRef*>(data)->lock()) core->OnRemoteChannel(dc);
}

// Nobody pops the bus, so every message is dropped here (a dropped message is ours to unref).
GstBusSyncReply OnBusSync(GstBus*, GstMessage* msg, gpointer data) {
  if (auto core = static_cast<CoreRef*>(data)->lock()) core->OnBusMessage(msg);
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

void OnWebRTCFinalized(gpointer, GObject*) { g_live_webrtcbins.fetch_sub(1); }

// ---- data channel ----

using ChannelRef = std::weak_ptr<GstDataChannel>;

void OnChannelOpenCb(GstWebRTCDataChannel*, gpointer data) {
  if (auto ch = static_cast<ChannelRef*>(data)->lock())
    ch->FromStack([](GstDataChannel& c) { c.DeliverOpen(); });
}

void OnChannelCloseCb(GstWebRTCDataChannel*, gpointer data) {
  if (auto ch = static_cast<ChannelRef*>(data)->lock())
    ch->FromStack([](GstDataChannel& c) { c.DeliverClose(); });
}

void OnChannelDataCb(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  auto ch = static_cast<ChannelRef*>(data)->lock();
  if (!ch) return;
  DataChannelMessage m;
  if (bytes != nullptr) {
    gsize size = 0;
    const auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
    if (p != nullptr) m.data.assign(p, p + size);
  }
  ch->FromStack([m = std::move(m)](GstDataChannel& c) mutable { c.DeliverMessage(std::move(m)); });
}

void OnChannelStringCb(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  auto ch = static_cast<ChannelRef*>(data)->lock();
  if (!ch) return;
  DataChannelMessage m;
  m.is_string = true;
  if (text != nullptr) m.data.assign(text, text + std::strlen(text));
  ch->FromStack([m = std::move(m)](GstDataChannel& c) mutable { c.DeliverMessage(std::move(m)); });
}

GstDataChannel::GstDataChannel(std::weak_ptr<Core> core, GstWebRTCDataChannel* dc)
    : core_(std::move(core)), dc_(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(dc))) {
  gchar* label = nullptr;
  g_object_get(dc, "label", &label, nullptr);
  label_ = label != nullptr ? label : "";
  g_free(label);
}

void GstDataChannel::Connect() {
  std::lock_guard lock(mu_);
  if (dc_ == nullptr) return;
  const ChannelRef self = weak_from_this();
  auto connect = [&](const char* signal, GCallback cb) {
    handlers_.push_back(g_signal_connect_data(dc_, signal, cb, new ChannelRef(self), DeleteBoxed<ChannelRef>,
                                              static_cast<GConnectFlags>(0)));
  };
  connect("on-open", G_CALLBACK(OnChannelOpenCb));
  connect("on-close", G_CALLBACK(OnChannelCloseCb));
  connect("on-message-data", G_CALLBACK(OnChannelDataCb));
  connect("on-message-string", G_CALLBACK(OnChannelStringCb));
}

void GstDataChannel::Release() {
  GstWebRTCDataChannel* dc = nullptr;
  std::vector<gulong> handlers;
  {
    std::lock_guard lock(mu_);
    dc = dc_;
    dc_ = nullptr;
    handlers.swap(handlers_);
  }
  if (dc == nullptr) return;
  for (gulong h : handlers) g_signal_handler_disconnect(dc, h);
  gst_object_unref(dc);
}

GstWebRTCDataChannel* GstDataChannel::Ref() const {
  std::lock_guard lock(mu_);
  return dc_ != nullptr ? GST_WEBRTC_DATA_CHANNEL(gst_object_ref(dc_)) : nullptr;
}

std::optional<std::uint16_t> GstDataChannel::ID() const {
  GstWebRTCDataChannel* dc = Ref();
  if (dc == nullptr) return std::nullopt;
  gint id = -1;
  g_object_get(dc, "id", &id, nullptr);
  gst_object_unref(dc);
  if (id < 0 || id > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(id);
}

DataChannelState GstDataChannel::ReadyState() const {
  GstWebRTCDataChannel* dc = Ref();
  if (dc == nullptr) return DataChannelState::kClosed;
  GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(dc, "ready-state", &s, nullptr);
  gst_object_unref(dc);
  switch (s) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: {
      auto core = core_.lock();
      if (!core || !core->Verified()) return DataChannelState::kConnecting;
      return DataChannelState::kOpen;
    }
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
      return DataChannelState::kClosing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
      return DataChannelState::kClosed;
    default:
      return DataChannelState::kConnecting;
  }
}

base::Status GstDataChannel::Send(std::span<const std::uint8_t> data) {
  if (ReadyState() != DataChannelState::kOpen) return base::Fail(ErrDataChannelNotOpen());
  GstWebRTCDataChannel* dc = Ref();
  if (dc == nullptr) return base::Fail(ErrDataChannelNotOpen());
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GError* err = nullptr;
  const gboolean ok = gst_webrtc_data_channel_send_data_full(dc, bytes, &err);
  g_bytes_unref(bytes);
  gst_object_unref(dc);
  if (!ok) {
    std::string text = err != nullptr && err->message != nullptr ? err->message : "unknown error";
    g_clear_error(&err);
    return base::Fail("failed to send on data channel: " + text);
  }
  return base::Ok();
}

base::Status GstDataChannel::SendText(std::string_view text) {
  if (ReadyState() != DataChannelState::kOpen) return base::Fail(ErrDataChannelNotOpen());
  GstWebRTCDataChannel* dc = Ref();
  if (dc == nullptr) return base::Fail(ErrDataChannelNotOpen());
  const std::string copy(text);
  GError* err = nullptr;
  const gboolean ok = gst_webrtc_data_channel_send_string_full(dc, copy.c_str(), &err);
  gst_object_unref(dc);
  if (!ok) {
    std::string msg = err != nullptr && err->message != nullptr ? err->message : "unknown error";
    g_clear_error(&err);
    return base::Fail("failed to send on data channel: " + msg);
  }
  return base::Ok();
}

void GstDataChannel::Close() {
  GstWebRTCDataChannel* dc = Ref();
  if (dc == nullptr) return;
  GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(dc, "ready-state", &s, nullptr);
  if (s == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN || s == GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING) {
    gst_webrtc_data_channel_close(dc);
  }
  gst_object_unref(dc);
}

void GstDataChannel::FromStack(std::function<void(GstDataChannel&)> event) {
  auto core = core_.lock();
  if (!core) return;
  ChannelRef weak = weak_from_this();
  core->PostGated([weak, event = std::move(event)] {
    if (auto ch = weak.lock()) event(*ch);
  });
}

void GstDataChannel::OnOpen(std::function<void()> handler) {
  bool fire = false;
  {
    std::lock_guard lock(mu_);
    on_open_ = std::move(handler);
    fire = open_pending_ && on_open_;
    if (fire) open_pending_ = false;
  }
  if (fire) {
    if (auto core = core_.lock()) {
      ChannelRef weak = weak_from_this();
      core->PostEvent([weak](Core&) {
        if (auto ch = weak.lock()) ch->DeliverOpen();
      });
    }
  }
}

void GstDataChannel::OnClose(std::function<void()> handler) {
  bool fire = false;
  {
    std::lock_guard lock(mu_);
    on_close_ = std::move(handler);
    fire = close_pending_ && on_close_;
    if (fire) close_pending_ = false;
  }
  if (fire) {
    if (auto core = core_.lock()) {
      ChannelRef weak = weak_from_this();
      core->PostEvent([weak](Core&) {
        if (auto ch = weak.lock()) ch->DeliverClose();
      });
    }
  }
}

void GstDataChannel::OnMessage(std::function<void(const DataChannelMessage&)> handler) {
  std::deque<DataChannelMessage> pending;
  {
    std::lock_guard lock(mu_);
    on_message_ = std::move(handler);
    if (on_message_) pending.swap(pending_messages_);
  }
  if (pending.empty()) return;
  if (auto core = core_.lock()) {
    ChannelRef weak = weak_from_this();
    for (auto& m : pending) {
      core->PostEvent([weak, m = std::move(m)](Core&) mutable {
        if (auto ch = weak.lock()) ch->DeliverMessage(std::move(m));
      });
    }
  }
}

void GstDataChannel::DeliverOpen() {
  std::function<void()> cb;
  {
    std::lock_guard lock(mu_);
    if (open_delivered_ || close_delivered_) return;
    if (!on_open_) {
      open_pending_ = true;
      return;
    }
    open_delivered_ = true;
    cb = on_open_;
  }
  cb();
}

void GstDataChannel::DeliverClose() {
  std::function<void()> cb;
  {
    std::lock_guard lock(mu_);
    if (close_delivered_) return;
    if (!on_close_) {
      close_pending_ = true;
      return;
    }
    close_delivered_ = true;
    cb = on_close_;
  }
  cb();
}

void GstDataChannel::DeliverMessage(DataChannelMessage message) {
  std::function<void(const DataChannelMessage&)> cb;
  {
    std::lock_guard lock(mu_);
    if (close_delivered_) return;
    if (!on_message_) {
      if (pending_messages_.size() < kMaxPendingMessages) pending_messages_.push_back(std::move(message));
      return;
    }
    cb = on_message_;
  }
  cb(message);
}

// ---- connection ----

GstElement* Core::RefWebRTC() const {
  std::lock_guard lock(mu_);
  return webrtc_ != nullptr ? GST_ELEMENT(gst_object_ref(webrtc_)) : nullptr;
}

base::Status Core::Start() {
  GstElement* pipeline = gst_pipeline_new(name_.c_str());
  GstElement* webrtc = gst_element_factory_make("webrtcbin", (name_ + "-webrtcbin").c_str());
  if (pipeline == nullptr || webrtc == nullptr) {
    if (pipeline != nullptr) gst_object_unref(pipeline);
    if (webrtc != nullptr) gst_object_unref(webrtc);
    return base::Fail("failed to make webrtcbin");
  }
  g_live_webrtcbins.fetch_add(1);
  g_object_weak_ref(G_OBJECT(webrtc), OnWebRTCFinalized, nullptr);
  gst_object_ref_sink(webrtc);
  gst_bin_add(GST_BIN(pipeline), webrtc);

  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "ice-transport-policy",
               config_.ice_transport_policy == ICETransportPolicy::kRelay
                   ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                   : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
               nullptr);

  const StackICEServers ice = MapICEServers(config_.ice_servers);
  if (ice.stun_server) g_object_set(webrtc, "stun-server", ice.stun_server->c_str(), nullptr);
  for (const auto& turn : ice.turn_servers) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &ok);
    if (!ok) log_.Warn("TURN server refused by the stack");
  }
  for (const auto& skipped : ice.skipped) log_.WithField("reason", skipped).Warn("ICE server entry skipped");

  GObject* ice_agent = nullptr;
  g_object_get(webrtc, "ice-agent", &ice_agent, nullptr);
  if (ice_agent != nullptr) {
    g_object_set(ice_agent, "ice-udp", TRUE, "ice-tcp", TRUE, nullptr);
    if (config_.min_port != 0 || config_.max_port != 0) {
      g_object_set(ice_agent, "min-rtp-port", static_cast<guint>(config_.min_port), "max-rtp-port",
                   static_cast<guint>(config_.max_port), nullptr);
    }
    NiceAgent* agent = nullptr;
    g_object_get(ice_agent, "agent", &agent, nullptr);
    if (agent != nullptr) {
      // Consent checks notice a peer that went away (RFC 7675).
      g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
      for (const auto& address : config_.local_addresses) {
        NiceAddress na;
        nice_address_init(&na);
        if (nice_address_set_from_string(&na, address.c_str())) {
          nice_agent_add_local_address(agent, &na);
        } else {
          log_.WithField("address", address).Warn("Invalid local ICE address ignored");
        }
      }
      g_object_unref(agent);
    }
    g_object_unref(ice_agent);
  }

  const CoreRef self = weak_from_this();
  std::vector<gulong> handlers;
  auto connect = [&](const char* signal, GCallback cb) {
    handlers.push_back(g_signal_connect_data(webrtc, signal, cb, new CoreRef(self), DeleteBoxed<CoreRef>,
                                             static_cast<GConnectFlags>(0)));
  };
  connect("on-negotiation-needed", G_CALLBACK(OnNegotiationNeededCb));
  connect("on-ice-candidate", G_CALLBACK(OnIceCandidateCb));
  connect("prepare-data-channel", G_CALLBACK(OnPrepareDataChannelCb));
  connect("on-data-channel", G_CALLBACK(OnDataChannelCb));
  connect("notify::connection-state", G_CALLBACK(OnNotifyCb));
  connect("notify::ice-connection-state", G_CALLBACK(OnNotifyCb));
  connect("notify::ice-gathering-state", G_CALLBACK(OnNotifyCb));
  connect("notify::signaling-state", G_CALLBACK(OnNotifyCb));

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  gst_bus_set_sync_handler(bus, OnBusSync, new CoreRef(self),
                           [](gpointer d) { delete static_cast<CoreRef*>(d); });
  gst_object_unref(bus);

  {
    std::lock_guard lock(mu_);
    pipeline_ = pipeline;
    webrtc_ = webrtc;
    webrtc_handlers_ = std::move(handlers);
  }
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    std::lock_guard op(op_mu_);
    TeardownLocked();
    return base::Fail("failed to start the webrtcbin pipeline");
  }
  return base::Ok();
}

void Core::TeardownLocked() {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::vector<gulong> handlers;
  std::vector<HookedTransport> transports;
  std::map<GstWebRTCDataChannel*, std::shared_ptr<GstDataChannel>> channels;
  std::vector<std::shared_ptr<GstSender>> senders;
  GstWebRTCSessionDescription* last = nullptr;
  {
    std::lock_guard lock(mu_);
    if (torn_down_) return;
    torn_down_ = true;
    pipeline = pipeline_;
    webrtc = webrtc_;
    pipeline_ = nullptr;
    webrtc_ = nullptr;
    handlers.swap(webrtc_handlers_);
    transports.swap(transports_);
    channels = channels_;
    senders = senders_;
    last = last_created_;
    last_created_ = nullptr;
    last_created_text_.clear();
    held_.clear();
  }
  if (pipeline != nullptr) gst_element_set_state(pipeline, GST_STATE_NULL);
  for (auto& s : senders) s->Release();
  for (auto& [dc, ch] : channels) ch->Release();
  for (auto& t : transports) {
    g_signal_handler_disconnect(t.transport, t.handler);
    gst_object_unref(t.transport);
  }
  if (webrtc != nullptr) {
    for (gulong h : handlers) g_signal_handler_disconnect(webrtc, h);
    gst_object_unref(webrtc);
  }
  if (pipeline != nullptr) {
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
  }
  if (last != nullptr) gst_webrtc_session_description_free(last);
}

base::Status Core::Close() {
  std::vector<std::shared_ptr<GstDataChannel>> channels;
  {
    std::lock_guard op(op_mu_);
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Ok();
      closed_ = true;
      for (auto& [dc, ch] : channels_) channels.push_back(ch);
    }
    TeardownLocked();
  }
  log_.Debug("Peer connection closed");
  auto self = shared_from_this();
  executor_->Post([self, channels] {
    for (const auto& ch : channels) ch->DeliverClose();
    self->Deliver(PeerConnectionState::kClosed);
    std::function<void(SignalingState)> sig;
    std::function<void(ICEConnectionState)> ice;
    {
      std::lock_guard lock(self->mu_);
      if (self->delivered_signaling_ != SignalingState::kClosed) sig = self->callbacks_.signaling;
      if (self->delivered_ice_ != ICEConnectionState::kClosed) ice = self->callbacks_.ice_connection;
    }
    self->delivered_signaling_ = SignalingState::kClosed;
    self->delivered_ice_ = ICEConnectionState::kClosed;
    if (ice) ice(ICEConnectionState::kClosed);
    if (sig) sig(SignalingState::kClosed);
  });
  executor_->Shutdown();
  executor_->Join();
  {
    std::lock_guard lock(mu_);
    channels_.clear();
    senders_.clear();
  }
  return base::Ok();
}

void Core::PostEvent(std::function<void(Core&)> fn) {
  auto self = shared_from_this();
  executor_->Post([self, fn = std::move(fn)] { fn(*self); });
}

void Core::PostGated(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (torn_down_ || verify_failed_) return;
  if (!verified_->load(std::memory_order_acquire)) {
    if (held_.size() < kMaxHeldEvents) held_.push_back(std::move(fn));
    return;
  }
  // Posting under the lock keeps held events ahead of later ones.
  executor_->Post(std::move(fn));
}

void Core::AdoptChannel(GstWebRTCDataChannel* dc) {
  std::shared_ptr<GstDataChannel> ch;
  {
    std::lock_guard lock(mu_);
    if (torn_down_ || channels_.contains(dc)) return;
    ch = std::make_shared<GstDataChannel>(weak_from_this(), dc);
    channels_[dc] = ch;
  }
  ch->Connect();
}

void Core::OnRemoteChannel(GstWebRTCDataChannel* dc) {
  AdoptChannel(dc);
  std::shared_ptr<GstDataChannel> ch;
  {
    std::lock_guard lock(mu_);
    auto it = channels_.find(dc);
    if (it == channels_.end()) return;
    ch = it->second;
  }
  auto self = shared_from_this();
  PostGated([self, ch] {
    std::function<void(std::shared_ptr<DataChannel>)> cb;
    {
      std::lock_guard lock(self->mu_);
      if (self->torn_down_) return;
      cb = self->callbacks_.data_channel;
    }
    if (cb) cb(ch);
  });
}

void Core::OnBusMessage(GstMessage* msg) {
  if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_ERROR && GST_MESSAGE_TYPE(msg) != GST_MESSAGE_WARNING) return;
  GError* err = nullptr;
  const bool is_error = GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR;
  if (is_error) {
    gst_message_parse_error(msg, &err, nullptr);
  } else {
    gst_message_parse_warning(msg, &err, nullptr);
  }
  std::string text = err != nullptr && err->message != nullptr ? err->message : "unknown";
  std::string source = GST_MESSAGE_SRC(msg) != nullptr ? GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)) : "";
  g_clear_error(&err);
  PostEvent([is_error, text, source](Core& c) {
    auto l = c.log_.WithField("element", source).WithField("error", text);
    if (is_error) {
      l.Warn("WebRTC stack reported an error");
    } else {
      l.Debug("WebRTC stack reported a warning");
    }
  });
}

base::Result<Core::GstStructurePtr> Core::Await(const char* what,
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

std::string Core::Munge(const std::string& text) const {
  std::vector<sdp::MsidRewrite> rewrites;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : senders_) {
      if (s->Negotiable()) rewrites.push_back({s->SSRC(), s->Track().stream_id, s->WireTrackId()});
    }
  }
  return rewrites.empty() ? text : sdp::RewriteMsid(text, rewrites);
}

base::Result<SessionDescription> Core::CreateOffer(const OfferOptions& options) {
  std::lock_guard op(op_mu_);
  GstElement* webrtc = RefWebRTC();
  if (webrtc == nullptr) return base::Fail(ErrInvalidState());
  if (options.ice_restart) log_.Debug("ICE restart requested; the stack makes a plain offer");
  auto reply = Await("failed to create offer",
                     [&](GstPromise* p) { g_signal_emit_by_name(webrtc, "create-offer", nullptr, p); });
  gst_object_unref(webrtc);
  if (!reply) return base::Fail(reply.error());
  GstWebRTCSessionDescription* desc = nullptr;
  if (*reply == nullptr ||
      !gst_structure_get(reply->get(), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr) ||
      desc == nullptr) {
    return base::Fail("failed to create offer: no offer in the reply");
  }
  SessionDescription out{SDPType::kOffer, Munge(SdpText(desc))};
  std::lock_guard lock(mu_);
  if (last_created_ != nullptr) gst_webrtc_session_description_free(last_created_);
  last_created_ = desc;
  last_created_text_ = out.sdp;
  return out;
}

base::Result<SessionDescription> Core::CreateAnswer() {
  std::lock_guard op(op_mu_);
  GstElement* webrtc = RefWebRTC();
  if (webrtc == nullptr) return base::Fail(ErrInvalidState());
  auto reply = Await("failed to create answer",
                     [&](GstPromise* p) { g_signal_emit_by_name(webrtc, "create-answer", nullptr, p); });
  gst_object_unref(webrtc);
  if (!reply) return base::Fail(reply.error());
  GstWebRTCSessionDescription* desc = nullptr;
  if (*reply == nullptr ||
      !gst_structure_get(reply->get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr) ||
      desc == nullptr) {
    return base::Fail("failed to create answer: no answer in the reply");
  }
  SessionDescription out{SDPType::kAnswer, Munge(SdpText(desc))};
  std::lock_guard lock(mu_);
  if (last_created_ != nullptr) gst_webrtc_session_description_free(last_created_);
  last_created_ = desc;
  last_created_text_ = out.sdp;
  return out;
}

base::Status Core::SetLocalDescription(const SessionDescription& d) {
  std::lock_guard op(op_mu_);
  GstElement* webrtc = RefWebRTC();
  if (webrtc == nullptr) return base::Fail(ErrInvalidState());
  GstWebRTCSessionDescription* desc = nullptr;
  {
    std::lock_guard lock(mu_);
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
  auto reply = Await("failed to set local description",
                     [&](GstPromise* p) { g_signal_emit_by_name(webrtc, "set-local-description", desc, p); });
  gst_webrtc_session_description_free(desc);
  gst_object_unref(webrtc);
  if (!reply) return base::Fail(reply.error());
  HookTransportsLocked();
  PostEvent([](Core& c) {
    c.HandleSignalingState();
    if (c.negotiation_pending_) c.HandleNegotiationNeeded(Negotiation::kRecheck);
  });
  return base::Ok();
}

base::Status Core::SetRemoteDescription(const SessionDescription& d) {
  std::lock_guard op(op_mu_);
  GstElement* webrtc = RefWebRTC();
  if (webrtc == nullptr) return base::Fail(ErrInvalidState());
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(d.sdp.c_str(), &msg) != GST_SDP_OK || msg == nullptr ||
      gst_sdp_message_medias_len(msg) == 0) {
    if (msg != nullptr) gst_sdp_message_free(msg);
    gst_object_unref(webrtc);
    return base::Fail("failed to set remote description: the SDP cannot be parsed");
  }
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(ToGst(d.type), msg);
  auto reply = Await("failed to set remote description", [&](GstPromise* p) {
    g_signal_emit_by_name(webrtc, "set-remote-description", desc, p);
  });
  gst_webrtc_session_description_free(desc);
  gst_object_unref(webrtc);
  if (!reply) return base::Fail(reply.error());
  std::string pem;
  {
    std::lock_guard lock(mu_);
    remote_sdp_ = d.sdp;
    pem = verified_pem_;
  }
  // A verified peer must keep its certificate: a new fingerprint would need a new handshake,
  // which the stack does not make.
  if (!pem.empty()) {
    if (auto ok = VerifyRemoteCertificate(pem, sdp::TransportFingerprints(sdp::Parse(d.sdp))); !ok) {
      PostEvent([err = ok.error()](Core& c) { c.FailVerification(err); });
      return base::Fail(base::Wrap(ok.error(), "failed to set remote description"));
    }
  }
  HookTransportsLocked();
  PostEvent([](Core& c) {
    c.HandleSignalingState();
    c.CheckTransports();
    if (c.negotiation_pending_) c.HandleNegotiationNeeded(Negotiation::kRecheck);
  });
  return base::Ok();
}

std::optional<SessionDescription> Core::Description(const char* property) const {
  GstElement* webrtc = RefWebRTC();
  if (webrtc == nullptr) return std::nullopt;
  GstWebRTCSessionDescription* desc = nullptr;
  g_object_get(webrtc, property, &desc, nullptr);
  gst_object_unref(webrtc);
  if (desc == nullptr) return std::nullopt;
  SessionDescription out{FromGst(desc->type), SdpText(desc)};
  gst_webrtc_session_description_free(desc);
  if (std::strcmp(property, "local-description") == 0) out.sdp = Munge(out.sdp);
  return out;
}

base::Status Core::AddICECandidate(const ICECandidateInit& c) {
  std::lock_guard op(op_mu_);
  GstElement* webrtc = RefWebRTC();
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
  GstElement* webrtc = RefWebRTC();
  if (webrtc == nullptr) return SignalingState::kClosed;
  GstWebRTCSignalingState s = GST_WEBRTC_SIGNALING_STATE_CLOSED;
  g_object_get(webrtc, "signaling-state", &s, nullptr);
  gst_object_unref(webrtc);
  return FromGst(s);
}

ICEConnectionState Core::GetICEConnectionState() const {
  GstElement* webrtc = RefWebRTC();
  if (webrtc == nullptr) return ICEConnectionState::kClosed;
  GstWebRTCICEConnectionState s = GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED;
  g_object_get(webrtc, "ice-connection-state", &s, nullptr);
  gst_object_unref(webrtc);
  return FromGst(s);
}

ICEGatheringState Core::GetICEGatheringState() const {
  GstElement* webrtc = RefWebRTC();
  if (webrtc == nullptr) return ICEGatheringState::kComplete;
  GstWebRTCICEGatheringState s = GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
  g_object_get(webrtc, "ice-gathering-state", &s, nullptr);
  gst_object_unref(webrtc);
  return FromGst(s);
}

PeerConnectionState Core::GetConnectionState() const {
  {
    std::lock_guard lock(mu_);
    if (closed_) return PeerConnectionState::kClosed;
    if (verify_failed_) return PeerConnectionState::kFailed;
  }
  GstElement* webrtc = RefWebRTC();
  if (webrtc == nullptr) return PeerConnectionState::kClosed;
  GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED;
  g_object_get(webrtc, "connection-state", &s, nullptr);
  gst_object_unref(webrtc);
  PeerConnectionState out = FromGst(s);
  if (out == PeerConnectionState::kConnected && !Verified()) out = PeerConnectionState::kConnecting;
  return out;
}

void Core::Deliver(PeerConnectionState s) {
  if (delivered_connection_ == s) return;
  delivered_connection_ = s;
  std::function<void(PeerConnectionState)> cb;
  {
    std::lock_guard lock(mu_);
    cb = callbacks_.connection;
  }
  if (cb) cb(s);
}

void Core::HandleConnectionState() {
  if (TornDown()) return;
  Deliver(GetConnectionState());
}

void Core::HandleSignalingState() {
  if (TornDown()) return;
  const SignalingState s = GetSignalingState();
  if (delivered_signaling_ == s) return;
  delivered_signaling_ = s;
  std::function<void(SignalingState)> cb;
  {
    std::lock_guard lock(mu_);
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
    std::lock_guard lock(mu_);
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
    std::lock_guard lock(mu_);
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
    std::lock_guard lock(mu_);
    cb = callbacks_.ice_candidate;
  }
  if (cb) cb(c);
}

bool Core::NegotiationStillNeeded() {
  auto local = Description("local-description");
  if (!local) return true;
  const sdp::View view = sdp::Parse(local->sdp);
  std::vector<std::shared_ptr<GstSender>> senders;
  bool has_channels = false;
  {
    std::lock_guard lock(mu_);
    senders = senders_;
    has_channels = !channels_.empty();
  }
  if (has_channels && std::none_of(view.media.begin(), view.media.end(),
                                   [](const sdp::MediaSection& m) { return m.kind == "application"; })) {
    return true;
  }
  for (const auto& s : senders) {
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
    std::lock_guard lock(mu_);
    if (channels_.empty() && senders_.empty()) return;
  }
  negotiation_pending_ = false;
  const bool removal = removal_pending_;
  removal_pending_ = false;
  // A change that came in while an offer was out may already be in the answered description;
  // webrtcbin also raises one change twice. A removal always needs a new offer.
  if (why == Negotiation::kRecheck && !removal && !NegotiationStillNeeded()) return;
  std::function<void()> cb;
  {
    std::lock_guard lock(mu_);
    cb = callbacks_.negotiation_needed;
  }
  if (cb) cb();
}

void Core::HookTransportsLocked() {
  GstElement* webrtc = RefWebRTC();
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
      std::lock_guard lock(mu_);
      known = torn_down_ || std::any_of(transports_.begin(), transports_.end(),
                                        [&](const HookedTransport& h) { return h.transport == dtls; });
    }
    if (known) {
      gst_object_unref(dtls);
      continue;
    }
    gulong h = g_signal_connect_data(dtls, "notify::state", G_CALLBACK(OnTransportStateCb), new CoreRef(self),
                                     DeleteBoxed<CoreRef>, static_cast<GConnectFlags>(0));
    std::lock_guard lock(mu_);
    transports_.push_back({dtls, h});
  }
  PostEvent([](Core& c) { c.CheckTransports(); });
}

void Core::CheckTransports() {
  std::vector<GstWebRTCDTLSTransport*> transports;
  std::string remote;
  {
    std::lock_guard lock(mu_);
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
    FailVerification(*failure);
    return;
  }
  if (verified_pem.empty()) return;
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mu_);
    verified_pem_ = verified_pem;
    verified_->store(true, std::memory_order_release);
    held.swap(held_);
    for (auto& fn : held) executor_->Post(std::move(fn));
  }
  log_.Debug("Remote DTLS certificate matches the remote description");
  HandleConnectionState();
}

void Core::FailVerification(const base::Error& err) {
  {
    std::lock_guard lock(mu_);
    if (torn_down_ || verify_failed_) return;
    verify_failed_ = true;
    held_.clear();
  }
  verified_->store(false, std::memory_order_release);
  log_.WithError(err).Error("Remote peer failed DTLS certificate verification; closing the connection");
  {
    std::lock_guard op(op_mu_);
    TeardownLocked();
  }
  Deliver(PeerConnectionState::kFailed);
}

base::Result<std::shared_ptr<RTPSender>> Core::AddTrack(const TrackInit& track) {
  std::lock_guard op(op_mu_);
  GstElement* webrtc = RefWebRTC();
  if (webrtc == nullptr) return base::Fail(ErrInvalidState());
  std::uint32_t ssrc = 0;
  while (ssrc == 0) ssrc = base::RandomUint32();
  const std::string kind(KindOf(track.codec));

  if (!IsRegistered(track.codec)) {
    gst_object_unref(webrtc);
    auto sender = std::make_shared<GstSender>(track, ssrc, false, verified_);
    log_.WithField("codec", track.codec.mime_type)
        .Debug("Codec cannot be negotiated; the track sends nothing");
    std::lock_guard lock(mu_);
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
        std::lock_guard lock(mu_);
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
  g_object_set(appsrc, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE, "caps", gcaps,
               "max-buffers", kAppSrcMaxBuffers, "max-bytes", kAppSrcMaxBytes, "block", FALSE, nullptr);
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
    std::lock_guard lock(mu_);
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
    std::lock_guard lock(mu_);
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
  gst_object_unref(pipeline);
  gst_object_unref(webrtc);
  log_.WithField("codec", track.codec.mime_type)
      .WithField("payload_type", caps.payload_type)
      .WithField("answering", mline.has_value())
      .Debug("Track added");
  {
    std::lock_guard lock(mu_);
    senders_.push_back(sender);
  }
  HookTransportsLocked();
  if (!mline && !Description("local-description")) {
    PostEvent([](Core& c) { c.HandleNegotiationNeeded(Negotiation::kStack); });
  }
  return std::shared_ptr<RTPSender>(sender);
}

base::Status Core::RemoveTrack(const std::shared_ptr<RTPSender>& sender) {
  std::lock_guard op(op_mu_);
  std::shared_ptr<GstSender> ours;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  {
    std::lock_guard lock(mu_);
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
  if (p.transceiver != nullptr) gst_object_unref(p.transceiver);
  if (pipeline != nullptr) gst_object_unref(pipeline);
  if (webrtc != nullptr) gst_object_unref(webrtc);
  // Releasing a pad does not make webrtcbin ask for negotiation; the media line must go inactive.
  if (ours->Negotiable()) PostEvent([](Core& c) { c.HandleNegotiationNeeded(Negotiation::kRemoval); });
  return base::Ok();
}

base::Result<std::shared_ptr<DataChannel>> Core::CreateDataChannel(const std::string& label,
                                                                   const DataChannelInit& init) {
  std::lock_guard op(op_mu_);
  if (label.size() > 65535) return base::Fail("failed to create data channel: label too long");
  if (init.max_retransmits && init.max_packet_life_time) {
    return base::Fail("failed to create data channel: both max retransmits and max packet life time given");
  }
  GstElement* webrtc = RefWebRTC();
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
    std::lock_guard lock(mu_);
    if (auto it = channels_.find(dc); it != channels_.end()) ch = it->second;
  }
  gst_object_unref(dc);
  if (!ch) return base::Fail("failed to create data channel");
  HookTransportsLocked();
  if (!Description("local-description"))
    PostEvent([](Core& c) { c.HandleNegotiationNeeded(Negotiation::kStack); });
  return std::shared_ptr<DataChannel>(ch);
}

class GstPeerConnection final : public PeerConnection {
 public:
  explicit GstPeerConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~GstPeerConnection() override { (void)core_->Close(); }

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
  base::Status Close() override { return core_->Close(); }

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
  if (auto ok = InitGStreamer(); !ok) return base::Fail(ok.error());
  const std::string name = fmt::format("pc{}", g_peer_counter.fetch_add(1));
  auto core = std::make_shared<Core>(
      config, logger.WithField("component", "webrtc_peer_connection").WithField("peer", name), name);
  if (auto ok = core->Start(); !ok) {
    (void)core->Close();
    return base::Fail(ok.error());
  }
  return std::shared_ptr<PeerConnection>(std::make_shared<GstPeerConnection>(core));
}

int LiveWebRTCBinCount() { return g_live_webrtcbins.load(); }

}  // namespace corvane::media::webrtc
