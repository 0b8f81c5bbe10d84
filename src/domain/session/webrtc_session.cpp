#include "domain/session/webrtc_session.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <typeinfo>

#include "base/random.h"
#include "domain/media/webrtc/codec_table.h"

namespace corvane::session {
namespace {

namespace webrtc = media::webrtc;

// The stack's two refusals that pass once the connection has caught up.
bool IsTransientCandidateError(const base::Error& err) {
  return err.Message() == webrtc::ErrInvalidState().Message() ||
         err.Message() == webrtc::ErrNoRemoteDescription().Message();
}

// The class name without its namespaces ("H264Consumer").
std::string ConsumerTypeName(const media::consumer::Consumer& consumer) {
  const char* mangled = typeid(consumer).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : mangled;
  std::free(demangled);
  if (auto pos = name.rfind("::"); pos != std::string::npos) name.erase(0, pos + 2);
  return name;
}

bool TrackIsSetUp(const media::track::WebRTCTrack& track) {
  if (auto* outgoing = dynamic_cast<const media::track::OutgoingTrack*>(&track)) return outgoing->IsSetup();
  return track.Sender() != nullptr;
}

// A track of a codec the agent negotiates that the remote side has not refused (yet).
bool TrackMayReach(const media::track::WebRTCTrack& track) {
  if (auto* outgoing = dynamic_cast<const media::track::OutgoingTrack*>(&track)) {
    if (!webrtc::IsRegistered(outgoing->GetCodecCapability())) return false;
  }
  auto sender = track.Sender();
  return !sender || (sender->Negotiable() && !sender->Refusal());
}

std::string TrackType(const media::track::WebRTCTrack& track) {
  if (auto* outgoing = dynamic_cast<const media::track::OutgoingTrack*>(&track)) {
    return outgoing->GetCodecCapability().mime_type;
  }
  return "unknown";
}

}  // namespace

base::Result<std::shared_ptr<webRTCSession>> newWebRTCSession(const logging::Logger& logger,
                                                              const WebRTCSessionOptions& options) {
  if (!options.peer_connection_factory) {
    return base::Fail(base::Wrap(base::Error("no peer connection factory"), "failed to init WebRTC API"));
  }
  std::shared_ptr<webRTCSession> s(new webRTCSession());
  s->id_ = "webrtc-" + base::NewUUID();
  s->logger_ = logger.WithField("component", "webrtc_session").WithField("webrtc_session_id", s->id_);

  auto pc = options.peer_connection_factory->Create(options.peer_connection_config, s->logger_);
  if (!pc) return base::Fail(base::Wrap(pc.error(), "failed to create PeerConnection"));
  if (!*pc) {
    return base::Fail(
        base::Wrap(base::Error("the stack returned no peer connection"), "failed to create PeerConnection"));
  }
  s->peer_connection_ = std::move(*pc);
  s->consumer_factory_ = media::consumer::NewConsumerFactory();
  s->clock_ = options.clock ? options.clock : [] { return std::chrono::steady_clock::now(); };
  s->last_ice_restart_time_ = s->clock_();
  s->logger_.Info("Created new WebRTC session");
  return s;
}

webRTCSession::~webRTCSession() = default;

std::size_t webRTCSession::GetAttachedStreamsCount() const {
  std::shared_lock lock(mutex_);
  return streams_.size();
}

bool webRTCSession::IsMediaStarted() const {
  std::shared_lock lock(mutex_);
  return media_started_;
}

std::size_t webRTCSession::GetPendingICECandidateCount() const {
  std::lock_guard lock(ice_mux_);
  return pending_candidates_.size();
}

ICEState webRTCSession::GetICEState() const {
  std::lock_guard lock(ice_mux_);
  return {remote_description_set_, candidates_drained_, pending_candidates_.size()};
}

base::Status webRTCSession::AddICECandidate(const webrtc::ICECandidateInit& candidate) {
  if (candidate.candidate.empty()) {
    logger_.Debug("Ignoring empty ICE candidate");
    return base::Ok();
  }
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(ice_mux_);
    if (processed_candidates_.contains(candidate.candidate)) {
      logger_.WithField("candidate", candidate.candidate).Debug("Ignoring duplicate ICE candidate");
      return base::Ok();
    }
    processed_candidates_.insert(candidate.candidate);

    if (!remote_description_set_ || !candidates_drained_) {
      pending_candidates_.push_back(candidate);
      logger_.WithField("pending_count", pending_candidates_.size())
          .WithField("remote_description_set", remote_description_set_)
          .WithField("candidates_drained", candidates_drained_)
          .Debug("ICE candidate queued");
      return base::Ok();
    }
    generation = ice_generation_;
  }

