// Per-media reception state of the RTSP client: loss counting (reordering: rtp/reorderer.h), presentation
// times, and the statistics of RTCP receiver reports (RFC 3550 6.4.1, A.3, A.8). Not thread-safe: each object
// is driven by the client's one I/O thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "domain/media/rtp/packet.h"
#include "domain/media/rtp/reorderer.h"
#include "domain/media/rtp/rtcp.h"

namespace corvane::media::rtsp {

// Counts the sequence gaps of a stream that arrives in order (TCP).
class LossDetector {
 public:
  std::uint64_t Process(const rtp::Packet& packet);

 private:
  bool initialized_ = false;
  std::uint16_t expected_ = 0;
};

using SteadyTime = std::chrono::steady_clock::time_point;

// Presentation times of all formats of one client on one time line: a format's first packet is
// placed at the time elapsed since the client's first packet, later packets follow their RTP
// timestamps (wrap-around and reordering included).
class TimeLine {
 public:
  // Pinned: the line starts at `start` and a Reset keeps it there.
  void Pin(SteadyTime start) {
    pinned_ = true;
    started_ = true;
    start_ = start;
  }
  void Reset() { started_ = pinned_; }
  // REQUIRES: clock_rate > 0.
  std::int64_t Start(SteadyTime now, int clock_rate);

 private:
  bool pinned_ = false;
  bool started_ = false;
  SteadyTime start_{};
};

class PTSDecoder {
 public:
  void Reset() { initialized_ = false; }
  // Nullopt when the clock rate is unknown.
  std::optional<std::int64_t> Decode(TimeLine& line, std::uint32_t timestamp, int clock_rate, SteadyTime now);

 private:
  bool initialized_ = false;
  std::uint32_t last_ = 0;
  std::int64_t pts_ = 0;
};

// Reception statistics of one remote source, and the receiver report block about it.
class ReceptionStats {
 public:
  // `arrival_units` is the arrival time in units of the packet's clock rate.
  void OnPacket(const rtp::Packet& packet, std::int64_t arrival_units);
  void OnSenderReport(const rtcp::SenderReport& sr, SteadyTime now);
  bool HasSource() const { return initialized_; }
  std::uint32_t SSRC() const { return ssrc_; }
  rtcp::ReceptionReport Report(SteadyTime now);

 private:
  bool initialized_ = false;
  std::uint32_t ssrc_ = 0;
  std::uint16_t max_seq_ = 0;
  std::uint32_t cycles_ = 0;
  std::uint32_t base_seq_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t expected_prior_ = 0;
  std::uint64_t received_prior_ = 0;
  bool have_transit_ = false;
  std::int64_t transit_ = 0;
  double jitter_ = 0;
  std::uint32_t last_sr_ = 0;  // middle 32 bits of the last sender report's NTP time
  std::optional<SteadyTime> last_sr_arrival_;
};

// At most one key-frame request per `interval` toward one media of a camera, whoever asks: a
// request goes out at once when the interval since the last one sent has passed; otherwise one
// request goes out when it has, and the requests until then are folded into it (a loss or a
// viewer that asked is not forgotten, and the camera sees no more than one in each interval).
// Time is passed in; not thread-safe.
class KeyFrameRequestGate {
 public:
  explicit KeyFrameRequestGate(std::chrono::nanoseconds interval) : interval_(interval) {}

  struct Decision {
    bool send_now = false;
    // Set when this request was put off: the caller calls Due at that time.
    std::optional<SteadyTime> send_at;
  };
  Decision Request(SteadyTime now);
  // At or after the time Request gave: true when the request put off is to be sent now.
  bool Due(SteadyTime now);

 private:
  std::chrono::nanoseconds interval_;
  std::optional<SteadyTime> last_sent_;
  bool pending_ = false;
};

}  // namespace corvane::media::rtsp
