// The RTSP pull client of one camera connection, as the media pipeline sees it: drives a protocol
// session (protocol_session.h) through DESCRIBE, SETUP of every media and PLAY, builds a media
// stream from the described session, and hands each received RTP packet to the stream with its
// arrival time and presentation time; reports lost packets and decode errors once a second.
//
// A viewer's key-frame request on the stream (MediaStream::RequestKeyFrame) becomes an RTCP Picture
// Loss Indication to the camera (ProtocolSession::RequestKeyFrame) until Close, as does video lost
// on the way in; at most one per media each kKeyFrameRequestGap, each logged at debug.
//
// A camera that goes silent (no RTP for the read time-out, its RTSP connection kept or not) is a
// stall, not an end, once the client has had media from it: the stream and its readers stay (the
// stream reads as stalled since then), and Wait calls the camera again (DESCRIBE, SETUP, PLAY of
// the same media on a new protocol session, every redial interval) until media flows again, so
// that the picture comes back by itself. A silence longer than the stall limit, a camera that now
// describes other media, and every other failure end the session as before.
//
// Threads: Start runs on the caller's thread and blocks on each request; the redials run on the
// thread in Wait. The packets reach the
// stream on the protocol session's I/O thread. Wait blocks the caller without a thread of its own.
// Close stops the reporters and then the protocol session, which joins its I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "domain/media/rtsp/errors.h"
#include "domain/media/rtsp/protocol_session.h"
#include "domain/media/stream/media_stream.h"
#include "infrastructure/counterdumper/counter_dumper.h"
#include "infrastructure/logging/logger.h"

namespace corvane::media::rtsp {

struct RTSPClientConfig {
  std::string URL;                                    // credentials included: never logged
  std::string Transport;                              // "tcp", "udp"; anything else: automatic
  std::chrono::nanoseconds InitialUDPReadTimeout{0};  // stored only
  int MaxPacketSize = 0;                              // stored only
};

// Settings that tests shorten; a default value keeps the client's own.
struct RTSPClientTuning {
  std::optional<std::chrono::nanoseconds> read_timeout;
  std::optional<std::chrono::nanoseconds> write_timeout;
  std::optional<std::chrono::nanoseconds> initial_udp_read_timeout;
  std::optional<std::chrono::nanoseconds> receiver_report_period;
  std::optional<std::chrono::nanoseconds> reorder_wait;
  std::optional<std::chrono::nanoseconds> keepalive_period;
  std::optional<std::chrono::nanoseconds> stall_limit;      // kStallLimit
  std::optional<std::chrono::nanoseconds> redial_interval;  // kRedialInterval
  Resolver resolver;
  counterdumper::CounterDumper::Options counters;
};

// How long a silent camera is waited out, counted from its last packet, and the pause between two
// calls to it meanwhile.
inline constexpr std::chrono::seconds kStallLimit{120};
inline constexpr std::chrono::seconds kRedialInterval{1};

// One connection attempt: Start once, then GetStream; Wait and Close from any thread. Close ends
// everything the client started; the stream it built stays usable but receives nothing more.
class RTSPClient {
 public:
  ~RTSPClient();
  RTSPClient(const RTSPClient&) = delete;
  RTSPClient& operator=(const RTSPClient&) = delete;

  // Connects, describes, builds the stream, sets up every media and plays. Fails with an
  // RTSPConnectionError, RTSPAuthenticationError or RTSPNotFoundError; the caller still calls Close.
  base::Status Start();
  // The stream built by Start (also when a later step failed), or nullptr.
  std::shared_ptr<stream::MediaStream> GetStream() const;
  // Until the session ends (Ok for a clean end, else "RTSP connection reset: <cause>") or `scope`
  // ends (then the client is closed and the scope's error returned the same way).
  base::Status Wait(const base::Context& scope);
  // Stops the reporters and the connection and waits for them. Later calls do nothing.
  void Close();

  const RTSPClientConfig& Config() const { return config_; }

 private:
  friend std::shared_ptr<RTSPClient> NewRTSPClient(logging::Logger, std::string, std::string,
                                                   std::chrono::nanoseconds, int, RTSPClientTuning);
  RTSPClient(logging::Logger logger, RTSPClientConfig config, RTSPClientTuning tuning);

  // When the camera last sent media and whether the stream reads as stalled; shared with the
  // packet handlers of every protocol session.
  struct Flow;
  // Sets up the streamed media on `session` (described at `base_url`), feeds the stream from it
  // and plays.
  base::Status setUpAndPlay(ProtocolSession& session, const std::string& base_url);
  // One call to the silent camera on a new protocol session, which becomes the current one when
  // it plays; fails when the camera cannot be reached or answers no (try again), and with
  // `*changed` set when it now describes other media (give up).
  base::Status redial(const base::Context& scope, bool* changed);
  std::shared_ptr<ProtocolSession> current() const;

  logging::Logger logger_;
  RTSPClientConfig config_;
  ProtocolSessionOptions session_options_;  // of every protocol session
  std::chrono::nanoseconds stall_limit_;
  std::chrono::nanoseconds redial_interval_;
  std::shared_ptr<Flow> flow_;
  // Per streamed media: its packets renumbered so that every session continues the first one's
  // SSRC, numbers and timestamps, as one sender to the stream's readers.
  struct Continuity;
  std::map<const description::Media*, std::shared_ptr<Continuity>> continuity_;  // made by Start
  std::uint64_t sessions_played_ = 0;                     // on the thread of Start and Wait
  std::shared_ptr<const description::Session> streamed_;  // the stream's description, set by Start
  mutable std::shared_mutex mutex_;                       // guards stream_ and media_formats_
  std::shared_ptr<stream::MediaStream> stream_;
  std::unique_ptr<counterdumper::CounterDumper> packets_lost_;
  std::unique_ptr<counterdumper::CounterDumper> decode_errors_;
  std::unique_ptr<counterdumper::CounterDumper> rtcp_received_;
  std::unique_ptr<counterdumper::CounterDumper> rtcp_errors_;
  std::map<const description::Media*, std::map<std::uint8_t, std::shared_ptr<format::Format>>> media_formats_;
  // After the reporters: its callbacks use them until it is closed. Replaced by a redial on the
  // thread in Wait; guarded by session_mu_ for Close from another thread.
  mutable std::mutex session_mu_;
  std::shared_ptr<ProtocolSession> session_;
  // The stream's way to the session, which may outlive the client; cut by Close.
  struct KeyFrameLink;
  std::shared_ptr<KeyFrameLink> key_frame_link_;

  std::mutex close_mu_;
  bool closed_ = false;
};

// Never fails. The four reporters run from here until Close.
std::shared_ptr<RTSPClient> NewRTSPClient(logging::Logger logger, std::string url, std::string transport,
                                          std::chrono::nanoseconds initial_udp_read_timeout,
                                          int max_packet_size, RTSPClientTuning tuning = {});

}  // namespace corvane::media::rtsp
