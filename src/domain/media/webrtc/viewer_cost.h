// Benchmark support: the encoder and the figures shared by the per-viewer cost programs (the
// agent's fan-out in viewers_bench.cpp and the bare webrtcbin sender in bench/), so both measure
// the same stream the same way.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::media::webrtc::testing {

// 720p30 H.264 Constrained Baseline at 2 Mbit/s as RTP (payload type 96) to 127.0.0.1:`port`.
inline std::string EncoderCommand(int port) {
  return "exec gst-launch-1.0 -q videotestsrc is-live=true pattern=smpte ! "
         "video/x-raw,width=1280,height=720,framerate=30/1 ! "
         "x264enc tune=zerolatency speed-preset=ultrafast bitrate=2000 key-int-max=60 ! "
         "video/x-h264,profile=constrained-baseline ! rtph264pay pt=96 mtu=1400 config-interval=-1 "
         "aggregate-mode=zero-latency ! udpsink host=127.0.0.1 port=" +
         std::to_string(port) + " >/dev/null 2>&1";
}

// The CPUs this process may run on (its affinity, as `taskset` sets it), at least 1.
inline int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// The busy processes a "--busy" run spins beside it: two per usable CPU. Printed as run
// ("busy_processes N cpus M"), for the table to say what ran.
inline int BusyProcesses() {
  const int cpus = UsableCpus();
  std::printf("busy_processes %d cpus %d\n", 2 * cpus, cpus);
  std::fflush(stdout);
  return 2 * cpus;
}

// A UDP socket bound to 127.0.0.1:`port` whose receives time out after 200 ms; -1 on failure.
inline int LoopbackUdpSocket(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// The encoder in a process of its own; stopped by the destructor.
class Encoder {
 public:
  explicit Encoder(int port) {
    const std::string cmd = EncoderCommand(port);
    pid_ = fork();
    if (pid_ == 0) {
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Encoder() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

inline double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A "Name:  value" field of /proc/self/status (VmRSS in KiB, Threads); -1 when missing.
inline long SelfStatusField(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// The names of this process's threads (/proc/self/task/*/comm).
inline std::vector<std::string> SelfThreadNames() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(in, name)) names.push_back(name);
  }
  closedir(dir);
  return names;
}

inline void PrintViewerHeader() {
  std::printf(
      "| viewers | CPU (one core) | RSS | threads | fewest frames decoded by a viewer "
      "|\n|---|---|---|---|---|\n");
  std::fflush(stdout);
}

// One row for `count` viewers: CPU (percent of one core) over 10 seconds after a warm-up (2 s
// without viewers, 5 s with), then resident memory and threads of this process.
inline void MeasureViewers(int count, const std::function<long long()>& fewest_frames) {
  std::this_thread::sleep_for(std::chrono::seconds(count == 0 ? 2 : 5));
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double cpu = CpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("| %d | %.1f%% | %.1f MB | %ld | %lld |\n", count, 100.0 * cpu / wall,
              static_cast<double>(SelfStatusField("VmRSS")) / 1024.0, SelfStatusField("Threads"),
              fewest_frames());
  std::fflush(stdout);
}

}  // namespace corvane::media::webrtc::testing
