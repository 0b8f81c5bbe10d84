#include "domain/mavlink/connection_manager.h"

#include <gtest/gtest.h>

#include <atomic>

#include "domain/mavlink/test_peers.h"
#include "support/log_capture.h"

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

}  // namespace
}  // namespace corvane::mavlink
