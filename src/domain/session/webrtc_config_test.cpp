#include "domain/session/webrtc_config.h"

#include <gtest/gtest.h>

#include "domain/media/webrtc/ice_servers.h"
#include "domain/session/webrtc_test_support.h"
#include "infrastructure/validation/validator.h"

namespace corvane::session {
namespace {

using testing::TestLog;

TEST(WebRTCConfig, ValidationTable) {
  struct Case {
    const char* json;
    std::string error;  // a part of the message; empty: valid
  };
  const std::vector<Case> cases = {
      {R"({})", ""},
      {R"({"iceServers":[]})", ""},
      {R"({"iceServers":[{"urls":["stun:stun.example.org:19302"]}]})", ""},
      {R"({"iceServers":[{"urls":["turn:turn.example.org:3478?transport=tcp"],"username":"u","credential":"p",
           "credentialType":"password"}]})",
       ""},
      {R"({"iceServers":[{"urls":["turns:turn.example.org:443"],"credential":{"accessToken":"x"},
           "credentialType":"oauth"}]})",
       ""},
      {R"({"iceServers":[{"username":"u"}]})", "urls is required"},
      {R"({"iceServers":[{"urls":[]}]})", "urls is required"},
      {R"({"iceServers":[{"urls":["not a url"]}]})", "urls[0] failed validation: url"},
      {R"({"iceServers":[{"urls":["stun:ok.example.org:3478", ""]}]})", "urls[1] failed validation: url"},
      {R"({"iceServers":[{"urls":["stun:a.example.org:1"],"credentialType":"token"}]})",
       "credentialType must be one of [password oauth]"},
      {R"({"iceServers":[{"urls":["stun:a.example.org:1"]},{"urls":["bad url"]}]})",
       "failed validation: url"},
  };
  validation::Validator validator;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    WebRTCConfig config;
    auto st = validator.ValidateJSON(c.json, &config);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
    }
  }
}

TEST(WebRTCConfig, WrittenInTableOrderWithEmptyFieldsLeftOut) {
  WebRTCConfig empty;
  EXPECT_EQ(validation::ToJSON(empty).dump(), "{}");

  WebRTCConfig config;
  ICEServerConfig full;
  full.URLs = {"turn:turn.example.org:3478"};
  full.Username = "u";
  full.Credential = "p";
  full.CredentialType = "password";
  ICEServerConfig bare;
  bare.URLs = {"stun:stun.example.org:19302"};
  config.ICEServers = {full, bare};
  EXPECT_EQ(validation::ToJSON(config).dump(),
            R"({"iceServers":[{"urls":["turn:turn.example.org:3478"],"username":"u","credential":"p",)"
            R"("credentialType":"password"},{"urls":["stun:stun.example.org:19302"]}]})");
}

// Nine entries as the shipped setting has them: four STUN, five TURN over UDP, TCP and TLS.
constexpr const char* kNineEntries = R"([
  {"urls":["stun:stun1.example.net:19302"]},
  {"urls":["stun:stun2.example.net:19302"]},
  {"urls":["turn:own-turn.example.net:3478"],"username":"operator-user","credential":"operator-S3CRET"},
  {"urls":["stun:stun.other.example:3478"]},
  {"urls":["stun:relay.example.com:80"]},
  {"urls":["turn:relay-turn.example.com:80"],"username":"relay-user","credential":"relay/p@ss:w0rd"},
  {"urls":["turn:relay-turn.example.com:80?transport=tcp"],"username":"relay-user","credential":"relay/p@ss:w0rd"},
  {"urls":["turn:relay-turn.example.com:443"],"username":"relay-user","credential":"relay/p@ss:w0rd"},
  {"urls":["turns:relay-turn.example.com:443?transport=tcp"],"username":"relay-user","credential":"relay/p@ss:w0rd","credentialType":"password"}
])";

TEST(ICEServerSetting, ParsesTheNineEntryForm) {
  auto setting = ParseICEServerSetting(kNineEntries);
  ASSERT_TRUE(setting) << setting.error().Message();
  ASSERT_EQ(setting->servers.size(), 9u);
  EXPECT_TRUE(setting->skipped.empty());
  EXPECT_EQ(setting->servers[2].username, "operator-user");
  EXPECT_EQ(setting->servers[2].credential, "operator-S3CRET");
  EXPECT_EQ(setting->servers[0].credential, "");
  for (const auto& s : setting->servers) EXPECT_EQ(s.credential_type, "password");

  // What the stack makes of it: one STUN server and the five TURN accounts.
  auto stack = media::webrtc::MapICEServers(setting->servers);
  EXPECT_EQ(stack.stun_server.value_or(""), "stun://stun1.example.net:19302");
  EXPECT_EQ(stack.turn_servers.size(), 5u);
}