  logger_.Debug("Adding ICE candidate immediately");
  auto st = peer_connection_->AddICECandidate(candidate);
  if (st) return st;
  if (!IsTransientCandidateError(st.error())) return st;
  {
    // Drained again at the next remote description; without this the candidate would stay
    // queued for ever. A reset in between (Close) has dropped it.
    std::lock_guard lock(ice_mux_);
    if (generation == ice_generation_) {
      pending_candidates_.push_back(candidate);
      candidates_drained_ = false;
    }
  }
  logger_.WithError(st.error()).Warn("Re-queuing ICE candidate due to transient error");
  return base::Ok();
}

base::Status webRTCSession::drainPendingCandidates() {
  std::vector<webrtc::ICECandidateInit> pending;
  bool already_drained = false;
  {
    std::lock_guard lock(ice_mux_);
    already_drained = candidates_drained_;
    if (!already_drained) {
      pending.swap(pending_candidates_);
      candidates_drained_ = true;
    }
  }
  if (already_drained) {
    logger_.Debug("ICE candidates already drained");
    return base::Ok();
  }
  if (pending.empty()) {
    logger_.Debug("No pending ICE candidates to drain");
    return base::Ok();
  }

  logger_.WithField("candidate_count", pending.size()).Info("Draining pending ICE candidates");
  std::size_t successful = 0;
  std::size_t failed = 0;
  std::optional<base::Error> last_error;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    auto st = peer_connection_->AddICECandidate(pending[i]);
    if (st) {
      ++successful;
      continue;
    }
    ++failed;
    last_error = st.error();
    logger_.WithError(st.error())
        .WithField("candidate_index", i)
        .WithField("candidate", pending[i].candidate)
        .Error("Failed to add pending ICE candidate");
  }
  logger_.WithField("total_candidates", pending.size())
      .WithField("successful", successful)
      .WithField("failed", failed)
      .Info("Completed draining pending ICE candidates");
  if (successful == 0 && last_error) return base::Fail(*last_error);
  return base::Ok();
}

base::Status webRTCSession::OnRemoteDescriptionSet() {
  logger_.Debug("Handling remote description set");
  {
    std::lock_guard lock(ice_mux_);
    remote_description_set_ = true;
  }
  if (auto st = drainPendingCandidates(); !st) {
    return base::Fail(base::Wrap(st.error(), "failed to drain pending candidates"));
  }

  std::size_t attached = 0;
  bool started = false;
  {
    std::shared_lock lock(mutex_);
    attached = streams_.size();
    started = media_started_;
  }
  if (attached > 0 && !started) {
    logger_.Info("Starting media streams after remote description set");
    if (auto st = StartMediaStream(base::Context::Background()); !st) {
      return base::Fail(base::Wrap(st.error(), "failed to start media stream"));
    }
  }
  reportRefused();
  return base::Ok();
}

