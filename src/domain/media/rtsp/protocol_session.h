// The protocol side of pulling one RTSP (RFC 2326) stream, on Boost.Asio: DESCRIBE, SETUP and PLAY
// over one RTSP connection (connection.h), RTP and RTCP over UDP client ports or interleaved on
// the connection, keep-alives, RTCP receiver reports, reordering and loss counting, and the
// presentation times of the received packets. RTSPClient (rtsp_client.h) drives it and feeds a
// media stream from it.
//
// Threads: Start starts one I/O thread per session, which runs the session's io_context and with
// it every network operation (the connection's reader and writer, the UDP readers), every timer
// (time-outs, the check, keep-alive and report loops) and every callback; the state behind them
// belongs to that thread and takes no lock. Describe, Setup and Play post their coroutine there
// and block the caller until it answers, each bounded by the read and write time-outs;
// OnPacketRTP posts and waits likewise; RequestKeyFrame posts and returns.
// Wait blocks on a condition variable that the session's end and the scope's end both signal.
// Callbacks must not block and must not call Close.
//
// Stop: Close posts the shut-down to the I/O thread (a best-effort TEARDOWN while playing, then the
// connection and UDP sockets closed, every timer cancelled and the work guard released), so each
// coroutine ends at its next resumption and the io_context runs out; Close then joins the thread.
// Nothing started here outlives Close, which is why the I/O work refers to the session's state
// directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "domain/media/description/session.h"
#include "domain/media/rtp/packet.h"
#include "domain/media/rtp/reorderer.h"
#include "domain/media/rtsp/connection.h"
#include "domain/media/rtsp/message.h"
#include "domain/media/rtsp/url.h"

namespace corvane::media::rtsp {

enum class TransportMode { kUDP, kTCP };

// The most media sections a session may have: a description with more is refused before any
// socket is opened for it.
inline constexpr std::size_t kMaxMedias = 16;

// The shortest time between two key-frame requests to one media of a camera, whoever asks.
inline constexpr std::chrono::milliseconds kKeyFrameRequestGap{500};

// Why a key frame was asked for.
enum class KeyFrameReason { kViewer, kLoss };

// "camera sent no media": what the end of a session that saw no RTP for its read time-out is
// (besides its own text, "UDP timeout", "no UDP packets received" or "read tcp: i/o timeout").
const base::Error& ErrNoMedia();

struct ProtocolSessionOptions {
  // Unset: UDP first, TCP when the server refuses UDP or no UDP packet arrives in time.
  std::optional<TransportMode> transport;
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(10);
  std::size_t write_queue_size = 256;
  // Automatic transport: how long PLAY over UDP may stay without packets before switching to TCP.
  std::chrono::nanoseconds initial_udp_read_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds receiver_report_period = std::chrono::seconds(5);
  // UDP: how long packets after a gap wait for the missing one before it is counted as lost.
  // Unset: the wait adapts to the link (rtp::Reorderer::ByTime()).
  std::optional<std::chrono::nanoseconds> reorder_wait;
  // Unset: half the session's time-out (at least one second).
  std::optional<std::chrono::nanoseconds> keepalive_period;
  std::string user_agent = "corvane-agent";
  // Unset: the system's resolver.
  Resolver resolver;
  // Presentation times count from here instead of from the session's first packet (a session
  // that follows an earlier one of the same stream goes on where its time line is).
  std::optional<std::chrono::steady_clock::time_point> time_line_start;

  std::function<void(std::uint64_t)> on_packets_lost;
  // The packets of a media started a new order (the camera renumbered them); not counted as lost.
  std::function<void(const description::Media*)> on_renumbered;
  // A Picture Loss Indication went to the camera for a media (RequestKeyFrame, or packets of a
  // video media lost on the way).
  std::function<void(const description::Media*, KeyFrameReason)> on_key_frame_request;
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

class ProtocolSession {
 public:
  explicit ProtocolSession(ProtocolSessionOptions options);
  // Closes the session.
  ~ProtocolSession();
  ProtocolSession(const ProtocolSession&) = delete;
  ProtocolSession& operator=(const ProtocolSession&) = delete;

  // Starts the I/O thread for a server; the connection opens with the first request. Fails for
  // an unsupported scheme or an empty host.
  base::Status Start(const std::string& scheme, const std::string& host_port);

  // OPTIONS (first time only) and DESCRIBE. The URL's user information answers a 401.
  base::Result<DescribeResult> Describe(const URL& url);
  // SETUP of one media of the described session. Ports 0: a free pair is picked.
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

  // Asks the camera for a key frame of one set-up media: an RTCP Picture Loss Indication from our
  // SSRC to the camera's, after a receiver report in one compound packet, on the media's RTCP path
  // (its UDP port pair or its interleaved channel). Posted to the I/O thread; never waits. Nothing
  // is sent unless playing, nor before the media's first packet (the camera's SSRC is not known).
  // The session asks likewise by itself when packets of a video media are lost on the way. Per
  // media at most one request goes out each kKeyFrameRequestGap (KeyFrameRequestGate): one
  // within it is sent at its end.
  void RequestKeyFrame(const description::Media* media);

  // Blocks until the session has ended or `scope` ends. The session's end: Ok after Close, the
  // error when it failed while playing (connection lost, time-out, refused keep-alive); nullopt
  // when the scope ended first.
  std::optional<base::Status> Wait(const base::Context& scope);
  // Ends everything and waits for the I/O thread. Later calls do nothing.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::media::rtsp
