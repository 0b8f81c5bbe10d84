// Private to the webrtcbin implementation of PeerConnection (gst_*.cpp).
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
#pragma once

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API 1
#endif
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/random.h"
#include "base/rate_limiter.h"
#include "base/serial_executor.h"
#include "domain/media/webrtc/codec_table.h"
#include "domain/media/webrtc/peer_connection.h"
#include "infrastructure/logging/logger.h"

namespace corvane::media::webrtc::gst {

// webrtcbin elements made and not yet finalised.
extern std::atomic<int> g_live_webrtcbins;
// Senders' packet pools made and not yet finalised.
extern std::atomic<int> g_live_packet_pools;

// Calls `fn` on every element in `bin`, at any depth, that the factory `factory_name` made.
void ForEachElementMadeBy(GstElement* bin, const char* factory_name,
                          const std::function<void(GstElement*)>& fn);

// Events kept for a handler that is not set yet, and events held back before verification.
inline constexpr std::size_t kMaxPendingMessages = 1024;
inline constexpr std::size_t kMaxHeldEvents = 4096;
// Messages of one data channel received and not yet handed to its handler (queued, held or kept),
// and their bytes: beyond either, a message is dropped and counted.
inline constexpr std::size_t kMaxInboundMessages = kMaxPendingMessages;
inline constexpr std::size_t kMaxInboundBytes = 1024 * 1024;
// Bounded appsrc queue: writes never block, the oldest packets go first.
inline constexpr guint64 kAppSrcMaxBuffers = 256;
inline constexpr guint64 kAppSrcMaxBytes = 512 * 1024;
// Each sender's packets go out in buffers of its own pool, reused once the stack is done with
// them; a larger packet, or one written while all are out, gets a buffer of its own.
inline constexpr guint kPooledPacketSize = 1500;
// Packets a sender holds until the connection is verified.
inline constexpr std::size_t kMaxHeldPackets = 4096;
inline constexpr std::uint64_t kMaxHeldBytes = 4 * 1024 * 1024;
inline constexpr guint kPooledPackets = 512;

template <typename T>
void DeleteBoxed(gpointer data, GClosure*) {
  delete static_cast<T*>(data);
}

// ---- conversions (gst_conversions.cpp) ----

// The error text of a promise reply; empty when it carries none.
std::string ErrorText(const GstStructure* reply);
std::string SdpText(const GstWebRTCSessionDescription* d);
SDPType FromGst(GstWebRTCSDPType t);
GstWebRTCSDPType ToGst(SDPType t);
SignalingState FromGst(GstWebRTCSignalingState s);
ICEConnectionState FromGst(GstWebRTCICEConnectionState s);
ICEGatheringState FromGst(GstWebRTCICEGatheringState s);
PeerConnectionState FromGst(GstWebRTCPeerConnectionState s);
// Caps fields that webrtcbin reads itself; an fmtp key of a remote offer must not set them.
bool SafeFmtpKey(std::string_view key);
GstCaps* ToGstCaps(const RtpCaps& c);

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

// The promise's change function; `data` is a heap shared_ptr<PromiseWaiter>.
void OnPromiseChanged(GstPromise* promise, gpointer data);
void DestroyWaiter(gpointer data);

class Core;

// ---- data channel (gst_data_channel.cpp) ----

class GstDataChannel final : public DataChannel, public std::enable_shared_from_this<GstDataChannel> {
 public:
  GstDataChannel(std::weak_ptr<Core> core, GstWebRTCDataChannel* dc);  // takes a ref
  ~GstDataChannel() override { Release(); }

  // A remote peer's channel is prepared before its label is known: read until it is.
  std::string Label() const override;
  // The stack's channel this one was made for (not a reference; never dereferenced).
  GstWebRTCDataChannel* Key() const { return key_; }
  std::shared_ptr<Core> Connection() const { return core_.lock(); }
  std::optional<std::uint16_t> ID() const override;
  DataChannelState ReadyState() const override;
  base::Status Send(std::span<const std::uint8_t> data) override;
  base::Status SendText(std::string_view text) override;
  void Close() override;
  std::uint64_t BufferedAmount() const override;
  void OnOpen(std::function<void()> handler) override;
  void OnClose(std::function<void()> handler) override;
  void OnMessage(std::function<void(const DataChannelMessage&)> handler) override;

