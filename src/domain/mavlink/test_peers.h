// Test peers for the MAVLink link: loopback UDP and TCP sockets, a socat pseudo-terminal pair,
// and node-mavlink frames.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "domain/mavlink/connection.h"
#include "domain/mavlink/frame.h"
#include "domain/media/webrtc/fake_peer_connection.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace corvane::mavlink::testing {

using namespace std::chrono_literals;

inline std::vector<std::uint8_t> Hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Encoded by node-mavlink 2.3.0 (tests/peers/mavlink/frames.js).
inline const std::vector<std::uint8_t> kHeartbeatV2 = Hex("fd090000000101000000000000000203510403e71e");
inline const std::vector<std::uint8_t> kAttitudeV2 =
    Hex("fd1800000701011e0000e8030000cdcccc3dcdcc4cbe0000c03f000000000ad7233c31e3");
inline const std::vector<std::uint8_t> kHeartbeatSigned =
    Hex("fd090100090101000000000000000203510403d4380108e2010000000e2d3ab51306");

inline std::string ToHex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Lines of a peer's output that start with `prefix`, without it.
inline std::vector<std::string> Lines(const std::string& out, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
  }
  return lines;
}

// The node-mavlink peer's folder (a copy in the build tree); its npm packages are installed once
// (under a lock, so parallel tests share it).
inline const std::string kPeerDir = std::string(CORVANE_NODE_PEERS_DIR) + "/mavlink";
inline bool InstallPeer() {
  const std::string install =
      "cd " + kPeerDir +
      " && flock .install.lock sh -c 'cmp -s package-lock.json node_modules/.installed-lock || { npm ci "
      "--offline "
      "--no-audit --no-fund --silent && cp package-lock.json node_modules/.installed-lock; }' "
      ">/dev/null 2>&1";
  return std::system(install.c_str()) == 0;
}

// A browser's open data channel on `link` with `role`, from a fake peer connection kept in `pcs`.
inline std::shared_ptr<media::webrtc::FakeDataChannel> Browser(
    std::vector<std::shared_ptr<media::webrtc::FakePeerConnection>>& pcs,
    const std::shared_ptr<Connection>& link, const std::string& role) {
  auto pc = media::webrtc::FakePeerConnection::Make();
  pcs.push_back(pc);
  auto ch = std::dynamic_pointer_cast<media::webrtc::FakeDataChannel>(
      *pc->CreateDataChannel("mavlink/" + link->ID()));
  link->AddDataChannelWithRole(ch, role);
  ch->Open();
  pc->Flush();
  return ch;
}

// A v2 COMMAND_LONG from a ground station (system 255, component 190) whose param1 is `index`:
// each of a burst is told apart by its bytes.
inline std::vector<std::uint8_t> CommandLongV2(std::uint32_t index) {
  constexpr std::uint32_t kCommandLong = 76;
  std::vector<std::uint8_t> payload(33, 0);
  const float param1 = static_cast<float>(index);
  std::memcpy(payload.data(), &param1, sizeof param1);  // little-endian, as the wire is
  payload[28] = 0x00;                                   // command 512 (MAV_CMD_REQUEST_MESSAGE)
  payload[29] = 0x02;
  payload[30] = 1;  // target system
  payload[31] = 1;  // target component
  payload[32] = 1;  // confirmation: non-zero, so nothing is truncated
  // Sized once and filled in place: GCC 12 at -O2 takes an insert into a vector made from a list
  // for an overflow (-Warray-bounds).
  const std::array<std::uint8_t, 10> header = {
      kStxV2, 33, 0, 0, static_cast<std::uint8_t>(index), 255, 190, kCommandLong & 0xff, 0, 0};
  std::vector<std::uint8_t> frame(header.size() + payload.size());
  std::copy(header.begin(), header.end(), frame.begin());
  std::copy(payload.begin(), payload.end(), frame.begin() + header.size());
  std::uint16_t crc = Crc16(std::span<const std::uint8_t>(frame).subspan(1));
  crc = Crc16(FindMessage(Dialect::kCommon, kCommandLong)->crc_extra, crc);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xff));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

