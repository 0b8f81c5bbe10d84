#include "infrastructure/websocket/classification.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <functional>

#include "base/context.h"
#include "infrastructure/websocket/errors.h"

namespace corvane::websocket {
namespace {

using namespace std::chrono_literals;

struct Case {
  std::string name;
  std::function<base::Error()> make;
  ErrorType type;
  std::string message;
  int status;
  bool recoverable;
  std::chrono::nanoseconds retry_after;
};

base::Error Http(int status) {
  return NewHTTPError(status, std::to_string(status) + " Reason", base::Error("handshake declined"));
}

std::error_code Netdb(boost::asio::error::netdb_errors e) {
  return static_cast<std::error_code>(boost::system::error_code(e));
}

// One row per rule of every group, in the groups' order.
std::vector<Case> Cases() {
  using T = ErrorType;
  std::vector<Case> cases = {
      {"http401", [] { return Http(401); }, T::kAuthentication, "Authentication required", 401, true, 5s},
      {"http403", [] { return Http(403); }, T::kPermission, "Access forbidden", 403, false, 0s},
      {"http404", [] { return Http(404); }, T::kNotFound, "Endpoint not found", 404, false, 0s},
      {"http429", [] { return Http(429); }, T::kRateLimit, "Rate limit exceeded", 429, true, 60s},
      {"http500", [] { return Http(500); }, T::kServerUnavailable, "Server unavailable", 500, true, 15s},
      {"http502", [] { return Http(502); }, T::kServerUnavailable, "Server unavailable", 502, true, 15s},
      {"http503", [] { return Http(503); }, T::kServerUnavailable, "Server unavailable", 503, true, 15s},
      {"http504", [] { return Http(504); }, T::kServerUnavailable, "Server unavailable", 504, true, 15s},
      {"http501", [] { return Http(501); }, T::kServerUnavailable, "HTTP 501", 501, true, 15s},
      {"http505", [] { return Http(505); }, T::kServerUnavailable, "HTTP 505", 505, true, 15s},
      {"http400", [] { return Http(400); }, T::kAuthentication, "HTTP 400", 400, false, 0s},
      {"http302", [] { return Http(302); }, T::kUnknown, "HTTP 302", 302, false, 0s},
      {"close1000", [] { return NewCloseError(1000, ""); }, T::kProtocol, "Normal closure", 1000, false, 0s},
      {"close1001", [] { return NewCloseError(1001, ""); }, T::kProtocol, "Going away", 1001, true, 5s},
      {"close1002", [] { return NewCloseError(1002, ""); }, T::kProtocol, "Protocol error", 1002, true, 3s},
      {"close1003", [] { return NewCloseError(1003, ""); }, T::kProtocol, "Protocol error", 1003, false, 0s},
      {"close1007", [] { return NewCloseError(1007, ""); }, T::kProtocol, "Protocol error", 1007, true, 3s},
      {"close1009", [] { return NewCloseError(1009, ""); }, T::kProtocol, "Protocol error", 1009, true, 3s},
      {"close1006", [] { return NewCloseError(1006, "unexpected EOF"); }, T::kNetwork, "Abnormal closure",
       1006, true, 3s},
      {"close1008", [] { return NewCloseError(1008, "bad"); }, T::kPermission, "Policy violation", 1008,
       false, 0s},
      {"close1011", [] { return NewCloseError(1011, ""); }, T::kServerUnavailable, "Server internal error",
       1011, true, 30s},
      {"close1012", [] { return NewCloseError(1012, ""); }, T::kServerUnavailable, "Service restarting", 1012,
       true, 60s},
      {"close1013", [] { return NewCloseError(1013, ""); }, T::kServerUnavailable, "Try again later", 1013,
       true, 120s},
      {"close4000", [] { return NewCloseError(4000, ""); }, T::kNetwork, "Close code 4000", 4000, true, 5s},
      {"cancelled", [] { return base::ErrCanceled(); }, T::kProtocol, "Operation cancelled", 0, false, 0s},
      {"deadline", [] { return base::ErrDeadlineExceeded(); }, T::kTimeout, "Deadline exceeded", 0, true,
       10s},
      {"eof", [] { return base::Error::WithCause("read: unexpected EOF", ErrUnexpectedEOF()); }, T::kNetwork,
       "Connection closed unexpectedly", 0, true, 3s},
      {"closedPipe", [] { return ErrClosedPipe(); }, T::kNetwork, "Write to closed connection", 0, true, 3s},
      {"closeMessage", [] { return ErrCloseMessageReceived(); }, T::kProtocol, "Close message received", 0,
       true, 2s},
      {"refused",
       [] {
         return NewNetError("dial tcp 127.0.0.1:1", std::make_error_code(std::errc::connection_refused));
       },
       T::kNetwork, "Network connectivity issue", 0, true, 3s},
      {"reset", [] { return NewNetError("read", std::make_error_code(std::errc::connection_reset)); },
       T::kNetwork, "Network connectivity issue", 0, true, 3s},
      {"closedByUs", [] { return NewClosedConnError("read"); }, T::kNetwork, "Network connectivity issue", 0,
       true, 3s},
      {"hostNotFound", [] { return NewNetError("lookup", Netdb(boost::asio::error::host_not_found)); },
       T::kNetwork, "Network connectivity issue", 0, true, 3s},
      {"etimedout", [] { return NewNetError("dial", std::make_error_code(std::errc::timed_out)); },
       T::kTimeout, "Network timeout", 0, true, 10s},
      {"eagain",
       [] { return NewNetError("read", std::make_error_code(std::errc::resource_unavailable_try_again)); },
       T::kTimeout, "Network timeout", 0, true, 10s},
      {"eaiAgain", [] { return NewNetError("lookup", Netdb(boost::asio::error::host_not_found_try_again)); },
       T::kTimeout, "Network timeout", 0, true, 10s},
      {"ourDeadline", [] { return NewTimeoutError("read"); }, T::kTimeout, "Network timeout", 0, true, 10s},
      {"tls", [] { return base::Error("tls handshake: certificate verify failed"); }, T::kUnknown,
       "Unknown error", 0, false, 0s},
      {"readLimit", [] { return base::Error("read: message too big"); }, T::kUnknown, "Unknown error", 0,
       false, 0s},
      {"bareClosed", [] { return ErrConnectionClosed(); }, T::kUnknown, "Unknown error", 0, false, 0s},
  };
  return cases;
}

// Every rule must also match through wrappers: our own context, a classification's cause.
std::vector<std::pair<std::string, std::function<base::Error(const base::Error&)>>> Wrappers() {
  return {
      {"plain", [](const base::Error& e) { return e; }},
      {"wrapped",
       [](const base::Error& e) { return base::Wrap(base::Wrap(e, "failed to read"), "attempt"); }},
      {"classified", [](const base::Error& e) { return ErrorCategorizer().CategorizeError(e).ToError(); }},
  };
}

TEST(ClassificationTest, RuleTable) {
  const auto stamp = base::SystemTime(std::chrono::seconds(1700000000));
  ErrorCategorizer categorizer([stamp] { return stamp; });
  for (const auto& c : Cases()) {
    for (const auto& [wrap_name, wrap] : Wrappers()) {
      SCOPED_TRACE(c.name + "/" + wrap_name);
      base::Error original = wrap(c.make());
      WebSocketError got = categorizer.CategorizeError(original);
      EXPECT_EQ(ErrorTypeName(got.Type), ErrorTypeName(c.type));
      EXPECT_EQ(got.Message, c.message);
      EXPECT_EQ(got.StatusCode, c.status);
      EXPECT_EQ(got.IsRecoverable, c.recoverable);
      EXPECT_EQ(got.RetryAfter, c.retry_after);
      EXPECT_EQ(got.Timestamp, stamp);
      ASSERT_TRUE(got.OriginalError.has_value());
      EXPECT_TRUE(got.OriginalError->SameAs(original));
    }
  }
}

TEST(ClassificationTest, NilErrorAndTextForms) {
  WebSocketError nil = ErrorCategorizer().CategorizeError(std::nullopt);
  EXPECT_EQ(nil.Type, ErrorType::kUnknown);
  EXPECT_EQ(nil.Message, "nil error");
  EXPECT_FALSE(nil.IsRecoverable);
  EXPECT_FALSE(nil.OriginalError.has_value());

  WebSocketError limited = ErrorCategorizer().CategorizeError(Http(429));
  EXPECT_EQ(limited.Text(), "websocket rate_limit error: Rate limit exceeded (recoverable: true)");
  base::Error as_error = limited.ToError();
  EXPECT_EQ(as_error.Message(), limited.Text());
  ASSERT_NE(base::As<WebSocketError>(as_error), nullptr);
  ASSERT_NE(base::As<HTTPError>(as_error), nullptr);
  EXPECT_EQ(base::As<HTTPError>(as_error)->StatusCode, 429);

  EXPECT_EQ(Http(401).Message(), "HTTP 401 (401 Reason): handshake declined");
  EXPECT_EQ(ErrorTypeName(static_cast<ErrorType>(42)), "unknown");
  EXPECT_EQ(ConnectionStateName(ConnectionState::kReconnecting), "reconnecting");
  EXPECT_EQ(ConnectionStateName(static_cast<ConnectionState>(7)), "unknown(7)");
}

TEST(ClassificationTest, CancellationStaysFindableThroughTheChain) {
  // The managed service tells a cancelled link from a failed one by the cause chain.
  base::Error err = ErrorCategorizer().CategorizeError(base::Wrap(base::ErrCanceled(), "read")).ToError();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled()));
  base::Error closed = ErrorCategorizer().CategorizeError(ErrConnectionClosed()).ToError();
  EXPECT_TRUE(base::Is(closed, ErrConnectionClosed()));
}

TEST(ClassificationTest, RelatedFamilies) {
  struct Row {
    ErrorType type;
    bool recoverable;
    bool network;
    bool auth;
  };
  const Row rows[] = {
      {ErrorType::kNetwork, true, true, false},     {ErrorType::kServerUnavailable, true, true, false},
      {ErrorType::kTimeout, true, true, false},     {ErrorType::kProtocol, true, true, false},
      {ErrorType::kProtocol, false, false, false},  {ErrorType::kAuthentication, true, false, true},
      {ErrorType::kPermission, false, false, true}, {ErrorType::kNotFound, false, false, true},
      {ErrorType::kRateLimit, true, false, false},  {ErrorType::kUnknown, false, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(ErrorTypeName(r.type));
    WebSocketError e;
    e.Type = r.type;
    e.IsRecoverable = r.recoverable;
    e.RetryAfter = 3s;
    EXPECT_EQ(e.IsNetworkRelated(), r.network);
    EXPECT_EQ(e.IsAuthenticationRelated(), r.auth);
    EXPECT_EQ(e.IsRetryable(), r.recoverable);
    EXPECT_EQ(e.ShouldRetryAfter(), 3s);
  }
}

}  // namespace
}  // namespace corvane::websocket