  // Connects our handlers to the channel's signals (on the thread that prepares the channel).
  void Connect();
  // GStreamer side: hands the event to the connection, held back until verified.
  void FromStack(std::function<void(GstDataChannel&)> event);
  // GStreamer side: a received message, dropped when the channel's inbound bounds are reached.
  void MessageFromStack(DataChannelMessage message);
  // Executor side: one event each.
  void DeliverOpen();
  void DeliverClose();
  // Releases the message's share of the inbound bounds once it has been handed on or dropped.
  struct Inbound;
  void DeliverMessage(DataChannelMessage message, std::shared_ptr<Inbound> ticket);
  // Disconnects and drops the channel (after the pipeline stopped, or once it has closed).
  void Release();
  // The element that feeds the channel's outgoing stream into the stack (a reference, or null):
  // the stack keeps it, and its streaming thread, for the connection's life.
  void NoteSource(GstElement* source);
  // Once the channel has closed and the stack has unlinked it: stops that element (and its
  // thread). One still linked is left alone.
  void StopSource();

 private:
  GstWebRTCDataChannel* ref() const;
  // `dc`'s state, "open" only once the peer is verified.
  DataChannelState StateOf(GstWebRTCDataChannel* dc) const;

  struct Budget {
    std::atomic<std::size_t> messages{0};
    std::atomic<std::size_t> bytes{0};
    std::atomic<std::uint64_t> dropped{0};
  };

  std::weak_ptr<Core> core_;
  GstWebRTCDataChannel* const key_;
  mutable std::string label_;  // guarded by mu_
  const std::shared_ptr<Budget> budget_ = std::make_shared<Budget>();
  base::RateLimiter drop_log_;
  mutable base::Mutex mu_;
  GstWebRTCDataChannel* dc_ = nullptr;
  GstElement* source_ = nullptr;
  std::vector<gulong> handlers_;
  std::function<void()> on_open_;
  std::function<void()> on_close_;
  std::function<void(const DataChannelMessage&)> on_message_;
  bool open_pending_ = false;
  bool close_pending_ = false;
  bool open_delivered_ = false;
  bool close_delivered_ = false;
  std::deque<std::pair<DataChannelMessage, std::shared_ptr<Inbound>>> pending_messages_;
};

// ---- sender (gst_sender.cpp) ----

// Admits one key-frame request per kKeyFrameRequestInterval: the first always, then the first that
// comes at least that long after the last admitted one. Not thread-safe; time is passed in.
class KeyFrameRequestGate {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  bool Admit(TimePoint now) {
    if (last_ && now - *last_ < kKeyFrameRequestInterval) return false;
    last_ = now;
    return true;
  }