TEST(ICEServerSetting, RefusalsNeverQuoteTheText) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"([{"urls":["turn:h.example:3478"],"username":"u","credential":"SECRETVALUE")", "not valid JSON"},
      {R"({"urls":["turn:h.example:3478"],"credential":"SECRETVALUE"})", "must be a JSON list"},
      {R"([{"urls":"turn:h.example:3478","credential":"SECRETVALUE"}])", "wrong JSON type"},
      {R"([{"urls":["SECRETVALUE here"],"credential":"SECRETVALUE"}])",
       "invalid ICE server setting: validation failed"},
      {R"([{"urls":["turn:h.example:3478"],"credential":"SECRETVALUE","credentialType":"SECRETVALUE"}])",
       "invalid ICE server setting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto setting = ParseICEServerSetting(c.text);
    ASSERT_FALSE(setting);
    EXPECT_NE(setting.error().Message().find(c.error), std::string::npos) << setting.error().Message();
    EXPECT_EQ(setting.error().Message().find("SECRETVALUE"), std::string::npos) << setting.error().Message();
  }
}

TEST(ICEServerSetting, EntriesTheStackCannotUseAreLeftOut) {
  auto setting = ParseICEServerSetting(R"([
    {"urls":["turn:a.example:3478"],"username":"u","credential":{"macKey":"k","accessToken":"t"},"credentialType":"oauth"},
    {"urls":["turn:b.example:3478"],"username":"u","credential":12345},
    {"urls":["stun:c.example:3478"]}])");
  ASSERT_TRUE(setting) << setting.error().Message();
  ASSERT_EQ(setting->servers.size(), 1u);
  EXPECT_EQ(setting->servers[0].urls.at(0), "stun:c.example:3478");
  ASSERT_EQ(setting->skipped.size(), 2u);
  EXPECT_EQ(setting->skipped[0], "entry 0: oauth credentials are not supported");
  EXPECT_EQ(setting->skipped[1], "entry 1: the credential is not a text");
}

TEST(ICEServerSetting, SourcesInOrder) {
  const std::string env = R"([{"urls":["stun:from-env.example:3478"]}])";
  const std::string build = R"([{"urls":["stun:from-build.example:3478"]}])";
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::string build;
    std::string first_url;  // empty: no servers
    bool warns;
  };
  const std::vector<Case> cases = {
      {"environment first", env, build, "stun:from-env.example:3478", false},
      {"empty environment", std::string(), build, "stun:from-build.example:3478", false},
      {"build only", std::nullopt, build, "stun:from-build.example:3478", false},
      {"neither", std::nullopt, "", "", true},
      {"unreadable", std::string("[{"), build, "", true},
      {"empty list", std::string("[]"), build, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestLog log;
    auto servers = ResolveICEServerSetting(log.logger, c.env, c.build);
    EXPECT_EQ(servers.empty() ? "" : servers.at(0).urls.at(0), c.first_url);
    auto warned = log.hook->With("No ICE servers configured; peer connections gather host candidates only");
    EXPECT_EQ(warned.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(warned[0].level, logging::Level::kWarning);
    }
  }
}

TEST(ICEServerSetting, NoCredentialOrTURNHostIsLogged) {
  TestLog log;
  auto servers = ResolveICEServerSetting(log.logger, std::string(kNineEntries), "");
  ASSERT_EQ(servers.size(), 9u);
  auto config = NewPeerConnectionConfig(servers);
  EXPECT_EQ(config.ice_transport_policy, media::webrtc::ICETransportPolicy::kAll);
  EXPECT_EQ(config.ice_servers.size(), 9u);

  // An unreadable setting is logged without its text too.
  (void)ResolveICEServerSetting(log.logger,
                                std::string(R"([{"urls":["turn:x"],"credential":"operator-S3CRET")"), "");

  const auto entries = log.hook->Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_FALSE(log.hook->With("ICE server entry").empty());
  for (const auto& e : entries) {
    std::string all = e.message;
    for (const auto& [key, value] : e.fields) all += " " + key + "=" + value.Text();
    for (const char* secret : {"operator-S3CRET", "operator-user", "relay/p@ss", "relay-user", "relay%2Fp",
                               "own-turn.example.net", "relay-turn.example.com"}) {
      EXPECT_EQ(all.find(secret), std::string::npos) << all;
    }
  }
  auto entry = log.hook->With("ICE server entry").at(2);
  EXPECT_EQ(entry.fields.at("urls").Text(), "turn port 3478");
  EXPECT_EQ(entry.fields.at("has_username").Text(), "true");
  EXPECT_EQ(entry.fields.at("credential_length").Text(), "15");
}

}  // namespace
}  // namespace corvane::session