// A media refused by the browser's answer (a codec or profile it does not receive, such as High
// H.264 for a browser that takes only Baseline and Main) is said once, as a codec the agent cannot
// send is: the codec, the camera (the session's base URL, without user information) and why.
void webRTCSession::reportRefused() {
  std::map<std::shared_ptr<media::stream::MediaStream>, sessionStreams> streams;
  {
    std::shared_lock lock(mutex_);
    streams = streams_;
  }
  struct Refused {
    std::shared_ptr<media::stream::MediaStream> stream;
    const media::description::Media* media;
    std::string codec, reason;
  };
  std::vector<Refused> found;
  for (const auto& [stream, record] : streams) {
    std::set<const media::description::Media*> reaching;
    std::map<const media::description::Media*, Refused> refused;  // the first refused track of each
    for (std::size_t i = 0; i < record.consumers.size(); ++i) {
      const auto* media = record.consumers[i]->Media().get();
      const auto& track = *record.tracks[i];
      if (TrackMayReach(track)) {
        reaching.insert(media);
        continue;
      }
      auto sender = track.Sender();
      const auto refusal = sender ? sender->Refusal() : std::nullopt;
      if (!refusal || refused.contains(media)) continue;
      const auto& codec = sender->Track().codec;
      // A negotiable track was refused by the browser's answer; another was never offered.
      std::string reason = *refusal;
      if (sender->Negotiable()) {
        reason = "the browser does not receive this codec or profile";
        for (const auto& [key, value] : webrtc::ParseFmtp(codec.sdp_fmtp_line)) {
          if (key == "profile-level-id" || key == "profile-id") reason += fmt::format(" ({}={})", key, value);
        }
        reason += ": " + *refusal;
      }
      refused.emplace(media, Refused{stream, media, codec.mime_type, std::move(reason)});
    }
    for (auto& [media, r] : refused) {
      if (!reaching.contains(media) && !record.refusals_told.contains(media)) found.push_back(std::move(r));
    }
  }
  for (const auto& r : found) {
    {
      std::unique_lock lock(mutex_);
      auto it = streams_.find(r.stream);
      if (it == streams_.end() || !it->second.refusals_told.insert(r.media).second) continue;
    }
    auto description = r.stream->GetDescription();
    logger_
        .WithFields({{"codec", r.codec},
                     {"camera", description ? description->base_url : std::string()},
                     {"reason", r.reason}})
        .Warn("Track cannot be sent to the browser");
  }
}

bool webRTCSession::SendsNothingOf(const std::shared_ptr<media::stream::MediaStream>& stream) const {
  sessionStreams record;
  {
    std::shared_lock lock(mutex_);
    auto it = stream ? streams_.find(stream) : streams_.end();
    if (it == streams_.end()) return false;
    record = it->second;
  }
  auto description = stream->GetDescription();
  if (!description || description->medias.empty()) return false;
  for (const auto& m : description->medias) {
    for (std::size_t i = 0; i < record.consumers.size(); ++i) {
      if (record.consumers[i]->Media().get() == m.get() && TrackMayReach(*record.tracks[i])) return false;
    }
  }
  return true;
}

base::Status webRTCSession::Negotiate(const NegotiationStep& step) {
  std::lock_guard lock(negotiation_mu_);
  return step(*peer_connection_);
}

void webRTCSession::SetOfferStep(NegotiationStep step) {
  std::lock_guard lock(offer_mu_);
  offer_step_ = std::move(step);
}

void webRTCSession::NoteOffer(bool delivered) {
  std::lock_guard lock(offer_mu_);
  offer_delivered_ = delivered;
  offered_at_ = clock_();
}

bool webRTCSession::OfferLost() const {
  if (peer_connection_->GetSignalingState() != webrtc::SignalingState::kHaveLocalOffer) return false;
  std::lock_guard lock(offer_mu_);
  return offered_at_ && (!offer_delivered_ || clock_() - *offered_at_ >= kOfferAnswerLimit);
}

base::Status webRTCSession::OfferAgainIfLost() {
  return Negotiate([this](webrtc::PeerConnection& pc) -> base::Status {
    if (!OfferLost()) return base::Ok();
    NegotiationStep step;
    {
      std::lock_guard lock(offer_mu_);
      step = offer_step_;
    }
    if (!step) return base::Ok();
    logger_.Info("The pending offer was lost; offering again");
    return step(pc);
  });
}

base::Status webRTCSession::HandleICERestart() {
  int attempt = 0;
  {
    std::lock_guard lock(ice_mux_);
    // A restart still making its offer counts as the previous one.
    if (restart_in_flight_ || clock_() - last_ice_restart_time_ < kICERestartMinInterval) {
      logger_.Debug("Skipping ICE restart - too soon");
      return base::Ok();
    }
    ++connection_attempts_;
    if (connection_attempts_ > kMaxICERestartAttempts) return base::Fail("max ICE restart attempts reached");
    attempt = connection_attempts_;
    restart_in_flight_ = true;
  }

  logger_.WithField("attempt", attempt).Info("Initiating ICE restart");
  const base::Status result = Negotiate([](webrtc::PeerConnection& pc) -> base::Status {
    webrtc::OfferOptions options;
    options.ice_restart = true;
    auto offer = pc.CreateOffer(options);
    if (!offer) return base::Fail(base::Wrap(offer.error(), "failed to create ICE restart offer"));
    if (auto st = pc.SetLocalDescription(*offer); !st) {
      return base::Fail(base::Wrap(st.error(), "failed to set local description for ICE restart"));
    }
    return base::Ok();
  });
  std::lock_guard lock(ice_mux_);
  restart_in_flight_ = false;
  if (result) last_ice_restart_time_ = clock_();
  return result;
}

