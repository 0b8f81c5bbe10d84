#include <gtest/gtest.h>

#include "interfaces/websocket/handlers/catalog_test_support.h"

namespace corvane::handlers {
namespace {

using testing::At;
using testing::ErrorReply;
using testing::Json;
using testing::Reply;
using testing::T;

class MediaSourcesTest : public testing::CatalogTest {
 protected:
  void AddSource(const std::string& id, const std::string& name, const std::string& type,
                 const std::string& config, std::int64_t t = 10) {
    ASSERT_TRUE(q_->CreateSource(testing::Bg(), {id, name, type, config, At(t), At(t)}));
  }
  static Json Row(const std::string& id, const std::string& name, const std::string& type, Json config,
                  std::int64_t t = 10) {
    return Json{{"id", id},           {"name", name},       {"type", type},    {"config", std::move(config)},
                {"created_at", T(t)}, {"updated_at", T(t)}, {"enabled", false}};
  }
};

TEST_F(MediaSourcesTest, ListsAndGetsWithKeyOrderAndMaskedPasswords) {
  EXPECT_EQ(Send("media.sources.all", std::nullopt), Reply("media.sources.all", Json::array()));
  AddSource("s2", "b-cam", "rtsp", R"({"url":"rtsp://admin:secret@10.0.0.5:554/live","transport":"tcp"})");
  AddSource("s1", "B-cam", "usb", "not json");
  AddSource("s3", "c-null", "usb", "null");

  const Json masked =
      Row("s2", "b-cam", "rtsp", Json{{"url", "rtsp://admin:***@10.0.0.5:554/live"}, {"transport", "tcp"}});
  // Byte order of names; undecodable text as {}, "null" as null.
  EXPECT_EQ(Send("media.sources.all", std::nullopt),
            Reply("media.sources.all", Json::array({Row("s1", "B-cam", "usb", Json::object()), masked,
                                                    Row("s3", "c-null", "usb", nullptr)})));
  EXPECT_EQ(h_.Log().With("Unable to unmarshal config; using empty map").size(), 1u);
  EXPECT_EQ(Send("media.sources.get", Json{{"id", "s2"}}), Reply("media.sources.get", masked));

  for (const auto& payload : {std::optional<Json>(), std::optional<Json>(Json{{"id", ""}}),
                              std::optional<Json>(Json{{"id", "nope"}})}) {
    EXPECT_EQ(Send("media.sources.get", payload),
              ErrorReply("media.sources.get", "SOURCE_NOT_FOUND", "Source not found"));
  }
  auto bad = Send("media.sources.get", Json{{"id", 5}});
  EXPECT_EQ(bad["error"]["code"], "INVALID_PAYLOAD");
  EXPECT_TRUE(bad["error"]["message"].get<std::string>().starts_with("failed to unmarshal payload: "));
  for (const auto& e : h_.Connection().Sent()) EXPECT_EQ(e.find("secret"), std::string::npos) << e;
}

TEST_F(MediaSourcesTest, CreateNormalisesValidatedTypesAndStoresOthersUnchanged) {
  struct Case {
    const char* name;
    Json payload;
    const char* stored;  // nullptr: refused with `message`
    std::string message;
  };
  const Case cases[] = {
      {"rtsp extra key dropped, password kept in the store",
       Json{{"name", "r"},
            {"type", "rtsp"},
            {"config", {{"url", "rtsp://u:pw@cam/x"}, {"transport", "udp"}, {"x", 1}}}},
       R"({"url":"rtsp://u:pw@cam/x","transport":"udp"})", ""},
      {"udp zero values written in record order",
       Json{{"name", "u"},
            {"type", "udp"},
            {"config",
             {{"port", 5600},
              {"host", "127.0.0.1"},
              {"video_codec", "h264"},
              {"buffer_size", 65536},
              {"read_timeout", 5000},
              {"max_packet_size", 1500},
              {"retry_interval", 2000}}}},
       R"({"host":"127.0.0.1","port":5600,"video_codec":"h264","buffer_size":65536,"read_timeout":5000,)"
       R"("rtp_over_udp":false,"jitter_buffer":0,"max_packet_size":1500,"retry_on_error":false,"retry_interval":2000})",
       ""},
      // An unvalidated object is stored as the wire reader gives it: keys in byte order.
      {"usb object unchanged", Json{{"name", "usb"}, {"type", "usb"}, {"config", {{"z", 1}, {"a", {1, 2}}}}},
       R"({"a":[1,2],"z":1})", ""},
      {"usb without config", Json{{"name", "usb2"}, {"type", "usb"}}, "null", ""},
      {"rtsp without config", Json{{"name", "r2"}, {"type", "rtsp"}}, nullptr,
       "Invalid RTSP source configuration: validation failed: url is required; transport must be one of [tcp "
       "udp "
       "automatic]"},
      {"rtsp scheme in capitals",
       Json{{"name", "r3"}, {"type", "rtsp"}, {"config", {{"url", "RTSP://cam/x"}, {"transport", "tcp"}}}},
       nullptr, "Invalid RTSP source configuration: validation failed: url must be a valid RTSP URL"},
      {"taken name with a bad config: config first",
       Json{{"name", "r"}, {"type", "rtsp"}, {"config", Json::object()}}, nullptr,
       "Invalid RTSP source configuration: validation failed: url is required; transport must be one of [tcp "
       "udp automatic]"},
  };
  int stored_rows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json env = Send("media.sources.create", c.payload);
    const std::string name = c.payload["name"];
    if (c.stored == nullptr) {
      EXPECT_EQ(env, ErrorReply("media.sources.create", "SOURCE_INVALID_CONFIG", c.message));
      EXPECT_EQ(Sql("SELECT count(*) FROM media_sources"), std::to_string(stored_rows));
      continue;
    }
    ASSERT_EQ(env["type"], "response") << env.dump();
    ++stored_rows;
    EXPECT_EQ(Sql("SELECT config FROM media_sources WHERE name='" + name + "'"), c.stored);
    bool found = false;
    for (const auto& row : env["payload"]) {
      if (row["name"] != name) continue;
      found = true;
      std::vector<std::string> keys;
      for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "type", "config", "created_at", "updated_at",
                                                "enabled"}));
      EXPECT_EQ(row["id"].get<std::string>().size(), 36u);
      EXPECT_EQ(row["created_at"], row["updated_at"]);
      EXPECT_EQ(row["enabled"], false);
      EXPECT_EQ(row["config"].dump().find("pw"), std::string::npos);
    }
    EXPECT_TRUE(found);
  }
  EXPECT_EQ(h_.Log().With("Invalid RTSP source configuration").size(), 3u);

