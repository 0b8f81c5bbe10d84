// Test pieces shared by the provider and console tests: a loaded configuration in a private
// HOME that points at the fake device-code server, and the fake systemctl first on PATH.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "domain/auth/clock.h"
#include "domain/auth/token_manager.h"
#include "infrastructure/config/config.h"
#include "infrastructure/config/test_fixture.h"
#include "infrastructure/keyring/keyring.h"
#include "peers/fake_device_auth.h"
#include "support/subprocess.h"

namespace corvane::providers::testing {

using json = nlohmann::json;

inline json Reply(int status, json body) { return {{"status", status}, {"json", std::move(body)}}; }
inline json Granted(const std::string& access, const std::string& refresh = "rt-new") {
  return Reply(
      200,
      {{"access_token", access}, {"refresh_token", refresh}, {"token_type", "Bearer"}, {"expires_in", 3600}});
}

inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class AuthFixture : public config::testing::EnvFixture {
 protected:
  void SetUp() override {
    EnvFixture::SetUp();
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    bin_ = root_ + "/bin";
    std::filesystem::create_directories(bin_);
    std::filesystem::create_symlink(std::string(CORVANE_SOURCE_DIR) + "/tests/peers/fake_systemctl",
                                    bin_ + "/systemctl");
    systemctl_log_ = root_ + "/systemctl.log";
    Set("PATH", bin_ + ":/usr/bin:/bin");
    Set("FAKE_SYSTEMCTL_LOG", systemctl_log_);
    Set("CORVANE_API_HOST", "127.0.0.1");
    Set("CORVANE_API_PORT", server_.PortText());
    std::ostringstream report;
    config::BuildInfo build{"1.1.0", "test", "", "443", "", "443", "api.corvane.example"};
    auto cfg = config::LoadConfig("1.1.0", build, report);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    config_ = *cfg;
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    for (const char* v : {"FAKE_SYSTEMCTL_LOG", "FAKE_SYSTEMCTL_FAIL_ENABLE", "FAKE_SYSTEMCTL_FAIL_RESTART",
                          "FAKE_SYSTEMCTL_FAIL_STOP", "NO_COLOR"}) {
      ::unsetenv(v);
    }
    EnvFixture::TearDown();
  }

  std::shared_ptr<keyring::Keyring> Ring() {
    auto r = keyring::Keyring::Load(config_->SecretsDir);
    EXPECT_TRUE(r);
    return *r;
  }
  // A login that expires `lifetime` from now on `clock`.
  void StoreLogin(std::chrono::seconds lifetime, std::shared_ptr<auth::Clock> clock = auth::SystemClock(),
                  const std::string& access = "acc.ess.one") {
    auth::TokenManager tokens(logging::Logger(), Ring(), std::move(clock));
    ASSERT_TRUE(tokens.SaveTokens({access, "rt-1", "Bearer", lifetime.count(), "", "", ""}));
  }
  std::string SystemctlCalls() const { return corvane::testing::ReadFile(systemctl_log_); }

  corvane::testing::FakeDeviceAuth server_;
  std::shared_ptr<config::Config> config_;
  std::string bin_;
  std::string systemctl_log_;

 private:
  std::string saved_path_;
};

}  // namespace corvane::providers::testing
