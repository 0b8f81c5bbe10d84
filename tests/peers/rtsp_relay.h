// A lossy link between an RTSP client and server on loopback, for tests and measurements.
//
// The relay forwards RTSP connections to the server unchanged except for SETUP's client ports:
// it puts a UDP port pair of its own in the request and the client's pair back in the answer, so
// that the server's RTP and RTCP for the client pass through the relay, where a filter may drop
// or reorder them, and a delay may hold each back (a jittery link). Interleaved (TCP) media and
// everything the client sends over UDP go straight through. ForwardUDP relays a plain RTP sender
// the same way. One thread serves everything; the filter and the delay run on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

namespace corvane::testing {

class RTSPRelay {
 public:
  enum class Channel { kRTP, kRTCP };
  // kHold: sent right after the next packet of its port that is passed (one swap of order).
  enum class Verdict { kPass, kDrop, kHold };
  using Filter = std::function<Verdict(Channel, std::span<const std::uint8_t>)>;
  // How long a datagram the filter passed is held back before it goes on; datagrams held back
  // differently overtake each other.
  using Delay = std::function<std::chrono::microseconds(Channel)>;

  struct Counts {
    std::uint64_t rtp_in = 0;
    std::uint64_t rtp_passed = 0;
    std::uint64_t rtcp_in = 0;
    std::uint64_t rtcp_passed = 0;
  };

  // Relays to the RTSP server on 127.0.0.1:`server_port`; throws when it cannot listen.
  explicit RTSPRelay(int server_port);
  ~RTSPRelay();
  RTSPRelay(const RTSPRelay&) = delete;
  RTSPRelay& operator=(const RTSPRelay&) = delete;

  int Port() const { return port_; }
  // "rtsp://127.0.0.1:<relay port><path>"
  std::string URL(const std::string& path) const;

  // Thread-safe; applies from the next datagram on. Unset: everything passes.
  void SetFilter(Filter filter);
  // Thread-safe; applies from the next datagram on. Unset: no delay.
  void SetDelay(Delay delay);
  Counts Totals() const;

  // A UDP port on 127.0.0.1 whose datagrams go on to 127.0.0.1:`to_port` as RTP, through the
  // filter and the delay. Thread-safe; throws when no port is left.
  int ForwardUDP(int to_port);

  // Drops RTP datagrams at random with probability `rate` (a fixed sequence for a seed); RTCP passes.
  static Filter RandomLoss(double rate, std::uint32_t seed);
  // Drops every RTP datagram; RTCP passes.
  static Filter DropRTP();
  // Holds each RTP datagram back by 0 to `max` (uniform, a fixed sequence for a seed); RTCP goes on.
  static Delay RandomDelay(std::chrono::microseconds max, std::uint32_t seed);

 private:
  struct State;
  void Run();

  std::shared_ptr<State> state_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace corvane::testing
