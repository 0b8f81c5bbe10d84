// Our RTSP client (RFC 2326) on Boost.Asio: DESCRIBE, SETUP and PLAY over one RTSP connection,
// RTP and RTCP over UDP client ports or interleaved on the connection, Basic and Digest
// authentication, keep-alives, RTCP receiver reports, reordering and loss counting, and the
// presentation times of the received packets.
//
// Threads: one I/O thread per client runs every network operation, timer and callback. The
// request methods (Describe, Setup, Play) run on the caller's thread and wait for their answer,
// each bounded by the read and write time-outs. Every callback runs on the I/O thread; callbacks
// must not block and must not call Close.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "domain/media/description/session.h"
#include "domain/media/rtp/packet.h"
#include "domain/media/rtsp/message.h"
#include "domain/media/rtsp/url.h"

namespace corvane::media::rtsp {

enum class TransportMode { kUDP, kTCP };

// "terminated": what requests in flight fail with when the client is closed.
const base::Error& ErrTerminated();

using Resolver = std::function<base::Result<std::vector<boost::asio::ip::tcp::endpoint>>(
    const std::string& host, const std::string& port)>;

struct ClientOptions {
  // Unset: UDP first, TCP when the server refuses UDP or no UDP packet arrives in time.
  std::optional<TransportMode> transport;
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(10);
  std::size_t write_queue_size = 256;
  // Automatic transport: how long PLAY over UDP may stay without packets before switching to TCP.
  std::chrono::nanoseconds initial_udp_read_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds receiver_report_period = std::chrono::seconds(5);
  // Unset: half the session's time-out (at least one second).
  std::optional<std::chrono::nanoseconds> keepalive_period;
  std::string user_agent = "corvane-agent";
  // Unset: the system's resolver.
  Resolver resolver;

  std::function<void(std::uint64_t)> on_packets_lost;
  std::function<void(const base::Error&)> on_decode_error;
  std::function<void(const Request&)> on_request;
  std::function<void(const Response&)> on_response;
  std::function<void(const base::Error&)> on_transport_switch;
  std::function<void(const Request&)> on_server_request;
  std::function<void(const Response&)> on_server_response;
};

struct DescribeResult {
  // Its base_url is the URL that media controls are relative to.
  std::shared_ptr<description::Session> session;
  Response response;
};

// Receives each RTP packet of one format in sequence order.
using PacketCallback = std::function<void(rtp::Packet)>;

class Client {
 public:
  explicit Client(ClientOptions options);
  // Closes the client.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the I/O thread for a server; the connection opens with the first request. Fails for
  // an unsupported scheme or an empty host.
  base::Status Start(const std::string& scheme, const std::string& host_port);

  // OPTIONS (first time only) and DESCRIBE. The URL's user information answers a 401.
  base::Result<DescribeResult> Describe(const URL& url);
  // SETUP of one media of the described session. Ports 0: the client picks a free pair.
  base::Result<Response> Setup(const std::string& base_url,
                               const std::shared_ptr<const description::Media>& media, int rtp_port,
                               int rtcp_port);
  // PLAY of everything set up; a range, when given, is sent as the Range header.
  base::Result<Response> Play(std::optional<std::string> range);

  // Sets the receiver of one format's packets. REQUIRES: the media has been set up.
  void OnPacketRTP(const description::Media* media, const format::Format* format, PacketCallback callback);
  // The presentation time of a packet, in ticks of its format's clock rate; nullopt when the
  // format's clock rate is unknown. REQUIRES: called from that format's packet callback.
  std::optional<std::int64_t> PacketPTS(const description::Media* media, const rtp::Packet& packet);

  // Blocks until the client has ended: Ok after Close, the error when the session failed while
  // playing (connection lost, time-out, refused keep-alive).
  base::Status Wait();
  // Ends everything and waits for the I/O thread. Later calls do nothing.
  void Close();

  // The transport in use once a media is set up.
  std::optional<TransportMode> EffectiveTransport();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::media::rtsp
