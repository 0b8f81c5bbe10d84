#include <fmt/format.h>

#include "base/user_info.h"
#include "domain/media/rtsp/errors.h"
#include "interfaces/websocket/handlers/media_stream_handlers.h"

namespace corvane::handlers {

StreamErrorReply categorizeStreamError(const base::Error& err) {
  namespace rtsp = media::rtsp;
  if (base::As<rtsp::WebSessionNotFoundError>(err) != nullptr) {
    return {"WEB_SESSION_NOT_FOUND", "Web session not found. Please refresh the page and try again."};
  }
  if (const auto* e = base::As<rtsp::RTSPConnectionError>(err)) {
    const std::string url = base::StripUserInfo(e->URL);
    struct Row {
      const char* type;
      const char* code;
      const char* format;
    };
    static constexpr Row kRows[] = {
        {"refused", "RTSP_CONNECTION_REFUSED",
         "Connection refused by camera at {}. Please check if RTSP service is enabled on the camera."},
        {"timeout", "RTSP_CONNECTION_TIMEOUT",
         "Camera at {} is not responding. Please check if the camera is powered on and accessible on the "
         "network."},
        {"invalid_url", "RTSP_INVALID_URL", "Invalid camera URL: {}. Please check the RTSP URL format."},
        {"play_failed", "RTSP_PLAY_FAILED",
         "Failed to start stream from {}. The camera may be busy or have reached its connection limit."},
        {"setup_failed", "RTSP_SETUP_FAILED",
         "Failed to setup stream with {}. Please check camera compatibility."},
        {"host_not_found", "RTSP_HOST_NOT_FOUND",
         "Camera host not found: {}. Please verify the camera IP address or hostname."},
        {"describe_failed", "RTSP_DESCRIBE_FAILED",
         "Failed to get stream information from {}. The camera may be incompatible or misconfigured."},
        {"network_unreachable", "NETWORK_UNREACHABLE",
         "Cannot reach camera network at {}. Please check network configuration and routing."},
    };
    for (const Row& row : kRows) {
      if (e->Type == row.type) return {row.code, fmt::format(fmt::runtime(row.format), url)};
    }
    return {"RTSP_CONNECTION_ERROR", "Camera connection error: " + base::StripUserInfo(e->Error())};
  }
  if (const auto* e = base::As<rtsp::RTSPAuthenticationError>(err)) {
    return {"RTSP_AUTH_FAILED",
            fmt::format("Authentication failed for camera at {}. Please check username and password.",
                        base::StripUserInfo(e->URL))};
  }
  if (const auto* e = base::As<rtsp::RTSPNotFoundError>(err)) {
    return {"RTSP_STREAM_NOT_FOUND",
            fmt::format("Stream not found at {}. Please verify the RTSP path.", base::StripUserInfo(e->URL))};
  }
  const std::string& text = err.Message();
  if (text.find("RTSP connection timeout") != std::string::npos) {
    return {"RTSP_CONNECTION_TIMEOUT",
            "RTSP camera connection timeout. Please check if the camera is online and accessible."};
  }
  if (text.find("network is unreachable") != std::string::npos ||
      text.find("no route to host") != std::string::npos) {
    return {"NETWORK_UNREACHABLE", "Cannot reach camera network. Please check network configuration."};
  }
  if (text.find("401") != std::string::npos || text.find("unauthorized") != std::string::npos) {
    return {"RTSP_AUTH_FAILED", "RTSP authentication failed. Please check camera credentials."};
  }
  return {"STREAM_JOIN_ERROR", base::StripUserInfo(text)};
}

}  // namespace corvane::handlers
