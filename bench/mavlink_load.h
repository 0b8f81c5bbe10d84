// The MAVLink load of the relay benchmarks: stamped frames, paced UDP sending, free loopback ports
// and the CPU time of a process or of some of its threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "domain/mavlink/frame.h"

namespace corvane::bench {

using namespace std::chrono_literals;

inline constexpr std::uint32_t kWarm = 0xFFFFFFFF;
inline constexpr std::size_t kBatch = 64;

inline std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ATTITUDE (id 30) v2 with index and send time in its first 12 payload bytes.
inline std::vector<std::uint8_t> MakeFrame(std::uint32_t index, std::int64_t ts) {
  std::vector<std::uint8_t> f(mavlink::kHeaderLenV2 + 28 + 2, 0);
  f[0] = mavlink::kStxV2;
  f[1] = 28;
  f[4] = static_cast<std::uint8_t>(index);
  f[5] = 1;
  f[6] = 1;
  f[7] = 30;
  std::memcpy(&f[10], &index, 4);
  std::memcpy(&f[14], &ts, 8);
  std::uint16_t crc = mavlink::Crc16(std::span(f).subspan(1, mavlink::kHeaderLenV2 - 1 + 28));
  crc = mavlink::Crc16(39, crc);
  f[38] = static_cast<std::uint8_t>(crc);
  f[39] = static_cast<std::uint8_t>(crc >> 8);
  return f;
}

inline bool ReadStamp(std::span<const std::uint8_t> f, std::uint32_t& index, std::int64_t& ts) {
  if (f.size() < 40 || f[0] != mavlink::kStxV2 || f[7] != 30) return false;
  std::memcpy(&index, &f[10], 4);
  std::memcpy(&ts, &f[14], 8);
  return true;
}

inline sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Two distinct loopback UDP ports that were free a moment ago.
inline std::pair<int, int> FreePorts() {
  int fds[2];
  int ports[2];
  for (int k = 0; k < 2; ++k) {
    fds[k] = socket(AF_INET, SOCK_DGRAM, 0);
    auto a = Loopback(0);
    bind(fds[k], reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fds[k], reinterpret_cast<sockaddr*>(&a), &len);
    ports[k] = ntohs(a.sin_port);
  }
  close(fds[0]);
  close(fds[1]);
  return {ports[0], ports[1]};
}

// Sends `rate` frames a second for `seconds`, batches of what is due; returns the sending time.
inline double Paced(double rate, double seconds,
                    const std::function<void(std::uint32_t, std::uint32_t)>& send_batch) {
  const auto start = std::chrono::steady_clock::now();
  const auto total = static_cast<std::uint64_t>(rate * seconds);
  std::uint64_t i = 0;
  while (i < total) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto due = std::min<std::uint64_t>(total, static_cast<std::uint64_t>(elapsed * rate) + 1);
    while (i < due) {
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(due - i, kBatch));
      send_batch(static_cast<std::uint32_t>(i), n);
      i += n;
    }
    if (i < total) std::this_thread::sleep_for(100us);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `n` frames from index `first`, stamped now, sent with one sendmmsg (to `to`).
inline void SendBatch(int fd, const sockaddr_in& to, std::uint32_t first, std::uint32_t n) {
  static std::array<std::vector<std::uint8_t>, kBatch> frames;
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  const auto now = NowNs();
  for (std::uint32_t k = 0; k < n; ++k) {
    frames[k] = MakeFrame(first + k, now);
    iov[k] = {frames[k].data(), frames[k].size()};
    msgs[k].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
    msgs[k].msg_hdr.msg_namelen = sizeof to;
    msgs[k].msg_hdr.msg_iov = &iov[k];
    msgs[k].msg_hdr.msg_iovlen = 1;
  }
  std::uint32_t done = 0;
  while (done < n) {
    const int r = sendmmsg(fd, msgs.data() + done, n - done, 0);
    if (r <= 0) break;
    done += static_cast<std::uint32_t>(r);
  }
}

// Twenty unstamped frames 10 ms apart: the first makes the link's channel for the sender.
inline void SendWarmUp(int fd, const sockaddr_in& to) {
  for (int i = 0; i < 20; ++i) {
    auto warm = MakeFrame(kWarm, NowNs());
    sendto(fd, warm.data(), warm.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    std::this_thread::sleep_for(10ms);
  }
}

// What a paced load sent, how long the sending took, and the seconds from its start to the end
// of the settling time after it.
struct PacedLoad {
  std::uint64_t sent = 0;
  double send_seconds = 0;
  double wall = 0;
};

// `rate` stamped frames a second for `seconds` from `fd` to `to`, then `settle` for the last
// ones to arrive.
inline PacedLoad SendPaced(int fd, const sockaddr_in& to, double rate, double seconds,
                           std::chrono::milliseconds settle = 500ms) {
  PacedLoad load;
  const auto start = std::chrono::steady_clock::now();
  load.send_seconds = Paced(rate, seconds, [&](std::uint32_t first, std::uint32_t n) {
    SendBatch(fd, to, first, n);
    load.sent += n;
  });
  std::this_thread::sleep_for(settle);
  load.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return load;
}

// Points each of `msgs` at its buffer of `bufs`, for a recvmmsg of up to kBatch datagrams.
template <std::size_t N>
void PrepareReceive(std::array<std::array<std::uint8_t, N>, kBatch>& bufs, std::array<iovec, kBatch>& iov,
                    std::array<mmsghdr, kBatch>& msgs) {
  for (std::size_t k = 0; k < kBatch; ++k) {
    iov[k] = {bufs[k].data(), bufs[k].size()};
    msgs[k] = {};
    msgs[k].msg_hdr.msg_iov = &iov[k];
    msgs[k].msg_hdr.msg_iovlen = 1;
  }
}

// User and system CPU seconds in a /proc stat file (a process's or one of its threads').
inline double StatCPU(const std::string& path) {
  std::ifstream in(path);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : s.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double ProcessCPU(pid_t pid) { return StatCPU("/proc/" + std::to_string(pid) + "/stat"); }

// The CPU seconds of the threads of `pid` whose name starts with `prefix`.
inline double ThreadsCPU(pid_t pid, std::string_view prefix) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with(prefix)) total += StatCPU(task.path() / "stat");
  }
  return total;
}

}  // namespace corvane::bench
