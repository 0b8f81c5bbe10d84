// The typed errors, their identity tests and the classifiers.
#include "domain/media/rtsp/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <boost/asio/error.hpp>

#include "domain/media/rtsp/net_error.h"

namespace corvane::media::rtsp {
namespace {

constexpr const char* kURL = "rtsp://admin:hunter2@cam.local:554/live";

TEST(ErrorsTest, TextsByTypeMaskThePasswordAndKeepTheURLField) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"invalid_url", "Invalid RTSP URL: rtsp://admin:xxxxx@cam.local:554/live"},
      {"refused", "RTSP connection refused for rtsp://admin:xxxxx@cam.local:554/live"},
      {"timeout", "RTSP connection timeout for rtsp://admin:xxxxx@cam.local:554/live"},
      {"host_not_found", "RTSP host not found: rtsp://admin:xxxxx@cam.local:554/live"},
      {"network_unreachable", "RTSP network unreachable for rtsp://admin:xxxxx@cam.local:554/live"},
      {"describe_failed", "RTSP describe failed for rtsp://admin:xxxxx@cam.local:554/live: EOF"},
      {"stream_creation_failed",
       "RTSP stream creation failed for rtsp://admin:xxxxx@cam.local:554/live: EOF"},
      {"setup_failed", "RTSP setup failed for rtsp://admin:xxxxx@cam.local:554/live"},
      {"play_failed", "RTSP play failed for rtsp://admin:xxxxx@cam.local:554/live"},
      {"connection_reset", "RTSP connection to rtsp://admin:xxxxx@cam.local:554/live failed: EOF"},
      {"connection_lost", "RTSP connection to rtsp://admin:xxxxx@cam.local:554/live failed: EOF"},
  };
  for (const auto& [type, text] : cases) {
    base::Error err = NewRTSPConnectionError(kURL, type, ErrEOF());
    EXPECT_EQ(err.Message(), text);
    const auto* typed = base::As<RTSPConnectionError>(err);
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->URL, kURL);
    EXPECT_EQ(typed->Type, type);
    EXPECT_EQ(typed->Error(), text);
  }
  EXPECT_EQ(NewRTSPConnectionError(kURL, "describe_failed", std::nullopt).Message(),
            "RTSP describe failed for rtsp://admin:xxxxx@cam.local:554/live");
  // A URL quoted by the cause is masked too.
  EXPECT_EQ(NewRTSPConnectionError(kURL, "describe_failed",
                                   base::Error("redirected to rtsp://admin:hunter2@other:554/live"))
                .Message(),
            "RTSP describe failed for rtsp://admin:xxxxx@cam.local:554/live: redirected to "
            "rtsp://admin:xxxxx@other:554/live");
  EXPECT_EQ(NewRTSPConnectionError(kURL, "unknown", std::nullopt).Message(),
            "RTSP connection to rtsp://admin:xxxxx@cam.local:554/live failed: <nil>");
  // A URL that does not parse is masked all the same.
  EXPECT_EQ(NewRTSPConnectionError("rtsp://admin:hunter2@cam:bad/", "invalid_url", std::nullopt).Message(),
            "Invalid RTSP URL: rtsp://admin:xxxxx@cam:bad/");
  EXPECT_EQ(NewRTSPAuthenticationError(kURL).Message(),
            "RTSP authentication failed for rtsp://admin:xxxxx@cam.local:554/live");
  EXPECT_EQ(NewRTSPNotFoundError(kURL).Message(),
            "RTSP stream not found: rtsp://admin:xxxxx@cam.local:554/live");
  EXPECT_EQ(base::As<RTSPNotFoundError>(NewRTSPNotFoundError(kURL))->URL, kURL);
  EXPECT_EQ(NewWebSessionNotFoundError("ws-1").Message(), "web session not found: ws-1");
}

TEST(ErrorsTest, EachTypeMatchesOnlyItsOwnValueAndOnlyConnectionErrorsKeepACause) {
  const base::Error conn = NewRTSPConnectionError(kURL, "connection_reset", ErrEOF());
  const base::Error auth = NewRTSPAuthenticationError(kURL);
  const base::Error missing = NewRTSPNotFoundError(kURL);
  const base::Error web = NewWebSessionNotFoundError("s");
  const std::vector<std::pair<base::Error, const base::Error*>> all = {
      {conn, &ErrRTSPConnection()},
      {auth, &ErrRTSPAuthentication()},
      {missing, &ErrRTSPStreamNotFound()},
      {web, &ErrWebSessionNotFound()},
  };
  for (const auto& [err, own] : all) {
    for (const auto& [other, sentinel] : all) {
      EXPECT_EQ(base::Is(err, *sentinel), sentinel == own) << err.Message() << " vs " << sentinel->Message();
    }
    EXPECT_EQ(err.HasCause(), own == &ErrRTSPConnection()) << err.Message();
  }
  // The cause is reachable by identity, also through further wrapping.
  EXPECT_TRUE(base::Is(conn, ErrEOF()));
  const base::Error wrapped = base::Wrap(conn, "failed to start source");
  EXPECT_TRUE(base::Is(wrapped, ErrRTSPConnection()));
  EXPECT_TRUE(base::Is(wrapped, ErrEOF()));
  EXPECT_EQ(base::As<RTSPConnectionError>(wrapped)->Type, "connection_reset");
  EXPECT_EQ(ErrRTSPConnection().Message(), "RTSP connection error");
  EXPECT_EQ(ErrRTSPAuthentication().Message(), "RTSP authentication error");
  EXPECT_EQ(ErrRTSPStreamNotFound().Message(), "RTSP stream not found");
  EXPECT_EQ(ErrWebSessionNotFound().Message(), "web session not found");
}