  EXPECT_EQ(
      Send("media.sources.create", Json{{"name", "usb"}, {"type", "usb"}}),
      ErrorReply("media.sources.create", "SOURCE_ALREADY_EXISTS", "A source with this name already exists"));
  EXPECT_EQ(Ok("media.sources.create", Json{{"name", "USB"}, {"type", "usb"}}).size(), 5u);
  auto bad = Send("media.sources.create", Json{{"name", "q"}, {"type", "usb"}, {"config", "text"}});
  EXPECT_EQ(bad["error"]["code"], "INVALID_PAYLOAD");
}

TEST_F(MediaSourcesTest, UpdateKeepsWhatIsNotGivenAndTheMaskedPassword) {
  const std::string stored = R"({"url":"rtsp://admin:secret@cam/live","transport":"tcp"})";
  AddSource("s1", "cam", "rtsp", stored);
  AddSource("s2", "other", "usb", "{}");

  // Name empty and config null: nothing changes but the time.
  auto list = Ok("media.sources.update", Json{{"id", "s1"}, {"name", ""}, {"config", nullptr}});
  EXPECT_EQ(list[0]["name"], "cam");
  EXPECT_NE(list[0]["updated_at"], T(10));
  EXPECT_EQ(Sql("SELECT config FROM media_sources WHERE id='s1'"), stored);

  // The masked URL sent back keeps the stored password; renaming onto a taken name is accepted.
  list = Ok("media.sources.update",
            Json{{"id", "s1"},
                 {"name", "other"},
                 {"config", {{"url", "rtsp://admin:***@cam/live"}, {"transport", "udp"}}}});
  EXPECT_EQ(Sql("SELECT config FROM media_sources WHERE id='s1'"),
            R"({"url":"rtsp://admin:secret@cam/live","transport":"udp"})");
  EXPECT_EQ(list[0]["config"]["url"], "rtsp://admin:***@cam/live");
  // A mask on another URL is taken as given.
  (void)Ok("media.sources.update",
           Json{{"id", "s1"}, {"config", {{"url", "rtsp://admin:***@cam2/live"}, {"transport", "udp"}}}});
  EXPECT_EQ(Sql("SELECT config FROM media_sources WHERE id='s1'"),
            R"({"url":"rtsp://admin:***@cam2/live","transport":"udp"})");

  EXPECT_EQ(Send("media.sources.update",
                 Json{{"id", "s1"}, {"config", {{"url", "http://x"}, {"transport", "tcp"}}}}),
            ErrorReply("media.sources.update", "SOURCE_INVALID_CONFIG",
                       "Invalid RTSP source configuration: validation failed: url must be a valid RTSP URL"));
  EXPECT_EQ(Sql("SELECT config FROM media_sources WHERE id='s1'"),
            R"({"url":"rtsp://admin:***@cam2/live","transport":"udp"})");
  EXPECT_TRUE(h_.Log().With("Invalid RTSP source configuration").empty());
  EXPECT_EQ(Send("media.sources.update", Json{{"id", "zz"}}),
            ErrorReply("media.sources.update", "SOURCE_NOT_FOUND", "Source not found"));
}

TEST_F(MediaSourcesTest, DeleteRefusesEnabledRoutesAndRemovesDisabledOnesWithTheSource) {
  AddSource("s1", "cam", "usb", "{}");
  ASSERT_TRUE(q_->CreateDestination(testing::Bg(), {"d1", "web", "webrtc", "{}", At(10), At(10)}));
  ASSERT_TRUE(q_->CreateDestination(testing::Bg(), {"d2", "web2", "file", "{}", At(10), At(10)}));
  ASSERT_TRUE(q_->CreateRoute(testing::Bg(), {"r1", "s1", "d1", 1, At(20), At(20)}));
  ASSERT_TRUE(q_->CreateRoute(testing::Bg(), {"r2", "s1", "d2", 0, At(21), At(21)}));

  EXPECT_EQ(Send("media.sources.delete", Json{{"id", "s1"}}),
            ErrorReply("media.sources.delete", "SOURCE_IN_USE",
                       "Cannot delete source that is currently streaming. Please disable the route first."));
  EXPECT_EQ(Sql("SELECT count(*) FROM media_routes"), "2");

  ASSERT_EQ(Exec("UPDATE media_routes SET enabled=0"), "");
  // A failing source deletion leaves its routes in place: both go in one transaction.
  ASSERT_EQ(Exec("CREATE TRIGGER keep BEFORE DELETE ON media_sources BEGIN SELECT RAISE(ABORT, 'kept'); END"),
            "");
  EXPECT_EQ(Send("media.sources.delete", Json{{"id", "s1"}}),
            ErrorReply("media.sources.delete", "DATABASE_OPERATION_FAILED", "Failed to delete media source"));
  EXPECT_EQ(Sql("SELECT count(*) FROM media_routes"), "2");
  EXPECT_EQ(h_.Log().With("Failed to delete media source").size(), 1u);

  ASSERT_EQ(Exec("DROP TRIGGER keep"), "");
  EXPECT_EQ(Send("media.sources.delete", Json{{"id", "s1"}}), Reply("media.sources.delete", nullptr));
  EXPECT_EQ(Sql("SELECT count(*) FROM media_routes"), "0");
  EXPECT_EQ(Send("media.sources.delete", Json{{"id", "s1"}}),
            ErrorReply("media.sources.delete", "SOURCE_NOT_FOUND", "Source not found"));
}

TEST_F(MediaSourcesTest, StoreFailuresAnswerTheirOwnTexts) {
  ASSERT_EQ(Exec("DROP TABLE media_routes; DROP TABLE media_sources"), "");
  const std::pair<const char*, const char*> cases[] = {
      {"media.sources.all", "Failed to list media sources"},
      {"media.sources.get", "Failed to get media source"},
      {"media.sources.create", "Failed to check for duplicates"},
      {"media.sources.update", "Failed to get media source"},
      {"media.sources.delete", "Failed to check media source"},
  };
  for (const auto& [action, message] : cases) {
    SCOPED_TRACE(action);
    EXPECT_EQ(Send(action, Json{{"id", "s1"}, {"name", "n"}, {"type", "usb"}}),
              ErrorReply(action, "DATABASE_OPERATION_FAILED", message));
  }
  EXPECT_EQ(h_.Log().With("Failed to list sources to check for duplicates").size(), 1u);
}

TEST_F(MediaSourcesTest, MissingServicesAnswerServiceUnavailable) {
  h_.Container()->Singleton(di::kQuerier, std::shared_ptr<corvanedb::Querier>());
  auto env = Send("media.sources.all", std::nullopt);
  EXPECT_EQ(env["error"]["code"], "SERVICE_UNAVAILABLE");
  EXPECT_EQ(env["error"]["message"], "service not available: querier");
}

}  // namespace
}  // namespace corvane::handlers
