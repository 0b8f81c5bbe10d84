#include "domain/media/webrtc/fake_peer_connection.h"

#include <fmt/format.h>

#include <condition_variable>
#include <future>

#include "base/random.h"
#include "domain/media/webrtc/codec_table.h"

namespace corvane::media::webrtc {

// ---- data channel ----

FakeDataChannel::FakeDataChannel(std::weak_ptr<FakePeerConnection> pc, std::string label,
                                 DataChannelInit init, std::uint16_t id)
    : pc_(std::move(pc)), label_(std::move(label)), init_(std::move(init)), id_(id) {}

DataChannelState FakeDataChannel::ReadyState() const {
  std::lock_guard lock(mu_);
  return state_;
}

base::Status FakeDataChannel::Send(std::span<const std::uint8_t> data) {
  std::lock_guard lock(mu_);
  if (send_error_) return base::Fail(*send_error_);
  if (state_ != DataChannelState::kOpen) return base::Fail(ErrDataChannelNotOpen());
  sent_.push_back({false, std::vector<std::uint8_t>(data.begin(), data.end())});
  return base::Ok();
}

base::Status FakeDataChannel::SendText(std::string_view text) {
  std::lock_guard lock(mu_);
  if (send_error_) return base::Fail(*send_error_);
  if (state_ != DataChannelState::kOpen) return base::Fail(ErrDataChannelNotOpen());
  sent_.push_back({true, std::vector<std::uint8_t>(text.begin(), text.end())});
  return base::Ok();
}

void FakeDataChannel::Close() {
  {
    std::lock_guard lock(mu_);
    if (state_ == DataChannelState::kClosed) return;
  }
  RemoteClose();
}

std::uint64_t FakeDataChannel::BufferedAmount() const {
  std::lock_guard lock(mu_);
  return buffered_;
}

void FakeDataChannel::SetBufferedAmount(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  buffered_ = bytes;
}

void FakeDataChannel::OnOpen(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  on_open_ = std::move(handler);
}
void FakeDataChannel::OnClose(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  on_close_ = std::move(handler);
}
void FakeDataChannel::OnMessage(std::function<void(const DataChannelMessage&)> handler) {
  std::lock_guard lock(mu_);
  on_message_ = std::move(handler);
}

void FakeDataChannel::raise(std::function<void()> fn) {
  if (auto pc = pc_.lock()) {
    pc->Raise(std::move(fn));
  } else {
    fn();
  }
}

void FakeDataChannel::Open() {
  {
    std::lock_guard lock(mu_);
    state_ = DataChannelState::kOpen;
  }
  auto self = shared_from_this();
  raise([self] {
    std::function<void()> cb;
    {
      std::lock_guard lock(self->mu_);
      cb = self->on_open_;
    }
    if (cb) cb();
  });
}

void FakeDataChannel::RemoteClose() {
  {
    std::lock_guard lock(mu_);
    if (state_ == DataChannelState::kClosed) return;
    state_ = DataChannelState::kClosed;
  }
  auto self = shared_from_this();
  raise([self] {
    std::function<void()> cb;
    {
      std::lock_guard lock(self->mu_);
      cb = self->on_close_;
    }
    if (cb) cb();
  });
}

void FakeDataChannel::Receive(DataChannelMessage message) {
  auto self = shared_from_this();
  raise([self, message = std::move(message)] {
    std::function<void(const DataChannelMessage&)> cb;
    {
      std::lock_guard lock(self->mu_);
      cb = self->on_message_;
    }
    if (cb) cb(message);
  });
}

std::vector<DataChannelMessage> FakeDataChannel::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void FakeDataChannel::FailSends(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  send_error_ = std::move(err);
}

// ---- sender ----

base::Status FakeRTPSender::WriteRTP(std::span<const std::uint8_t> packet) {
  if (packet.size() < 12 || (packet[0] >> 6) != 2) return base::Fail("invalid RTP packet");
  std::lock_guard lock(mu_);
  if (write_error_) return base::Fail(*write_error_);
  written_.emplace_back(packet.begin(), packet.end());
  if (removed_ || !negotiable_) {
    ++dropped_;
    return base::Ok();
  }
  packets_.emplace_back(packet.begin(), packet.end());
  return base::Ok();
}

std::uint64_t FakeRTPSender::PacketsSent() const {
  std::lock_guard lock(mu_);
  return packets_.size();
}
std::uint64_t FakeRTPSender::PacketsDropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}
std::vector<std::vector<std::uint8_t>> FakeRTPSender::Packets() const {
  std::lock_guard lock(mu_);
  return packets_;
}
std::vector<std::vector<std::uint8_t>> FakeRTPSender::Written() const {
  std::lock_guard lock(mu_);
  return written_;
}
bool FakeRTPSender::Removed() const {
  std::lock_guard lock(mu_);
  return removed_;
}
void FakeRTPSender::MarkRemoved() {
  std::lock_guard lock(mu_);
  removed_ = true;
}
void FakeRTPSender::FailWrites(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  write_error_ = std::move(err);
}
void FakeRTPSender::OnKeyFrameRequest(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  on_key_frame_ = std::move(handler);
}

