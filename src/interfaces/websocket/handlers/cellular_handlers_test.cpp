// The cellular family against the mocked NetworkManager and ModemManager.
#include <gtest/gtest.h>

#include <atomic>

#include "interfaces/websocket/handlers/network_handlers_test_support.h"

namespace corvane::handlers {
namespace {

using testing::ErrorReply;
using testing::Json;
using testing::kConnectionActivated;
using testing::kDeviceActivated;
using testing::kDeviceDisconnected;
using testing::kModem;
using testing::Reply;

constexpr const char* kPassword = "sim-pass-5521";
constexpr const char* kPin = "4711";
constexpr const char* kUser = "apn-user-x";

// The daemon's root view, except that once a connection was activated its list of active
// connections reads as given: the real one, none, or a failure.
class AfterActivation final : public network::NetworkManagerInterface {
 public:
  enum class Reads { kReal, kNone, kFail };
  AfterActivation(std::shared_ptr<network::NetworkManagerInterface> real, Reads reads)
      : real_(std::move(real)), reads_(reads) {}
  int ReadsAfterActivation() const { return reads_after_; }

  base::Result<std::vector<std::shared_ptr<network::ActiveConnectionInterface>>>
  GetPropertyActiveConnections() override {
    if (!activated_) return real_->GetPropertyActiveConnections();
    ++reads_after_;
    if (reads_ == Reads::kFail) return base::Fail("active connections unreadable");
    if (reads_ == Reads::kNone) return std::vector<std::shared_ptr<network::ActiveConnectionInterface>>{};
    return real_->GetPropertyActiveConnections();
  }
  base::Result<std::vector<std::shared_ptr<network::DeviceInterface>>> GetPropertyDevices() override {
    return real_->GetPropertyDevices();
  }
  base::Result<std::shared_ptr<network::ActiveConnectionInterface>> ActivateConnection(
      const std::shared_ptr<network::ConnectionInterface>& profile,
      const std::shared_ptr<network::DeviceInterface>& device,
      const std::shared_ptr<network::AccessPointInterface>& ap) override {
    activated_ = true;
    return real_->ActivateConnection(profile, device, ap);
  }
  base::Result<std::shared_ptr<network::ActiveConnectionInterface>> ActivateWirelessConnection(
      const std::shared_ptr<network::ConnectionInterface>& profile,
      const std::shared_ptr<network::DeviceWirelessInterface>& device,
      const std::shared_ptr<network::AccessPointInterface>& ap) override {
    activated_ = true;
    return real_->ActivateWirelessConnection(profile, device, ap);
  }
  base::Result<std::shared_ptr<network::ActiveConnectionInterface>> AddAndActivateConnection(
      const network::SettingsDict& settings,
      const std::shared_ptr<network::DeviceInterface>& device) override {
    activated_ = true;
    return real_->AddAndActivateConnection(settings, device);
  }
  base::Result<std::shared_ptr<network::ActiveConnectionInterface>> AddAndActivateWirelessConnection(
      const network::SettingsDict& settings, const std::shared_ptr<network::DeviceWirelessInterface>& device,
      const std::shared_ptr<network::AccessPointInterface>& ap) override {
    activated_ = true;
    return real_->AddAndActivateWirelessConnection(settings, device, ap);
  }
  base::Status DeactivateConnection(
      const std::shared_ptr<network::ActiveConnectionInterface>& active) override {
    return real_->DeactivateConnection(active);
  }