base::Status webRTCSession::AttachMediaStream(const std::shared_ptr<media::stream::MediaStream>& stream) {
  if (!stream) return base::Fail("media stream cannot be nil");
  auto log = logger_.WithField("stream_id", stream->GetID());
  log.Debug("Attaching media stream");
  {
    std::shared_lock lock(mutex_);
    if (streams_.contains(stream)) {
      log.Debug("Media stream already attached");
      return base::Ok();
    }
  }

  auto description = stream->GetDescription();
  if (!description) {
    return base::Fail(
        base::Wrap(base::Error("stream has no session description"), "failed to create consumers"));
  }
  auto consumers = consumer_factory_->CreateAllConsumers(
      logger_, *description, [&](const media::description::Media* m) { return stream->MarkUnsendable(m); });
  if (!consumers) return base::Fail(base::Wrap(consumers.error(), "failed to create consumers"));
  if (consumers->empty()) return base::Fail("no consumers for stream");

  // Every track is checked before any consumer is registered, so a refused attach leaves no
  // reader behind on the stream.
  sessionStreams record;
  for (const auto& consumer : *consumers) {
    std::shared_ptr<media::track::WebRTCTrack> track = consumer ? consumer->OutgoingTrack() : nullptr;
    if (!track) return base::Fail("track does not implement WebRTCTrack interface");
    record.consumers.push_back(consumer);
    record.tracks.push_back(std::move(track));
  }
  record.started.assign(record.consumers.size(), false);
  for (const auto& consumer : record.consumers) stream->AddConsumer(consumer);

  const std::size_t consumers_count = record.consumers.size();
  const std::size_t tracks_count = record.tracks.size();
  bool raced = false;
  {
    std::unique_lock lock(mutex_);
    raced = streams_.contains(stream);
    if (!raced) {
      streams_.emplace(stream, std::move(record));
      media_started_ = false;
    }
  }
  if (raced) {
    // Another attach of the same stream won; ours is withdrawn.
    for (const auto& consumer : record.consumers) stream->RemoveConsumer(consumer);
    log.Debug("Media stream already attached");
    return base::Ok();
  }
  log.WithField("consumers_count", consumers_count)
      .WithField("tracks_count", tracks_count)
      .Info("Attached media stream");
  return base::Ok();
}

