// Our own face of the WebRTC stack: peer connections, data channels and sending RTP tracks.
//
// Every callback of a peer connection, and of its data channels and senders, runs on that peer
// connection's own serial executor, one at a time, in the order the stack raised them; never on a
// thread of the stack. Callbacks may call back into the peer connection, including its blocking
// operations. Setting a callback replaces the previous one of that kind.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "infrastructure/logging/logger.h"

namespace corvane::media::webrtc {

// States, with the WebRTC standard's names as their text form.
enum class SignalingState {
  kStable,
  kHaveLocalOffer,
  kHaveRemoteOffer,
  kHaveLocalPranswer,
  kHaveRemotePranswer,
  kClosed
};
enum class ICEConnectionState { kNew, kChecking, kConnected, kCompleted, kDisconnected, kFailed, kClosed };
enum class ICEGatheringState { kNew, kGathering, kComplete };
enum class PeerConnectionState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
enum class DataChannelState { kConnecting, kOpen, kClosing, kClosed };
enum class ICETransportPolicy { kAll, kRelay };

// "stable", "have-local-offer", ...; "checking", "completed", ...; "connecting", "open", ...
std::string_view ToString(SignalingState s);
std::string_view ToString(ICEConnectionState s);
std::string_view ToString(ICEGatheringState s);
std::string_view ToString(PeerConnectionState s);
std::string_view ToString(DataChannelState s);

enum class SDPType { kOffer, kPranswer, kAnswer, kRollback };
std::string_view ToString(SDPType t);  // "offer", "pranswer", "answer", "rollback"

struct SessionDescription {
  SDPType type = SDPType::kOffer;
  std::string sdp;
};

// The WebRTC standard's ICE candidate initialisation record. An empty `candidate` marks the end
// of the remote candidates.
struct ICECandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;

  // {"candidate", "sdpMid", "sdpMLineIndex", "usernameFragment"}, absent values as null.
  nlohmann::ordered_json ToJSON() const;
  // Reads the same keys; null or missing optional keys stay unset. Fails on wrong types.
  static base::Result<ICECandidateInit> FromJSON(const nlohmann::json& j);
};

// One ICE server entry of the configuration.
struct ICEServer {
  std::vector<std::string> urls;  // "stun:host:port", "turn:host:port[?transport=tcp]", "turns:..."
  std::string username;
  std::string credential;
  std::string credential_type = "password";
};

// How every peer connection is built. The stack bundles every media line on one transport and
// multiplexes RTCP with RTP; candidate pooling is not available.
struct PeerConnectionConfig {
  std::vector<ICEServer> ice_servers;
  ICETransportPolicy ice_transport_policy = ICETransportPolicy::kAll;
  // When not empty, host candidates come only from these local addresses (tests give
  // "127.0.0.1"); otherwise from every interface.
  std::vector<std::string> local_addresses;
  // UDP port range for ICE; 0 leaves it to the system.
  std::uint16_t min_port = 0;
  std::uint16_t max_port = 0;
  // Upper bound of one blocking operation (offer, answer, description).
  std::chrono::milliseconds operation_timeout{10000};
};

// A codec as a sending track offers it: MIME type ("video/H264"), clock rate, channels (0 = not
// stated) and the SDP fmtp line (may be empty).
struct CodecCapability {
  std::string mime_type;
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string sdp_fmtp_line;
};

// "video" when the MIME type's part before the first "/" is "video" (any case), else "audio".
std::string_view KindOf(const CodecCapability& codec);

// What a sending track is: its codec, track id and stream id (the browser's MediaStream id).
struct TrackInit {
  CodecCapability codec;
  std::string track_id;
  std::string stream_id;
};

// The refusal of a track added after the remote side refused another on the connection (its
// Refusal()), and of a join that only such tracks would carry.
inline constexpr std::string_view kNoLineBesideARefusedOne =
    "no new media line is offered on a connection with a refused one; the viewer must connect again";

// The sending side of one track on a peer connection. Thread-safe.
class RTPSender {
 public:
  virtual ~RTPSender() = default;

