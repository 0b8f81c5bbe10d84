// The modem family against the mocked ModemManager.
#include <gtest/gtest.h>

#include <ctime>

#include "interfaces/websocket/handlers/network_handlers_test_support.h"

namespace corvane::handlers {
namespace {

using corvane::testing::MmMock;
using testing::ErrorReply;
using testing::Json;
using testing::Reply;

sdbus::Variant Text(const char* s) { return sdbus::Variant(std::string(s)); }

class ModemFamilyTest : public testing::NetworkHandlersTest {
 protected:
  std::string AddModem(const char* model, std::uint32_t capabilities, std::uint32_t quality) {
    return mm_->AddModem(
        {{"Manufacturer", Text("Quectel")},
         {"Model", Text(model)},
         {"SupportedCapabilities", sdbus::Variant(std::vector<std::uint32_t>{capabilities})},
         {"State", sdbus::Variant(std::int32_t{8})},
         {"SignalQuality", sdbus::Variant(sdbus::Struct<std::uint32_t, bool>(quality, true))}},
        {{"OperatorName", Text("Telekom")}});
  }
  // The grouped records as the client reads them now, in its order.
  std::vector<Json> Infos() {
    std::vector<Json> out;
    auto modems = modem_client_->GetAvailableModems();
    EXPECT_TRUE(modems);
    for (const auto& m : modems.value_or(std::vector<std::shared_ptr<modem::Modem>>{}))
      out.push_back(m->GetModemInfo());
    return out;
  }
};

TEST_F(ModemFamilyTest, WithoutTheClientEveryActionIsNotAvailableAfterItsPayload) {
  for (const auto& [action, payload] : std::vector<std::pair<const char*, std::optional<Json>>>{
           {"modem.list", std::nullopt},
           {"modem.info", Json{{"modem_path", "/org/freedesktop/ModemManager1/Modem/0"}}},
           {"modem.status", std::nullopt},
           {"modem.capabilities", std::nullopt},
           {"modem.signal.get", std::nullopt}}) {
    EXPECT_EQ(Send(action, payload), ErrorReply(action, "MODEM_NOT_AVAILABLE", "modem manager not available"))
        << action;
  }
  h_.Container()->Singleton("modem_manager", std::make_shared<int>(3));
  EXPECT_EQ(Send("modem.capabilities"),
            ErrorReply("modem.capabilities", "MODEM_NOT_AVAILABLE", "modem manager not available"));
  for (const char* action : {"modem.info", "modem.status", "modem.signal.get"}) {
    Json env = Send(action, Json{{"modem_path", 7}});
    EXPECT_EQ(env["error"]["code"], "INVALID_PAYLOAD") << env.dump();
  }
  // The start lines: info and status share theirs, written before decoding; the signal read's is trace.
  EXPECT_EQ(Lines("Getting modem info", "session_id"), std::vector<std::string>(4, "info session_id=web-1"));
  EXPECT_EQ(Lines("Getting modem signal info", "session_id"),
            std::vector<std::string>(2, "trace session_id=web-1"));
  EXPECT_EQ(Lines("Listing available modems", "session_id"),
            std::vector<std::string>{"info session_id=web-1"});
  EXPECT_EQ(Lines("Getting modem capabilities", "session_id"),
            std::vector<std::string>(2, "info session_id=web-1"));
}

TEST_F(ModemFamilyTest, NoModemAndThenTwo) {
  PublishModem();
  const Json no_modem_caps = {{"capabilities", nullptr},
                              {"fully_functional", false},
                              {"platform_supported", true},
                              {"modems_available", false}};
  EXPECT_EQ(Send("modem.list"), Reply("modem.list", {{"modems", nullptr}, {"count", 0}}));
  EXPECT_EQ(Send("modem.capabilities"), Reply("modem.capabilities", no_modem_caps));
  for (const char* action : {"modem.info", "modem.status", "modem.signal.get"}) {
    EXPECT_EQ(Send(action), ErrorReply(action, "MODEM_NOT_FOUND", "no modems available")) << action;
  }

  const std::string first = AddModem("EC25", 4 | 8, 70);  // gsm-umts and lte
  const std::string second = AddModem("EG91", 4, 20);
  const auto infos = Infos();
  ASSERT_EQ(infos.size(), 2u);
  ASSERT_EQ(infos[0]["general"]["path"], first);
  EXPECT_EQ(Send("modem.list"), Reply("modem.list", {{"modems", infos}, {"count", 2}}));
  EXPECT_EQ(Send("modem.capabilities"),
            Reply("modem.capabilities",
                  {{"capabilities",
                    {"signal_monitoring", "modem_info", "list_modems", "mode_gsm-umts", "mode_lte"}},
                   {"fully_functional", true},
                   {"platform_supported", true},
                   {"modems_available", true}}));

  // Choosing: the exact path, else the first; a path in other letters is no match.
  std::string upper = second;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const char* action : {"modem.info", "modem.status"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(Send(action, Json{{"modem_path", second}}), Reply(action, {{"modem", infos[1]}}));
    EXPECT_EQ(Send(action, Json{{"Modem_Path", ""}}), Reply(action, {{"modem", infos[0]}}));
    EXPECT_EQ(Send(action, Json{{"modem_path", upper}}),
              ErrorReply(action, "MODEM_NOT_FOUND", "modem not found"));
  }

  // The signal names the modem read, also when the request named none.
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  for (const auto& [payload, path, quality, rssi] : std::vector<std::tuple<Json, std::string, int, int>>{
           {Json::object(), first, 70, -75}, {Json{{"modem_path", second}}, second, 20, -95}}) {
    Json env = Send("modem.signal.get", payload);
    ASSERT_EQ(env["type"], "response") << env.dump();
    const std::int64_t stamp = env["payload"]["signal"]["timestamp"];
    EXPECT_GE(stamp, now);
    EXPECT_LE(stamp, now + 60);
    EXPECT_EQ(env, Reply("modem.signal.get",
                         {{"signal", {{"quality", quality}, {"rssi", rssi}, {"timestamp", stamp}}},
                          {"modem_path", path}}));
  }
  EXPECT_EQ(Send("modem.signal.get", Json{{"modem_path", upper}}),
            ErrorReply("modem.signal.get", "MODEM_NOT_FOUND", "modem not found"));

  mm_->FailProperty(first, MmMock::kModemIface, "SignalQuality");
  Json failed = Send("modem.signal.get");
  EXPECT_EQ(failed["error"]["code"], "MODEM_NOT_FOUND") << failed.dump();
  EXPECT_TRUE(failed["error"]["message"].get<std::string>().starts_with("failed to get signal quality: "))
      << failed.dump();
  EXPECT_EQ(h_.Log().With("Failed to get signal quality").size(), 1u);
}

TEST_F(ModemFamilyTest, DaemonNotRunningIsAListingErrorButCapabilitiesStillAnswer) {
  PublishModem();
  AddModem("EC25", 8, 50);
  mm_->Stop();
  auto listed = modem_client_->GetAvailableModems();
  ASSERT_FALSE(listed);
  const std::string text = listed.error().Message();
  ASSERT_TRUE(text.starts_with("failed to get modems: ")) << text;
  for (const char* action : {"modem.list", "modem.info", "modem.status", "modem.signal.get"}) {
    EXPECT_EQ(Send(action), ErrorReply(action, "MODEM_NOT_AVAILABLE", text)) << action;
  }
  EXPECT_EQ(h_.Log().With("Failed to get modems").size(), 4u);
  EXPECT_EQ(Send("modem.capabilities"), Reply("modem.capabilities", {{"capabilities", nullptr},
                                                                     {"fully_functional", false},
                                                                     {"platform_supported", false},
                                                                     {"modems_available", false}}));
}

}  // namespace
}  // namespace corvane::handlers
