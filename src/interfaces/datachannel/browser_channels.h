// The data channels the device opens on each browser peer connection: "corvane-rtt", on which
// every ping of the browser is answered at once with a pong, and one "mavlink/<link id>" channel
// per MAVLink link, attached to the link with the browser's role.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/rate_limiter.h"
#include "domain/mavlink/connection.h"
#include "domain/mavlink/connection_manager.h"
#include "domain/media/webrtc/peer_connection.h"
#include "infrastructure/logging/logger.h"

namespace corvane::datachannel {

inline constexpr const char* kRTTChannelLabel = "corvane-rtt";

// Creates the channel "mavlink/" + the link's id on `pc` and attaches it to the link with
// `role`. A peer connection has at most one channel per link: a second call for the same pair
// (the link reconnected) replaces the earlier channel, which is detached and closed. Fails only
// when the channel cannot be created; the link is then left untouched.
base::Status SetupMavlinkChannelWithRole(const logging::Logger& logger,
                                         const std::shared_ptr<media::webrtc::PeerConnection>& pc,
                                         const std::shared_ptr<mavlink::Connection>& link,
                                         const std::string& role);

// Detaches from the link and closes the channel this peer connection has on it, leaving other
// browsers' channels (same label) attached. For the clean-up of an ended WebRTC session.
void RemoveMAVLinkChannel(const std::shared_ptr<media::webrtc::PeerConnection>& pc,
                          const std::shared_ptr<mavlink::Connection>& link);

// The channel this peer connection has on the link, or null.
std::shared_ptr<media::webrtc::DataChannel> MAVLinkChannelOf(
    const std::shared_ptr<media::webrtc::PeerConnection>& pc, const mavlink::ConnectionID& link_id);

// Creates "corvane-rtt" on `pc` and answers its pings.
base::Status SetupRTTChannel(const logging::Logger& logger,
                             const std::shared_ptr<media::webrtc::PeerConnection>& pc);

// A round-trip message longer than this is dropped unread (a ping is well under 200 bytes).
inline constexpr std::size_t kMaxRTTMessageBytes = 1024;

// Whether a browser may open a channel of this label on its own: "corvane-rtt", or "mavlink/"
// followed by the id of a link the registry holds.
bool BrowserMayOpen(const std::string& label, mavlink::ConnectionManager* links);

// Takes on `pc` only the channels a browser may open (BrowserMayOpen; one of each label at a
// time, every other one closed at once): a "corvane-rtt" one has its pings answered, a "mavlink/"
// one is attached to its link with `role`.
void AcceptBrowserChannels(const logging::Logger& logger,
                           const std::shared_ptr<media::webrtc::PeerConnection>& pc,
                           std::weak_ptr<mavlink::ConnectionManager> links, const std::string& role);

// ---- the parts, for tests ----

class messageSender {
 public:
  virtual ~messageSender() = default;
  virtual base::Status Send(std::span<const std::uint8_t> bytes) = 0;
};

// Sends on one data channel as one binary message. Holds the channel weakly: the channel holds
// the handler that holds this.
class webRTCDataChannelAdapter final : public messageSender {
 public:
  explicit webRTCDataChannelAdapter(std::weak_ptr<media::webrtc::DataChannel> channel)
      : channel_(std::move(channel)) {}
  base::Status Send(std::span<const std::uint8_t> bytes) override;

 private:
  std::weak_ptr<media::webrtc::DataChannel> channel_;
};

class rttMeasurer {
 public:
  rttMeasurer(std::shared_ptr<messageSender> sender, const logging::Logger& logger)
      : sender_(std::move(sender)), logger_(logger.WithField("component", "rtt_measurer")) {}
  // One message of the channel: a ping is answered with a pong; a pong is only logged. Its
  // failures are logged at most once a second, with `suppressed`.
  base::Status processMessage(std::span<const std::uint8_t> bytes);

 private:
  base::Status handlePing(const std::string& id, double timestamp);

  std::shared_ptr<messageSender> sender_;
  logging::Logger logger_;
  base::RateLimiter failures_;
};

}  // namespace corvane::datachannel