  // The SSRC every packet of this sender carries on the wire.
  virtual std::uint32_t SSRC() const = 0;
  virtual const TrackInit& Track() const = 0;
  // False for a codec the stack cannot negotiate: such a sender has no media line and every
  // write goes nowhere.
  virtual bool Negotiable() const = 0;
  // Why the remote side's latest answer refused this sender's media line ("media line refused
  // (port 0)", "media line inactive"), or why a track added after such a refusal got no media
  // line; nullopt while it is accepted or not yet answered. Set by the time SetRemoteDescription
  // of that answer (or AddTrack) returns.
  virtual std::optional<std::string> Refusal() const = 0;

  // Sends one RTP packet (header and payload as they travel). The sender sends its own copy with
  // its SSRC and negotiated payload type and with the sequence number moved by a fixed random
  // offset (gaps at the source stay gaps); the timestamp goes out as given. Never blocks:
  // before the connection is verified a packet is held (up to a bound, the oldest dropped first)
  // and sent once it is, so a starting viewer's first key frame is not lost to the handshake;
  // after removal a packet is dropped. The call succeeds either way; it fails only for a packet
  // that is not RTP.
  virtual base::Status WriteRTP(std::span<const std::uint8_t> packet) = 0;

  // Packets handed to the stack and packets dropped (removed, past the held bound, or queue full).
  virtual std::uint64_t PacketsSent() const = 0;
  virtual std::uint64_t PacketsDropped() const = 0;

  // Raised when the remote side asks for a key frame of this sender's stream (an RTCP Picture Loss
  // Indication or Full Intra Request naming its SSRC), at most once per kKeyFrameRequestInterval:
  // browsers repeat a request until a key frame comes, and the requests in between are dropped.
  // Raised only while the connection is verified and the sender not removed, on the connection's
  // serial executor like every callback (the stack's RTCP thread only posts it there).
  virtual void OnKeyFrameRequest(std::function<void()> handler) = 0;
};

// The shortest time between two key-frame requests a sender raises.
inline constexpr std::chrono::milliseconds kKeyFrameRequestInterval{500};

struct DataChannelInit {
  bool ordered = true;
  std::optional<std::uint16_t> max_retransmits;
  std::optional<std::uint16_t> max_packet_life_time;  // milliseconds
  std::string protocol;
};

struct DataChannelMessage {
  bool is_string = false;
  std::vector<std::uint8_t> data;
};

// One data channel. Events that arrive before their handler is set are kept and given to it
// when it is set. Thread-safe.
class DataChannel {
 public:
  virtual ~DataChannel() = default;

  virtual std::string Label() const = 0;
  // The SCTP stream id, once known.
  virtual std::optional<std::uint16_t> ID() const = 0;
  // Reports "open" only once the remote certificate has been verified.
  virtual DataChannelState ReadyState() const = 0;

  // One binary message / one text message. Fails with ErrDataChannelNotOpen() when the channel
  // is not open.
  virtual base::Status Send(std::span<const std::uint8_t> data) = 0;
  virtual base::Status SendText(std::string_view text) = 0;
  // Starts the closing handshake; a closed channel stays closed.
  virtual void Close() = 0;
  // Bytes of messages sent that the stack holds and has not yet handed to its transport: it
  // grows while the peer or its path takes less than is sent, and nothing else bounds it. 0 once
  // the channel is gone.
  virtual std::uint64_t BufferedAmount() const = 0;

  virtual void OnOpen(std::function<void()> handler) = 0;
  virtual void OnClose(std::function<void()> handler) = 0;
  virtual void OnMessage(std::function<void(const DataChannelMessage&)> handler) = 0;
};

struct OfferOptions {
  // The stack has no ICE restart; a restart offer is a plain re-offer with the same credentials.
  bool ice_restart = false;
};