void FakeRTPSender::RemoteRequestsKeyFrame() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    handler = on_key_frame_;
  }
  if (handler) handler();
}

std::optional<std::string> FakeRTPSender::Refusal() const {
  std::lock_guard lock(mu_);
  return refusal_;
}
void FakeRTPSender::SetRefusal(std::optional<std::string> reason) {
  std::lock_guard lock(mu_);
  refusal_ = std::move(reason);
}

// ---- peer connection ----

std::shared_ptr<FakePeerConnection> FakePeerConnection::Make(PeerConnectionConfig config) {
  return std::shared_ptr<FakePeerConnection>(new FakePeerConnection(std::move(config)));
}

FakePeerConnection::FakePeerConnection(PeerConnectionConfig config) : config_(std::move(config)) {}

FakePeerConnection::~FakePeerConnection() {
  executor_.Shutdown();
  executor_.Join();
}

void FakePeerConnection::Raise(std::function<void()> fn) { executor_.Post(std::move(fn)); }

void FakePeerConnection::Flush() {
  if (executor_.OnExecutorThread()) return;
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  if (!executor_.Post([done] { done->set_value(); })) return;
  f.wait();
}

std::optional<base::Error> FakePeerConnection::takeFailure(Op op) {
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->first == op) {
      base::Error e = it->second;
      failures_.erase(it);
      return e;
    }
  }
  return std::nullopt;
}

void FakePeerConnection::FailNext(Op op, base::Error err) {
  std::lock_guard lock(mu_);
  failures_.emplace_back(op, std::move(err));
}

std::string FakePeerConnection::makeSdp(SDPType type) const {
  std::string s = fmt::format("v=0\r\no=- 1 {} IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", version_);
  s += "a=fingerprint:sha-256 "
       "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n";
  int mid = 0;
  for (const auto& sender : senders_) {
    const auto& t = sender->Track();
    const int pt = DefaultPayloadType(t.codec).value_or(96);
    s += fmt::format("m={} 9 UDP/TLS/RTP/SAVPF {}\r\na=mid:{}\r\na={}\r\n", KindOf(t.codec), pt, mid++,
                     sender->Removed() ? "inactive" : "sendonly");
    s += fmt::format("a=ssrc:{} msid:{} {}\r\n", sender->SSRC(), t.stream_id, t.track_id);
  }
  if (!channels_.empty())
    s += fmt::format("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:{}\r\n", mid++);
  (void)type;
  return s;
}

void FakePeerConnection::setSignaling(SignalingState s) {
  if (signaling_ == s) return;
  signaling_ = s;
  auto cb = on_signaling_;
  if (cb) Raise([cb, s] { cb(s); });
}

base::Result<SessionDescription> FakePeerConnection::CreateOffer(const OfferOptions& options) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrInvalidState());
  if (auto e = takeFailure(Op::kCreateOffer)) return base::Fail(*e);
  ++offers_;
  ++version_;
  offer_options_.push_back(options);
  return SessionDescription{SDPType::kOffer, makeSdp(SDPType::kOffer)};
}