TEST(ClassifierTest, NetworkErrorKindsInTheOrderGiven) {
  namespace ae = boost::asio::error;
  struct Case {
    std::optional<base::Error> err;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "unknown"},
      {NewTimeoutError("read", "tcp"), "timeout"},
      {base::Error("dial: timeout while waiting"), "timeout"},
      // A time-out wins over a text that would say otherwise.
      {base::Wrap(NewTimeoutError("dial", "tcp"), "connection refused"), "timeout"},
      {FromErrorCode(ae::connection_refused, "dial", "tcp"), "refused"},
      {FromErrorCode(ae::host_not_found, "dial", "tcp"), "host_not_found"},
      {FromErrorCode(ae::host_unreachable, "dial", "tcp"), "host_not_found"},
      {FromErrorCode(ae::network_unreachable, "dial", "tcp"), "network_unreachable"},
      {FromErrorCode(ae::connection_reset, "read", "tcp"), "connection_reset"},
      {FromErrorCode(ae::timed_out, "dial", "tcp"), "timeout"},
      {ErrEOF(), "unknown"},
      {base::Error("something else"), "unknown"},
      // Texts are compared as they are.
      {base::Error("Connection Refused"), "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(categorizeNetworkError(c.err), c.kind) << (c.err ? c.err->Message() : "no error");
  }
}

TEST(ClassifierTest, TypedNetworkErrorsCountWhenTheirTextSaysNothing) {
  // Typed errors with texts that no text test catches: only the typed rows classify them.
  const auto typed = [](OpError op) { return base::Error::Typed<OpError>(std::move(op), "dial failed"); };
  EXPECT_EQ(categorizeNetworkError(typed({.Op = "dial", .HasDNSError = true, .DNS = {.IsNotFound = true}})),
            "host_not_found");
  EXPECT_EQ(categorizeNetworkError(typed({.Op = "dial", .HasDNSError = true, .DNS = {.IsTimeout = true}})),
            "timeout");
  const std::vector<std::pair<int, std::string>> numbers = {
      {ENETUNREACH, "network_unreachable"}, {ETIMEDOUT, "timeout"}, {ECONNREFUSED, "refused"},
      {EHOSTUNREACH, "host_not_found"},     {EACCES, "unknown"},
  };
  for (const auto& [number, kind] : numbers) {
    EXPECT_EQ(categorizeNetworkError(base::Wrap(typed({.Op = "dial", .InnerErrno = number}), "x")), kind)
        << number;
  }
}

TEST(ClassifierTest, AuthenticationAndNotFoundTexts) {
  struct Case {
    std::optional<base::Error> err;
    bool auth, not_found;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, false},
      {base::Error("bad status code: 401 (Unauthorized)"), true, false},
      {base::Error("camera says unauthorized"), true, false},
      {base::Error("authentication required"), true, false},
      {base::Error("bad status code: 404 (Not Found)"), false, true},
      {base::Error("stream not found"), false, true},
      {FromErrorCode(boost::asio::error::host_not_found, "dial", "tcp"), false, true},
      {FromErrorCode(boost::asio::error::connection_refused, "dial", "tcp"), false, false},
      {base::Error("Unauthorized"), false, false},
  };
  for (const auto& c : cases) {
    const std::string text = c.err ? c.err->Message() : "no error";
    EXPECT_EQ(isAuthError(c.err), c.auth) << text;
    EXPECT_EQ(isNotFoundError(c.err), c.not_found) << text;
  }
}

TEST(NetErrorTest, TextsCarryTheUsualWordingAndNoAddress) {
  namespace ae = boost::asio::error;
  EXPECT_EQ(FromErrorCode(ae::connection_refused, "dial", "tcp").Message(), "dial tcp: connection refused");
  EXPECT_EQ(FromErrorCode(ae::connection_reset, "read", "tcp").Message(),
            "read tcp: connection reset by peer");
  EXPECT_EQ(FromErrorCode(ae::host_not_found, "dial", "tcp").Message(), "dial tcp: lookup: no such host");
  EXPECT_EQ(NewTimeoutError("read", "tcp").Message(), "read tcp: i/o timeout");
  EXPECT_TRUE(FromErrorCode(ae::eof, "read", "tcp").SameAs(ErrEOF()));
  const base::Error refused = FromErrorCode(ae::connection_refused, "dial", "tcp");
  ASSERT_TRUE(refused.Cause());
  EXPECT_EQ(base::As<Errno>(*refused.Cause())->Value, ECONNREFUSED);
}

}  // namespace
}  // namespace corvane::media::rtsp