// One peer connection. Operations are thread-safe; the blocking ones wait at most the
// configuration's operation time-out and must not be called from a thread of the stack.
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  virtual base::Result<SessionDescription> CreateOffer(const OfferOptions& options = {}) = 0;
  virtual base::Result<SessionDescription> CreateAnswer() = 0;
  virtual base::Status SetLocalDescription(const SessionDescription& description) = 0;
  virtual base::Status SetRemoteDescription(const SessionDescription& description) = 0;
  // The pending description when there is one, else the current one.
  virtual std::optional<SessionDescription> LocalDescription() const = 0;
  virtual std::optional<SessionDescription> RemoteDescription() const = 0;

  // Fails with ErrNoRemoteDescription() before a remote description is set and with
  // ErrInvalidState() once closed; an empty candidate line is accepted and ignored.
  virtual base::Status AddICECandidate(const ICECandidateInit& candidate) = 0;

  virtual SignalingState GetSignalingState() const = 0;
  virtual ICEConnectionState GetICEConnectionState() const = 0;
  virtual ICEGatheringState GetICEGatheringState() const = 0;
  // "connected" only once the remote certificate matches the remote description's fingerprint;
  // "failed" when it does not.
  virtual PeerConnectionState GetConnectionState() const = 0;

  // Adds a sending track. While a remote offer waits for its answer, the track takes a free
  // offered media line of its kind and codec, so the answer carries it; otherwise it gets a new
  // media line and negotiation is needed. Once an answer has refused one of the connection's
  // tracks, a track that would need a new media line gets none: it is not negotiable and its
  // Refusal() says so (the stack cannot offer a new line beside a refused one).
  virtual base::Result<std::shared_ptr<RTPSender>> AddTrack(const TrackInit& track) = 0;
  // Stops the sender; its media line stays in the description as inactive and negotiation is
  // needed.
  virtual base::Status RemoveTrack(const std::shared_ptr<RTPSender>& sender) = 0;

  virtual base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(std::string label,
                                                                       const DataChannelInit& init = {}) = 0;

  // A local candidate; std::nullopt once gathering has completed.
  virtual void OnICECandidate(std::function<void(const std::optional<ICECandidateInit>&)> handler) = 0;
  // Raised once per burst of changes, and only in the stable state: a change that comes while
  // an offer waits for its answer is raised when the connection is stable again.
  virtual void OnNegotiationNeeded(std::function<void()> handler) = 0;
  virtual void OnSignalingStateChange(std::function<void(SignalingState)> handler) = 0;
  virtual void OnICEConnectionStateChange(std::function<void(ICEConnectionState)> handler) = 0;
  virtual void OnICEGatheringStateChange(std::function<void(ICEGatheringState)> handler) = 0;
  virtual void OnConnectionStateChange(std::function<void(PeerConnectionState)> handler) = 0;
  // A channel the remote side opened.
  virtual void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) = 0;
  // Which data channels the remote peer may open, by label. One that `accept` refuses, or a second
  // one of a label the peer already holds open, is closed at once and never reaches OnDataChannel.
  // Unset (the default), every one is taken. `accept` runs on a thread of the stack.
  virtual void AcceptDataChannels(std::function<bool(const std::string& label)> accept) { (void)accept; }
  // Whether the remote peer has ended the connection's data association (a browser that closed
  // its connection or left its page does so at once, long before ICE notices). False while no
  // data association was ever up.
  virtual bool RemotePeerLeft() const { return false; }

  // Ends the connection: channels close, senders stop, the state becomes "closed" (raised to the
  // handler), and every resource of the stack is released. Idempotent.
  virtual base::Status Close() = 0;
};

// Builds peer connections; the seam through which tests put a fake in place of the stack.
class PeerConnectionFactory {
 public:
  virtual ~PeerConnectionFactory() = default;
  virtual base::Result<std::shared_ptr<PeerConnection>> Create(const PeerConnectionConfig& config,
                                                               const logging::Logger& logger) = 0;
};

// Errors compared by identity.
const base::Error& ErrNoRemoteDescription();  // "no remoteDescription set"
const base::Error& ErrInvalidState();         // "invalid state" (the connection is closed)
const base::Error& ErrDataChannelNotOpen();   // "data channel is not open"
const base::Error& ErrTimeout();              // "webrtc operation timed out"

}  // namespace corvane::media::webrtc
