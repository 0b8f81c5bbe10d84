#include "domain/mavlink/connection_manager.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "domain/mavlink/test_peers.h"
#include "support/log_capture.h"
#include "support/proc_status.h"
#include "support/temp_dir.h"

namespace corvane::mavlink {
namespace {

using namespace testing;
using corvane::testing::WaitUntil;

class RegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<corvane::testing::CaptureOutput> log_ = std::make_shared<corvane::testing::CaptureOutput>();
  std::shared_ptr<ConnectionManager> registry_ = NewConnectionManager(
      corvane::testing::CaptureLogger(log_), [](const logging::Logger& l, const ConnectionConfig& c) {
        return NewConnection(l, c, {std::chrono::milliseconds(60000), std::chrono::milliseconds(50)});
      });
  base::Context ctx_ = base::Context::Background();

  void TearDown() override {
    for (const auto& link : registry_->ListConnections()) EXPECT_TRUE(registry_->CloseConnection(link->ID()));
  }
};

TEST_F(RegistryTest, ReusesAHealthyLinkForTheSameCanonicalConfig) {
  std::atomic<int> opened{0};
  registry_->AddConnectionOpenedListener(
      [](const std::shared_ptr<Connection>&) { throw std::runtime_error("boom"); });
  registry_->AddConnectionOpenedListener([&](const std::shared_ptr<Connection>&) { ++opened; });
  const std::string address = "127.0.0.1:" + std::to_string(FreeUDPPort());
  auto first = registry_->OpenConnection(ctx_, {"udp-client", address, "common"});
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitUntil([&] { return opened == 1; }));  // also when it connected before returning
  EXPECT_TRUE(log_->Has("Connection opened listener panicked"));
  ASSERT_TRUE(WaitUntil([&] { return (*first)->IsConnected(); }));
  auto again = registry_->OpenConnection(ctx_, {"udp-client", address, "common"});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  auto other_dialect = registry_->OpenConnection(ctx_, {"udp-client", address, "minimal"});
  ASSERT_TRUE(other_dialect);
  EXPECT_NE((*other_dialect)->ID(), (*first)->ID());
  EXPECT_EQ(registry_->ListConnections().size(), 2u);

  // A serial device named without a baud rate matches the same device at 57600.
  corvane::testing::TempDir dir("corvane-mavlink");
  PtyPair pty(dir.Path());
  ASSERT_TRUE(pty.Start());
  auto serial = registry_->OpenConnection(ctx_, {"serial", pty.Agent(), "common"});
  ASSERT_TRUE(serial) << serial.error().Message();
  ASSERT_TRUE(WaitUntil([&] { return (*serial)->IsConnected(); }));
  auto same = registry_->OpenConnection(ctx_, {"Serial", pty.Agent() + ":57600", "common"});
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)->ID(), (*serial)->ID());
}

TEST_F(RegistryTest, ReplacesAStaleLinkAndForgetsFailedOnes) {
  EXPECT_TRUE(registry_->ListConnections().empty());
  TCPServer vehicle;
  const ConnectionConfig config{"tcp", "127.0.0.1:" + std::to_string(vehicle.Port()), "common"};
  auto first = registry_->OpenConnection(ctx_, config);
  ASSERT_TRUE(first);
  ASSERT_TRUE(vehicle.Accept());
  ASSERT_TRUE(WaitUntil([&] { return log_->Count("MAVLink channel opened") >= 2; }));
  vehicle.Drop();
  ASSERT_TRUE(WaitUntil([&] { return !(*first)->IsConnected(); }));
  auto second = registry_->OpenConnection(ctx_, config);
  ASSERT_TRUE(second);
  EXPECT_NE((*second)->ID(), (*first)->ID());
  EXPECT_FALSE((*first)->IsConnected());
  ASSERT_EQ(registry_->ListConnections().size(), 1u);
  EXPECT_FALSE(registry_->GetConnection((*first)->ID()));

  auto failed = registry_->OpenConnection(ctx_, {"serial", "/nonexistent/dev", "common"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message().rfind(
                "failed to initialize connection: failed to initialize MAVLink node: ", 0),
            0u);
  EXPECT_EQ(registry_->ListConnections().size(), 1u);

  const auto id = (*second)->ID();
  EXPECT_TRUE(registry_->CloseConnection(id));
  for (const auto& result : {registry_->CloseConnection(id), registry_->CloseConnection("mavlink-none")}) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(base::Is(result.error(), ErrConnectionNotFound()));
  }
  auto missing = registry_->GetConnection(id);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrConnectionNotFound()));
}

TEST_F(RegistryTest, ListenerIdsCountUpAndAreNeverReused) {
  auto noop = [](const std::shared_ptr<Connection>&) {};
  EXPECT_EQ(registry_->AddConnectionOpenedListener(nullptr), "");
  EXPECT_TRUE(log_->Has("Cannot add nil connection opened listener"));
  EXPECT_EQ(registry_->AddConnectionOpenedListener(noop), "conn-opened-listener-1");
  EXPECT_EQ(registry_->AddConnectionOpenedListener(noop), "conn-opened-listener-2");
  EXPECT_EQ(registry_->AddConnectionOpenedListener(noop), "conn-opened-listener-3");
  registry_->RemoveConnectionOpenedListener("conn-opened-listener-1");
  EXPECT_EQ(registry_->AddConnectionOpenedListener(noop), "conn-opened-listener-4");
}

