// Puts the RTP packets of one sender back into sequence-number order, and gives a missing packet
// up once waiting for it costs more than it is worth.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "domain/media/rtp/packet.h"

namespace corvane::media::rtp {

// What gives a missing number up and what starts the order afresh (see Reorderer).
struct ReorderOptions {
  std::size_t max_held = 0;
  std::optional<std::chrono::nanoseconds> max_wait;  // none: a gap waits for later arrivals only
  // With max_wait: the wait follows the lateness measured, from min_wait up to max_wait.
  std::optional<std::chrono::nanoseconds> min_wait;
  int jump_to_restart = 1;              // 1 to 32768
  int behind_to_restart = 1;            // 1 to 32768
  std::size_t late_run_to_restart = 1;  // at least 1
  bool restart_on_new_ssrc = false;
};

// The order starts at the first packet's number; numbers compare in 16-bit serial order. A packet
// ahead of the next number is held until the numbers before it come; a packet that is next in
// order while nothing is held is delivered at once, so only the packets after a gap wait. A
// missing number is given up (counted as skipped, the packets after it delivered in order) when
// more than `max_held` packets are held, when the oldest held packet beyond it has waited the wait,
// or at once at a packet `jump_to_restart` or more ahead. A packet behind the next number is a
// repeat or came too late and is dropped. A later packet with a held packet's number replaces it
// (its wait still counts from the first).
//
// The wait is `max_wait`; with `min_wait` too, it adapts to the link. A packet that comes after
// later-numbered ones is late by the time since the first of those arrived (measured also for a
// packet whose number was given up already, within the last kGivenUpRuns steps that gave numbers
// up). The wait is then the largest lateness of the current and the previous kLatenessPeriod and
// half as much again, within min_wait and max_wait. A new order (the first packet, another SSRC, a
// restart) starts with nothing measured: for its first kStartPeriod the wait is at least kStartWait
// falling evenly to nothing, so that a link that delays packets shows it before the wait is short,
// and a clean one is at the shortest wait after kStartPeriod; a lateness measured meanwhile raises
// the wait at once.
//
// The order starts afresh (the held packets go out first): at a packet `jump_to_restart` or more
// ahead (the numbers between are given up); after `late_run_to_restart` late packets in a row that
// number one after another and are each at least `behind_to_restart` behind (a sender that
// restarted its numbering, or jumped more than half the number space ahead; the run is then
// delivered after all); and, with `restart_on_new_ssrc`, at a packet of another SSRC.
//
// Time is passed in (the arrival of each packet and the time of each Expire), so the object has no
// clock and no thread; with `max_wait` the caller calls Expire at Deadline(), from a timer or at
// its next arrival. Holds at most max_held + 1 packets in order (fewer than jump_to_restart) and
// late_run_to_restart late ones, and allocates nothing once made. Not thread-safe.
class Reorderer {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Options = ReorderOptions;

  // By count: a missing number is waited for until more than kMaxHeld packets are held; a jump of
  // kJumpToRestart or more, a run of kLateRunToRestart late packets and another SSRC start the
  // order afresh.
  static constexpr std::size_t kMaxHeld = 10;
  static constexpr std::size_t kLateRunToRestart = 4;
  static constexpr int kJumpToRestart = 1000;
  static Options ByCount();

  // By time, for a session's media (the RTSP client over UDP): a gap is given up once its oldest
  // later packet has waited `max_wait`, or at once when a packet falls beyond a window of kWindow
  // numbers; a packet more than kWindow behind is a sender that started over.
  // ByTime() adapts its wait between kMinWait and kMaxWait; ByTime(wait) waits `wait` always.
  // The window holds kMaxWait of a camera at several Mbit/s, key-frame bursts included.
  static constexpr int kWindow = 512;
  static constexpr std::chrono::milliseconds kMinWait{50};
  static constexpr std::chrono::milliseconds kMaxWait{400};
  static Options ByTime();
  static Options ByTime(std::chrono::nanoseconds wait);

  // For a sender on a plain socket (the UDP source): as ByTime(), and a sender that restarted is
  // followed after kLateRunToRestart late packets in a row (however little behind), or at another
  // SSRC. The caller has no
  // timer of its own: it calls Expire when its read times out.
  static Options ForSocket();

