#include <gtest/gtest.h>

#include "interfaces/websocket/handlers/catalog_test_support.h"

namespace corvane::handlers {
namespace {

using testing::At;
using testing::ErrorReply;
using testing::Json;
using testing::Reply;
using testing::T;

class MediaRoutesTest : public testing::CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    ASSERT_TRUE(q_->CreateSource(testing::Bg(), {"s1", "cam", "rtsp", "{}", At(1), At(1)}));
    ASSERT_TRUE(q_->CreateSource(testing::Bg(), {"s2", "cam2", "udp", "{}", At(1), At(1)}));
    ASSERT_TRUE(q_->CreateDestination(testing::Bg(), {"d1", "web", "webrtc", "{}", At(1), At(1)}));
    ASSERT_TRUE(q_->CreateDestination(testing::Bg(), {"d2", "rec", "file", "{}", At(1), At(1)}));
  }
  static Json Route(const std::string& id, const std::string& s, const std::string& d, bool on,
                    std::int64_t t) {
    const bool s1 = s == "s1";
    const bool d1 = d == "d1";
    return Json{{"id", id},
                {"source_id", s},
                {"destination_id", d},
                {"enabled", on},
                {"created_at", T(t)},
                {"updated_at", T(t)},
                {"source_type", s1 ? "rtsp" : "udp"},
                {"destination_type", d1 ? "webrtc" : "file"},
                {"source_name", s1 ? "cam" : "cam2"},
                {"destination_name", d1 ? "web" : "rec"}};
  }
};

