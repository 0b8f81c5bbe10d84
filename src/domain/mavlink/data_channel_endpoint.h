// The byte stream through which one MAVLink link's routing node talks to browsers: every frame
// the node writes goes out as one binary message on every attached browser data channel that is
// open, and what a browser sends comes back to the node as bytes, unless its channel was
// attached with the role "viewer". Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/task.h"
#include "domain/mavlink/node.h"
#include "domain/media/webrtc/peer_connection.h"
#include "infrastructure/logging/logger.h"

namespace corvane::mavlink {

inline constexpr const char* kRoleViewer = "viewer";
inline constexpr const char* kRoleEditor = "editor";

class DataChannelEndpoint final : public ByteStream,
                                  public std::enable_shared_from_this<DataChannelEndpoint> {
 public:
  static constexpr std::size_t kInboundCapacity = 100;
  static constexpr std::size_t kOutboundCapacity = 200;

  // Use NewDataChannelEndpoint.
  explicit DataChannelEndpoint(const logging::Logger& logger);
  ~DataChannelEndpoint() override;  // Close(), then joins the sender
  DataChannelEndpoint(const DataChannelEndpoint&) = delete;
  DataChannelEndpoint& operator=(const DataChannelEndpoint&) = delete;

  // Always succeeds; later calls do nothing. Attached channels stay attached and open.
  base::Status Close() override;
  // The next browser message's bytes, waiting for one; ErrEndOfStream() once closed. A message
  // longer than `buffer` is handed out over several calls; one call never mixes two messages.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;
  // Queues a copy of `bytes` for the browsers, waiting while 200 are queued; ErrClosedPipe()
  // once closed.
  base::Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override;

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

  void handleWebRTCMessage(std::vector<std::uint8_t> bytes);
  void runSenderLoop();
  // REQUIRES: mu_ is held. Removes entry `i` and returns its channel.
  std::shared_ptr<media::webrtc::DataChannel> removeAt(std::size_t i);

  logging::Logger logger_;
  base::Channel<std::vector<std::uint8_t>> readChan_{kInboundCapacity};
  base::Channel<std::vector<std::uint8_t>> sendQueue_{kOutboundCapacity};
  base::Context closed_ctx_ = base::Context::Background();
  base::Context::CancelFunc close_;
  mutable std::mutex mu_;  // over entries_ and isClosed_
  std::vector<Entry> entries_;
  bool isClosed_ = false;
  std::mutex read_mu_;  // over the rest of a long message
  std::vector<std::uint8_t> rest_;
  std::size_t rest_at_ = 0;
  std::atomic<std::int64_t> bytesRead_{0};
  std::atomic<std::int64_t> bytesWritten_{0};
  base::Task sender_;  // last: joined first
};

std::shared_ptr<DataChannelEndpoint> NewDataChannelEndpoint(const logging::Logger& logger);

}  // namespace corvane::mavlink
