#include "interfaces/websocket/handlers/media_stream_handlers.h"

#include <gtest/gtest.h>

#include "domain/media/rtsp/errors.h"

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

}  // namespace
}  // namespace corvane::handlers
