// The byte stream through which one MAVLink link's routing node talks to browsers: every frame
// the node writes goes out as one binary message on every attached browser data channel that is
// open, and what a browser sends comes back to the node as bytes, unless its channel was
// attached with the role "viewer". Thread-safe.
//
// Frames and writes wait in one bounded queue for the endpoint's sender thread, which takes all
// that are queued at once and sends them, in order, on the channels attached when it took them
// (a list shared with the attach and detach calls, replaced when they change it, never copied
// per frame). A channel whose stack already holds kChannelBufferBound bytes (a browser, or its
// path, slower than the vehicle) is skipped for that frame, which is dropped for it alone; so a
// slow browser costs a bounded amount of memory and never holds up the others.
//
// Browser messages wait for the node in a queue bounded in count and in bytes, sized so that an
// editor's burst of several hundred commands reaches the node whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/rate_limiter.h"
#include "base/task.h"
#include "domain/mavlink/node.h"
#include "domain/media/webrtc/peer_connection.h"
#include "infrastructure/logging/logger.h"

namespace corvane::mavlink {

inline constexpr const char* kRoleViewer = "viewer";
inline constexpr const char* kRoleEditor = "editor";

class DataChannelEndpoint final : public FrameStream,
                                  public std::enable_shared_from_this<DataChannelEndpoint> {
 public:
  // Browser messages waiting for the node, and their bytes at most.
  static constexpr std::size_t kInboundCapacity = 1024;
  static constexpr std::size_t kInboundBytes = 512 * 1024;
  // Frames and writes waiting for the sender.
  static constexpr std::size_t kOutboundCapacity = 200;
  // Bytes a browser channel may hold (its BufferedAmount) and still be sent a frame.
  static constexpr std::uint64_t kChannelBufferBound = 64 * 1024;

  // Use NewDataChannelEndpoint.
  explicit DataChannelEndpoint(const logging::Logger& logger);
  ~DataChannelEndpoint() override;  // Close(), then joins the sender
  DataChannelEndpoint(const DataChannelEndpoint&) = delete;
  DataChannelEndpoint& operator=(const DataChannelEndpoint&) = delete;

  // Always succeeds; later calls do nothing. Attached channels stay attached and open. Once it
  // returns, no channel's Send is called (a send in progress ends first; not so when called on
  // the sender thread, from a channel's Send).
  base::Status Close() override;
  // The next browser message's bytes, waiting for one; ErrEndOfStream() once closed. A message
  // longer than `buffer` is handed out over several calls; one call never mixes two messages.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;
  // Queues a copy of `bytes` for the browsers, waiting while 200 are queued; ErrClosedPipe()
  // once closed.
  base::Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override;
  // Queues `frame` itself for the browsers; false at once while 200 are queued or once closed.
  // A frame refused for want of room, and a frame skipped for a channel that holds
  // kChannelBufferBound bytes, is counted (Dropped) and reported at warn at most once a second,
  // with the total so far.
  bool Offer(std::shared_ptr<const Frame> frame) override;
  // Frames lost toward browsers: refused by Offer because the queue was full, plus one for each
  // channel a frame was not sent on because that channel was full.
  std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Browser messages dropped because the inbound queue was full (reported at warn at most once a
  // second, with the total so far).
  std::uint64_t InboundDropped() const { return inbound_dropped_.load(std::memory_order_relaxed); }

  void SetDataChannel(const std::shared_ptr<media::webrtc::DataChannel>& channel);
  // Attaches `channel` (again: replaces its role). Exactly "viewer" makes it read-only.
  void SetDataChannelWithRole(const std::shared_ptr<media::webrtc::DataChannel>& channel,
                              const std::string& role);
  // Detaches a channel with that label and closes it if open. With several bearing the label,
  // one that is no longer open goes first (the channel of a session that ended).
  void RemoveDataChannel(const std::string& label);
  // Detaches exactly that channel and closes it if open.
  void RemoveDataChannel(const std::shared_ptr<media::webrtc::DataChannel>& channel);

  // Bytes handed to the node, and bytes sent to browsers (once per channel that took them).
  std::pair<std::int64_t, std::int64_t> Stats() const;
  std::size_t ChannelCount() const;

 private:
  struct Entry {
    std::shared_ptr<media::webrtc::DataChannel> channel;
    std::string label;
    std::string role;
  };

  // A frame (from Offer) or a copy of written bytes.
  struct Outbound {
    std::shared_ptr<const Frame> frame;
    std::vector<std::uint8_t> bytes;
    std::span<const std::uint8_t> Bytes() const {
      return frame ? frame->Bytes() : std::span<const std::uint8_t>(bytes);
    }
  };

  void handleWebRTCMessage(std::vector<std::uint8_t> bytes);
  void runSenderLoop();
  // Counts one frame lost toward browsers and reports it, at most once a second.
  void countDrop(const char* message, const std::string& channel_label);
  // REQUIRES: mu_ is held. Removes entry `i` and returns its channel.
  std::shared_ptr<media::webrtc::DataChannel> removeAt(std::size_t i) CORVANE_REQUIRES(mu_);
  // REQUIRES: mu_ is held. Shares entries_ as they now are with the sender.
  void publish() CORVANE_REQUIRES(mu_);

  logging::Logger logger_;
  base::Channel<std::vector<std::uint8_t>> read_chan_{kInboundCapacity};
  std::atomic<std::size_t> inbound_bytes_{0};  // of the messages on read_chan_
  base::Context closed_ctx_ = base::Context::Background();
  base::Context::CancelFunc close_;
  mutable base::Mutex mu_;  // over entries_, published_ and is_closed_
  std::vector<Entry> entries_ CORVANE_GUARDED_BY(mu_);
  std::shared_ptr<const std::vector<Entry>> published_ CORVANE_GUARDED_BY(mu_) =
      std::make_shared<const std::vector<Entry>>();
  bool is_closed_ CORVANE_GUARDED_BY(mu_) = false;
  base::Mutex out_mu_;    // over out_, out_closed_ and sending_
  base::CondVar out_cv_;  // the sender waits for frames, Write for room, Close for sending_
  std::deque<Outbound> out_ CORVANE_GUARDED_BY(out_mu_);
  bool out_closed_ CORVANE_GUARDED_BY(out_mu_) = false;
  bool sending_ CORVANE_GUARDED_BY(out_mu_) = false;  // the sender is sending a batch
  std::atomic<std::thread::id> sender_id_{};
  base::Mutex read_mu_;  // over the rest of a long message
  std::vector<std::uint8_t> rest_ CORVANE_GUARDED_BY(read_mu_);
  std::size_t rest_at_ CORVANE_GUARDED_BY(read_mu_) = 0;
  std::atomic<std::int64_t> bytes_read_{0};
  std::atomic<std::int64_t> bytes_written_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> inbound_dropped_{0};
  base::RateLimiter drop_reports_;
  base::RateLimiter inbound_drop_reports_;
  base::Task sender_;  // last: joined first
};

std::shared_ptr<DataChannelEndpoint> NewDataChannelEndpoint(const logging::Logger& logger);

}  // namespace corvane::mavlink
