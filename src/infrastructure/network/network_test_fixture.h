// The fixture of the network managers' tests: a mocked daemon, the two root views, a captured log
// and a virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "infrastructure/network/adapter.h"
#include "infrastructure/network/settings_dict.h"
#include "peers/nm_mock.h"
#include "support/log_capture.h"
#include "support/virtual_clock.h"

namespace corvane::network {

inline constexpr std::uint32_t kActivated = 100;  // daemon device state

class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto n = createNetworkManager();
    ASSERT_TRUE(n) << n.error().Message();
    nm = *n;
    auto s = createSettings();
    ASSERT_TRUE(s) << s.error().Message();
    settings = *s;
  }

  static SettingsDict Profile(const std::string& id, const std::string& type) {
    SettingsDict d;
    d["connection"]["id"] = sdbus::Variant(id);
    d["connection"]["type"] = sdbus::Variant(type);
    return d;
  }

  testing::NmMock mock;
  std::shared_ptr<NetworkManagerInterface> nm;
  std::shared_ptr<SettingsInterface> settings;
  testing::CapturedLog log;
  std::shared_ptr<testing::VirtualClock> clock = std::make_shared<testing::VirtualClock>();
};

}  // namespace corvane::network
