// Puts RTP packets that arrive over a lossy, reordering link (UDP) back in sequence order, and
// gives up on a missing packet once waiting for it costs more than it is worth.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "domain/media/rtp/packet.h"

namespace corvane::media::rtsp {

// Holds the packets that follow a gap in a window of kSize sequence numbers. A gap is given up
// (its packets counted as lost and the held ones released in order) when the oldest held packet
// has waited `max_wait`, or at once when a packet falls beyond the window. A packet behind the
// released position is a repeat or came too late and is dropped, unless it is so far behind that
// the sender must have started over.
//
// Time is passed in by the caller (the arrival time of each packet and the time of each Expire),
// so the object has no clock and no thread: the caller calls Expire at Deadline(), from a timer
// or at its next arrival. Not thread-safe.
class Reorderer {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr std::size_t kSize = 64;
  static constexpr std::chrono::milliseconds kDefaultMaxWait{50};

  explicit Reorderer(std::chrono::nanoseconds max_wait = kDefaultMaxWait) : max_wait_(max_wait) {}

  // Takes a packet that arrived at `now`. Appends to `out` the packets now in order (possibly
  // none), after those that Expire(now) releases, and returns how many were lost before them.
  std::uint64_t Push(rtp::Packet packet, Time now, std::vector<rtp::Packet>& out);
  // Gives up the gaps that have been waited on long enough by `now`: appends the released packets
  // to `out` and returns how many were lost.
  std::uint64_t Expire(Time now, std::vector<rtp::Packet>& out);
  // When the next gap is to be given up; nullopt while nothing is held.
  std::optional<Time> Deadline() const;
  std::size_t Held() const { return held_; }

 private:
  struct Slot {
    std::optional<rtp::Packet> packet;
    Time arrival{};
  };

  // Moves the head past one slot: releases its packet or counts it as lost.
  void Advance(std::vector<rtp::Packet>& out, std::uint64_t& lost);
  // Releases the packets held in sequence from the head.
  void ReleaseInOrder(std::vector<rtp::Packet>& out);
  // Releases everything held, in order.
  void ReleaseAll(std::vector<rtp::Packet>& out);

  std::chrono::nanoseconds max_wait_;
  bool initialized_ = false;
  std::uint16_t expected_ = 0;
  std::array<Slot, kSize> buffer_{};
  std::size_t start_ = 0;  // slot of `expected_`
  std::size_t held_ = 0;
};

}  // namespace corvane::media::rtsp
