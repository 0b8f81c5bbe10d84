#include <gtest/gtest.h>

#include "interfaces/websocket/handlers/catalog_test_support.h"

namespace corvane::handlers {
namespace {

using testing::At;
using testing::ErrorReply;
using testing::Json;
using testing::Reply;
using testing::T;

class MediaDestinationsTest : public testing::CatalogTest {
 protected:
  void AddDestination(const std::string& id, const std::string& name, const std::string& type,
                      const std::string& config) {
    ASSERT_TRUE(q_->CreateDestination(testing::Bg(), {id, name, type, config, At(10), At(10)}));
  }
  std::string Stored(const std::string& name) {
    return Sql("SELECT config FROM media_destinations WHERE name='" + name + "'");
  }
};

TEST_F(MediaDestinationsTest, ListsWithKeyOrderAndEmptyTablesAsEmptyLists) {
  EXPECT_EQ(Send("media.destinations.all", std::nullopt), Reply("media.destinations.all", Json::array()));
  AddDestination("d1", "web", "webrtc", "broken");
  const Json row = {
      {"id", "d1"},          {"name", "web"},       {"type", "webrtc"}, {"config", Json::object()},
      {"created_at", T(10)}, {"updated_at", T(10)}, {"enabled", false}};
  EXPECT_EQ(Send("media.destinations.all", std::nullopt),
            Reply("media.destinations.all", Json::array({row})));
  EXPECT_EQ(Send("media.destinations.get", Json{{"id", "d1"}}), Reply("media.destinations.get", row));
  EXPECT_EQ(h_.Log().Count(logging::Level::kWarning), 0u);
  EXPECT_EQ(Send("media.destinations.get", Json{{"id", "x"}}),
            ErrorReply("media.destinations.get", "DESTINATION_NOT_FOUND", "Destination not found"));
  EXPECT_EQ(Send("media.destinations.delete", Json{{"id", "d1"}}),
            Reply("media.destinations.delete", Json::array()));
}

TEST_F(MediaDestinationsTest, CreateTestsTypeThenNameThenWebRTCConfig) {
  struct Case {
    const char* name;
    Json payload;
    const char* stored;  // nullptr: refused with code and message
    const char* code;
    std::string message;
  };
  const Case cases[] = {
      {"webrtc without config", Json{{"name", "a"}, {"type", "webrtc"}}, "{}", "", ""},
      {"webrtc with ice_servers only",
       Json{{"name", "b"}, {"type", "webrtc"}, {"config", {{"ice_servers", Json::array()}}}}, "{}", "", ""},
      {"webrtc servers in record form",
       Json{{"name", "c"},
            {"type", "webrtc"},
            {"config",
             {{"iceServers",
               {{{"username", ""}, {"urls", {"turn:127.0.0.1:3478"}}, {"x", 1}, {"credential", "k"}}}}}}},
       R"({"iceServers":[{"urls":["turn:127.0.0.1:3478"],"credential":"k"}]})", "", ""},
      {"file kept as given",
       Json{{"name", "f"}, {"type", "file"}, {"config", {{"path", "/tmp/x"}, {"a", 1}}}},
       R"({"a":1,"path":"/tmp/x"})", "", ""},
      {"file without config", Json{{"name", "g"}, {"type", "file"}}, "null", "", ""},
      {"type letter case counts", Json{{"name", "h"}, {"type", "WebRTC"}}, nullptr,
       "DESTINATION_INVALID_TYPE",
       "Invalid destination type. Must be one of: rtmp, hls, http, file, webrtc, rtsp"},
      {"server without urls",
       Json{{"name", "i"}, {"type", "webrtc"}, {"config", {{"iceServers", {{{"username", "u"}}}}}}}, nullptr,
       "DESTINATION_INVALID_CONFIG", "Invalid WebRTC destination configuration: validation failed: "},
      {"taken name before a broken config",
       Json{{"name", "a"}, {"type", "webrtc"}, {"config", {{"iceServers", {{{"username", "u"}}}}}}}, nullptr,
       "DESTINATION_ALREADY_EXISTS", "A destination with this name already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json env = Send("media.destinations.create", c.payload);
    const std::string name = c.payload["name"];
    if (c.stored != nullptr) {
      ASSERT_EQ(env["type"], "response") << env.dump();
      EXPECT_EQ(Stored(name), c.stored);
      continue;
    }
    EXPECT_EQ(env["error"]["code"], c.code);
    EXPECT_TRUE(env["error"]["message"].get<std::string>().starts_with(c.message)) << env.dump();
  }
  auto list = Ok("media.destinations.all", std::nullopt);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[4]["name"], "g");
  EXPECT_EQ(list[4]["config"], nullptr);
  EXPECT_EQ(h_.Log().With("Invalid WebRTC destination configuration").size(), 1u);

  // "file" works without a validator.
  h_.Container()->Singleton(di::kValidator, std::shared_ptr<validation::Validator>());
  EXPECT_EQ(Ok("media.destinations.create", Json{{"name", "j"}, {"type", "file"}}).size(), 6u);
}

TEST_F(MediaDestinationsTest, UpdateRefusesAnotherDestinationsNameAndNormalisesWebRTC) {
  AddDestination("d1", "web", "webrtc", R"({"ice_servers":[]})");
  AddDestination("d2", "rec", "file", "{}");
  EXPECT_EQ(Ok("media.destinations.update", Json{{"id", "d1"}, {"name", "web"}})[1]["name"], "web");
  EXPECT_EQ(Stored("web"), R"({"ice_servers":[]})");
  EXPECT_EQ(Send("media.destinations.update", Json{{"id", "d1"}, {"name", "rec"}}),
            ErrorReply("media.destinations.update", "DESTINATION_ALREADY_EXISTS",
                       "Another destination with this name already exists"));
  (void)Ok("media.destinations.update", Json{{"id", "d1"}, {"name", ""}, {"config", {{"ice_servers", 1}}}});
  EXPECT_EQ(Stored("web"), "{}");
  (void)Ok("media.destinations.update", Json{{"id", "d2"}, {"config", {{"k", "v"}}}});
  EXPECT_EQ(Stored("rec"), R"({"k":"v"})");
}

TEST_F(MediaDestinationsTest, DeleteReadsTheIdAndRefusesAnyRoute) {
  AddDestination("d1", "web", "webrtc", "{}");
  ASSERT_TRUE(q_->CreateSource(testing::Bg(), {"s1", "cam", "usb", "{}", At(10), At(10)}));
  ASSERT_TRUE(q_->CreateRoute(testing::Bg(), {"r1", "s1", "d1", 0, At(20), At(20)}));
  struct Case {
    std::optional<Json> payload;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {std::nullopt, "INVALID_PAYLOAD", "Destination ID is required"},
      {Json{{"id", nullptr}}, "INVALID_PAYLOAD", "Destination ID is required"},
      {Json{{"id", 7}}, "INVALID_ID", "Destination ID must be a non-empty string"},
      {Json{{"ID", ""}}, "INVALID_ID", "Destination ID must be a non-empty string"},
      {Json{{"id", "x"}}, "DESTINATION_NOT_FOUND", "Destination not found"},
      {Json{{"id", "d1"}}, "DESTINATION_IN_USE", "Cannot delete destination that is used in routes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload ? c.payload->dump() : "none");
    EXPECT_EQ(Send("media.destinations.delete", c.payload),
              ErrorReply("media.destinations.delete", c.code, c.message));
  }
}

TEST_F(MediaDestinationsTest, AFailingListIsAnInternalErrorWithoutALogLine) {
  ASSERT_EQ(Exec("DROP TABLE media_routes; DROP TABLE media_destinations"), "");
  EXPECT_EQ(Send("media.destinations.all", std::nullopt),
            ErrorReply("media.destinations.all", "INTERNAL_ERROR", "Failed to list media destinations"));
  for (const auto& e : h_.Log().Entries()) {
    // The reply's own send line is the relay's.
    if (e.level == logging::Level::kError && !e.message.starts_with("Sending ")) ADD_FAILURE() << e.message;
  }
}

}  // namespace
}  // namespace corvane::handlers