base::Result<SessionDescription> FakePeerConnection::CreateAnswer() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrInvalidState());
  if (auto e = takeFailure(Op::kCreateAnswer)) return base::Fail(*e);
  if (signaling_ != SignalingState::kHaveRemoteOffer)
    return base::Fail("failed to create answer: no remote offer");
  ++version_;
  return SessionDescription{SDPType::kAnswer, makeSdp(SDPType::kAnswer)};
}

base::Status FakePeerConnection::SetLocalDescription(const SessionDescription& d) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrInvalidState());
  if (auto e = takeFailure(Op::kSetLocal)) return base::Fail(*e);
  if (d.type == SDPType::kOffer) {
    if (signaling_ != SignalingState::kStable && signaling_ != SignalingState::kHaveLocalOffer) {
      return base::Fail("failed to set local description: wrong signaling state");
    }
    pending_local_ = d;
    setSignaling(SignalingState::kHaveLocalOffer);
  } else if (d.type == SDPType::kAnswer) {
    if (signaling_ != SignalingState::kHaveRemoteOffer) {
      return base::Fail("failed to set local description: wrong signaling state");
    }
    local_ = d;
    remote_ = pending_remote_;
    pending_local_.reset();
    pending_remote_.reset();
    setSignaling(SignalingState::kStable);
  } else {
    return base::Fail("failed to set local description: unsupported type");
  }
  return base::Ok();
}

base::Status FakePeerConnection::SetRemoteDescription(const SessionDescription& d) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrInvalidState());
  if (auto e = takeFailure(Op::kSetRemote)) return base::Fail(*e);
  if (d.type == SDPType::kOffer) {
    if (signaling_ != SignalingState::kStable && signaling_ != SignalingState::kHaveRemoteOffer) {
      return base::Fail("failed to set remote description: wrong signaling state");
    }
    pending_remote_ = d;
    setSignaling(SignalingState::kHaveRemoteOffer);
  } else if (d.type == SDPType::kAnswer) {
    if (signaling_ != SignalingState::kHaveLocalOffer) {
      return base::Fail("failed to set remote description: wrong signaling state");
    }
    remote_ = d;
    local_ = pending_local_;
    pending_local_.reset();
    pending_remote_.reset();
    setSignaling(SignalingState::kStable);
  } else {
    return base::Fail("failed to set remote description: unsupported type");
  }
  return base::Ok();
}

std::optional<SessionDescription> FakePeerConnection::LocalDescription() const {
  std::lock_guard lock(mu_);
  return pending_local_ ? pending_local_ : local_;
}

std::optional<SessionDescription> FakePeerConnection::RemoteDescription() const {
  std::lock_guard lock(mu_);
  return pending_remote_ ? pending_remote_ : remote_;
}

base::Status FakePeerConnection::AddICECandidate(const ICECandidateInit& c) {
  std::function<base::Status(const ICECandidateInit&)> handler;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrInvalidState());
    if (!pending_remote_ && !remote_) return base::Fail(ErrNoRemoteDescription());
    candidates_.push_back(c);
    handler = candidate_handler_;
  }
  return handler ? handler(c) : base::Ok();
}

void FakePeerConnection::SetCandidateHandler(std::function<base::Status(const ICECandidateInit&)> handler) {
  std::lock_guard lock(mu_);
  candidate_handler_ = std::move(handler);
}

SignalingState FakePeerConnection::GetSignalingState() const {
  std::lock_guard lock(mu_);
  return signaling_;
}
ICEConnectionState FakePeerConnection::GetICEConnectionState() const {
  std::lock_guard lock(mu_);
  return ice_;
}
ICEGatheringState FakePeerConnection::GetICEGatheringState() const {
  std::lock_guard lock(mu_);
  return gathering_;
}
PeerConnectionState FakePeerConnection::GetConnectionState() const {
  std::lock_guard lock(mu_);
  return connection_;
}

