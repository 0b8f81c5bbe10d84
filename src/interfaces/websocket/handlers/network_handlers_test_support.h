// The fixture of the network, cellular and modem handler tests: the handler harness over the real
// network managers and modem client, published as the providers publish them, against the mocked
// NetworkManager (always) and ModemManager (when started) on the private system bus.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infrastructure/di/keys.h"
#include "infrastructure/modem/modem_manager.h"
#include "infrastructure/network/adapter.h"
#include "infrastructure/network/cellular_manager.h"
#include "infrastructure/network/ethernet_manager.h"
#include "infrastructure/network/network_status.h"
#include "infrastructure/network/wifi_manager.h"
#include "interfaces/websocket/handlers/catalog_test_support.h"
#include "interfaces/websocket/handlers/handler_test_harness.h"
#include "peers/mm_mock.h"
#include "peers/nm_mock.h"
#include "support/virtual_clock.h"

namespace corvane::handlers::testing {

inline constexpr std::uint32_t kWired = 1, kWireless = 2, kModem = 8;  // daemon device types
inline constexpr std::uint32_t kDeviceActivated = 100, kDeviceDisconnected = 30;
inline constexpr std::uint32_t kConnectionActivated = 2;

class NetworkHandlersTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (modem_client_) {
      EXPECT_TRUE(modem_client_->Stop(std::chrono::seconds(10)));
    }
  }

  // The four network services over the mocked NetworkManager; the cellular manager finds the modem
  // client through the container at each use, as the provider's does.
  // `daemon` stands in for the daemon's root view when given.
  void PublishNetwork(std::shared_ptr<network::NetworkManagerInterface> daemon = nullptr) {
    auto nm = daemon ? base::Result<std::shared_ptr<network::NetworkManagerInterface>>(daemon)
                     : network::createNetworkManager();
    ASSERT_TRUE(nm) << nm.error().Message();
    auto settings = network::createSettings();
    ASSERT_TRUE(settings) << settings.error().Message();
    const auto log = h_.Log().Logger();
    auto c = h_.Container();
    c->Singleton(di::kNetworkManager, std::make_shared<network::NetworkManager>(*nm, *settings, log));
    c->Singleton(di::kWiFiManager, std::make_shared<network::WiFiManager>(*nm, *settings, log, clock_));
    c->Singleton(di::kEthernetManager,
                 std::make_shared<network::EthernetManager>(*nm, *settings, log, clock_));
    std::weak_ptr<di::Container> weak = c;
    network::ModemManagerSource modems = [weak]() -> base::Result<std::shared_ptr<modem::ModemManager>> {
      auto owner = weak.lock();
      if (!owner) return base::Fail("container gone");
      return owner->Get(di::kModemManager);
    };
    c->Singleton(di::kCellularManager,
                 std::make_shared<network::CellularManager>(*nm, *settings, log, std::move(modems), clock_));
  }

  // The modem client over the mocked ModemManager, started here.
  void PublishModem() {
    if (!mm_) mm_ = std::make_unique<corvane::testing::MmMock>();
    auto client = modem::NewModemManager(h_.Log().Logger());
    ASSERT_TRUE(client) << client.error().Message();
    modem_client_ = *client;
    h_.Container()->Singleton(di::kModemManager, std::shared_ptr<modem::ModemManager>(modem_client_));
  }

  // The one envelope sent for a request.
  Json Send(const std::string& action, std::optional<Json> payload = std::nullopt) {
    HandlerCase c{action, action, std::move(payload), nullptr, {}};
    auto sent = h_.Dispatch(c, 1);
    EXPECT_EQ(sent.size(), 1u) << action;
    return sent.empty() ? Json() : sent.front();
  }

  // Nothing of `text` in any log line or any envelope sent.
  void ExpectNowhere(const std::string& text) {
    EXPECT_FALSE(h_.Log().Mentions(text)) << text;
    for (const auto& e : h_.Connection().Sent()) EXPECT_EQ(e.find(text), std::string::npos) << e;
  }

  // The messages of the log lines with this text, with their level's name and the named field.
  std::vector<std::string> Lines(const std::string& message, const std::string& field) {
    std::vector<std::string> out;
    for (const auto& e : h_.Log().With(message)) {
      auto value = message::testing::LogRecorder::Field(e, field);
      out.push_back(std::string(logging::LevelName(e.level)) + " " + field + "=" + value.value_or("<none>"));
    }
    return out;
  }

  corvane::testing::NmMock nm_mock_;
  std::unique_ptr<corvane::testing::MmMock> mm_;
  std::shared_ptr<corvane::testing::VirtualClock> clock_ = std::make_shared<corvane::testing::VirtualClock>();
  HandlerHarness h_;
  std::shared_ptr<modem::ModemManagerClient> modem_client_;
};

}  // namespace corvane::handlers::testing
