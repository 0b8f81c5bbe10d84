#include "domain/media/rtsp/fake_server_test_support.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <stdexcept>

namespace corvane::media::rtsp::testing {

std::string DefaultSDP() {
  return "v=0\r\n"
         "o=- 0 0 IN IP4 127.0.0.1\r\n"
         "s=Fake camera\r\n"
         "t=0 0\r\n"
         "a=control:*\r\n"
         "m=video 0 RTP/AVP 96\r\n"
         "a=rtpmap:96 H264/90000\r\n"
         "a=fmtp:96 packetization-mode=1\r\n"
         "a=control:trackID=0\r\n"
         "m=audio 0 RTP/AVP 0\r\n"
         "a=rtpmap:0 PCMU/8000\r\n"
         "a=control:trackID=1\r\n";
}

FakeConn::~FakeConn() { Close(); }

void FakeConn::SendRaw(std::string_view bytes) {
  std::lock_guard lock(write_mu_);
  std::size_t off = 0;
  while (off < bytes.size() && open_) {
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void FakeConn::Reply(const Request& req, int status, std::vector<std::pair<std::string, std::string>> fields,
                     std::string body) {
  Response res{.status_code = status, .status_message = std::string(StatusText(status))};
  if (auto cseq = req.header.Get("CSeq")) res.header.Set("CSeq", *cseq);
  for (auto& [k, v] : fields) res.header.Add(k, v);
  if (!body.empty()) res.header.Set("Content-Length", std::to_string(body.size()));
  res.body = std::move(body);
  SendRaw(res.Marshal());
}

void FakeConn::SendInterleaved(std::uint8_t channel, const std::vector<std::uint8_t>& data) {
  std::string frame = {'$', static_cast<char>(channel), static_cast<char>(data.size() >> 8),
                       static_cast<char>(data.size() & 0xFF)};
  frame.append(reinterpret_cast<const char*>(data.data()), data.size());
  SendRaw(frame);
}

void FakeConn::SendUDP(int port, const std::vector<std::uint8_t>& data) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return;
  sockaddr_in to = peer_;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

void FakeConn::Close() {
  if (open_.exchange(false)) ::shutdown(fd_, SHUT_RDWR);
}

FakeServer::FakeServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("fake RTSP server cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { acceptLoop(); });
}

FakeServer::~FakeServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->Close();
    threads = std::move(threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  for (auto& c : conns_) ::close(c->fd_);
}

std::string FakeServer::URL(const std::string& path, const std::string& userinfo) const {
  return fmt::format("rtsp://{}127.0.0.1:{}{}", userinfo.empty() ? "" : userinfo + "@", port_, path);
}

void FakeServer::acceptLoop() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    auto conn = std::make_shared<FakeConn>(*this, fd, peer);
    std::lock_guard lock(mu_);
    conns_.push_back(conn);
    threads_.emplace_back([this, conn] { serve(conn); });
  }
}

void FakeServer::serve(std::shared_ptr<FakeConn> conn) {
  MessageReader reader;
  while (conn->Open() && !stopping_) {
    std::uint8_t* dst = reader.Prepare(4096);
    const ssize_t n = ::recv(conn->fd_, dst, 4096, 0);
    if (n <= 0) break;
    reader.Commit(static_cast<std::size_t>(n));
    for (;;) {
      auto m = reader.Next();
      if (!m || !*m) break;
      if (auto* req = std::get_if<Request>(&**m)) {
        {
          std::lock_guard lock(mu_);
          requests_.push_back(*req);
        }
        cv_.notify_all();
        handler_(*conn, *req);
      } else {
        {
          std::lock_guard lock(mu_);
          if (auto* res = std::get_if<Response>(&**m)) {
            responses_.push_back(std::move(*res));
          } else {
            frames_.push_back(std::move(std::get<InterleavedFrame>(**m)));
          }
        }
        cv_.notify_all();
      }
    }
  }
  conn->Close();
}

std::vector<Request> FakeServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<Request> FakeServer::RequestsOf(const std::string& method) const {
  std::vector<Request> out;
  for (auto& r : Requests()) {
    if (r.method == method) out.push_back(r);
  }
  return out;
}

bool FakeServer::WaitFor(const std::string& method, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    std::size_t count = 0;
    for (auto& r : requests_) count += r.method == method ? 1 : 0;
    return count >= n;
  });
}

std::vector<Response> FakeServer::Responses() const {
  std::lock_guard lock(mu_);
  return responses_;
}

std::vector<InterleavedFrame> FakeServer::Frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

bool FakeServer::WaitForResponses(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return responses_.size() >= n; });
}

bool FakeServer::WaitForFrames(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
}

std::size_t FakeServer::Connections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

FakeServer::Handler FakeServer::Standard(std::string sdp,
                                         std::function<void(FakeConn&, const Request&)> on_play) {
  return [sdp = std::move(sdp), on_play = std::move(on_play)](FakeConn& c, const Request& req) {
    if (req.method == "OPTIONS") {
      c.Reply(req, 200, {{"Public", "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER"}});
    } else if (req.method == "DESCRIBE") {
      c.Reply(req, 200, {{"Content-Type", "application/sdp"}, {"Content-Base", req.url + "/"}}, sdp);
    } else if (req.method == "SETUP") {
      auto t = Transport::Parse(req.header.Get("Transport").value_or(""));
      if (!t) {
        c.Reply(req, 461);
        return;
      }
      if (t->protocol == Transport::Protocol::kUDP) t->server_ports = PortPair{40000, 40001};
      c.Reply(req, 200, {{"Session", "F4K3;timeout=60"}, {"Transport", t->Marshal()}});
    } else if (req.method == "PLAY") {
      c.Reply(req, 200, {{"Session", "F4K3"}});
      if (on_play) on_play(c, req);
    } else {
      c.Reply(req, 200, {{"Session", "F4K3"}});
    }
  };
}

std::vector<std::uint8_t> RTPPacket(std::uint8_t payload_type, std::uint16_t seq, std::uint32_t ts,
                                    std::size_t size, bool marker) {
  rtp::Packet p;
  p.header.payload_type = payload_type;
  p.header.sequence_number = seq;
  p.header.timestamp = ts;
  p.header.ssrc = 0x11223344;
  p.header.marker = marker;
  p.payload = Bytes(std::vector<std::uint8_t>(size, 0x55));
  return p.Marshal();
}

}  // namespace corvane::media::rtsp::testing
