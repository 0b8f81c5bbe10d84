// One presentation time line over the RTP time stamps of whatever senders feed one port.
#pragma once

#include <cstdint>

#include "base/time_text.h"

namespace corvane::media {

// Turns 32-bit RTP time stamps (90 kHz) into presentation times that never go back across a
// change of sender: the first packet's time stamp is its presentation time, later ones follow it
// (unwrapped at 2^32). A packet that begins a new order (another SSRC, a restarted sender), or
// whose time stamp jumps more than kMaxBack back or more than kMaxAhead further ahead than the
// time passed since the previous packet, continues the line from the latest time given plus that
// time. Reordering within kMaxBack (B-frames) is kept as it is. Not thread-safe.
class RtpTimeline {
 public:
  static constexpr std::int64_t kClockRate = 90000;
  static constexpr std::int64_t kMaxBack = kClockRate;
  static constexpr std::int64_t kMaxAhead = 5 * kClockRate;

  // `now`: when the packet arrived.
  std::int64_t Next(std::uint32_t timestamp, std::uint32_t ssrc, base::SystemTime now, bool restarted);

 private:
  bool started_ = false;
  std::uint32_t ssrc_ = 0;
  std::uint32_t last_timestamp_ = 0;
  std::int64_t last_pts_ = 0;
  std::int64_t latest_pts_ = 0;
  base::SystemTime last_arrival_{};
};

}  // namespace corvane::media