 private:
  std::optional<TimePoint> last_;
};

class GstSender final : public RTPSender {
 public:
  GstSender(TrackInit track, std::uint32_t ssrc, bool negotiable, std::shared_ptr<std::atomic<bool>> verified)
      : track_(std::move(track)), ssrc_(ssrc), negotiable_(negotiable), verified_(std::move(verified)) {
    seq_offset_ = static_cast<std::uint16_t>(base::RandomUint32());
    if (negotiable_) pool_ = newPacketPool();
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
  void OnKeyFrameRequest(std::function<void()> handler) override {
    base::MutexLock lock(mu_);
    on_key_frame_ = std::move(handler);
  }

  // Watches the appsrc's pad for the key-frame requests webrtcbin's RTP session sends upstream
  // (GstForceKeyUnit) when the remote side asks with a PLI or FIR for this sender's SSRC.
  static void WatchKeyFrameRequests(const std::shared_ptr<GstSender>& sender, const std::weak_ptr<Core>& core,
                                    GstPad* appsrc_pad);
  // Stack side: whether a request now passes the gate (never once removed).
  bool AdmitKeyFrameRequest();
  // Executor side: raises the request unless removed.
  void DeliverKeyFrameRequest();
  // Once the connection is verified: hands the packets held until then to the stack, in order.
  void SendHeld();

  // REQUIRES: the connection's operation lock is held.
  void Bind(GstElement* appsrc, GstPad* pad, GstWebRTCRTPTransceiver* transceiver, int payload_type) {
    base::MutexLock lock(mu_);
    appsrc_ = appsrc;
    pad_ = pad;
    transceiver_ = transceiver;
    payload_type_ = payload_type;
  }
  GstWebRTCRTPTransceiver* Transceiver() const {
    base::MutexLock lock(mu_);
    return transceiver_ != nullptr ? GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(transceiver_)) : nullptr;
  }
  bool Removed() const {
    base::MutexLock lock(mu_);
    return removed_;
  }
  // The remote side refused this sender's media line in an answer (port 0 or inactive): it is
  // settled and asks for no new offer. Marks it; true only for the first mark.
  bool MarkRejected(const std::string& reason) {
    base::MutexLock lock(mu_);
    refusal_ = reason;
    return !rejected_.exchange(true);
  }
  void ClearRejected() {
    base::MutexLock lock(mu_);
    refusal_.reset();
    rejected_ = false;
  }
  bool Rejected() const { return rejected_.load(); }
  std::optional<std::string> Refusal() const override {
    base::MutexLock lock(mu_);
    return refusal_;
  }
  // Stops sending and hands back the GStreamer objects for the caller to unlink and release. The
  // packet pool is let go at once: the connection keeps a removed sender listed for its media
  // line's facts, and its track may hold it for a while yet.
  struct Parts {
    GstElement* appsrc = nullptr;
    GstPad* pad = nullptr;
    GstWebRTCRTPTransceiver* transceiver = nullptr;
  };
  Parts Detach() {
    Parts p;
    GstBufferPool* pool = nullptr;
    std::deque<GstBuffer*> held;
    {
      base::MutexLock lock(mu_);
      removed_ = true;
      p = {appsrc_, pad_, transceiver_};
      appsrc_ = nullptr;
      pad_ = nullptr;
      transceiver_ = nullptr;
      pool = std::exchange(pool_, nullptr);
      held.swap(held_);
      held_bytes_ = 0;
    }
    for (GstBuffer* b : held) gst_buffer_unref(b);
    if (pool != nullptr) {
      // Buffers still in the stack hold the pool and are freed when they come back.
      gst_buffer_pool_set_active(pool, FALSE);
      gst_object_unref(pool);
    }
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
  static GstBufferPool* newPacketPool();
  // A writable buffer of `size` bytes, from `pool` when it can.
  static GstBuffer* newBuffer(GstBufferPool* pool, std::size_t size);

  std::string wire_track_id_;
  std::shared_ptr<std::atomic<bool>> verified_;
  mutable base::Mutex mu_;
  GstBufferPool* pool_ CORVANE_GUARDED_BY(mu_) = nullptr;  // until detached
  GstElement* appsrc_ CORVANE_GUARDED_BY(mu_) = nullptr;
  GstPad* pad_ CORVANE_GUARDED_BY(mu_) = nullptr;
  GstWebRTCRTPTransceiver* transceiver_ CORVANE_GUARDED_BY(mu_) = nullptr;
  int payload_type_ CORVANE_GUARDED_BY(mu_) = 0;
  bool removed_ CORVANE_GUARDED_BY(mu_) = false;
  // Packets written before the connection was verified, oldest first, ready for the appsrc: a
  // starting viewer's first key frame is written then (the answer has just come) and must not be
  // lost, since a camera may send no other. Bounded; the oldest go first.
  std::deque<GstBuffer*> held_ CORVANE_GUARDED_BY(mu_);
  std::uint64_t held_bytes_ CORVANE_GUARDED_BY(mu_) = 0;
  // Taken for a whole write, before mu_, so held packets go out before any later one.
  base::Mutex push_mu_;
  std::uint16_t seq_offset_ = 0;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> rejected_{false};
  std::optional<std::string> refusal_ CORVANE_GUARDED_BY(mu_);
  std::function<void()> on_key_frame_ CORVANE_GUARDED_BY(mu_);
  KeyFrameRequestGate key_frame_gate_ CORVANE_GUARDED_BY(mu_);
};

// ---- connection ----

struct Callbacks {
  std::function<void(const std::optional<ICECandidateInit>&)> ice_candidate;
  std::function<void()> negotiation_needed;
  std::function<void(SignalingState)> signaling;
  std::function<void(ICEConnectionState)> ice_connection;
  std::function<void(ICEGatheringState)> ice_gathering;
  std::function<void(PeerConnectionState)> connection;
  std::function<void(std::shared_ptr<DataChannel>)> data_channel;
  std::function<bool(const std::string&)> accept_channel;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(PeerConnectionConfig config, logging::Logger logger, std::string name)
      : config_(std::move(config)),
        log_(std::move(logger)),
        name_(std::move(name)),
        executor_(std::make_unique<base::SerialExecutor>(name_)) {}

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
    base::MutexLock lock(mu_);
    callbacks_.*member = std::move(f);
  }

