#include "interfaces/websocket/handlers/media_stream_handlers.h"

#include <gtest/gtest.h>

#include "domain/database/recovery.h"
#include "domain/database/repository/route_repository.h"
#include "domain/database/service.h"
#include "domain/media/rtsp/errors.h"
#include "domain/media/stream/stream_manager.h"
#include "domain/media/stream_service.h"
#include "domain/session/web_session.h"
#include "interfaces/websocket/handlers/handler_test_harness.h"
#include "support/temp_dir.h"

namespace corvane::handlers {
namespace {

namespace rtsp = media::rtsp;

// Two layers over the typed failure, as the stream service and the source wrap it.
base::Error Deep(const base::Error& e) {
  return base::Wrap(base::Wrap(e, "failed to start source"), "failed to join media stream");
}

TEST(CategorizeStreamError, TypedFailuresFirstThenTextsWithoutCredentials) {
  const std::string url = "rtsp://admin:pw@10.0.0.5:554/live";
  const std::string shown = "rtsp://10.0.0.5:554/live";
  auto conn = [&](const char* type) {
    return Deep(rtsp::NewRTSPConnectionError(url, type, base::Error("dial tcp: something")));
  };
  struct Case {
    const char* name;
    base::Error err;
    const char* code;
    std::string message;
  };
  const Case cases[] = {
      {"web session", Deep(rtsp::NewWebSessionNotFoundError("web-1")), "WEB_SESSION_NOT_FOUND",
       "Web session not found. Please refresh the page and try again."},
      {"refused", conn("refused"), "RTSP_CONNECTION_REFUSED",
       "Connection refused by camera at " + shown +
           ". Please check if RTSP service is enabled on the camera."},
      {"timeout beats the text match", conn("timeout"), "RTSP_CONNECTION_TIMEOUT",
       "Camera at " + shown +
           " is not responding. Please check if the camera is powered on and accessible on the network."},
      {"invalid url", conn("invalid_url"), "RTSP_INVALID_URL",
       "Invalid camera URL: " + shown + ". Please check the RTSP URL format."},
      {"play", conn("play_failed"), "RTSP_PLAY_FAILED",
       "Failed to start stream from " + shown +
           ". The camera may be busy or have reached its connection limit."},
      {"setup", conn("setup_failed"), "RTSP_SETUP_FAILED",
       "Failed to setup stream with " + shown + ". Please check camera compatibility."},
      {"host", conn("host_not_found"), "RTSP_HOST_NOT_FOUND",
       "Camera host not found: " + shown + ". Please verify the camera IP address or hostname."},
      {"describe", conn("describe_failed"), "RTSP_DESCRIBE_FAILED",
       "Failed to get stream information from " + shown +
           ". The camera may be incompatible or misconfigured."},
      {"unreachable", conn("network_unreachable"), "NETWORK_UNREACHABLE",
       "Cannot reach camera network at " + shown + ". Please check network configuration and routing."},
      {"auth", Deep(rtsp::NewRTSPAuthenticationError(url)), "RTSP_AUTH_FAILED",
       "Authentication failed for camera at " + shown + ". Please check username and password."},
      {"not found", Deep(rtsp::NewRTSPNotFoundError(url)), "RTSP_STREAM_NOT_FOUND",
       "Stream not found at " + shown + ". Please verify the RTSP path."},
      {"text: timeout", base::Error("pipeline: RTSP connection timeout after 10s"), "RTSP_CONNECTION_TIMEOUT",
       "RTSP camera connection timeout. Please check if the camera is online and accessible."},
      {"text: no route", base::Error("dial tcp 10.0.0.5:554: connect: no route to host"),
       "NETWORK_UNREACHABLE", "Cannot reach camera network. Please check network configuration."},
      {"text: 401", base::Error("server said 401"), "RTSP_AUTH_FAILED",
       "RTSP authentication failed. Please check camera credentials."},
      {"text: case counts", base::Error("Unauthorized by camera"), "STREAM_JOIN_ERROR",
       "Unauthorized by camera"},
      {"anything else, credentials stripped", base::Error("no media in rtsp://u:p@cam/x"),
       "STREAM_JOIN_ERROR", "no media in rtsp://cam/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = categorizeStreamError(c.err);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(got.message.find("pw"), std::string::npos);
  }
  // Any other connection type carries the typed failure's own text.
  auto other = categorizeStreamError(conn("connection_lost"));
  EXPECT_EQ(other.code, "RTSP_CONNECTION_ERROR");
  EXPECT_TRUE(other.message.starts_with("Camera connection error: ")) << other.message;
  EXPECT_EQ(other.message.find("admin:pw"), std::string::npos) << other.message;
}

using message::Json;
using testing::HandlerHarness;

// A stream service that records joins and answers from a table; joins may be made to fail.
class FakeStreamService final : public media::MediaStreamService {
 public:
  base::Result<media::StreamSession> GetStream(const media::stream::MediaStreamID& id) override {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return base::Fail("stream not found");
    return it->second;
  }
  base::Result<media::StreamStatus> GetStreamStatus(const media::stream::MediaStreamID& id) override {
    auto s = GetStream(id);
    if (!s) return base::Fail(s.error());
    media::StreamStatus st;
    st.stream_id = s->ID;
    st.route_id = s->RouteID;
    st.session_id = s->WebSessionID;
    st.start_time = s->StartTime;
    st.uptime_seconds = 1.5;
    st.pipeline_status = "running";
    st.source_status = "streaming";
    st.destination_count = 1;
    st.destination_statuses = {{0, "running"}};
    return st;
  }
  base::Result<media::StreamSession> JoinStream(const base::Context&, const repository::EnabledRoute& route,
                                                const std::shared_ptr<session::WebSession>& web) override {
    std::lock_guard lock(mu_);
    if (join_failure_) return base::Fail(*join_failure_);
    const std::string id = "stream-1_" + web->GetID();
    auto [it, added] = sessions_.try_emplace(id);
    if (added) {
      it->second.ID = id;
      it->second.RouteID = route.ID;
      it->second.WebSessionID = web->GetID();
      it->second.StartTime = std::chrono::system_clock::now();
    }
    return it->second;
  }
  base::Status LeaveStream(const media::stream::MediaStreamID& id) override {
    std::lock_guard lock(mu_);
    if (sessions_.erase(id) == 0) {
      return base::Fail(base::Wrap(media::stream::ErrStreamNotFound(), "failed to remove stream"));
    }
    return base::Ok();
  }
  std::vector<media::stream::MediaStreamID> ListStreams() override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [id, s] : sessions_) out.push_back(id);
    return out;
  }
  void FailJoins(base::Error err) {
    std::lock_guard lock(mu_);
    join_failure_ = std::move(err);
  }

