#include "domain/media/udp/rtp_timeline.h"

#include <algorithm>

namespace corvane::media {

std::int64_t RtpTimeline::Next(std::uint32_t timestamp, std::uint32_t ssrc, base::SystemTime now,
                               bool restarted) {
  std::int64_t pts = timestamp;
  if (started_) {
    const auto since = std::max(std::chrono::nanoseconds(0), now - last_arrival_);
    // Whole seconds first: the product of the rest stays far below 2^63.
    const std::int64_t ns = since.count();
    const std::int64_t elapsed =
        ns / 1'000'000'000 * kClockRate + ns % 1'000'000'000 * kClockRate / 1'000'000'000;
    const std::int64_t step = static_cast<std::int32_t>(timestamp - last_timestamp_);
    const bool jump = restarted || ssrc != ssrc_ || step < -kMaxBack || step > elapsed + kMaxAhead;
    pts = jump ? latest_pts_ + std::max<std::int64_t>(elapsed, 1) : last_pts_ + step;
  }
  started_ = true;
  ssrc_ = ssrc;
  last_timestamp_ = timestamp;
  last_pts_ = pts;
  latest_pts_ = std::max(latest_pts_, pts);
  last_arrival_ = now;
  return pts;
}

}  // namespace corvane::media