  // From GStreamer threads.
  void PostEvent(std::function<void(Core&)> fn);
  void PostGated(std::function<void()> fn);
  void AdoptChannel(GstWebRTCDataChannel* dc);
  void OnRemoteChannel(GstWebRTCDataChannel* dc);
  // A channel the stack closed: it leaves the connection, and its signals and reference are let
  // go, so the stack can free what it holds for it while the connection lives.
  void ForgetChannel(const std::shared_ptr<GstDataChannel>& ch);
  // The element linked to the stack's SCTP encoder for `dc`'s stream (a reference), or null.
  GstElement* SourceFeeding(GstWebRTCDataChannel* dc) const;
  // The stack's SCTP transport is closed, or its encoder failed to write (what a peer's abort of
  // the association leaves: the stack keeps the transport's state as it was).
  bool DataAssociationEnded() const;
  std::size_t ChannelCount() const {
    base::MutexLock lock(mu_);
    return channels_.size();
  }
  void OnBusMessage(GstMessage* msg);

  bool Verified() const { return verified_->load(std::memory_order_acquire); }
  // The ICE agent's "upnp" property; nullopt once torn down.
  std::optional<bool> ICEAgentUsesUPnP() const;
  bool TornDown() const {
    base::MutexLock lock(mu_);
    return torn_down_;
  }
  const logging::Logger& Log() const { return log_; }

  // Executor side.
  // kTrack: a track added to a connection that has a local description. webrtcbin raises no
  // request of its own for it once an earlier answer refused a track (its flag stays set), so
  // the track asks itself; it is dropped when the description already carries the track.
  enum class Negotiation { kStack, kRemoval, kRecheck, kTrack };
  void HandleNegotiationNeeded(Negotiation why);
  void HandleLocalCandidate(unsigned mline, const std::string& line);
  void HandleSignalingState();
  void HandleICEConnectionState();
  void HandleGatheringState();
  void HandleConnectionState();
  void CheckTransports();

 private:
  using GstStructurePtr = std::unique_ptr<GstStructure, decltype(&gst_structure_free)>;
  base::Result<GstStructurePtr> await(const char* what, const std::function<void(GstPromise*)>& emit);
  GstElement* refWebRTC() const;
  // REQUIRES: op_mu_ held.
  void teardownLocked() CORVANE_REQUIRES(op_mu_);
  void hookTransportsLocked();
  bool negotiationStillNeeded();
  struct Rejection {
    std::shared_ptr<GstSender> sender;
    std::string mid;
    std::string reason;
  };
  // Why `msg` must not reach the stack as the remote description of `type` (sdp::RemoteOfferFault,
  // sdp::RemoteAnswerFault), against the current local description.
  std::optional<std::string> remoteFault(SDPType type, const GstSDPMessage* msg) const;
  // Marks the senders whose media lines `answer` refuses; returns those newly marked.
  std::vector<Rejection> markRejected(const std::string& answer);
  void logRejected(const std::vector<Rejection>& rejections) const;
  bool anyRejected() const;
  std::string munge(const std::string& text) const;
  void deliver(PeerConnectionState s);
  void failVerification(const base::Error& err);

  PeerConnectionConfig config_;
  logging::Logger log_;
  std::string name_;
  std::unique_ptr<base::SerialExecutor> executor_;
  std::shared_ptr<std::atomic<bool>> verified_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> sctp_failed_{false};

  // Serialises the operations that change the connection. Never held by GStreamer threads, and
  // never held while waiting for the executor.
  mutable base::Mutex op_mu_;

  // Guards everything below. A leaf lock: nothing is called out while it is held but
  // SerialExecutor::Post.
  mutable base::Mutex mu_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::vector<gulong> webrtc_handlers_;
  struct HookedTransport {
    GstWebRTCDTLSTransport* transport;
    gulong handler;
  };
  std::vector<HookedTransport> transports_;
  std::map<GstWebRTCDataChannel*, std::shared_ptr<GstDataChannel>> channels_;
  // The labels of the channels the remote peer holds open, while an accept check is set.
  std::map<std::string, GstWebRTCDataChannel*> remote_labels_;
  base::RateLimiter refusals_log_;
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
  // The stack could not make a thread (or change an element's state): the session has failed,
  // whatever webrtcbin's own state says later. On the executor's thread only.
  bool stack_failed_ = false;
  std::optional<SignalingState> delivered_signaling_;
  std::optional<ICEConnectionState> delivered_ice_;
  std::optional<ICEGatheringState> delivered_gathering_;
  bool negotiation_pending_ = false;
  bool removal_pending_ = false;
};

// Signal trampolines: user data is a heap weak_ptr, freed when the handler is disconnected.
using CoreRef = std::weak_ptr<Core>;

}  // namespace corvane::media::webrtc::gst
