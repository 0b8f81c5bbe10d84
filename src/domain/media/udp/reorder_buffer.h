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
// than kMaxHeld packets are held, then given up. The order starts afresh (the held packets go out
// first) at a packet of another SSRC, at a packet kJumpToResync or more numbers ahead (the numbers
// between are given up), and after kLateRunToResync late packets in a row that number one after
// another: a sender that restarted its numbering, or jumped more than half the number space
// ahead. That run is then delivered after all. Holds at most kMaxHeld + 1 packets in order and
// kLateRunToResync late ones, and allocates nothing once made. Not thread-safe.
class ReorderBuffer {
 public:
  static constexpr std::size_t kMaxHeld = 10;
  static constexpr std::size_t kLateRunToResync = 4;
  static constexpr int kJumpToResync = 1000;
  // `restarted`: the packet is the first of an order started afresh (including the very first).
  using Deliver = std::function<void(rtp::Packet&&, bool restarted)>;

  ReorderBuffer();

  struct Outcome {
    std::uint64_t skipped = 0;  // numbers given up
    std::uint16_t first_skipped = 0;
    std::uint64_t late = 0;       // this packet arrived late (0 or 1)
    std::uint64_t recovered = 0;  // late packets of earlier steps delivered after all (a resync)
    bool resynced = false;        // the order started afresh at a jump or a run of late packets
    std::uint16_t resynced_at = 0;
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
  // Delivers every held packet in order and forgets them.
  void flush(const Deliver& deliver);
  void send(rtp::Packet&& p, const Deliver& deliver);
  // Follows the run of late packets from now on.
  void resyncToRun(const Deliver& deliver, Outcome& out);

  std::vector<rtp::Packet> held_;
  std::vector<rtp::Packet> late_run_;
  bool seeded_ = false;
  bool restart_pending_ = false;  // the next delivery begins a new order
  std::uint16_t expected_ = 0;
  std::uint32_t ssrc_ = 0;
};

}  // namespace corvane::media
