#include "domain/media/rtsp/source_errors.h"

#include <fmt/format.h>

#include "domain/media/rtsp/errors.h"
#include "domain/media/rtsp/url.h"

namespace corvane::media {

const base::Error& ErrSourceConnection() {
  static const base::Error err = base::Error::Sentinel("source connection error");
  return err;
}

const base::Error& ErrSourceAuthentication() {
  static const base::Error err = base::Error::Sentinel("source authentication error");
  return err;
}

const base::Error& ErrSourceNotFound() {
  static const base::Error err = base::Error::Sentinel("source not found");
  return err;
}

std::string SourceConnectionError::Error() const {
  return fmt::format("{} source connection failed for {}: {}", SourceType, URL, Type);
}

std::string SourceAuthenticationError::Error() const {
  return fmt::format("{} source authentication failed for {}", SourceType, URL);
}

std::string SourceNotFoundError::Error() const {
  return fmt::format("{} source not found: {}", SourceType, URL);
}

base::Error NewSourceConnectionError(std::string source_type, std::string url, base::Error cause,
                                     std::string type) {
  SourceConnectionError e{std::move(source_type), rtsp::MaskURL(url), cause, std::move(type)};
  std::string text = e.Error();
  return base::Error::Typed(std::move(e), std::move(text), cause, ErrSourceConnection());
}

base::Error NewSourceAuthenticationError(std::string source_type, std::string url, base::Error cause) {
  SourceAuthenticationError e{std::move(source_type), rtsp::MaskURL(url), cause};
  std::string text = e.Error();
  return base::Error::Typed(std::move(e), std::move(text), cause, ErrSourceAuthentication());
}

base::Error NewSourceNotFoundError(std::string source_type, std::string url, base::Error cause) {
  SourceNotFoundError e{std::move(source_type), rtsp::MaskURL(url), cause};
  std::string text = e.Error();
  return base::Error::Typed(std::move(e), std::move(text), cause, ErrSourceNotFound());
}

base::Error ConvertRTSPError(const base::Error& err, const std::string& url) {
  constexpr const char* kType = "rtsp";
  if (const auto* conn = err.As<rtsp::RTSPConnectionError>()) {
    return NewSourceConnectionError(kType, url, err, conn->Type);
  }
  if (err.As<rtsp::RTSPAuthenticationError>() != nullptr)
    return NewSourceAuthenticationError(kType, url, err);
  if (err.As<rtsp::RTSPNotFoundError>() != nullptr) return NewSourceNotFoundError(kType, url, err);
  if (err.Is(rtsp::ErrRTSPConnection())) {
    const std::string& text = err.Message();
    std::string type = "connection_failed";
    if (text.find("timeout") != std::string::npos) {
      type = "timeout";
    } else if (text.find("refused") != std::string::npos) {
      type = "refused";
    } else if (text.find("host_not_found") != std::string::npos) {
      type = "host_not_found";
    }
    return NewSourceConnectionError(kType, url, err, type);
  }
  if (err.Is(rtsp::ErrRTSPAuthentication())) return NewSourceAuthenticationError(kType, url, err);
  if (err.Is(rtsp::ErrRTSPStreamNotFound())) return NewSourceNotFoundError(kType, url, err);
  return NewSourceConnectionError(kType, url, err, "unknown");
}

}  // namespace corvane::media
