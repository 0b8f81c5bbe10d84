// A WebRTC session: one peer connection to one browser client, and the media streams attached
// to it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "domain/media/consumer/consumer.h"
#include "domain/media/consumer/consumer_factory.h"
#include "domain/media/stream/media_stream.h"
#include "domain/media/track/outgoing_track.h"
#include "domain/media/webrtc/peer_connection.h"
#include "infrastructure/logging/logger.h"

namespace corvane::session {

// The time line of the ICE restart rules; tests substitute a clock they move themselves.
using SessionClock = std::function<std::chrono::steady_clock::time_point()>;

// Thread-safe. The signalling itself is done by the callers on PeerConnection(), one step at a
// time through Negotiate; the session queues remote candidates until a remote description
// exists, limits ICE restarts, and manages the tracks and consumers of the attached streams.
class WebRTCSession {
 public:
  virtual ~WebRTCSession() = default;

  // Queued until OnRemoteDescriptionSet has run; an empty or repeated candidate line is ignored.
  virtual base::Status AddICECandidate(const media::webrtc::ICECandidateInit& candidate) = 0;
  // Builds the stream's consumers and tracks and registers the consumers with the stream; nothing
  // is added to the peer connection yet. Attaching an attached stream does nothing.
  virtual base::Status AttachMediaStream(const std::shared_ptr<media::stream::MediaStream>& stream) = 0;
  // Closes the tracks and the peer connection and removes the consumers from their streams.
  virtual base::Status Close() = 0;
  virtual base::Status DetachMediaStream(const std::shared_ptr<media::stream::MediaStream>& stream) = 0;
  virtual std::size_t GetAttachedStreamsCount() const = 0;
  // "webrtc-" followed by a version-4 UUID.
  virtual const std::string& GetID() const = 0;
  // At most five restarts in the session's life, each at least 10 seconds after its creation and
  // after the previous one; a restart asked for too soon succeeds without an offer. On success
  // the restart offer is the peer connection's local description.
  virtual base::Status HandleICERestart() = 0;
  virtual bool IsMediaStarted() const = 0;
  // Call after applying a remote description: drains the queued candidates, starts the media of
  // the attached streams when it is not started, and logs at warn, once per attached stream and
  // media, a media whose every track the remote side's answer refused.
  virtual base::Status OnRemoteDescriptionSet() = 0;
  // Owned by the session; never null.
  virtual std::shared_ptr<media::webrtc::PeerConnection> PeerConnection() const = 0;
  // Sets up the tracks not yet on the peer connection and starts the consumers not yet started;
  // `ctx` is handed to the media streams. Requires a remote description. A media none of whose
  // tracks the connection can offer (after a refusal, see PeerConnection::AddTrack) is logged
  // as OnRemoteDescriptionSet logs a refused one.
  virtual base::Status StartMediaStream(const base::Context& ctx) = 0;
  // True when `stream` is attached and none of its media can reach the remote side on this
  // connection: each has no track of a codec the agent negotiates, or the latest answer refused
  // all of its tracks. False before any answer has refused anything.
  virtual bool SendsNothingOf(const std::shared_ptr<media::stream::MediaStream>& stream) const = 0;

  // Runs one negotiation step on the peer connection (the device's offer made and set; a remote
  // offer set and answered; a remote answer set) once no other step of this session runs, and
  // returns its result. So the stack never makes an offer while a remote offer is being set and
  // answered, nor takes a remote offer while the device's own is being made: a step reads the
  // signalling state inside and finds the one before it finished. HandleICERestart's offer is
  // such a step. The step may block on the peer connection; it must not call Negotiate.
  using NegotiationStep = std::function<base::Status(media::webrtc::PeerConnection&)>;
  virtual base::Status Negotiate(const NegotiationStep& step) = 0;

  // The device's own offers. The step that makes, sets and sends one (set with SetOfferStep) tells
  // NoteOffer whether it reached the browser. A pending offer that did not, or whose answer has not
  // come within kOfferAnswerLimit, is lost: the stack cannot roll an offer back, and it asks for no
  // negotiation while one is pending, so OfferAgainIfLost makes a new offer over the lost one (it
  // carries every change since) as one negotiation step, and fails when that offer is not sent
  // either. Must not be called from a negotiation step. Defaults: nothing is ever lost.
  virtual void SetOfferStep(NegotiationStep step) { (void)step; }
  virtual void NoteOffer(bool delivered) { (void)delivered; }
  virtual bool OfferLost() const { return false; }
  virtual base::Status OfferAgainIfLost() { return base::Ok(); }
};

// How long the device's offer waits for the browser's answer before it counts as lost.
inline constexpr std::chrono::seconds kOfferAnswerLimit{15};

// How a session builds its peer connection.
struct WebRTCSessionOptions {
  std::shared_ptr<media::webrtc::PeerConnectionFactory> peer_connection_factory;  // required
  media::webrtc::PeerConnectionConfig peer_connection_config;
  SessionClock clock;  // default: std::chrono::steady_clock::now
};

// The queue side of the ICE state.
struct ICEState {
  bool remote_description_set = false;
  bool candidates_drained = false;
  std::size_t pending_count = 0;
};

class webRTCSession final : public WebRTCSession {
 public:
  ~webRTCSession() override;

