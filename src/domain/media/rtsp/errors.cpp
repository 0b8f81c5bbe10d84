#include "domain/media/rtsp/errors.h"

#include <fmt/format.h>

#include <cerrno>

#include "domain/media/rtsp/net_error.h"
#include "domain/media/rtsp/url.h"

namespace corvane::media::rtsp {
namespace {

bool Contains(const std::string& text, std::string_view what) { return text.find(what) != std::string::npos; }

// The payload of type T carried by `e`'s own node (not by one of its causes).
template <typename T>
const T* Own(const base::Error& e) {
  const T* mine = e.As<T>();
  if (mine == nullptr) return nullptr;
  auto cause = e.Cause();
  if (cause && cause->As<T>() == mine) return nullptr;
  return mine;
}

bool ReportsTimeout(const base::Error& err) {
  std::optional<base::Error> e = err;
  while (e) {
    if (const auto* op = Own<OpError>(*e); op && op->Timeout()) return true;
    if (const auto* dns = Own<DNSError>(*e); dns && dns->IsTimeout) return true;
    auto cause = e->Cause();
    e = cause ? std::optional<base::Error>(*cause) : std::nullopt;
  }
  return false;
}

}  // namespace

const base::Error& ErrRTSPConnection() {
  static const base::Error err = base::Error::Sentinel("RTSP connection error");
  return err;
}

const base::Error& ErrRTSPAuthentication() {
  static const base::Error err = base::Error::Sentinel("RTSP authentication error");
  return err;
}

const base::Error& ErrRTSPStreamNotFound() {
  static const base::Error err = base::Error::Sentinel("RTSP stream not found");
  return err;
}

const base::Error& ErrWebSessionNotFound() {
  static const base::Error err = base::Error::Sentinel("web session not found");
  return err;
}

std::string RTSPConnectionError::Error() const {
  const std::string url = MaskURL(URL);
  if (Type == "invalid_url") return fmt::format("Invalid RTSP URL: {}", url);
  if (Type == "refused") return fmt::format("RTSP connection refused for {}", url);
  if (Type == "timeout") return fmt::format("RTSP connection timeout for {}", url);
  if (Type == "host_not_found") return fmt::format("RTSP host not found: {}", url);
  if (Type == "network_unreachable") return fmt::format("RTSP network unreachable for {}", url);
  if (Type == "describe_failed") {
    if (!Cause) return fmt::format("RTSP describe failed for {}", url);
    return fmt::format("RTSP describe failed for {}: {}", url, MaskURL(Cause->Message()));
  }
  if (Type == "stream_creation_failed") {
    if (!Cause) return fmt::format("RTSP stream creation failed for {}", url);
    return fmt::format("RTSP stream creation failed for {}: {}", url, MaskURL(Cause->Message()));
  }
  if (Type == "setup_failed") return fmt::format("RTSP setup failed for {}", url);
  if (Type == "play_failed") return fmt::format("RTSP play failed for {}", url);
  return fmt::format("RTSP connection to {} failed: {}", url, Cause ? Cause->Message() : "<nil>");
}

std::string RTSPAuthenticationError::Error() const {
  return fmt::format("RTSP authentication failed for {}", MaskURL(URL));
}

std::string RTSPNotFoundError::Error() const {
  return fmt::format("RTSP stream not found: {}", MaskURL(URL));
}

std::string WebSessionNotFoundError::Error() const {
  return fmt::format("web session not found: {}", SessionID);
}

base::Error NewRTSPConnectionError(std::string url, std::string type, std::optional<base::Error> cause) {
  RTSPConnectionError e{.URL = std::move(url), .Cause = std::move(cause), .Type = std::move(type)};
  std::string text = e.Error();
  std::optional<base::Error> c = e.Cause;
  return base::Error::Typed<RTSPConnectionError>(std::move(e), std::move(text), std::move(c),
                                                 ErrRTSPConnection());
}

base::Error NewRTSPAuthenticationError(std::string url) {
  RTSPAuthenticationError e{.URL = std::move(url)};
  std::string text = e.Error();
  return base::Error::Typed<RTSPAuthenticationError>(std::move(e), std::move(text), std::nullopt,
                                                     ErrRTSPAuthentication());
}

base::Error NewRTSPNotFoundError(std::string url) {
  RTSPNotFoundError e{.URL = std::move(url)};
  std::string text = e.Error();
  return base::Error::Typed<RTSPNotFoundError>(std::move(e), std::move(text), std::nullopt,
                                               ErrRTSPStreamNotFound());
}

base::Error NewWebSessionNotFoundError(std::string session_id) {
  WebSessionNotFoundError e{.SessionID = std::move(session_id)};
  std::string text = e.Error();
  return base::Error::Typed<WebSessionNotFoundError>(std::move(e), std::move(text), std::nullopt,
                                                     ErrWebSessionNotFound());
}

std::string categorizeNetworkError(const std::optional<base::Error>& err) {
  if (!err) return "unknown";
  const std::string& text = err->Message();
  if (ReportsTimeout(*err) || Contains(text, "timeout") || Contains(text, "i/o timeout")) return "timeout";
  if (Contains(text, "connection refused")) return "refused";
  if (Contains(text, "no such host") || Contains(text, "no route to host")) return "host_not_found";
  if (Contains(text, "network is unreachable")) return "network_unreachable";
  if (Contains(text, "connection reset")) return "connection_reset";
  if (const auto* op = base::As<OpError>(*err)) {
    if (op->HasDNSError) {
      if (op->DNS.IsNotFound) return "host_not_found";
      if (op->DNS.IsTimeout) return "timeout";
    }
    switch (op->InnerErrno) {
      case ENETUNREACH:
        return "network_unreachable";
      case ETIMEDOUT:
        return "timeout";
      case ECONNREFUSED:
        return "refused";
      case EHOSTUNREACH:
        return "host_not_found";
      default:
        break;
    }
  }
  return "unknown";
}

bool isAuthError(const std::optional<base::Error>& err) {
  if (!err) return false;
  const std::string& text = err->Message();
  return Contains(text, "401") || Contains(text, "unauthorized") || Contains(text, "authentication");
}

bool isNotFoundError(const std::optional<base::Error>& err) {
  if (!err) return false;
  const std::string& text = err->Message();
  return Contains(text, "404") || Contains(text, "not found") || Contains(text, "no such");
}

}  // namespace corvane::media::rtsp
