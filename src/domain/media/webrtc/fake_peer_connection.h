// An in-process PeerConnection for unit tests: no network, states driven by the test, every call
// recorded. Callbacks run on the fake's own serial executor, as with the real stack; Flush()
// waits until the ones raised so far have run.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/serial_executor.h"
#include "domain/media/webrtc/peer_connection.h"

namespace corvane::media::webrtc {

class FakePeerConnection;

class FakeDataChannel final : public DataChannel, public std::enable_shared_from_this<FakeDataChannel> {
 public:
  FakeDataChannel(std::weak_ptr<FakePeerConnection> pc, std::string label, DataChannelInit init,
                  std::uint16_t id);

  std::string Label() const override { return label_; }
  std::optional<std::uint16_t> ID() const override { return id_; }
  DataChannelState ReadyState() const override;
  base::Status Send(std::span<const std::uint8_t> data) override;
  base::Status SendText(std::string_view text) override;
  void Close() override;
  std::uint64_t BufferedAmount() const override;
  void OnOpen(std::function<void()> handler) override;
  void OnClose(std::function<void()> handler) override;
  void OnMessage(std::function<void(const DataChannelMessage&)> handler) override;

  // Test side.
  const DataChannelInit& Init() const { return init_; }
  void Open();                               // state open, open handler raised
  void RemoteClose();                        // state closed, close handler raised
  void Receive(DataChannelMessage message);  // message handler raised
  std::vector<DataChannelMessage> Sent() const;
  void FailSends(std::optional<base::Error> err);
  // What BufferedAmount reports from now on (a peer that reads slowly); sends still succeed.
  void SetBufferedAmount(std::uint64_t bytes);

 private:
  void raise(std::function<void()> fn);

  std::weak_ptr<FakePeerConnection> pc_;
  const std::string label_;
  const DataChannelInit init_;
  const std::uint16_t id_;
  mutable std::mutex mu_;
  DataChannelState state_ = DataChannelState::kConnecting;
  std::function<void()> on_open_;
  std::function<void()> on_close_;
  std::function<void(const DataChannelMessage&)> on_message_;
  std::vector<DataChannelMessage> sent_;
  std::optional<base::Error> send_error_;
  std::uint64_t buffered_ = 0;
};

class FakeRTPSender final : public RTPSender {
 public:
  FakeRTPSender(TrackInit track, std::uint32_t ssrc, bool negotiable)
      : track_(std::move(track)), ssrc_(ssrc), negotiable_(negotiable) {}
  std::uint32_t SSRC() const override { return ssrc_; }
  const TrackInit& Track() const override { return track_; }
  bool Negotiable() const override { return negotiable_; }
  std::optional<std::string> Refusal() const override;
  base::Status WriteRTP(std::span<const std::uint8_t> packet) override;
  std::uint64_t PacketsSent() const override;
  std::uint64_t PacketsDropped() const override;
  void OnKeyFrameRequest(std::function<void()> handler) override;

  // The remote side asks for a key frame: the handler runs on the caller's thread.
  void RemoteRequestsKeyFrame();
  // Packets sent (before the stack's own header changes).
  std::vector<std::vector<std::uint8_t>> Packets() const;
  // Every valid packet handed to WriteRTP, sent or dropped.
  std::vector<std::vector<std::uint8_t>> Written() const;
  bool Removed() const;
  void MarkRemoved();
  void FailWrites(std::optional<base::Error> err);
  // What Refusal() answers from now on (as after an answer that refused the media line or not).
  void SetRefusal(std::optional<std::string> reason);

