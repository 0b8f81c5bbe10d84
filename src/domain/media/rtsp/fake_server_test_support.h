// A scripted RTSP server on loopback for the client's tests: each request goes to the test's
// handler, which answers (or does not) on the connection's own thread.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "domain/media/rtp/packet.h"
#include "domain/media/rtsp/message.h"

namespace corvane::media::rtsp::testing {

// The H.264 + PCMU description that the fake serves unless a test gives another.
std::string DefaultSDP();

class FakeServer;

// One accepted connection. Methods may be called from the handler or any other thread.
class FakeConn {
 public:
  FakeConn(FakeServer& server, int fd, sockaddr_in peer) : server_(server), fd_(fd), peer_(peer) {}
  ~FakeConn();

  // Answers `req` with its CSeq and the given fields and body.
  void Reply(const Request& req, int status, std::vector<std::pair<std::string, std::string>> fields = {},
             std::string body = "");
  void SendRaw(std::string_view bytes);
  void SendInterleaved(std::uint8_t channel, const std::vector<std::uint8_t>& data);
  // Sends to the client's UDP port (on the client's address).
  void SendUDP(int port, const std::vector<std::uint8_t>& data);
  // Ends the connection (the client sees EOF).
  void Close();
  bool Open() const { return open_.load(); }

 private:
  friend class FakeServer;
  FakeServer& server_;
  int fd_;
  sockaddr_in peer_;
  std::mutex write_mu_;
  std::atomic<bool> open_{true};
};

class FakeServer {
 public:
  using Handler = std::function<void(FakeConn&, const Request&)>;
  explicit FakeServer(Handler handler);
  ~FakeServer();

  int Port() const { return port_; }
  // "rtsp://[userinfo@]127.0.0.1:<port><path>"
  std::string URL(const std::string& path, const std::string& userinfo = "") const;

  std::vector<Request> Requests() const;
  std::vector<Request> RequestsOf(const std::string& method) const;
  // Waits (bounded) until `n` requests of `method` have arrived.
  bool WaitFor(const std::string& method, std::size_t n = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // What the client sent besides requests: its answers to the server's requests, and its
  // interleaved frames.
  std::vector<Response> Responses() const;
  std::vector<InterleavedFrame> Frames() const;
  // Waits (bounded) until the client has sent `n` responses or `n` frames.
  bool WaitForResponses(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool WaitForFrames(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::size_t Connections() const;
  bool Stopping() const { return stopping_.load(); }

  // A handler for the usual path: OPTIONS, DESCRIBE with `sdp`, SETUP answering the requested
  // transport, PLAY, and everything else 200. `on_play` runs after PLAY is answered.
  static Handler Standard(std::string sdp = DefaultSDP(),
                          std::function<void(FakeConn&, const Request&)> on_play = nullptr);

 private:
  void acceptLoop();
  void serve(std::shared_ptr<FakeConn> conn);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Request> requests_;
  std::vector<Response> responses_;
  std::vector<InterleavedFrame> frames_;
  std::vector<std::shared_ptr<FakeConn>> conns_;
  std::vector<std::thread> threads_;
};

// An RTP packet of `payload_type` with a payload of `size` bytes.
std::vector<std::uint8_t> RTPPacket(std::uint8_t payload_type, std::uint16_t seq, std::uint32_t ts,
                                    std::size_t size = 160, bool marker = true);

}  // namespace corvane::media::rtsp::testing
