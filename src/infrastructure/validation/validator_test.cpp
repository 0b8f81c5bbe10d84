#include "infrastructure/validation/validator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/validation/record.h"

namespace corvane::validation {
namespace {

// ---- records of the kinds later subsystems declare

struct RTSPSourceConfig {
  std::string url;
  std::string transport;
  static auto Describe() {
    return Record<RTSPSourceConfig>(
        "RTSPSourceConfig", Field(&RTSPSourceConfig::url, "url", "required,rtsp_url"),
        Field(&RTSPSourceConfig::transport, "transport", "oneof=tcp udp automatic"));
  }
};

struct UDPSourceConfig {
  std::string host;
  std::int64_t port = 0;
  std::string video_codec;
  std::int64_t buffer_size = 0;
  bool rtp_over_udp = false;
  std::int64_t jitter_buffer = 0;
  static auto Describe() {
    using C = UDPSourceConfig;
    return Record<C>("UDPSourceConfig", Field(&C::host, "host", "required,ip"),
                     Field(&C::port, "port", "required,min=1,max=65535"),
                     Field(&C::video_codec, "video_codec", "required,oneof=h264 h265 mpeg1 mpeg4"),
                     Field(&C::buffer_size, "buffer_size", "min=1024,max=1048576"),
                     Field(&C::rtp_over_udp, "rtp_over_udp"),
                     Field(&C::jitter_buffer, "jitter_buffer", "min=0,max=1000"));
  }
};

struct ICEServerConfig {
  std::optional<std::vector<std::string>> urls;
  std::string username;
  nlohmann::json credential;
  std::string credential_type;
  static auto Describe() {
    using C = ICEServerConfig;
    return Record<C>(
        "ICEServerConfig", Field(&C::urls, "urls", "required,min=1,dive,url"),
        Field(&C::username, "username", "", JsonForm::kOmitEmpty),
        Field(&C::credential, "credential", "", JsonForm::kOmitEmpty),
        Field(&C::credential_type, "credentialType", "omitempty,oneof=password oauth", JsonForm::kOmitEmpty));
  }
};

struct WebRTCConfig {
  std::vector<ICEServerConfig> ice_servers;
  static auto Describe() {
    return Record<WebRTCConfig>("WebRTCConfig", Field(&WebRTCConfig::ice_servers, "iceServers",
                                                      "omitempty,dive", JsonForm::kOmitEmpty));
  }
};

struct Limits {
  std::int64_t low = 0;
  std::int64_t high = 0;
  static auto Describe() {
    return Record<Limits>("Limits", Field(&Limits::low, "low", "required"),
                          Field(&Limits::high, "high", "max=10"));
  }
};

struct Device {
  std::string id;
  std::string name;
  Limits limits;               // checked field by field
  std::vector<Limits> others;  // no dive: items are not checked
  std::string secret;          // not part of the JSON form
  static auto Describe() {
    return Record<Device>("Device", Field(&Device::id, "id", "uuid"),
                          Field(&Device::name, "device_name", "max=4"),
                          Field(&Device::limits, "limits", "required"), Field(&Device::others, "others"),
                          Internal(&Device::secret, "Secret", "required"));
  }
};

// One field of type V with rule list kRules, for the rule table.
template <std::size_t N>
struct Text {
  char chars[N];
  constexpr Text(const char (&s)[N]) { std::copy_n(s, N, chars); }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

template <typename V, Text kRules>
struct One {
  V value{};
  static auto Describe() { return Record<One>("One", Field(&One::value, "value", kRules.view())); }
};

template <typename R>
base::Status CheckJSON(std::string_view text) {
  R record;
  return Validator().ValidateJSON(text, &record);
}

std::string Outcome(const base::Status& st) { return st ? "ok" : st.error().Message(); }

struct RuleCase {
  const char* name;
  std::function<base::Status(std::string_view)> check;
  const char* json;
  const char* want;  // "ok" or the whole error text
};

using OptList = std::optional<std::vector<std::string>>;

TEST(Validator, RuleTable) {
  const RuleCase cases[] = {
      // required
      {"required text empty", CheckJSON<One<std::string, "required">>, R"({"value":""})",
       "validation failed: value is required"},
      {"required text absent", CheckJSON<One<std::string, "required">>, R"({})",
       "validation failed: value is required"},
      {"required text null", CheckJSON<One<std::string, "required">>, R"({"value":null})",
       "validation failed: value is required"},
      {"required text set", CheckJSON<One<std::string, "required">>, R"({"value":"x"})", "ok"},
      {"required int 0", CheckJSON<One<std::int64_t, "required">>, R"({"value":0})",
       "validation failed: value is required"},
      {"required int -1", CheckJSON<One<std::int64_t, "required">>, R"({"value":-1})", "ok"},
      {"required bool false", CheckJSON<One<bool, "required">>, R"({"value":false})",
       "validation failed: value is required"},
      {"required bool true", CheckJSON<One<bool, "required">>, R"({"value":true})", "ok"},
      {"required double 0", CheckJSON<One<double, "required">>, R"({"value":0.0})",
       "validation failed: value is required"},
      {"required double", CheckJSON<One<double, "required">>, R"({"value":0.5})", "ok"},
      {"required list absent", CheckJSON<One<OptList, "required">>, R"({})",
       "validation failed: value is required"},
      {"required list null", CheckJSON<One<OptList, "required">>, R"({"value":null})",
       "validation failed: value is required"},
      {"required list empty", CheckJSON<One<OptList, "required">>, R"({"value":[]})", "ok"},
      {"required plain list empty", CheckJSON<One<std::vector<std::string>, "required">>, R"({"value":[]})",
       "validation failed: value is required"},
      {"required any null", CheckJSON<One<nlohmann::json, "required">>, R"({"value":null})",
       "validation failed: value is required"},
      {"required any object", CheckJSON<One<nlohmann::json, "required">>, R"({"value":{}})", "ok"},
      {"required record always", CheckJSON<One<Limits, "required">>, R"({})",
       "validation failed: low is required"},
      // required precedes min: a zero fails required, not min
      {"required before min", CheckJSON<One<std::int64_t, "required,min=1">>, R"({"value":0})",
       "validation failed: value is required"},
      // min / max on numbers (bounds included)
      {"min below", CheckJSON<One<std::int64_t, "min=1,max=65535">>, R"({"value":0})",
       "validation failed: value must be at least 1"},
      {"min bound", CheckJSON<One<std::int64_t, "min=1,max=65535">>, R"({"value":1})", "ok"},
      {"max bound", CheckJSON<One<std::int64_t, "min=1,max=65535">>, R"({"value":65535})", "ok"},
      {"max above", CheckJSON<One<std::int64_t, "min=1,max=65535">>, R"({"value":65536})",
       "validation failed: value must be at most 65535"},
      {"negative bounds", CheckJSON<One<std::int64_t, "min=-100,max=100">>, R"({"value":-101})",
       "validation failed: value must be at least -100"},
      {"negative bound holds", CheckJSON<One<std::int64_t, "min=-100,max=100">>, R"({"value":-100})", "ok"},
      {"unsigned max", CheckJSON<One<std::uint32_t, "max=10">>, R"({"value":11})",
       "validation failed: value must be at most 10"},
      {"double min", CheckJSON<One<double, "min=0.5">>, R"({"value":0.25})",
       "validation failed: value must be at least 0.5"},
      {"double min holds", CheckJSON<One<double, "min=0.5">>, R"({"value":2})", "ok"},
      // min / max on texts count characters, not bytes
      {"text max chars", CheckJSON<One<std::string, "max=4">>, R"({"value":"h\u00e9l\u00e9"})", "ok"},
      {"text max over", CheckJSON<One<std::string, "max=4">>, R"({"value":"hello"})",
       "validation failed: value must be at most 4"},
      {"text min", CheckJSON<One<std::string, "min=2">>, R"({"value":"\u20ac"})",
       "validation failed: value must be at least 2"},
      // min / max on lists count items
      {"list min", CheckJSON<One<OptList, "min=1">>, R"({"value":[]})",
       "validation failed: value must be at least 1"},
      {"list min absent", CheckJSON<One<OptList, "min=1">>, R"({})",
       "validation failed: value must be at least 1"},
      {"list max", CheckJSON<One<std::vector<std::int64_t>, "max=2">>, R"({"value":[1,2,3]})",
       "validation failed: value must be at most 2"},
      // oneof: exact words, case included; empty text fails unless omitempty
      {"oneof match", CheckJSON<One<std::string, "oneof=tcp udp automatic">>, R"({"value":"udp"})", "ok"},
      {"oneof case", CheckJSON<One<std::string, "oneof=tcp udp automatic">>, R"({"value":"TCP"})",
       "validation failed: value must be one of [tcp udp automatic]"},
      {"oneof empty", CheckJSON<One<std::string, "oneof=tcp udp automatic">>, R"({})",
       "validation failed: value must be one of [tcp udp automatic]"},
      {"oneof prefix", CheckJSON<One<std::string, "oneof=tcp udp">>, R"({"value":"tc"})",
       "validation failed: value must be one of [tcp udp]"},
      {"oneof int", CheckJSON<One<std::int64_t, "oneof=0 90 180 270">>, R"({"value":90})", "ok"},
      {"oneof int miss", CheckJSON<One<std::int64_t, "oneof=0 90 180 270">>, R"({"value":45})",
       "validation failed: value must be one of [0 90 180 270]"},
      // omitempty
      {"omitempty skips", CheckJSON<One<std::string, "omitempty,oneof=baseline main high">>, R"({})", "ok"},
      {"omitempty checks", CheckJSON<One<std::string, "omitempty,oneof=baseline main high">>,
       R"({"value":"ultra"})", "validation failed: value must be one of [baseline main high]"},
      {"omitempty zero int", CheckJSON<One<std::int64_t, "omitempty,min=10">>, R"({"value":0})", "ok"},
      {"omitempty int", CheckJSON<One<std::int64_t, "omitempty,min=10">>, R"({"value":5})",
       "validation failed: value must be at least 10"},
      // url, ip, uuid use the general message with the rule's name
      {"url ok", CheckJSON<One<std::string, "url">>, R"({"value":"https://example.com"})", "ok"},
      {"url bad", CheckJSON<One<std::string, "url">>, R"({"value":"example.com"})",
       "validation failed: value failed validation: url"},
      {"url empty", CheckJSON<One<std::string, "url">>, R"({})",
       "validation failed: value failed validation: url"},
      {"ip v6", CheckJSON<One<std::string, "required,ip">>, R"({"value":"::1"})", "ok"},
      {"ip bad", CheckJSON<One<std::string, "required,ip">>, R"({"value":"999.1.1.1"})",
       "validation failed: value failed validation: ip"},
      {"uuid ok", CheckJSON<One<std::string, "uuid">>, R"({"value":"123e4567-e89b-12d3-a456-426614174000"})",
       "ok"},
      {"uuid upper", CheckJSON<One<std::string, "uuid">>,
       R"({"value":"123E4567-E89B-12D3-A456-426614174000"})",
       "validation failed: value failed validation: uuid"},
      // rtsp_url passes empty text, refuses capitals and other schemes; never passes a non-text
      {"rtsp empty", CheckJSON<One<std::string, "rtsp_url">>, R"({"value":""})", "ok"},
      {"rtsp ok", CheckJSON<One<std::string, "rtsp_url">>, R"({"value":"rtsp://cam/1"})", "ok"},
      {"rtsps ok", CheckJSON<One<std::string, "rtsp_url">>, R"({"value":"rtsps://cam/1"})", "ok"},
      {"rtsp caps", CheckJSON<One<std::string, "rtsp_url">>, R"({"value":"RTSP://cam/1"})",
       "validation failed: value must be a valid RTSP URL"},
      {"rtsps caps", CheckJSON<One<std::string, "rtsp_url">>, R"({"value":"RTSPS://cam/1"})",
       "validation failed: value must be a valid RTSP URL"},
      {"rtsp http", CheckJSON<One<std::string, "rtsp_url">>, R"({"value":"http://cam/1"})",
       "validation failed: value must be a valid RTSP URL"},
      {"rtsp non-text", CheckJSON<One<std::int64_t, "rtsp_url">>, R"({"value":0})",
       "validation failed: value must be a valid RTSP URL"},
      {"required then rtsp", CheckJSON<One<std::string, "required,rtsp_url">>, R"({"value":""})",
       "validation failed: value is required"},
      // dive: item rules, items named key[i]; only the first failing rule of each item counts
      {"dive items", CheckJSON<One<OptList, "dive,required,url">>,
       R"({"value":["https://a","","b","stun:x:1"]})",
       "validation failed: value[1] is required; value[2] failed validation: url"},
      {"dive absent", CheckJSON<One<OptList, "dive,url">>, R"({})", "ok"},
      {"dive nested lists", CheckJSON<One<std::vector<std::vector<std::int64_t>>, "dive,max=1,dive,min=5">>,
       R"({"value":[[5],[1,2],[4]]})",
       "validation failed: value[1] must be at most 1; value[2][0] must be at least 5"},
      {"list rules before dive", CheckJSON<One<OptList, "required,min=1,dive,url">>, R"({"value":[]})",
       "validation failed: value must be at least 1"},
  };
  for (const RuleCase& c : cases) {
    EXPECT_EQ(Outcome(c.check(c.json)), c.want) << c.name;
  }
}

TEST(Validator, FieldsReportedInDeclarationOrderByJSONKey) {
  struct Server {
    std::string name;
    std::int64_t port = 0;
    static auto Describe() {
      return Record<Server>("Server", Field(&Server::port, "port", "min=1,max=65535"),
                            Field(&Server::name, "name", "required"));
    }
  };
  struct Named {
    std::string name;
    std::int64_t port = 0;
    static auto Describe() {
      return Record<Named>("Named", Field(&Named::name, "name", "required"),
                           Field(&Named::port, "port", "min=1,max=65535"));
    }
  };
  Validator v;
  EXPECT_EQ(Outcome(v.Validate(Named{"", 70000})),
            "validation failed: name is required; port must be at most 65535");
  EXPECT_EQ(Outcome(v.Validate(Server{"", 70000})),
            "validation failed: port must be at most 65535; name is required");
  EXPECT_TRUE(v.Validate(Named{"cam", 554}));
  const Named named{"cam", 0};
  EXPECT_EQ(Outcome(v.Validate(&named)), "validation failed: port must be at least 1");
  EXPECT_EQ(Outcome(v.Validate(static_cast<const Named*>(nullptr))), "validator: (nil *Named)");
}

TEST(Validator, SourceConfigurations) {
  Validator v;
  struct Case {
    const char* json;
    const char* want;
  };
  const Case rtsp[] = {
      {R"({})", "validation failed: url is required; transport must be one of [tcp udp automatic]"},
      {R"({"url":"rtsp://cam/1","transport":"tcp"})", "ok"},
      {R"({"url":"http://cam/1","transport":"tcp"})", "validation failed: url must be a valid RTSP URL"},
      {R"({"URL":"rtsp://cam/1","Transport":"udp"})", "ok"},                   // letter case of keys
      {R"({"url":"rtsp://cam/1","transport":"tcp","extra":[1,2]})", "ok"},     // unknown keys ignored
      {R"({"URL":"http://x","url":"rtsp://cam/1","transport":"tcp"})", "ok"},  // exact key preferred
      {R"({"url":"rtsp://cam/1","URL":"http://x","transport":"tcp"})", "ok"},
  };
  for (const Case& c : rtsp) {
    RTSPSourceConfig cfg;
    EXPECT_EQ(Outcome(v.ValidateJSON(c.json, &cfg)), c.want) << c.json;
  }

  const Case udp[] = {
      {R"({"host":"10.0.0.1","port":5000,"video_codec":"h264","buffer_size":2048})", "ok"},
      {R"({"host":"cam.local","port":70000,"video_codec":"vp8","buffer_size":2048,"jitter_buffer":1001})",
       "validation failed: host failed validation: ip; port must be at most 65535; video_codec must be one "
       "of [h264 "
       "h265 mpeg1 mpeg4]; jitter_buffer must be at most 1000"},
      {R"({"host":"10.0.0.1","port":5000,"video_codec":"h264"})",
       "validation failed: buffer_size must be at least 1024"},
  };
  for (const Case& c : udp) {
    UDPSourceConfig cfg;
    EXPECT_EQ(Outcome(v.ValidateJSON(c.json, &cfg)), c.want) << c.json;
  }
}

TEST(Validator, NestedRecordsAndLists) {
  Validator v;
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {R"({})", "ok"},
      {R"({"iceServers":[]})", "ok"},
      {R"({"iceServers":[{"urls":["stun:stun.example.org:19302"]}]})", "ok"},
      {R"({"iceServers":[{"urls":["turn:t.example.org"],"username":"u","credential":{"k":1},"credentialType":"oauth"}]})",
       "ok"},
      // nested fields are named by their own key; list items by key and index
      {R"({"iceServers":[{"urls":["stun:a:1"]},{}]})", "validation failed: urls is required"},
      {R"({"iceServers":[{"urls":[]}]})", "validation failed: urls must be at least 1"},
      {R"({"iceServers":[{"urls":["stun:a:1","nope"],"credentialType":"token"}]})",
       "validation failed: urls[1] failed validation: url; credentialType must be one of [password oauth]"},
  };
  for (const Case& c : cases) {
    WebRTCConfig cfg;
    EXPECT_EQ(Outcome(v.ValidateJSON(c.json, &cfg)), c.want) << c.json;
  }

  // A record held directly is checked field by field; a list without dive is not.
  Device d;
  d.id = "123e4567-e89b-12d3-a456-426614174000";
  d.secret = "s";
  d.limits.low = 1;
  d.others.push_back(Limits{0, 100});
  EXPECT_TRUE(v.Validate(d));
  d.limits = Limits{0, 11};
  EXPECT_EQ(Outcome(v.Validate(d)), "validation failed: low is required; high must be at most 10");
  // A field left out of the JSON form is named by its own name.
  d.limits.low = 1;
  d.limits.high = 0;
  d.secret.clear();
  d.name = "abcde";
  EXPECT_EQ(Outcome(v.Validate(d)), "validation failed: device_name must be at most 4; Secret is required");
}

TEST(Validator, ValidateJSONTargetAndParseFailures) {
  Validator v;
  // The target check comes before any decoding.
  EXPECT_EQ(Outcome(v.ValidateJSON("{not json", nullptr)), "target must be a pointer");
  EXPECT_EQ(Outcome(v.ValidateJSON("{not json", static_cast<RTSPSourceConfig*>(nullptr))),
            "target must be a pointer");

  struct Case {
    const char* json;
  };
  const char* malformed[] = {"",
                             "{not json",
                             R"({"url":"rtsp://a",})",
                             R"({"url":"rtsp://a"} trailing)",
                             R"([1,2])",
                             R"("text")",
                             R"({"url":5})",
                             R"({"url":"rtsp://a","transport":["tcp"]})",
                             R"({"url":"rtsp://a","transport":{"x":1}})",
                             "{\"url\":\"\xff\"}"};
  for (const char* text : malformed) {
    RTSPSourceConfig cfg{"rtsp://keep", "tcp"};
    auto st = v.ValidateJSON(text, &cfg);
    ASSERT_FALSE(st) << text;
    EXPECT_TRUE(st.error().Message().starts_with("failed to parse JSON: ")) << st.error().Message();
    EXPECT_EQ(cfg.url, "rtsp://keep") << "a failed decode leaves the target unchanged";
  }

  const char* bad_numbers[] = {
      R"({"host":"::1","port":1.5,"video_codec":"h264","buffer_size":2048})",
      R"({"host":"::1","port":"5000","video_codec":"h264","buffer_size":2048})",
      R"({"host":"::1","port":99999999999999999999,"video_codec":"h264","buffer_size":2048})",
      R"({"host":"::1","port":5000,"video_codec":"h264","rtp_over_udp":1})"};
  for (const char* text : bad_numbers) {
    UDPSourceConfig cfg;
    auto st = v.ValidateJSON(text, &cfg);
    ASSERT_FALSE(st) << text;
    EXPECT_TRUE(st.error().Message().starts_with("failed to parse JSON: json: cannot unmarshal "))
        << st.error().Message();
    EXPECT_NE(st.error().Message().find("UDPSourceConfig."), std::string::npos) << st.error().Message();
  }

  // An integer out of a narrower field's range is a decoding error, not a wrapped value.
  One<std::int32_t, ""> narrow;
  EXPECT_FALSE(v.ValidateJSON(R"({"value":4294967296})", &narrow));
  One<std::uint16_t, ""> small;
  EXPECT_FALSE(v.ValidateJSON(R"({"value":-1})", &small));
  EXPECT_TRUE(v.ValidateJSON(R"({"value":65535})", &small));

  // Nesting too deep for any record is refused before parsing.
  std::string deep = R"({"credential":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
  One<nlohmann::json, ""> any;
  auto st = v.ValidateJSON(deep, &any);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to parse JSON: exceeded max depth of 10000");
}

TEST(Validator, ValidateJSONNullAndMerging) {
  Validator v;
  // "null" leaves the record as it is, then validates it.
  RTSPSourceConfig empty;
  EXPECT_EQ(Outcome(v.ValidateJSON("null", &empty)),
            "validation failed: url is required; transport must be one of [tcp udp automatic]");
  RTSPSourceConfig set{"rtsp://cam/1", "tcp"};
  EXPECT_TRUE(v.ValidateJSON("null", &set));
  // Absent and null keys keep what the target held; present keys replace it.
  EXPECT_TRUE(v.ValidateJSON(R"({"transport":"udp","url":null})", &set));
  EXPECT_EQ(set.url, "rtsp://cam/1");
  EXPECT_EQ(set.transport, "udp");
  // A null list becomes absent.
  ICEServerConfig ice;
  ice.urls = std::vector<std::string>{"stun:a:1"};
  EXPECT_EQ(Outcome(v.ValidateJSON(R"({"urls":null})", &ice)), "validation failed: urls is required");
  EXPECT_FALSE(ice.urls.has_value());
}

TEST(Validator, DeclarationFaultsAreReturnedAsTheyAre) {
  Validator v;
  struct Case {
    const char* name;
    std::function<base::Status()> check;
    const char* want;
  };
  const Case cases[] = {
      {"unknown rule", [&] { return v.Validate(One<std::string, "required,hostname">{}); },
       "invalid rules on field value of One: undefined rule \"hostname\""},
      {"min on bool", [&] { return v.Validate(One<bool, "min=1">{}); },
       "invalid rules on field value of One: rule \"min\" does not apply to bool"},
      {"url on int", [&] { return v.Validate(One<std::int64_t, "url">{}); },
       "invalid rules on field value of One: rule \"url\" does not apply to int64"},
      {"dive on text", [&] { return v.Validate(One<std::string, "dive,required">{}); },
       "invalid rules on field value of One: rule \"dive\" does not apply to string"},
      {"fractional bound on int", [&] { return v.Validate(One<std::int64_t, "min=1.5">{}); },
       "invalid rules on field value of One: rule \"min\" needs a whole number, not \"1.5\""},
      {"oneof words on int", [&] { return v.Validate(One<std::int64_t, "oneof=1 two">{}); },
       "invalid rules on field value of One: rule \"oneof\" needs int64 words, not \"1 two\""},
      {"item rule misfit", [&] { return v.Validate(One<OptList, "dive,min=x">{}); },
       "invalid rules on field value of One: rule \"min\" needs a number, not \"x\""},
      {"oneof on record", [&] { return v.Validate(One<Limits, "oneof=a">{}); },
       "invalid rules on field value of One: rule \"oneof\" does not apply to Limits"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(c.check()), c.want) << c.name;
  }
  // The fault surfaces through ValidateJSON too, after decoding.
  One<std::string, "nope"> target;
  EXPECT_EQ(Outcome(v.ValidateJSON(R"({"value":"x"})", &target)),
            "invalid rules on field value of One: undefined rule \"nope\"");
}

TEST(Record, JSONFormWritesEveryKeyInOrder) {
  UDPSourceConfig udp;
  udp.host = "::1";
  udp.port = 5000;
  EXPECT_EQ(
      ToJSON(udp).dump(),
      R"({"host":"::1","port":5000,"video_codec":"","buffer_size":0,"rtp_over_udp":false,"jitter_buffer":0})");

  WebRTCConfig empty;
  EXPECT_EQ(ToJSON(empty).dump(), "{}");
  WebRTCConfig cfg;
  ICEServerConfig server;
  server.urls = std::vector<std::string>{"stun:a:1"};
  cfg.ice_servers.push_back(server);
  server.username = "u";
  server.credential = nlohmann::json{{"b", 2}, {"a", 1}};
  server.credential_type = "password";
  cfg.ice_servers.push_back(server);
  const std::string text = ToJSON(cfg).dump();
  EXPECT_EQ(
      text,
      R"({"iceServers":[{"urls":["stun:a:1"]},)"
      R"({"urls":["stun:a:1"],"username":"u","credential":{"a":1,"b":2},"credentialType":"password"}]})");

  // Round trip through the decoder.
  WebRTCConfig back;
  ASSERT_TRUE(Validator().ValidateJSON(text, &back));
  EXPECT_EQ(ToJSON(back).dump(), text);

  // Fields outside the JSON form are neither written nor read.
  Device d;
  d.secret = "s";
  EXPECT_EQ(ToJSON(d).dump(), R"({"id":"","device_name":"","limits":{"low":0,"high":0},"others":[]})");
  Device in;
  ASSERT_TRUE(FromJSON(nlohmann::ordered_json::parse(R"({"Secret":"x","secret":"y"})"), in));
  EXPECT_EQ(in.secret, "");
}

// Optional single values tell absent and null from present: "" and 0 are values.
struct Candidate {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<Limits> limits;
  static auto Describe() {
    using C = Candidate;
    return Record<C>("Candidate", Field(&C::candidate, "candidate"),
                     Field(&C::sdp_mid, "sdpMid", "required", JsonForm::kOmitEmpty),
                     Field(&C::sdp_mline_index, "sdpMLineIndex", "omitempty,max=4"),
                     Field(&C::limits, "limits", "", JsonForm::kOmitEmpty));
  }
};

TEST(Record, OptionalValuesKeepPresence) {
  struct Case {
    const char* json;
    std::optional<std::string> mid;
    std::optional<std::uint16_t> index;
    const char* outcome;  // of ValidateJSON
  };
  const Case cases[] = {
      {R"({})", std::nullopt, std::nullopt, "validation failed: sdpMid is required"},
      {R"({"sdpMid":null,"sdpMLineIndex":null})", std::nullopt, std::nullopt,
       "validation failed: sdpMid is required"},
      {R"({"SDPMID":"","sdpmlineindex":0})", "", 0, "ok"},
      {R"({"sdpMid":"0","sdpMLineIndex":4})", "0", 4, "ok"},
      {R"({"sdpMid":"0","sdpMLineIndex":5})", "0", 5, "validation failed: sdpMLineIndex must be at most 4"},
      {R"({"sdpMid":"0","sdpMLineIndex":65536})", std::nullopt, std::nullopt,
       "failed to parse JSON: json: cannot unmarshal number 65536 into field Candidate.sdpMLineIndex of type "
       "uint16"},
      {R"({"sdpMid":0})", std::nullopt, std::nullopt,
       "failed to parse JSON: json: cannot unmarshal number 0 into field Candidate.sdpMid of type string"},
  };
  Validator v;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Candidate got;
    auto st = v.ValidateJSON(c.json, &got);
    EXPECT_EQ(Outcome(st), c.outcome);
    if (!st && std::string(c.outcome).starts_with("failed to parse")) continue;
    EXPECT_EQ(got.sdp_mid, c.mid);
    EXPECT_EQ(got.sdp_mline_index, c.index);
  }

  Candidate out;
  out.candidate = "c";
  EXPECT_EQ(ToJSON(out).dump(), R"({"candidate":"c","sdpMLineIndex":null})");
  out.sdp_mid = "";
  out.sdp_mline_index = 0;
  out.limits = Limits{1, 2};
  EXPECT_EQ(ToJSON(out).dump(),
            R"({"candidate":"c","sdpMid":"","sdpMLineIndex":0,"limits":{"low":1,"high":2}})");
  Candidate back;
  ASSERT_TRUE(FromJSON(ToJSON(out), back));
  EXPECT_EQ(back.limits->high, 2);
}

TEST(Validator, ConcurrentUse) {
  auto v = NewValidator();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        UDPSourceConfig cfg;
        const bool good = (i + t) % 2 == 0;
        auto st = v->ValidateJSON(good ? R"({"host":"::1","port":1,"video_codec":"h264","buffer_size":1024})"
                                       : R"({"host":"::1","port":0,"video_codec":"h264","buffer_size":1024})",
                                  &cfg);
        if (static_cast<bool>(st) != good) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace corvane::validation