base::Result<std::shared_ptr<RTPSender>> FakePeerConnection::AddTrack(const TrackInit& track) {
  std::function<void()> negotiation;
  std::shared_ptr<FakeRTPSender> sender;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrInvalidState());
    if (auto e = takeFailure(Op::kAddTrack)) return base::Fail(*e);
    std::uint32_t ssrc = 0;
    while (ssrc == 0) ssrc = base::RandomUint32();
    sender = std::make_shared<FakeRTPSender>(track, ssrc, IsRegistered(track.codec));
    senders_.push_back(sender);
    if (sender->Negotiable()) negotiation = on_negotiation_;
  }
  if (negotiation) Raise(negotiation);
  return std::shared_ptr<RTPSender>(sender);
}

base::Status FakePeerConnection::RemoveTrack(const std::shared_ptr<RTPSender>& sender) {
  std::function<void()> negotiation;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrInvalidState());
    if (auto e = takeFailure(Op::kRemoveTrack)) return base::Fail(*e);
    std::shared_ptr<FakeRTPSender> ours;
    for (auto& s : senders_) {
      if (s == sender) ours = s;
    }
    if (!ours) return base::Fail("sender does not belong to this peer connection");
    if (ours->Removed()) return base::Ok();
    ours->MarkRemoved();
    if (ours->Negotiable()) negotiation = on_negotiation_;
  }
  if (negotiation) Raise(negotiation);
  return base::Ok();
}

base::Result<std::shared_ptr<DataChannel>> FakePeerConnection::CreateDataChannel(
    std::string label, const DataChannelInit& init) {
  std::function<void()> negotiation;
  std::shared_ptr<FakeDataChannel> ch;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrInvalidState());
    if (auto e = takeFailure(Op::kCreateDataChannel)) return base::Fail(*e);
    ch = std::make_shared<FakeDataChannel>(weak_from_this(), std::move(label), init, next_channel_id_++);
    if (channels_.empty()) negotiation = on_negotiation_;
    channels_.push_back(ch);
  }
  if (negotiation) Raise(negotiation);
  return std::shared_ptr<DataChannel>(ch);
}

std::shared_ptr<FakeDataChannel> FakePeerConnection::RemoteOpensChannel(const std::string& label) {
  std::shared_ptr<FakeDataChannel> ch;
  std::function<void(std::shared_ptr<DataChannel>)> cb;
  {
    std::lock_guard lock(mu_);
    ch = std::make_shared<FakeDataChannel>(weak_from_this(), label, DataChannelInit{}, next_channel_id_++);
    channels_.push_back(ch);
    cb = on_data_channel_;
  }
  if (cb) Raise([cb, ch] { cb(ch); });
  ch->Open();
  return ch;
}

#define CORVANE_FAKE_SETTER(Name, member, Type) \
  void FakePeerConnection::Name(Type h) {       \
    std::lock_guard lock(mu_);                  \
    member = std::move(h);                      \
  }
CORVANE_FAKE_SETTER(OnICECandidate, on_candidate_,
                    std::function<void(const std::optional<ICECandidateInit>&)>)
CORVANE_FAKE_SETTER(OnNegotiationNeeded, on_negotiation_, std::function<void()>)
CORVANE_FAKE_SETTER(OnSignalingStateChange, on_signaling_, std::function<void(SignalingState)>)
CORVANE_FAKE_SETTER(OnICEConnectionStateChange, on_ice_, std::function<void(ICEConnectionState)>)
CORVANE_FAKE_SETTER(OnICEGatheringStateChange, on_gathering_, std::function<void(ICEGatheringState)>)
CORVANE_FAKE_SETTER(OnConnectionStateChange, on_connection_, std::function<void(PeerConnectionState)>)
CORVANE_FAKE_SETTER(OnDataChannel, on_data_channel_, std::function<void(std::shared_ptr<DataChannel>)>)
#undef CORVANE_FAKE_SETTER

base::Status FakePeerConnection::Close() {
  std::vector<std::shared_ptr<FakeDataChannel>> channels;
  std::function<void(PeerConnectionState)> cb;
  {
    std::lock_guard lock(mu_);
    ++close_calls_;
    if (auto e = takeFailure(Op::kClose)) return base::Fail(*e);
    if (closed_) return base::Ok();
    closed_ = true;
    channels = channels_;
    signaling_ = SignalingState::kClosed;
    ice_ = ICEConnectionState::kClosed;
    if (connection_ != PeerConnectionState::kClosed) cb = on_connection_;
    connection_ = PeerConnectionState::kClosed;
    for (auto& s : senders_) s->MarkRemoved();
  }
  for (auto& ch : channels) ch->RemoteClose();
  if (cb) Raise([cb] { cb(PeerConnectionState::kClosed); });
  return base::Ok();
}