// A link that is still starting (its first channel event not handled yet) is not stale: an open
// right after the first one gets the same link, and only one node runs.
TEST_F(RegistryTest, TwoBackToBackOpensKeepOneLiveLink) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const ConnectionConfig config{"udp-server", "127.0.0.1:" + std::to_string(FreeUDPPort()), "common"};
    auto first = registry_->OpenConnection(ctx_, config);
    ASSERT_TRUE(first) << first.error().Message();
    auto second = registry_->OpenConnection(ctx_, config);
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ((*second)->ID(), (*first)->ID());
    ASSERT_EQ(registry_->ListConnections().size(), 1u);
    ASSERT_TRUE(WaitUntil([&] { return (*first)->IsConnected(); }));
    EXPECT_TRUE(registry_->CloseConnection((*first)->ID()));
  }
  EXPECT_EQ(log_->Count("Removing stale connection and creating new one"), 0);
}

// Every serial open checks the path: what resolves to no terminal, and what sits in a directory
// others may write to unless it is our own pseudo-terminal, is never opened.
TEST_F(RegistryTest, UnsafeSerialPathsAreRefusedAndNothingIsRegistered) {
  corvane::testing::TempDir dir("corvane-serial");
  PtyPair pty(dir.Path());
  ASSERT_TRUE(pty.Start());
  const std::string secret = dir.Path() + "/root-owned";
  { std::ofstream(secret) << "do not write here\n"; }
  const std::string to_file = dir.Path() + "/ttyACM-file";
  ASSERT_EQ(::symlink(secret.c_str(), to_file.c_str()), 0);
  const std::string foreign = dir.Path() + "/ttyACM-foreign";
  ASSERT_EQ(::symlink(pty.Agent().c_str(), foreign.c_str()), 0);
  ASSERT_EQ(::lchown(foreign.c_str(), 65534, 65534), 0) << "needs root";
  const std::string shm_file = "/dev/shm/corvane-serial-" + std::to_string(::getpid());
  ASSERT_EQ(::symlink(secret.c_str(), shm_file.c_str()), 0);
  const std::string shm_null = shm_file + "-null";
  ASSERT_EQ(::symlink("/dev/null", shm_null.c_str()), 0);

  struct Case {
    std::string path;
    std::string why;  // empty: accepted
  };
  const Case cases[] = {
      {pty.Agent(), ""},
      {to_file, "not a character device"},
      {foreign, "entry owned by another user"},
      {shm_file, "not a character device"},
      {shm_null, "not a pseudo-terminal: /dev/null"},
      {"/dev/null", "not a terminal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto link = registry_->OpenConnection(ctx_, {"serial", c.path + ":57600", "common"});
    if (c.why.empty()) {
      ASSERT_TRUE(link) << link.error().Message();
      EXPECT_TRUE(registry_->CloseConnection((*link)->ID()));
      continue;
    }
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().Message(),
              "failed to initialize connection: failed to initialize MAVLink node: refused serial device: " +
                  c.path + ": " + c.why);
    EXPECT_TRUE(registry_->ListConnections().empty());
  }
  std::string content;
  std::getline(std::ifstream(secret), content);
  EXPECT_EQ(content, "do not write here");
  ::unlink(shm_file.c_str());
  ::unlink(shm_null.c_str());
}

// 4,000 source ports on loopback against one UDP server link: the node keeps a bounded set of
// peers, the newest replacing the one silent longest.
TEST_F(RegistryTest, AFloodOfUdpPeersStaysBounded) {
  const int port = FreeUDPPort();
  auto link = registry_->OpenConnection(ctx_, {"udp-server", "127.0.0.1:" + std::to_string(port), "common"});
  ASSERT_TRUE(link) << link.error().Message();
  ASSERT_TRUE(WaitUntil([&] { return (*link)->IsConnected(); }));
  const long rss_before = corvane::testing::SelfStatusField("VmRSS");
  const std::size_t heap_before = corvane::testing::LiveHeapBytes();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int sent = 0;
  for (int source = 30000; sent < 4000 && source < 65000; ++source) {
    if (source == port) continue;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(static_cast<std::uint16_t>(source));
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) == 0 &&
        ::sendto(fd, kHeartbeatV2.data(), kHeartbeatV2.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof(to)) > 0) {
      ++sent;
    }
    ::close(fd);
    // In steps, so that the server's receive buffer never overflows.
    if (sent % 200 == 0) {
      ASSERT_TRUE(WaitUntil([&] { return log_->Count("MAVLink channel opened") >= sent + 1; },
                            std::chrono::seconds(30)));
    }
  }
  ASSERT_EQ(sent, 4000);
  ASSERT_TRUE(
      WaitUntil([&] { return log_->Count("MAVLink channel opened") >= 4001; }, std::chrono::seconds(60)));
  const long rss_after = corvane::testing::SelfStatusField("VmRSS");
  const std::size_t heap_after = corvane::testing::LiveHeapBytes();
  const auto status = nlohmann::json::array({(*link)->Info().ToJSON()}).dump();
  auto impl = std::dynamic_pointer_cast<connectionImpl>(*link);
  ASSERT_NE(impl, nullptr);
  const auto open = impl->ChannelCount();
  std::printf(
      "4000 UDP peers: RSS %ld -> %ld KiB, heap in use %zu -> %zu KiB, channels open %zu, status %zu bytes\n",
      rss_before, rss_after, heap_before / 1024, heap_after / 1024, open, status.size());
  // The data-channel endpoint's channel and at most the cap of peers.
  EXPECT_EQ(open, kMaxUDPServerPeers + 1);
  EXPECT_TRUE((*link)->IsConnected());
  EXPECT_LT(heap_after, heap_before + 16u * 1024 * 1024);
}

}  // namespace
}  // namespace corvane::mavlink
