// Classified link failures: a category, a message, whether another attempt makes sense and after
// how long; and the link's connection states.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/time_text.h"

namespace corvane::websocket {

enum class ErrorType : int {
  kUnknown = 0,
  kNetwork = 1,
  kAuthentication = 2,
  kPermission = 3,
  kServerUnavailable = 4,
  kTimeout = 5,
  kProtocol = 6,
  kRateLimit = 7,
  kNotFound = 8,
};

// "unknown", "network", "authentication", "permission", "server_unavailable", "timeout",
// "protocol", "rate_limit", "not_found"; "unknown" for any other value.
std::string ErrorTypeName(ErrorType type);

// One classified failure.
struct WebSocketError {
  ErrorType Type = ErrorType::kUnknown;
  std::optional<base::Error> OriginalError;  // none only for the "nil error" classification
  int StatusCode = 0;  // HTTP status of a refused upgrade, close code of a close frame, else 0
  std::chrono::nanoseconds RetryAfter{0};
  bool IsRecoverable = false;
  std::string Message;
  base::SystemTime Timestamp{};

  // "websocket <type> error: <message> (recoverable: true|false)".
  std::string Text() const;
  bool IsRetryable() const { return IsRecoverable; }
  std::chrono::nanoseconds ShouldRetryAfter() const { return RetryAfter; }
  // "network", "server_unavailable", "timeout", and "protocol" when recoverable.
  bool IsNetworkRelated() const;
  // "authentication", "permission", "not_found".
  bool IsAuthenticationRelated() const;

  // The classification as an error: its text is Text(), it carries this value (base::As) and its
  // cause is OriginalError, so the whole chain can be tested.
  base::Error ToError() const;
};

// Stateless; any thread may use it.
class ErrorCategorizer {
 public:
  using WallClock = std::function<base::SystemTime()>;

  // `now` stamps the classifications; the system clock by default.
  explicit ErrorCategorizer(WallClock now = {});

  // Tries the rule groups in order (refused upgrade, close frame, cancellation and deadlines, end
  // of stream, network layer), each over the whole cause chain; the first match decides.
  WebSocketError CategorizeError(const std::optional<base::Error>& err) const;

 private:
  WallClock now_;
};

enum class ConnectionState : std::int32_t {
  kDisconnected = 0,
  kConnecting = 1,
  kConnected = 2,
  kReconnecting = 3,
  kClosed = 4,
};

// "disconnected", "connecting", "connected", "reconnecting", "closed"; "unknown(<n>)" otherwise.
std::string ConnectionStateName(ConnectionState state);

}  // namespace corvane::websocket
