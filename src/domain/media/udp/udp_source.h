// The "udp" media source: a bound UDP port whose datagrams (RTP packets, or pieces of a raw video
// elementary stream) become one media stream with one video media of one codec.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/field_value.h"
#include "base/task.h"
#include "domain/media/description/session.h"
#include "domain/media/rtp/reorderer.h"
#include "domain/media/source/config.h"
#include "domain/media/source/source.h"
#include "domain/media/source/source_state.h"
#include "domain/media/source/stream_outcome.h"
#include "domain/media/stream/formatprocessor/processor.h"
#include "domain/media/udp/elementary_stream.h"
#include "domain/media/udp/rtp_timeline.h"
#include "infrastructure/logging/logger.h"

namespace corvane::media {

class UdpListener;

struct UDPSourceOptions {
  // How long Stop waits for the run's clean-up.
  std::chrono::milliseconds stop_wait{2000};
  // How often a packet loop logs the statistics line.
  std::chrono::milliseconds statistics_interval{10000};
  // Arrival times of raw units and of the latest datagram; the system clock when null.
  std::shared_ptr<base::Clock> clock;
  // A raw picture still gathered (or its last NAL unit, which waits for a start code) goes out
  // after this long without a datagram: the sender stopped or paused.
  std::chrono::milliseconds raw_flush_after{500};
};

// Thread-safe. Start returns at once; a background run binds the port (again after failures when
// retry_on_error is set), makes a new stream per binding and reads datagrams until Stop. The run
// is owned by the source and joined when it is destroyed.
class UDPSource final : public MediaSource, public StreamWaiter, public StreamEndNotifier {
 public:
  UDPSource(logging::Logger logger, UDPSourceConfig config, UDPSourceOptions options = {});
  ~UDPSource() override;
  UDPSource(const UDPSource&) = delete;
  UDPSource& operator=(const UDPSource&) = delete;

  std::shared_ptr<stream::MediaStream> GetMediaStream() override;
  SourceStatus GetStatus() override;
  // "source already <status>, cannot start" unless idle.
  base::Status Start() override;
  // Always succeeds; waits up to the stop wait for the run's clean-up.
  base::Status Stop() override;
  base::Result<std::shared_ptr<stream::MediaStream>> WaitForStream(const base::Context& ctx) override;

  // A run that ends by itself (not by Stop) after its stream was ready reports that stream.
  std::uint64_t AddStreamEndListener(Listener listener) override {
    return listeners_.Add(std::move(listener));
  }
  void RemoveStreamEndListener(std::uint64_t id) override { listeners_.Remove(id); }

  SourceStatus Status() { return GetStatus(); }
  // "packets_received", "packets_dropped", "bytes_received", "errors_count",
  // "time_since_last_packet" (duration text) and "status".
  base::Fields GetStatistics();

  // The configuration after the defaults.
  const UDPSourceConfig& Config() const { return config_; }
  // The port of the current binding (useful with port 0), or 0.
  std::uint16_t BoundPort();

  struct Binding;
  struct Run;

 private:
  void run(const std::shared_ptr<Run>& r);
  base::Status bind(const std::shared_ptr<Run>& r, std::shared_ptr<Binding>& binding);
  base::Result<std::shared_ptr<stream::MediaStream>> createMediaStream(Binding& binding);
  base::Status packetLoop(const std::shared_ptr<Run>& r, Binding& binding);
  void cleanup(const std::shared_ptr<Run>& r, const std::optional<base::Error>& final_error);

  base::Status processRTPPacket(Binding& binding, const Bytes& data);
  // How long a read may wait before the reorder buffer gives a gap up (at most `timeout`).
  std::chrono::milliseconds rtpReadTimeout(std::chrono::milliseconds timeout);
  // Gives up the gaps waited on long enough and delivers the packets after them.
  void expireRTP(Binding& binding);
  // Delivers the buffer's packets and counts its outcome. REQUIRES: jitter_mutex_ is held.
  rtp::Reorderer::Deliver rtpDelivery(Binding& binding);
  void countRTPOutcome(const rtp::Reorderer::Outcome& out);
  // `restarted`: the packet begins a new order (another sender, a restarted one).
  base::Status deliverRTPPacket(Binding& binding, rtp::Packet packet, bool restarted);
  base::Status processRawPacket(Binding& binding, std::span<const std::uint8_t> data);
  bool rawPending();
  void flushRaw(Binding& binding);
  void sendAccessUnits(Binding& binding, const std::shared_ptr<stream::MediaStream>& stream,
                       std::vector<std::vector<Bytes>> aus);

  const UDPSourceConfig config_;
  const logging::Logger logger_;
  const UDPSourceOptions options_;
  std::shared_ptr<base::Clock> clock_;

  SourceState state_;        // changed and read under mutex_
  std::shared_mutex mutex_;  // current_stream_, run_, bound_port_
  std::shared_ptr<stream::MediaStream> current_stream_;
  std::shared_ptr<Run> run_;
  std::uint16_t bound_port_ = 0;
  base::SystemTime start_time_{};
  StreamEndListeners listeners_;

  std::atomic<std::uint64_t> packets_received_{0};
  std::atomic<std::uint64_t> packets_dropped_{0};
  std::atomic<std::uint64_t> bytes_received_{0};
  std::atomic<std::uint64_t> errors_count_{0};
  std::atomic<std::int64_t> last_packet_ns_{0};  // wall time of the latest datagram; 0: none yet

  // RTP path, kept across bindings except the reorder buffer (cleared on each).
  std::mutex jitter_mutex_;
  rtp::Reorderer jitter_buffer_{rtp::Reorderer::ForSocket()};
  RtpTimeline timeline_;
  std::uint32_t ssrc_ = 0;
  std::uint16_t sequence_number_ = 0;

  // Raw path: the byte-stream gatherer of H.264, and of H.265 senders that send start codes.
  std::mutex raw_mutex_;
  AccessUnitGatherer gatherer_;
  std::optional<bool> h265_byte_stream_;

  base::TaskGroup tasks_;  // last: joined before the members above go
};

std::shared_ptr<UDPSource> NewUDPSource(logging::Logger logger, UDPSourceConfig config,
                                        UDPSourceOptions options = {});

}  // namespace corvane::media