  base::Status AddICECandidate(const media::webrtc::ICECandidateInit& candidate) override;
  base::Status AttachMediaStream(const std::shared_ptr<media::stream::MediaStream>& stream) override;
  base::Status Close() override;
  base::Status DetachMediaStream(const std::shared_ptr<media::stream::MediaStream>& stream) override;
  std::size_t GetAttachedStreamsCount() const override;
  const std::string& GetID() const override { return id_; }
  base::Status HandleICERestart() override;
  bool IsMediaStarted() const override;
  base::Status OnRemoteDescriptionSet() override;
  std::shared_ptr<media::webrtc::PeerConnection> PeerConnection() const override { return peer_connection_; }
  base::Status StartMediaStream(const base::Context& ctx) override;
  bool SendsNothingOf(const std::shared_ptr<media::stream::MediaStream>& stream) const override;
  base::Status Negotiate(const NegotiationStep& step) override;
  void SetOfferStep(NegotiationStep step) override;
  void NoteOffer(bool delivered) override;
  bool OfferLost() const override;
  base::Status OfferAgainIfLost() override;

  std::size_t GetPendingICECandidateCount() const;
  ICEState GetICEState() const;

 private:
  friend base::Result<std::shared_ptr<webRTCSession>> newWebRTCSession(const logging::Logger& logger,
                                                                       const WebRTCSessionOptions& options);
  webRTCSession() = default;

  struct sessionStreams {
    std::vector<std::shared_ptr<media::consumer::Consumer>> consumers;
    std::vector<std::shared_ptr<media::track::WebRTCTrack>> tracks;
    // Consumers whose start has been handed to the stream; parallel to `consumers`.
    std::vector<bool> started;
    // Media whose refusal by the remote side has been logged.
    std::set<const media::description::Media*> refusals_told;
  };

  base::Status drainPendingCandidates();
  // Logs the media of the attached streams that the latest answer refused, each once.
  void reportRefused();
  // REQUIRES: ice_mux_ is held.
  void resetICEState();

  std::string id_;
  logging::Logger logger_;
  std::shared_ptr<media::webrtc::PeerConnection> peer_connection_;
  std::shared_ptr<media::consumer::ConsumerFactory> consumer_factory_;
  SessionClock clock_;

  // Held for the whole of one negotiation step (Negotiate, the restart offer); taken before every
  // lock below, by callers' threads and by the negotiation callback on the connection's executor.
  // Nothing a step does waits for that executor.
  std::mutex negotiation_mu_;
  // Runs the operations that set up, remove or close tracks and consumers one at a time, so a
  // track is set up once and a detached stream is not started. Held while calling tracks, streams
  // and the peer connection; taken by the callers' threads only, never by a callback.
  std::mutex media_op_mu_;
  // Lock order: media_op_mu_, then mutex_, then ice_mux_. mutex_ and ice_mux_ are never held while
  // calling out.
  mutable std::shared_mutex mutex_;  // guards streams_ and media_started_
  std::map<std::shared_ptr<media::stream::MediaStream>, sessionStreams> streams_;
  bool media_started_ = false;

  mutable std::mutex ice_mux_;  // guards the ICE fields below
  std::vector<media::webrtc::ICECandidateInit> pending_candidates_;
  bool remote_description_set_ = false;
  bool candidates_drained_ = false;
  std::set<std::string> processed_candidates_;
  std::chrono::steady_clock::time_point last_ice_restart_time_;
  int connection_attempts_ = 0;
  bool restart_in_flight_ = false;
  // Counts resets, so a candidate refused across a reset is not queued again.
  std::uint64_t ice_generation_ = 0;

  mutable std::mutex offer_mu_;  // guards the offer fields below; a leaf lock
  NegotiationStep offer_step_;
  bool offer_delivered_ = true;
  std::optional<std::chrono::steady_clock::time_point> offered_at_;  // unset: none noted yet
};

// Builds the session's peer connection with the options' factory and configuration. The logger
// is the manager's; the session adds its own component and id.
base::Result<std::shared_ptr<webRTCSession>> newWebRTCSession(const logging::Logger& logger,
                                                              const WebRTCSessionOptions& options);

// Limits of HandleICERestart.
inline constexpr std::chrono::seconds kICERestartMinInterval{10};
inline constexpr int kMaxICERestartAttempts = 5;

}  // namespace corvane::session