inline std::vector<std::uint8_t> Corrupted(std::vector<std::uint8_t> frame) {
  frame[12] ^= 0x01;
  return frame;
}

// Reads from a descriptor with a bound; empty when nothing came.
inline std::vector<std::uint8_t> ReadSome(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
  std::vector<std::uint8_t> buf(4096);
  const ssize_t n = ::read(fd, buf.data(), buf.size());
  if (n <= 0) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// Reads until `want` bytes arrived or the bound passed.
inline std::vector<std::uint8_t> ReadBytes(int fd, std::size_t want, std::chrono::milliseconds limit = 10s) {
  std::vector<std::uint8_t> out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (out.size() < want && std::chrono::steady_clock::now() < end) {
    auto got = ReadSome(fd, 100ms);
    out.insert(out.end(), got.begin(), got.end());
  }
  return out;
}

inline sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline std::uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A UDP port that was free a moment ago.
inline std::uint16_t FreeUDPPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto a = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const auto port = PortOf(fd);
  ::close(fd);
  return port;
}

// A bound loopback UDP socket.
class UDPPeer {
 public:
  UDPPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    auto a = Loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~UDPPeer() { ::close(fd_); }
  std::uint16_t Port() const { return PortOf(fd_); }
  void SendTo(std::uint16_t port, const std::vector<std::uint8_t>& bytes) const {
    auto a = Loopback(port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::vector<std::uint8_t> Receive(std::chrono::milliseconds limit = 10s) const {
    return ReadSome(fd_, limit);
  }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A loopback TCP listener that accepts one connection at a time.
class TCPServer {
 public:
  explicit TCPServer(std::uint16_t port = 0) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = Loopback(port);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
  }
  ~TCPServer() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
  }
  std::uint16_t Port() const { return PortOf(listen_); }
  bool Accept(std::chrono::milliseconds limit = 10s) {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    conn_ = ::accept(listen_, nullptr, nullptr);
    return conn_ >= 0;
  }
  void Send(const std::vector<std::uint8_t>& bytes) const {
    (void)!::write(conn_, bytes.data(), bytes.size());
  }
  int Conn() const { return conn_; }
  void Drop() {
    ::close(conn_);
    conn_ = -1;
  }

 private:
  int listen_ = -1;
  int conn_ = -1;
};

// `socat` joining two pseudo-terminals named <dir>/fc (the flight controller's end) and
// <dir>/agent (the device the link opens). Stopping it is an unplug.
class PtyPair {
 public:
  explicit PtyPair(const std::string& dir) : dir_(dir) {}
  ~PtyPair() { Stop(); }
  bool Start() {
    corvane::testing::ProcessOptions o;
    o.argv = {"/usr/bin/socat", "-d", "-d", "pty,raw,echo=0,link=" + FC(), "pty,raw,echo=0,link=" + Agent()};
    process_ = std::make_unique<corvane::testing::Process>(o);
    return corvane::testing::WaitUntil(
        [&] { return ::access(FC().c_str(), F_OK) == 0 && ::access(Agent().c_str(), F_OK) == 0; });
  }
  void Stop() {
    if (fc_ >= 0) ::close(fc_);
    fc_ = -1;
    if (process_) {
      process_->Signal(SIGTERM);
      process_->Wait(10s);
      process_.reset();
    }
    corvane::testing::WaitUntil([&] { return ::access(Agent().c_str(), F_OK) != 0; });
  }
  std::string FC() const { return dir_ + "/fc"; }
  std::string Agent() const { return dir_ + "/agent"; }
  // The flight controller's end, opened on first use.
  int FCFd() {
    if (fc_ < 0) fc_ = ::open(FC().c_str(), O_RDWR | O_NOCTTY);
    return fc_;
  }

 private:
  std::string dir_;
  std::unique_ptr<corvane::testing::Process> process_;
  int fc_ = -1;
};

}  // namespace corvane::mavlink::testing