TEST_F(MediaRoutesTest, PayloadKeysAreTestedInStepOrder) {
  struct Case {
    const char* action;
    Json payload;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"media.routes.get", Json::object(), "INVALID_PAYLOAD", "Route ID is required"},
      {"media.routes.get", Json{{"id", 3}}, "INVALID_ID", "Route ID must be a non-empty string"},
      {"media.routes.delete", Json{{"id", ""}}, "INVALID_ID", "Route ID must be a non-empty string"},
      {"media.routes.create", Json::object(), "INVALID_PAYLOAD", "Source ID is required"},
      {"media.routes.create", Json{{"source_id", 5}}, "INVALID_ID", "Source ID must be a non-empty string"},
      {"media.routes.create", Json{{"source_id", "s1"}, {"destination_id", nullptr}}, "INVALID_PAYLOAD",
       "Destination ID is required"},
      {"media.routes.create", Json{{"source_id", "s1"}, {"destination_id", "d1"}, {"enabled", "yes"}},
       "INVALID_PAYLOAD", "Enabled must be a boolean"},
      {"media.routes.create", Json{{"source_id", "s1"}, {"destination_id", "d1"}, {"enabled", 1}},
       "INVALID_PAYLOAD", "Enabled must be a boolean"},
      {"media.routes.create", Json{{"source_id", "x"}, {"destination_id", "y"}}, "ROUTE_INVALID_SOURCE",
       "Source does not exist"},
      {"media.routes.create", Json{{"source_id", "s1"}, {"destination_id", "y"}}, "ROUTE_INVALID_DESTINATION",
       "Destination does not exist"},
      {"media.routes.update", Json{{"id", "r"}, {"source_id", 5}}, "INVALID_PAYLOAD",
       "Source ID must be a string"},
      {"media.routes.update", Json{{"id", "r"}, {"destination_id", false}}, "INVALID_PAYLOAD",
       "Destination ID must be a string"},
      {"media.routes.update", Json{{"id", "nope"}}, "ROUTE_NOT_FOUND", "Route not found"},
      {"media.routes.by_source", Json{{"source_id", "x"}}, "SOURCE_NOT_FOUND", "Source not found"},
      {"media.routes.by_destination", Json{{"destination_id", "x"}}, "DESTINATION_NOT_FOUND",
       "Destination not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.payload.dump());
    EXPECT_EQ(Send(c.action, c.payload), ErrorReply(c.action, c.code, c.message));
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM media_routes"), "0");
}

TEST_F(MediaRoutesTest, CreateUpdateDeleteAndTheLists) {
  EXPECT_EQ(Send("media.routes.all", std::nullopt), Reply("media.routes.all", Json::array()));
  auto list =
      Ok("media.routes.create", Json{{"source_id", "s1"}, {"destination_id", "d1"}, {"enabled", nullptr}});
  ASSERT_EQ(list.size(), 1u);
  const std::string r1 = list[0]["id"];
  EXPECT_EQ(list[0]["enabled"], true);
  EXPECT_EQ(list[0]["created_at"], list[0]["updated_at"]);
  EXPECT_EQ(Send("media.routes.create", Json{{"source_id", "s1"}, {"destination_id", "d1"}}),
            ErrorReply("media.routes.create", "ROUTE_ALREADY_EXISTS",
                       "A route already exists between this source and destination"));

  ASSERT_TRUE(q_->CreateRoute(testing::Bg(), {"r2", "s2", "d2", 0, At(5), At(5)}));
  // Oldest first.
  list = Ok("media.routes.all", std::nullopt);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], Route("r2", "s2", "d2", false, 5));
  EXPECT_EQ(Send("media.routes.get", Json{{"id", "r2"}}),
            Reply("media.routes.get", Route("r2", "s2", "d2", false, 5)));
  EXPECT_EQ(Send("media.routes.enabled", std::nullopt)["payload"].size(), 1u);
  EXPECT_EQ(Send("media.routes.by_source", Json{{"source_id", "s2"}}),
            Reply("media.routes.by_source", Json::array({Route("r2", "s2", "d2", false, 5)})));
  ASSERT_TRUE(q_->CreateSource(testing::Bg(), {"s3", "lonely", "usb", "{}", At(1), At(1)}));
  EXPECT_EQ(Send("media.routes.by_source", Json{{"source_id", "s3"}}),
            Reply("media.routes.by_source", Json::array()));

  // Moving onto a taken pair changes nothing.
  EXPECT_EQ(Send("media.routes.update", Json{{"id", "r2"}, {"source_id", "s1"}, {"destination_id", "d1"}}),
            ErrorReply("media.routes.update", "ROUTE_ALREADY_EXISTS",
                       "A route already exists between this source and destination"));
  // Only the destination: the flag stays; only the flag: the ends stay.
  list = Ok("media.routes.update", Json{{"id", "r2"}, {"destination_id", "d1"}, {"source_id", ""}});
  EXPECT_EQ(Sql("SELECT source_id || destination_id || enabled FROM media_routes WHERE id='r2'"), "s2d10");
  list = Ok("media.routes.update", Json{{"id", r1}, {"enabled", false}});
  EXPECT_EQ(Sql("SELECT source_id || destination_id || enabled FROM media_routes WHERE id='" + r1 + "'"),
            "s1d10");
  EXPECT_EQ(Send("media.routes.enabled", std::nullopt), Reply("media.routes.enabled", Json::array()));
  EXPECT_TRUE(h_.Log().With("Listing enabled media routes").size() <= 2u);

  // A renamed source shows in later replies.
  ASSERT_TRUE(q_->UpdateSource(testing::Bg(), {std::string("renamed"), "{}", At(9), "s2"}));
  EXPECT_EQ(Ok("media.routes.get", Json{{"id", "r2"}})["source_name"], "renamed");

  list = Ok("media.routes.delete", Json{{"id", "r2"}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], r1);
  EXPECT_EQ(Send("media.routes.delete", Json{{"id", "r2"}}),
            ErrorReply("media.routes.delete", "ROUTE_NOT_FOUND", "Route not found"));
}

TEST_F(MediaRoutesTest, StoreFailuresAreLoggedAndAnswered) {
  ASSERT_EQ(Exec("DROP TABLE media_routes"), "");
  EXPECT_EQ(Send("media.routes.all", std::nullopt),
            ErrorReply("media.routes.all", "DATABASE_OPERATION_FAILED", "Failed to list media routes"));
  EXPECT_EQ(
      Send("media.routes.enabled", std::nullopt),
      ErrorReply("media.routes.enabled", "DATABASE_OPERATION_FAILED", "Failed to list enabled media routes"));
  EXPECT_EQ(h_.Log().With("Failed to list media routes").size(), 1u);
  EXPECT_EQ(h_.Log().With("Failed to list enabled media routes").size(), 1u);
}

}  // namespace
}  // namespace corvane::handlers
