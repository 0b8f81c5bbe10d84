// The MAVLink routing node: endpoints (serial, UDP client, UDP server, TCP client, a custom byte
// stream), one node channel per connected peer, a queue of node events, and a writer queue per
// channel so that one slow peer never holds up the others.
//
// Network and serial I/O runs on the node's own I/O thread; a custom byte stream gets a reader
// and a writer thread of its own, since its Read and Write block (a FrameStream needs no writer).
// UDP datagrams are read and sent in batches (recvmmsg, sendmmsg). Frames are relayed as the
// bytes they arrived in.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "domain/mavlink/frame.h"

namespace corvane::mavlink {

// A byte stream the node reads frames from and writes frames to. Read waits for the next bytes
// and returns 0 bytes with ErrEndOfStream() once the stream has ended; Write returns the count
// written or ErrClosedPipe() once closed. Close ends both; it may be called from any thread.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual base::Status Close() = 0;
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
  virtual base::Result<std::size_t> Write(std::span<const std::uint8_t> bytes) = 0;
};

// A byte stream that also takes whole frames without waiting. The node hands it every frame
// with Offer, on the thread that parsed the frame (the I/O thread among them), and starts no
// writer thread for it.
class FrameStream : public ByteStream {
 public:
  // Takes `frame` to write; false, at once, when it has no room or is closed (the node counts
  // the frame as dropped for this channel). Any thread; never waits.
  virtual bool Offer(std::shared_ptr<const Frame> frame) = 0;
};

const base::Error& ErrEndOfStream();  // "EOF"
const base::Error& ErrClosedPipe();   // "io: read/write on closed pipe"

struct EndpointSerial {
  std::string device;
  int baud = 57600;
};
struct EndpointUDPClient {
  std::string address;  // host:port
};
struct EndpointUDPServer {
  std::string address;  // host:port to bind
};
struct EndpointTCPClient {
  std::string address;  // host:port
};
struct EndpointCustom {
  std::shared_ptr<ByteStream> stream;
};
using EndpointConf =
    std::variant<EndpointSerial, EndpointUDPClient, EndpointUDPServer, EndpointTCPClient, EndpointCustom>;

// Remote peers a UDP server keeps a channel for; a new peer beyond it replaces the one that has
// been silent longest.
inline constexpr std::size_t kMaxUDPServerPeers = 32;

struct NodeConf {
  std::vector<EndpointConf> endpoints;
  Dialect dialect = Dialect::kCommon;
  // Kept for what the node would send of its own; this node sends nothing of its own (no
  // heartbeat, no stream requests), so they do not change what goes out.
  int out_version = 2;
  std::uint8_t out_system_id = 1;
  std::uint8_t out_component_id = 1;
  bool heartbeat_disable = true;
  bool stream_request_enable = false;
  // A network channel that receives nothing for this long is closed.
  std::chrono::milliseconds idle_timeout{60000};
  // Pause before reopening a lost serial device or client connection.
  std::chrono::milliseconds reconnect_pause{1000};
  // Frames queued for one channel's writer; further frames for it are dropped while it is full.
  std::size_t channel_queue = 512;
  // Node events waiting for their reader; further frames are dropped while it is full.
  std::size_t event_queue = 4096;
  // Peers of a UDP server endpoint held at once (at least 1).
  std::size_t max_udp_peers = kMaxUDPServerPeers;
  // The node relays every frame itself, on the thread that parsed it, to every other channel's
  // writer queue; Events() then carries no kFrame events (channel and parse-error events only).
  bool forward = false;
};

// One connected peer of the node.
class NodeChannel {
 public:
  virtual ~NodeChannel() = default;
  // "serial", "udp-client", "udp-server", "tcp-client" or "custom".
  virtual std::string TypeName() const = 0;
  // The peer: device path or remote address.
  virtual std::string Peer() const = 0;
  // Frames dropped because this channel's writer queue was full.
  virtual std::uint64_t Dropped() const = 0;
};

struct NodeEvent {
  enum class Type { kChannelOpen, kChannelClose, kFrame, kParseError };
  Type type = Type::kFrame;
  std::shared_ptr<NodeChannel> channel;
  std::shared_ptr<const Frame> frame;  // kFrame
  ParseError error{};                  // kParseError
  // "EventChannelOpen", "EventChannelClose", "EventFrame", "EventParseError".
  std::string TypeName() const;
};

class Node {
 public:
  // Opens every endpoint and starts the node. Fails when a serial device cannot be opened, an
  // address is not host:port, or a UDP server cannot bind; a TCP client that cannot connect yet
  // is no failure (it keeps trying).
  static base::Result<std::unique_ptr<Node>> Start(NodeConf conf);
  virtual ~Node() = default;

  // Ends when the node stops.
  virtual base::Receiver<NodeEvent>& Events() = 0;
  // Queues `frame` for every channel but `except` (which may be null). Fails once stopped.
  virtual base::Status WriteFrameExcept(const std::shared_ptr<const Frame>& frame,
                                        const NodeChannel* except) = 0;
  // Closes every endpoint (a custom stream's Close included) and channel, ends the event queue
  // and returns when every thread of the node has ended. Idempotent.
  virtual void Stop() = 0;

  // Frames dropped because the event queue was full (frames go through it unless forwarding).
  virtual std::uint64_t DroppedEvents() const = 0;
  // The node's channels now.
  virtual std::size_t ChannelCount() const = 0;
};

}  // namespace corvane::mavlink
