// Test peers for discovery, auto-connect and hot-plug: socat pseudo-terminal pairs under chosen
// names (plugging and unplugging a device), a node-mavlink flight controller that keeps sending
// heartbeats, a noisy device, and a real SQLite store.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "domain/database/corvane/querier.h"
#include "domain/database/pool.h"
#include "domain/database/recovery.h"
#include "domain/database/service.h"
#include "domain/mavlink/test_peers.h"
#include "support/log_capture.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace corvane::mavlink::testing {

// A pseudo-terminal pair: `fc` is the flight controller's end, `device` the node the agent scans.
// Starting it is a plug, stopping it an unplug (both links vanish).
class PluggedDevice {
 public:
  PluggedDevice(std::string fc, std::string device) : fc_(std::move(fc)), device_(std::move(device)) {}
  ~PluggedDevice() { Unplug(); }
  bool Plug() {
    corvane::testing::ProcessOptions o;
    o.argv = {"/usr/bin/socat", "-d", "-d", "pty,raw,echo=0,link=" + fc_, "pty,raw,echo=0,link=" + device_};
    socat_ = std::make_unique<corvane::testing::Process>(o);
    return corvane::testing::WaitUntil(
        [&] { return ::access(fc_.c_str(), F_OK) == 0 && ::access(device_.c_str(), F_OK) == 0; });
  }
  void Unplug() {
    StopSending();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (socat_) {
      socat_->Signal(SIGTERM);
      socat_->Wait(std::chrono::seconds(10));
      socat_.reset();
      corvane::testing::WaitUntil([&] { return ::access(device_.c_str(), F_OK) != 0; });
    }
  }
  // node-mavlink sends a HEARTBEAT every `interval_ms` on the flight controller's end.
  bool SendHeartbeats(int interval_ms = 200) {
    if (!InstallPeer()) return false;
    corvane::testing::ProcessOptions o;
    o.argv = {"/usr/bin/node", kPeerDir + "/heartbeat_peer.js", "serial", fc_, std::to_string(interval_ms)};
    o.env = corvane::testing::GStreamerPeerEnvironment();
    peer_ = std::make_unique<corvane::testing::Process>(o);
    return peer_->WaitForOutput("READY ", std::chrono::seconds(30));
  }
  // Random bytes (start bytes of both versions among them), as a device of another kind or a
  // controller at another baud rate would give.
  void SendNoise() {
    fd_ = ::open(fc_.c_str(), O_RDWR | O_NOCTTY);
    noise_ = std::thread([this, fd = fd_] {
      std::mt19937 rng(7);
      std::vector<std::uint8_t> buf(64);
      while (!stop_noise_) {
        for (std::size_t i = 0; i < buf.size(); ++i) {
          buf[i] = static_cast<std::uint8_t>(rng());
          if (i % 16 == 0) buf[i] = (i % 32 == 0) ? kStxV2 : kStxV1;
        }
        (void)!::write(fd, buf.data(), buf.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  void StopSending() {
    if (peer_) {
      peer_->Signal(SIGTERM);
      peer_->Wait(std::chrono::seconds(10));
      peer_.reset();
    }
    stop_noise_ = true;
    if (noise_.joinable()) noise_.join();
    stop_noise_ = false;
  }
  const std::string& Device() const { return device_; }

 private:
  std::string fc_;
  std::string device_;
  std::unique_ptr<corvane::testing::Process> socat_;
  std::unique_ptr<corvane::testing::Process> peer_;
  int fd_ = -1;
  std::thread noise_;
  std::atomic<bool> stop_noise_{false};
};

// A migrated store in a temporary file.
class TestStore {
 public:
  TestStore() {
    auto pool = database::OpenPool(dir_.File("corvane.db"));
    if (!pool) return;
    pool_ = *pool;
    corvane::testing::CapturedLog log;
    if (!database::MigrateWithRecovery(base::Context::Background(), *pool_, log.logger())) return;
    querier_ = std::make_shared<corvanedb::Queries>(pool_);
  }
  const std::shared_ptr<corvanedb::Querier>& Querier() const { return querier_; }
  std::vector<corvanedb::MavlinkConfig> Rows() const {
    auto rows = querier_->ListMavlinkConfigs(base::Context::Background());
    return rows ? *rows : std::vector<corvanedb::MavlinkConfig>{};
  }
  void Add(const std::string& id, const std::string& name, const std::string& protocol,
           const std::string& address) {
    const auto t = base::SystemTime(std::chrono::seconds(1700000000));
    EXPECT_TRUE(querier_->CreateMavlinkConfig(base::Context::Background(),
                                              {id, name, protocol, address, "common", t, t}));
  }
  std::string Path() const { return dir_.File("corvane.db"); }

 private:
  corvane::testing::TempDir dir_{"corvane-mavlink-store"};
  std::shared_ptr<database::Pool> pool_;
  std::shared_ptr<corvanedb::Querier> querier_;
};

}  // namespace corvane::mavlink::testing