base::Status webRTCSession::StartMediaStream(const base::Context& ctx) {
  std::lock_guard op(media_op_mu_);
  logger_.Debug("Starting media stream");
  if (!peer_connection_->RemoteDescription()) {
    return base::Fail("remote description must be set before starting media stream");
  }

  std::vector<std::shared_ptr<media::track::WebRTCTrack>> tracks;
  std::set<std::shared_ptr<media::stream::MediaStream>> covered;
  {
    std::shared_lock lock(mutex_);
    for (const auto& [stream, record] : streams_) {
      tracks.insert(tracks.end(), record.tracks.begin(), record.tracks.end());
      covered.insert(stream);
    }
  }
  if (tracks.empty()) return base::Fail("no compatible tracks");

  // A track is set up once: a second Setup would add a second sender for it.
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const auto& track = tracks[i];
    auto log = logger_.WithField("track_index", i).WithField("track_type", TrackType(*track));
    if (TrackIsSetUp(*track)) {
      log.Debug("Track already set up");
      continue;
    }
    log.Info("Adding track");
    if (auto st = track->Setup(*peer_connection_); !st) {
      return base::Fail(base::Wrap(st.error(), fmt::format("setup track {}", i)));
    }
  }

  // Only the consumers of streams whose tracks were set up above are started; a stream attached
  // meanwhile waits for the next start.
  struct ConsumerStart {
    std::shared_ptr<media::stream::MediaStream> stream;
    std::shared_ptr<media::consumer::Consumer> consumer;
    std::size_t index;
  };
  std::vector<ConsumerStart> starts;
  std::size_t streams_count = 0;
  {
    std::unique_lock lock(mutex_);
    bool all_covered = true;
    for (auto& [stream, record] : streams_) {
      if (!covered.contains(stream)) {
        all_covered = false;
        continue;
      }
      for (std::size_t j = 0; j < record.consumers.size(); ++j) {
        if (record.started[j]) continue;
        record.started[j] = true;
        starts.push_back({stream, record.consumers[j], j});
      }
    }
    if (all_covered) media_started_ = true;
    streams_count = streams_.size();
  }
  for (const auto& start : starts) {
    logger_.WithField("consumer_index", start.index)
        .WithField("consumer_type", ConsumerTypeName(*start.consumer))
        .WithField("stream_id", start.stream->GetID())
        .Info("Starting consumer");
    // The viewer's key-frame requests go to the stream's source.
    if (auto sender = start.consumer->OutgoingTrack()->Sender()) {
      std::weak_ptr<media::stream::MediaStream> weak = start.stream;
      sender->OnKeyFrameRequest([weak, media = start.consumer->Media()] {
        if (auto stream = weak.lock()) stream->RequestKeyFrame(media.get());
      });
    }
    start.stream->StartConsumer(ctx, start.consumer);
  }

  logger_.WithField("tracks_count", tracks.size())
      .WithField("streams_count", streams_count)
      .Info("Media streams started successfully");
  reportRefused();  // a track the connection could not offer is known at once
  return base::Ok();
}

base::Status webRTCSession::DetachMediaStream(const std::shared_ptr<media::stream::MediaStream>& stream) {
  std::lock_guard op(media_op_mu_);
  sessionStreams record;
  {
    std::unique_lock lock(mutex_);
    auto it = stream ? streams_.find(stream) : streams_.end();
    if (it == streams_.end()) return base::Fail("stream not attached");
    record = std::move(it->second);
    streams_.erase(it);
    if (streams_.empty()) media_started_ = false;
  }

  for (const auto& consumer : record.consumers) stream->RemoveConsumer(consumer);
  for (std::size_t i = 0; i < record.tracks.size(); ++i) {
    const auto& track = record.tracks[i];
    if (auto sender = track->Sender()) {
      if (auto st = peer_connection_->RemoveTrack(sender); !st) {
        logger_.WithError(st.error())
            .WithField("webrtc_session_id", id_)
            .WithField("track_index", i)
            .Error("Failed to remove track");
      }
    }
    track->Close();
  }

  logger_.WithField("stream_id", stream->GetID())
      .WithField("consumers_count", record.consumers.size())
      .WithField("tracks_count", record.tracks.size())
      .Info("Detached media stream");
  return base::Ok();
}

void webRTCSession::resetICEState() {
  pending_candidates_.clear();
  remote_description_set_ = false;
  candidates_drained_ = false;
  processed_candidates_.clear();
  connection_attempts_ = 0;
  ++ice_generation_;
}

base::Status webRTCSession::Close() {
  logger_.Info("Closing WebRTC session");

  // The consumers leave their streams first, so no worker writes into a closed track.
  std::size_t closed_tracks = 0;
  std::size_t closed_streams = 0;
  {
    std::lock_guard op(media_op_mu_);
    std::map<std::shared_ptr<media::stream::MediaStream>, sessionStreams> streams;
    {
      std::shared_lock lock(mutex_);
      streams = streams_;
    }
    closed_streams = streams.size();
    for (const auto& [stream, record] : streams) {
      for (const auto& consumer : record.consumers) stream->RemoveConsumer(consumer);
      for (const auto& track : record.tracks) {
        track->Close();
        ++closed_tracks;
      }
    }
  }

  {
    std::lock_guard ice_lock(ice_mux_);
    resetICEState();
  }
  logger_.Debug("ICE state reset");

  if (auto st = peer_connection_->Close(); !st) {
    logger_.WithError(st.error()).Error("Failed to close peer connection");
    return st;
  }
  logger_.WithField("closed_tracks", closed_tracks)
      .WithField("closed_streams", closed_streams)
      .Info("WebRTC session closed successfully");
  return base::Ok();
}

}  // namespace corvane::session
