// Puts RTP packets of one sender back into sequence-number order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "domain/media/rtp/packet.h"

namespace corvane::media {

// The next number to deliver starts at the first packet's number. A packet whose number lies
// before it (16-bit serial order) is late and dropped; a missing number is waited for until more
// than kMaxHeld packets are held, then given up. A packet of another SSRC than the one the buffer
// follows starts the order afresh after the held packets went out. Holds at most kMaxHeld + 1
// packets and allocates nothing once made. Not thread-safe.
class ReorderBuffer {
 public:
  static constexpr std::size_t kMaxHeld = 10;
  using Deliver = std::function<void(rtp::Packet&&)>;

  ReorderBuffer();

  struct Outcome {
    std::uint64_t skipped = 0;  // numbers given up
    std::uint16_t first_skipped = 0;
    std::uint64_t late = 0;  // packets dropped as late (0 or 1)
  };
  // Takes one packet and delivers, in order, every packet now due.
  Outcome Push(rtp::Packet packet, const Deliver& deliver);

  // Forgets the held packets and the order (a new binding).
  void Reset();

  std::size_t Held() const { return held_.size(); }
  std::optional<std::uint16_t> Expected() const;

 private:
  // Index of the held packet with `seq`, or -1.
  std::ptrdiff_t find(std::uint16_t seq) const;
  void flush(const Deliver& deliver);

  std::vector<rtp::Packet> held_;
  bool seeded_ = false;
  std::uint16_t expected_ = 0;
  std::uint32_t ssrc_ = 0;
};

}  // namespace corvane::media