 private:
  const TrackInit track_;
  const std::uint32_t ssrc_;
  const bool negotiable_;
  mutable std::mutex mu_;
  std::optional<std::string> refusal_;
  std::vector<std::vector<std::uint8_t>> packets_;
  std::vector<std::vector<std::uint8_t>> written_;
  std::uint64_t dropped_ = 0;
  bool removed_ = false;
  std::optional<base::Error> write_error_;
  std::function<void()> on_key_frame_;
};

class FakePeerConnection final : public PeerConnection,
                                 public std::enable_shared_from_this<FakePeerConnection> {
 public:
  static std::shared_ptr<FakePeerConnection> Make(PeerConnectionConfig config = {});
  ~FakePeerConnection() override;

  base::Result<SessionDescription> CreateOffer(const OfferOptions& options = {}) override;
  base::Result<SessionDescription> CreateAnswer() override;
  base::Status SetLocalDescription(const SessionDescription& d) override;
  base::Status SetRemoteDescription(const SessionDescription& d) override;
  std::optional<SessionDescription> LocalDescription() const override;
  std::optional<SessionDescription> RemoteDescription() const override;
  base::Status AddICECandidate(const ICECandidateInit& c) override;
  SignalingState GetSignalingState() const override;
  ICEConnectionState GetICEConnectionState() const override;
  ICEGatheringState GetICEGatheringState() const override;
  PeerConnectionState GetConnectionState() const override;
  base::Result<std::shared_ptr<RTPSender>> AddTrack(const TrackInit& track) override;
  base::Status RemoveTrack(const std::shared_ptr<RTPSender>& sender) override;
  base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(std::string label,
                                                               const DataChannelInit& init = {}) override;
  void OnICECandidate(std::function<void(const std::optional<ICECandidateInit>&)> h) override;
  void OnNegotiationNeeded(std::function<void()> h) override;
  void OnSignalingStateChange(std::function<void(SignalingState)> h) override;
  void OnICEConnectionStateChange(std::function<void(ICEConnectionState)> h) override;
  void OnICEGatheringStateChange(std::function<void(ICEGatheringState)> h) override;
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> h) override;
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> h) override;
  base::Status Close() override;

  // ---- test side ----
  const PeerConnectionConfig& Config() const { return config_; }
  // Waits until every callback raised so far has run.
  void Flush();
  void SetConnectionState(PeerConnectionState s);
  bool RemotePeerLeft() const override { return remote_left_.load(); }
  void SetRemotePeerLeft(bool left) { remote_left_ = left; }
  void SetICEConnectionState(ICEConnectionState s);
  void SetICEGatheringState(ICEGatheringState s);
  void EmitLocalCandidate(const std::optional<ICECandidateInit>& c);
  void EmitNegotiationNeeded();
  std::shared_ptr<FakeDataChannel> RemoteOpensChannel(const std::string& label);

  // Decides AddICECandidate once a remote description is set (default: accept).
  void SetCandidateHandler(std::function<base::Status(const ICECandidateInit&)> handler);
  // The next call of that operation fails with `err`.
  enum class Op {
    kCreateOffer,
    kCreateAnswer,
    kSetLocal,
    kSetRemote,
    kAddTrack,
    kRemoveTrack,
    kCreateDataChannel,
    kClose
  };
  void FailNext(Op op, base::Error err);

  std::vector<ICECandidateInit> AddedCandidates() const;
  std::vector<std::shared_ptr<FakeRTPSender>> Senders() const;
  std::vector<std::shared_ptr<FakeDataChannel>> Channels() const;
  int OffersCreated() const;
  std::vector<OfferOptions> OfferOptionsSeen() const;
  int CloseCalls() const;

  // Runs `fn` on the fake's executor (callbacks of data channels use it too).
  void Raise(std::function<void()> fn);

 private:
  std::atomic<bool> remote_left_{false};
  explicit FakePeerConnection(PeerConnectionConfig config);
  std::optional<base::Error> takeFailure(Op op);
  std::string makeSdp(SDPType type) const;
  void setSignaling(SignalingState s);

  const PeerConnectionConfig config_;
  base::SerialExecutor executor_{"fake-peer"};
  mutable std::mutex mu_;
  SignalingState signaling_ = SignalingState::kStable;
  ICEConnectionState ice_ = ICEConnectionState::kNew;
  ICEGatheringState gathering_ = ICEGatheringState::kNew;
  PeerConnectionState connection_ = PeerConnectionState::kNew;
  std::optional<SessionDescription> local_;
  std::optional<SessionDescription> remote_;
  std::optional<SessionDescription> pending_local_;
  std::optional<SessionDescription> pending_remote_;
  int version_ = 0;
  int offers_ = 0;
  int close_calls_ = 0;
  bool closed_ = false;
  std::vector<OfferOptions> offer_options_;
  std::vector<ICECandidateInit> candidates_;
  std::vector<std::shared_ptr<FakeRTPSender>> senders_;
  std::vector<std::shared_ptr<FakeDataChannel>> channels_;
  std::vector<std::pair<Op, base::Error>> failures_;
  std::function<base::Status(const ICECandidateInit&)> candidate_handler_;
  std::function<void(const std::optional<ICECandidateInit>&)> on_candidate_;
  std::function<void()> on_negotiation_;
  std::function<void(SignalingState)> on_signaling_;
  std::function<void(ICEConnectionState)> on_ice_;
  std::function<void(ICEGatheringState)> on_gathering_;
  std::function<void(PeerConnectionState)> on_connection_;
  std::function<void(std::shared_ptr<DataChannel>)> on_data_channel_;
  std::uint16_t next_channel_id_ = 0;
};

// Makes FakePeerConnections and keeps them for the test to drive.
class FakePeerConnectionFactory final : public PeerConnectionFactory {
 public:
  base::Result<std::shared_ptr<PeerConnection>> Create(const PeerConnectionConfig& config,
                                                       const logging::Logger& logger) override;
  std::vector<std::shared_ptr<FakePeerConnection>> Made() const;
  void FailNext(base::Error err);
  // Runs on each connection made, before it is handed out (e.g. to arm FailNext).
  void OnMake(std::function<void(const std::shared_ptr<FakePeerConnection>&)> hook);

 private:
  mutable std::mutex mu_;
  std::function<void(const std::shared_ptr<FakePeerConnection>&)> on_make_;
  std::vector<std::shared_ptr<FakePeerConnection>> made_;
  std::optional<base::Error> failure_;
};

}  // namespace corvane::media::webrtc