  static constexpr std::chrono::seconds kLatenessPeriod{10};
  static constexpr std::chrono::milliseconds kStartWait{200};
  static constexpr std::chrono::seconds kStartPeriod{2};
  static constexpr std::size_t kGivenUpRuns = 8;

  // `restarted`: the packet is the first of an order started afresh (including the very first).
  using Deliver = std::function<void(Packet&&, bool restarted)>;

  explicit Reorderer(Options options);

  struct Outcome {
    std::uint64_t skipped = 0;  // numbers given up
    std::uint16_t first_skipped = 0;
    std::uint64_t late = 0;       // this packet arrived late and was dropped (0 or 1)
    std::uint64_t recovered = 0;  // late packets of earlier steps delivered after all (a restart)
    bool resynced = false;        // the order started afresh at a jump or a run of late packets
    std::uint16_t resynced_at = 0;
  };
  // Takes a packet that arrived at `now` and delivers, in order, every packet now due: first those
  // that Expire(now) releases. `now` is read only with `max_wait`.
  Outcome Push(Packet packet, Time now, const Deliver& deliver);
  // Gives up the gaps that have been waited on long enough by `now` and delivers the packets after
  // them. Does nothing without `max_wait`.
  Outcome Expire(Time now, const Deliver& deliver);
  // When the next gap is to be given up; none while nothing is held, and always without `max_wait`.
  std::optional<Time> Deadline() const;
  // How long a gap is waited on, as of the last Push or Expire; zero without `max_wait`.
  std::chrono::nanoseconds Wait() const { return wait_; }

  // A number not come yet before a held packet, and the arrival of the held packet next after it
  // in order (since when it is known to be missing).
  struct Missing {
    std::uint16_t seq = 0;
    Time since{};
  };
  // The missing numbers, nearest first, at most `max`, into `out` (cleared first; allocates only
  // when `out` holds fewer than `max`).
  void MissingNumbers(std::size_t max, std::vector<Missing>& out) const;

  // Forgets the held packets and the order (a new binding).
  void Reset();

  std::size_t Held() const { return held_.size(); }
  std::optional<std::uint16_t> Expected() const;

 private:
  struct Waiting {
    Packet packet;
    Time arrival;
  };
  // Numbers given up in one step: `count` from `first` (held ones among them excepted), whose
  // first later packet came at `since`.
  struct GivenUp {
    std::uint16_t first = 0;
    std::uint16_t count = 0;
    Time since{};
  };

  void expire(Time now, const Deliver& deliver, Outcome& out);
  // Gives up the numbers before held_[i] and delivers held_[0..i].
  void giveUpTo(std::size_t i, const Deliver& deliver, Outcome& out);
  // Delivers the held packets that follow the order without a gap.
  void deliverDue(const Deliver& deliver);
  // Delivers every held packet in order and forgets them.
  void flush(const Deliver& deliver);
  void send(Packet&& p, const Deliver& deliver);
  // Follows the run of late packets from now on.
  void restartAtRun(const Deliver& deliver, Outcome& out);
  // Takes one measured lateness and brings the wait up to date for `now`.
  void measure(std::chrono::nanoseconds lateness, Time now);
  void updateWait(Time now);
  // The earliest arrival among the held packets numbered after `seq`; none when there are none
  // or `seq` is held already.
  std::optional<Time> firstLaterArrival(std::uint16_t seq) const;

  Options options_;
  std::vector<Waiting> held_;  // ahead of expected_, nearest first
  std::vector<Packet> late_run_;
  bool seeded_ = false;
  bool restart_pending_ = false;  // the next delivery begins a new order
  std::uint16_t expected_ = 0;
  std::uint32_t ssrc_ = 0;

  std::chrono::nanoseconds wait_{0};
  // The largest lateness of the current period (from period_start_) and of the one before.
  std::chrono::nanoseconds peak_{0};
  std::chrono::nanoseconds previous_peak_{0};
  Time period_start_{};
  Time seeded_at_{};               // the start of the current order
  std::vector<GivenUp> given_up_;  // a ring of kGivenUpRuns
  std::size_t given_up_next_ = 0;
};

}  // namespace corvane::media::rtp