void FakePeerConnection::SetConnectionState(PeerConnectionState s) {
  std::function<void(PeerConnectionState)> cb;
  {
    std::lock_guard lock(mu_);
    if (connection_ == s) return;
    connection_ = s;
    cb = on_connection_;
  }
  if (cb) Raise([cb, s] { cb(s); });
}

void FakePeerConnection::SetICEConnectionState(ICEConnectionState s) {
  std::function<void(ICEConnectionState)> cb;
  {
    std::lock_guard lock(mu_);
    if (ice_ == s) return;
    ice_ = s;
    cb = on_ice_;
  }
  if (cb) Raise([cb, s] { cb(s); });
}

void FakePeerConnection::SetICEGatheringState(ICEGatheringState s) {
  std::function<void(ICEGatheringState)> cb;
  std::function<void(const std::optional<ICECandidateInit>&)> cand;
  {
    std::lock_guard lock(mu_);
    if (gathering_ == s) return;
    gathering_ = s;
    cb = on_gathering_;
    cand = on_candidate_;
  }
  if (cb) Raise([cb, s] { cb(s); });
  if (s == ICEGatheringState::kComplete && cand) Raise([cand] { cand(std::nullopt); });
}

void FakePeerConnection::EmitLocalCandidate(const std::optional<ICECandidateInit>& c) {
  std::function<void(const std::optional<ICECandidateInit>&)> cb;
  {
    std::lock_guard lock(mu_);
    cb = on_candidate_;
  }
  if (cb) Raise([cb, c] { cb(c); });
}

void FakePeerConnection::EmitNegotiationNeeded() {
  std::function<void()> cb;
  {
    std::lock_guard lock(mu_);
    cb = on_negotiation_;
  }
  if (cb) Raise(cb);
}

std::vector<ICECandidateInit> FakePeerConnection::AddedCandidates() const {
  std::lock_guard lock(mu_);
  return candidates_;
}
std::vector<std::shared_ptr<FakeRTPSender>> FakePeerConnection::Senders() const {
  std::lock_guard lock(mu_);
  return senders_;
}
std::vector<std::shared_ptr<FakeDataChannel>> FakePeerConnection::Channels() const {
  std::lock_guard lock(mu_);
  return channels_;
}
int FakePeerConnection::OffersCreated() const {
  std::lock_guard lock(mu_);
  return offers_;
}
std::vector<OfferOptions> FakePeerConnection::OfferOptionsSeen() const {
  std::lock_guard lock(mu_);
  return offer_options_;
}
int FakePeerConnection::CloseCalls() const {
  std::lock_guard lock(mu_);
  return close_calls_;
}

base::Result<std::shared_ptr<PeerConnection>> FakePeerConnectionFactory::Create(
    const PeerConnectionConfig& config, const logging::Logger&) {
  std::lock_guard lock(mu_);
  if (failure_) {
    base::Error e = *failure_;
    failure_.reset();
    return base::Fail(e);
  }
  auto pc = FakePeerConnection::Make(config);
  made_.push_back(pc);
  if (on_make_) on_make_(pc);
  return std::shared_ptr<PeerConnection>(pc);
}

void FakePeerConnectionFactory::OnMake(std::function<void(const std::shared_ptr<FakePeerConnection>&)> hook) {
  std::lock_guard lock(mu_);
  on_make_ = std::move(hook);
}

std::vector<std::shared_ptr<FakePeerConnection>> FakePeerConnectionFactory::Made() const {
  std::lock_guard lock(mu_);
  return made_;
}

void FakePeerConnectionFactory::FailNext(base::Error err) {
  std::lock_guard lock(mu_);
  failure_ = std::move(err);
}

}  // namespace corvane::media::webrtc