 private:
  std::mutex mu_;
  std::map<std::string, media::StreamSession> sessions_;
  std::optional<base::Error> join_failure_;
};

base::SystemTime AtSecond(std::int64_t s) { return base::SystemTime(std::chrono::seconds(s)); }

// The family over a real store with one enabled and one disabled route.
class MediaStreamFamilyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto bg = base::Context::Background();
    auto pool = database::OpenPool(dir_.Path() + "/corvane.db");
    ASSERT_TRUE(pool) << pool.error().Message();
    ASSERT_TRUE(database::MigrateWithRecovery(bg, **pool, h_.Log().Logger()));
    auto q = std::make_shared<corvanedb::Queries>(*pool);
    ASSERT_TRUE(
        q->CreateSource(bg, {"s1", "cam", "rtsp", R"({"url":"rtsp://cam/1"})", AtSecond(10), AtSecond(10)}));
    ASSERT_TRUE(q->CreateDestination(bg, {"d1", "web", "webrtc", "{}", AtSecond(10), AtSecond(10)}));
    ASSERT_TRUE(q->CreateDestination(bg, {"d2", "web2", "webrtc", "{}", AtSecond(10), AtSecond(10)}));
    ASSERT_TRUE(q->CreateRoute(bg, {"on", "s1", "d1", 1, AtSecond(20), AtSecond(20)}));
    ASSERT_TRUE(q->CreateRoute(bg, {"off", "s1", "d2", 0, AtSecond(20), AtSecond(20)}));
    h_.Container()->Singleton(di::kRouteRepository,
                              std::make_shared<repository::RouteRepository>(h_.Log().Logger(), q));
    h_.Container()->Singleton(di::kMediaStreamService,
                              std::static_pointer_cast<media::MediaStreamService>(service_));
    auto sessions = std::make_shared<session::DefaultWebSessionManager>(h_.Log().Logger());
    sessions->CreateSession("web-1", "operator");
    sessions->CreateSession("web-2", "operator");
    h_.Container()->Singleton(di::kWebSessionManager,
                              std::static_pointer_cast<session::WebSessionManager>(sessions));
  }

  Json Send(const std::string& action, std::optional<Json> payload, const std::string& session = "web-1") {
    testing::HandlerCase c{action, action, std::move(payload), nullptr, {}, false, session};
    auto sent = h_.Dispatch(c, 1);
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? Json() : sent[0];
  }
  static Json ErrorOf(const Json& e) { return e.value("type", "") == "error" ? e["error"] : Json(); }

  HandlerHarness h_;
  ::corvane::testing::TempDir dir_;
  std::shared_ptr<FakeStreamService> service_ = std::make_shared<FakeStreamService>();
};

TEST_F(MediaStreamFamilyTest, JoinGetStatusListAndLeave) {
  EXPECT_EQ(Send("media.stream.list", std::nullopt)["payload"], Json({{"streams", Json::array()}}));
  auto joined = Send("media.stream.join", Json{{"route_id", "on"}});
  EXPECT_EQ(joined["payload"], Json({{"stream_id", "stream-1_web-1"}, {"route_id", "on"}}));
  // The same web session joining again gets the same stream.
  EXPECT_EQ(Send("media.stream.join", Json{{"route_id", "on"}})["payload"], joined["payload"]);
  EXPECT_EQ(Send("media.stream.list", std::nullopt)["payload"], Json({{"streams", {"stream-1_web-1"}}}));

  auto got = Send("media.stream.get", Json{{"stream_id", "stream-1_web-1"}})["payload"];
  EXPECT_EQ(got.value("session_id", ""), "web-1");
  EXPECT_EQ(got.value("route_id", ""), "on");
  const std::string duration = got.value("duration", "");
  EXPECT_TRUE(duration.ends_with("ms") || duration.ends_with("\xc2\xb5s")) << duration;
  EXPECT_TRUE(base::ParseTime(got.value("start_time", ""))) << got;

  auto status = Send("media.stream.status", Json{{"stream_id", "stream-1_web-1"}})["payload"];
  EXPECT_EQ(status["pipeline_status"], "running");
  EXPECT_EQ(status["uptime_seconds"], 1.5);
  EXPECT_EQ(status["destination_statuses"], Json({{"0", "running"}}));
  EXPECT_EQ(status["destination_count"], 1);

  // Another browser, or one the registry does not know, may not end this one's stream; its owner
  // may, once.
  for (const char* other : {"web-2", "never-announced"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(ErrorOf(Send("media.stream.leave", Json{{"stream_id", "stream-1_web-1"}}, other)),
              Json({{"code", "STREAM_NOT_FOUND"}, {"message", "Stream not found"}}));
  }
  EXPECT_EQ(Send("media.stream.leave", Json{{"stream_id", "stream-1_web-1"}})["payload"],
            Json({{"success", true}}));
  EXPECT_EQ(ErrorOf(Send("media.stream.leave", Json{{"stream_id", "stream-1_web-1"}})),
            Json({{"code", "STREAM_NOT_FOUND"}, {"message", "Stream not found"}}));
  EXPECT_EQ(ErrorOf(Send("media.stream.get", Json{{"stream_id", "stream-1_web-1"}})),
            Json({{"code", "STREAM_NOT_FOUND"}, {"message", "Stream not found"}}));
}

TEST_F(MediaStreamFamilyTest, JoinFailuresAnswerTheirCodes) {
  struct Case {
    const char* name;
    std::optional<Json> payload;
    const char* session;
    Json error;
  };
  const Case cases[] = {
      {"no web session",
       Json{{"route_id", "on"}},
       "web-9",
       {{"code", "INVALID_SESSION"}, {"message", "Invalid web session"}}},
      {"disabled route",
       Json{{"route_id", "off"}},
       "web-1",
       {{"code", "ROUTE_DISABLED"}, {"message", "ROUTE_DISABLED: cannot use disabled route"}}},
      {"unknown route",
       Json{{"route_id", "nope"}},
       "web-1",
       {{"code", "ROUTE_NOT_FOUND"}, {"message", "ROUTE_NOT_FOUND: route not found"}}},
      {"no route id",
       std::nullopt,
       "web-1",
       {{"code", "ROUTE_NOT_FOUND"}, {"message", "ROUTE_NOT_FOUND: route not found"}}},
      {"wrong type",
       Json{{"route_id", 5}},
       "web-1",
       {{"code", "INVALID_PAYLOAD"},
        {"message",
         "failed to unmarshal payload: json: cannot unmarshal number 5 into field JoinStreamParams.route_id "
         "of type "
         "string"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(Send("media.stream.join", c.payload, c.session)), c.error);
  }

  service_->FailJoins(
      base::Wrap(media::rtsp::NewRTSPConnectionError("rtsp://admin:pw@10.0.0.5/live", "refused",
                                                     base::Error("connection refused")),
                 "failed to start source"));
  EXPECT_EQ(ErrorOf(Send("media.stream.join", Json{{"route_id", "on"}})),
            Json({{"code", "RTSP_CONNECTION_REFUSED"},
                  {"message",
                   "Connection refused by camera at rtsp://10.0.0.5/live. Please check if RTSP service is "
                   "enabled on "
                   "the camera."}}));
  // A viewer whose connection can carry no new track (its browser refused an earlier one) is told
  // to connect again, not answered "ok" for a picture that cannot come.
  const std::string again =
      "failed to start destinations: destination 0 failed to start: no new media line is offered on a "
      "connection with a refused one; the viewer must connect again";
  service_->FailJoins(base::Error(again));
  EXPECT_EQ(ErrorOf(Send("media.stream.join", Json{{"route_id", "on"}})),
            Json({{"code", "STREAM_JOIN_ERROR"}, {"message", again}}));
  for (const auto& e : h_.Log().Entries()) {
    EXPECT_EQ(e.message.find("admin:pw"), std::string::npos) << e.message;
    for (const auto& [k, v] : *e.fields) EXPECT_EQ(v.Text().find("pw@"), std::string::npos) << k;
  }

  HandlerHarness bare;
  testing::HandlerCase list{"list", "media.stream.list", std::nullopt, nullptr, {}, false};
  auto sent = bare.Dispatch(list, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["error"],
            Json({{"code", "SERVICE_UNAVAILABLE"}, {"message", "Media stream service not available"}}));
}

}  // namespace
}  // namespace corvane::handlers
