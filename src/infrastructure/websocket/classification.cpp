#include "infrastructure/websocket/classification.h"

#include <fmt/format.h>

#include "base/context.h"
#include "infrastructure/websocket/errors.h"

namespace corvane::websocket {

using namespace std::chrono_literals;

std::string ErrorTypeName(ErrorType type) {
  switch (type) {
    case ErrorType::kUnknown:
      return "unknown";
    case ErrorType::kNetwork:
      return "network";
    case ErrorType::kAuthentication:
      return "authentication";
    case ErrorType::kPermission:
      return "permission";
    case ErrorType::kServerUnavailable:
      return "server_unavailable";
    case ErrorType::kTimeout:
      return "timeout";
    case ErrorType::kProtocol:
      return "protocol";
    case ErrorType::kRateLimit:
      return "rate_limit";
    case ErrorType::kNotFound:
      return "not_found";
  }
  return "unknown";
}

std::string WebSocketError::Text() const {
  return fmt::format("websocket {} error: {} (recoverable: {})", ErrorTypeName(Type), Message,
                     IsRecoverable ? "true" : "false");
}

bool WebSocketError::IsNetworkRelated() const {
  switch (Type) {
    case ErrorType::kNetwork:
    case ErrorType::kServerUnavailable:
    case ErrorType::kTimeout:
      return true;
    case ErrorType::kProtocol:
      return IsRecoverable;
    default:
      return false;
  }
}

bool WebSocketError::IsAuthenticationRelated() const {
  return Type == ErrorType::kAuthentication || Type == ErrorType::kPermission || Type == ErrorType::kNotFound;
}

base::Error WebSocketError::ToError() const {
  if (OriginalError) return base::Error::Typed(*this, Text(), *OriginalError);
  return base::Error::Typed(*this, Text());
}

std::string ConnectionStateName(ConnectionState state) {
  switch (state) {
    case ConnectionState::kDisconnected:
      return "disconnected";
    case ConnectionState::kConnecting:
      return "connecting";
    case ConnectionState::kConnected:
      return "connected";
    case ConnectionState::kReconnecting:
      return "reconnecting";
    case ConnectionState::kClosed:
      return "closed";
  }
  return fmt::format("unknown({})", static_cast<std::int32_t>(state));
}

namespace {

struct Rule {
  ErrorType type;
  std::string message;
  bool recoverable;
  std::chrono::nanoseconds retry_after;
};

Rule HTTPRule(int status) {
  switch (status) {
    case 401:
      return {ErrorType::kAuthentication, "Authentication required", true, 5s};
    case 403:
      return {ErrorType::kPermission, "Access forbidden", false, 0s};
    case 404:
      return {ErrorType::kNotFound, "Endpoint not found", false, 0s};
    case 429:
      return {ErrorType::kRateLimit, "Rate limit exceeded", true, 60s};
    case 500:
    case 502:
    case 503:
    case 504:
      return {ErrorType::kServerUnavailable, "Server unavailable", true, 15s};
    default:
      break;
  }
  std::string text = fmt::format("HTTP {}", status);
  if (status >= 500) return {ErrorType::kServerUnavailable, text, true, 15s};
  if (status >= 400) return {ErrorType::kAuthentication, text, false, 0s};
  return {ErrorType::kUnknown, text, false, 0s};
}

Rule CloseRule(int code) {
  switch (code) {
    case 1000:
      return {ErrorType::kProtocol, "Normal closure", false, 0s};
    case 1001:
      return {ErrorType::kProtocol, "Going away", true, 5s};
    case 1003:
      return {ErrorType::kProtocol, "Protocol error", false, 0s};
    // A frame that breaks the protocol, is not UTF-8 or is too big ends that connection only:
    // the link dials again after the shortest wait its attempt gate allows.
    case 1002:
    case 1007:
    case 1009:
      return {ErrorType::kProtocol, "Protocol error", true, 3s};
    case 1006:
      return {ErrorType::kNetwork, "Abnormal closure", true, 3s};
    case 1008:
      return {ErrorType::kPermission, "Policy violation", false, 0s};
    case 1011:
      return {ErrorType::kServerUnavailable, "Server internal error", true, 30s};
    case 1012:
      return {ErrorType::kServerUnavailable, "Service restarting", true, 60s};
    case 1013:
      return {ErrorType::kServerUnavailable, "Try again later", true, 120s};
    default:
      return {ErrorType::kNetwork, fmt::format("Close code {}", code), true, 5s};
  }
}

// Groups 3 to 5: cancellation and deadlines, end of stream, network layer.
std::optional<Rule> ChainRule(const base::Error& err) {
  if (err.Is(base::ErrCanceled())) return Rule{ErrorType::kProtocol, "Operation cancelled", false, 0s};
  if (err.Is(base::ErrDeadlineExceeded())) return Rule{ErrorType::kTimeout, "Deadline exceeded", true, 10s};
  if (err.Is(ErrUnexpectedEOF()))
    return Rule{ErrorType::kNetwork, "Connection closed unexpectedly", true, 3s};
  if (err.Is(ErrClosedPipe())) return Rule{ErrorType::kNetwork, "Write to closed connection", true, 3s};
  if (err.Is(ErrCloseMessageReceived()))
    return Rule{ErrorType::kProtocol, "Close message received", true, 2s};
  if (const auto* net = base::As<NetError>(err)) {
    if (net->Timeout) return Rule{ErrorType::kTimeout, "Network timeout", true, 10s};
    return Rule{ErrorType::kNetwork, "Network connectivity issue", true, 3s};
  }
  return std::nullopt;
}

}  // namespace

ErrorCategorizer::ErrorCategorizer(WallClock now)
    : now_(now ? std::move(now) : WallClock([] { return std::chrono::system_clock::now(); })) {}

WebSocketError ErrorCategorizer::CategorizeError(const std::optional<base::Error>& err) const {
  WebSocketError out;
  out.Timestamp = now_();
  if (!err) {
    out.Message = "nil error";
    return out;
  }
  out.OriginalError = *err;
  auto apply = [&out](const Rule& rule, int status) {
    out.Type = rule.type;
    out.Message = rule.message;
    out.IsRecoverable = rule.recoverable;
    out.RetryAfter = rule.retry_after;
    out.StatusCode = status;
  };
  if (const auto* http = base::As<HTTPError>(*err)) {
    apply(HTTPRule(http->StatusCode), http->StatusCode);
  } else if (const auto* close = base::As<CloseError>(*err)) {
    apply(CloseRule(close->Code), close->Code);
  } else if (auto rule = ChainRule(*err)) {
    apply(*rule, 0);
  } else {
    apply(Rule{ErrorType::kUnknown, "Unknown error", false, 0s}, 0);
  }
  return out;
}

}  // namespace corvane::websocket