 private:
  std::shared_ptr<network::NetworkManagerInterface> real_;
  Reads reads_;
  std::atomic<bool> activated_{false};
  std::atomic<int> reads_after_{0};
};

class CellularFamilyTest : public testing::NetworkHandlersTest {
 protected:
  std::shared_ptr<network::CellularManager> Manager() { return *h_.Container()->Get(di::kCellularManager); }
  std::size_t Deactivations() { return nm_mock_.Calls("DeactivateConnection").size(); }
  // The gsm profile of the n-th profile write.
  Json Profile(std::size_t n) {
    std::vector<Json> sent;
    for (const auto& c : nm_mock_.CallLog()) {
      if (c["method"] == "AddAndActivateConnection" || c["method"] == "Update") sent.push_back(c["args"][0]);
    }
    return sent.size() > n ? sent[n]["a{sa{sv}}"] : Json();
  }
};

TEST_F(CellularFamilyTest, PayloadAndApnChecksComeBeforeTheLookUp) {
  const char* const kMissing = "cellular manager not available";
  const Json apn = {{"apn", "internet"}};
  for (const auto& [action, payload, expected] :
       std::vector<std::tuple<const char*, std::optional<Json>, Json>>{
           {"network.cellular.modems.list", std::nullopt,
            ErrorReply("network.cellular.modems.list", "NETWORK_NOT_AVAILABLE", kMissing)},
           {"network.cellular.modem.info", std::nullopt,
            ErrorReply("network.cellular.modem.info", "NETWORK_NOT_AVAILABLE", kMissing)},
           {"network.cellular.connect", apn,
            ErrorReply("network.cellular.connect", "NETWORK_NOT_AVAILABLE", kMissing)},
           {"network.cellular.connect", Json{{"password", kPassword}},
            ErrorReply("network.cellular.connect", "NETWORK_INVALID_CONFIG",
                       "APN is required for cellular connection")},
           {"network.cellular.disconnect", std::nullopt,
            ErrorReply("network.cellular.disconnect", "NETWORK_NOT_AVAILABLE", kMissing)},
           {"network.cellular.status", std::nullopt,
            ErrorReply("network.cellular.status", "NETWORK_NOT_AVAILABLE", kMissing)},
           {"network.cellular.config.test", apn,
            ErrorReply("network.cellular.config.test", "NETWORK_NOT_AVAILABLE", kMissing)},
           {"network.cellular.config.test", std::nullopt,
            ErrorReply("network.cellular.config.test", "NETWORK_INVALID_CONFIG",
                       "APN is required for cellular configuration test")},
       }) {
    EXPECT_EQ(Send(action, payload), expected) << action;
  }
  for (const auto& [action, payload] : std::vector<std::pair<const char*, Json>>{
           {"network.cellular.modem.info", Json{{"modem_path", 1}}},
           {"network.cellular.connect", Json{{"apn", "internet"}, {"auto_connect", "yes"}}},
           {"network.cellular.config.test", Json{{"apn", "internet"}, {"test_timeout", 1.5}}}}) {
    Json env = Send(action, payload);
    EXPECT_EQ(env["error"]["code"], "INVALID_PAYLOAD") << env.dump();
  }
  // Decoding first, then the start line; never a credential in it.
  EXPECT_EQ(Lines("Connecting to cellular network", "apn"),
            (std::vector<std::string>{"info apn=internet", "info apn="}));
  EXPECT_EQ(Lines("Testing cellular configuration", "apn"),
            (std::vector<std::string>{"info apn=internet", "info apn="}));
  ExpectNowhere(kPassword);
}

TEST_F(CellularFamilyTest, ModemsFromModemManagerAndChoosingOne) {
  PublishNetwork();
  PublishModem();
  EXPECT_EQ(Send("network.cellular.modems.list"),
            Reply("network.cellular.modems.list", {{"modems", nullptr}, {"count", 0}}));
  EXPECT_EQ(Send("network.cellular.modem.info"),
            ErrorReply("network.cellular.modem.info", "NETWORK_NOT_AVAILABLE", "no modems available"));

  const std::string first = mm_->AddModem({{"Manufacturer", sdbus::Variant(std::string("Quectel"))},
                                           {"Model", sdbus::Variant(std::string("EC25"))},
                                           {"PrimaryPort", sdbus::Variant(std::string("cdc-wdm0"))},
                                           {"State", sdbus::Variant(std::int32_t{8})}},
                                          {{"OperatorName", sdbus::Variant(std::string("Telekom"))}});
  const std::string second = mm_->AddModem({{"Model", sdbus::Variant(std::string("EG91"))}});
  auto modems = Manager()->GetAvailableModems();
  ASSERT_TRUE(modems);
  ASSERT_EQ(modems->size(), 2u);
  const Json a = (*modems)[0], b = (*modems)[1];
  ASSERT_EQ(a["path"], first);
  EXPECT_EQ(a["manufacturer"], "Quectel");
  EXPECT_EQ(a["state"], "registered");
  EXPECT_EQ(Send("network.cellular.modems.list"),
            Reply("network.cellular.modems.list", {{"modems", {a, b}}, {"count", 2}}));

  std::string upper = second;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(Send("network.cellular.modem.info"), Reply("network.cellular.modem.info", {{"modem", a}}));
  EXPECT_EQ(Send("network.cellular.modem.info", Json{{"modem_path", second}}),
            Reply("network.cellular.modem.info", {{"modem", b}}));
  EXPECT_EQ(Send("network.cellular.modem.info", Json{{"modem_path", upper}}),
            ErrorReply("network.cellular.modem.info", "NETWORK_NOT_AVAILABLE", "modem not found"));
  EXPECT_EQ(Lines("Getting cellular modem info", "modem_path").back(), "info modem_path=" + upper);

  // Neither daemon answers a modem list: the NetworkManager error.
  mm_->Stop();
  nm_mock_.Stop();
  const std::string text = Manager()->GetAvailableModems().error().Message();
  ASSERT_TRUE(text.starts_with("failed to get devices: ")) << text;
  EXPECT_EQ(Send("network.cellular.modems.list"),
            ErrorReply("network.cellular.modems.list", "NETWORK_NOT_AVAILABLE", text));
  EXPECT_EQ(Send("network.cellular.modem.info", Json{{"modem_path", second}}),
            ErrorReply("network.cellular.modem.info", "NETWORK_NOT_AVAILABLE", text));
  EXPECT_EQ(h_.Log().With("Failed to list cellular modems").size(), 1u);
  EXPECT_EQ(h_.Log().With("Failed to get modem info").size(), 1u);
}

TEST_F(CellularFamilyTest, ConnectDisconnectAndStatus) {
  PublishNetwork();
  const auto device = nm_mock_.AddDevice("wwan0", kModem, kDeviceDisconnected);

  // Disconnected: the first modem's details under the operator's profile name.
  auto [idle, idle_read] = Manager()->GetStatus();
  ASSERT_TRUE(idle_read);
  ASSERT_FALSE(idle.Connected);
  EXPECT_EQ(Send("network.cellular.status"), Reply("network.cellular.status", {{"cellular", idle}}));

  EXPECT_EQ(Send("network.cellular.connect", Json{{"apn", "internet"},
                                                  {"username", kUser},
                                                  {"password", kPassword},
                                                  {"pin", kPin},
                                                  {"modem_path", device}}),
            Reply("network.cellular.connect", {{"message", "Successfully connected to cellular network"},
                                               {"apn", "internet"},
                                               {"modem_path", device},
                                               {"auto_connect", false}}));
  const Json gsm = Profile(0);
  EXPECT_EQ(gsm["connection"]["autoconnect"]["b"], false) << gsm.dump();
  EXPECT_EQ(gsm["gsm"]["password"]["s"], kPassword) << gsm.dump();
  EXPECT_EQ(Lines("Connecting to cellular network", "modem_path"),
            std::vector<std::string>{"info modem_path=" + device});
  EXPECT_EQ(Lines("Successfully connected to cellular network", "apn"),
            std::vector<std::string>{"info apn=internet"});

  auto [up, up_read] = Manager()->GetStatus();
  ASSERT_TRUE(up_read);
  ASSERT_TRUE(up.Connected);
  EXPECT_EQ(Send("network.cellular.status"), Reply("network.cellular.status", {{"cellular", up}}));

  EXPECT_EQ(
      Send("network.cellular.disconnect"),
      Reply("network.cellular.disconnect", {{"message", "Successfully disconnected from cellular network"}}));
  EXPECT_EQ(Deactivations(), 1u);

  // No such modem device: the manager's text.
  Json refused =
      Send("network.cellular.connect", Json{{"apn", "internet"}, {"modem_path", "/no/such/modem"}});
  EXPECT_EQ(refused["error"]["code"], "NETWORK_CONFIG_FAILED") << refused.dump();
  EXPECT_TRUE(refused["error"]["message"].get<std::string>().starts_with("failed to find modemDevice: "))
      << refused.dump();
  EXPECT_EQ(Lines("Failed to connect to cellular network", "apn"),
            std::vector<std::string>{"error apn=internet"});

  // The daemon gone: the status falls back to disconnected, the disconnect fails.
  nm_mock_.Stop();
  EXPECT_EQ(Send("network.cellular.status"),
            Reply("network.cellular.status", {{"cellular", {{"connected", false}}}}));
  const std::string off_text = Manager()->Disconnect().error().Message();
  EXPECT_EQ(Send("network.cellular.disconnect"),
            ErrorReply("network.cellular.disconnect", "NETWORK_CONFIG_FAILED", off_text));
  EXPECT_EQ(h_.Log().With("Failed to disconnect from cellular network").size(), 1u);
  EXPECT_EQ(h_.Log().With("Failed to get cellular status").size(), 1u);
  EXPECT_EQ(h_.Log().With("Failed to get cellular status")[0].level, logging::Level::kDebug);
  for (const char* secret : {kPassword, kPin, kUser}) ExpectNowhere(secret);
}

TEST_F(CellularFamilyTest, ConfigTestConnectsReadsAndAlwaysDisconnects) {
  PublishNetwork();
  nm_mock_.AddDevice("wwan0", kModem, kDeviceDisconnected);
  // A cellular connection that was up before the trial, on another modem, goes down with it.
  const auto other = nm_mock_.AddDevice("wwan1", kModem, kDeviceActivated);
  nm_mock_.AddActiveConnection("Cellular-old", "gsm", kConnectionActivated, {other});
  const Json trial = {{"apn", "internet"}, {"password", kPassword}, {"pin", kPin}, {"test_timeout", 5}};

  Json ok = Send("network.cellular.config.test", trial);
  ASSERT_EQ(ok["type"], "response") << ok.dump();
  const Json& p = ok["payload"];
  EXPECT_EQ(p, Json({{"test_result", "success"},
                     {"message", "Cellular configuration test successful"},
                     {"apn", "internet"},
                     {"ip_address", p["ip_address"]},
                     {"signal_strength", p["signal_strength"]},
                     {"technology", p["technology"]}}));
  EXPECT_TRUE(p["ip_address"].is_string() && p["signal_strength"].is_number_integer() &&
              p["technology"].is_string())
      << p.dump();
  EXPECT_EQ(Profile(0)["connection"]["autoconnect"]["b"], false);
  EXPECT_EQ(Deactivations(), 2u);  // the old connection and the trial's
  EXPECT_FALSE(Manager()->GetStatus().first.Connected);
  EXPECT_EQ(Lines("Cellular configuration test successful", "apn"),
            std::vector<std::string>{"info apn=internet"});

  // The trial never activates: it waits the manager's whole limit, whatever test_timeout says, and
  // disconnects nothing.
  nm_mock_.ClearCallLog();
  nm_mock_.SetActivation({1});  // activating, for ever
  const auto before = clock_->Elapsed();
  Json stalled = Send("network.cellular.config.test", trial);
  EXPECT_GE(clock_->Elapsed() - before, std::chrono::seconds(60));
  ASSERT_EQ(stalled["type"], "response") << stalled.dump();
  EXPECT_EQ(stalled["payload"]["test_result"], "failed");
  EXPECT_EQ(stalled["payload"]["apn"], "internet");
  EXPECT_TRUE(
      stalled["payload"]["error"].get<std::string>().starts_with("cellular connection failed to activate: "))
      << stalled.dump();
  EXPECT_EQ(Deactivations(), 0u);
  EXPECT_EQ(Lines("Cellular configuration test failed", "apn"),
            std::vector<std::string>{"warning apn=internet"});

  for (const char* secret : {kPassword, kPin}) ExpectNowhere(secret);
}

TEST_F(CellularFamilyTest, ConfigTestWhoseStatusShowsNoConnectionFailsAndStillDisconnects) {
  const Json failed = {{"test_result", "failed"},
                       {"error", "connection established but status check failed"},
                       {"apn", "internet"}};
  auto real = network::createNetworkManager();
  ASSERT_TRUE(real);
  // No active cellular connection in the status read: the disconnect still asks (and finds none).
  auto none = std::make_shared<AfterActivation>(*real, AfterActivation::Reads::kNone);
  PublishNetwork(none);
  nm_mock_.AddDevice("wwan0", kModem, kDeviceDisconnected);
  EXPECT_EQ(Send("network.cellular.config.test", Json{{"apn", "internet"}}),
            Reply("network.cellular.config.test", failed));
  EXPECT_EQ(none->ReadsAfterActivation(), 2);  // the status, then the disconnect
  EXPECT_TRUE(h_.Log().With("Failed to disconnect after cellular config test").empty());

  // The reads fail: the same answer, and the failed disconnect only warns.
  auto failing = std::make_shared<AfterActivation>(*real, AfterActivation::Reads::kFail);
  PublishNetwork(failing);
  EXPECT_EQ(Send("network.cellular.config.test", Json{{"apn", "internet"}}),
            Reply("network.cellular.config.test", failed));
  EXPECT_EQ(failing->ReadsAfterActivation(), 2);
  auto warned = h_.Log().With("Failed to disconnect after cellular config test");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::Level::kWarning);
  EXPECT_EQ(message::testing::LogRecorder::Field(warned[0], "error"), "active connections unreadable");
}

}  // namespace
}  // namespace corvane::handlers
