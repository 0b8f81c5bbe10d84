// Typed failures of media sources. Each keeps the RTSP client's error as its cause, so a walk of
// the cause chain finds the client's typed errors; URLs in them are always masked.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace corvane::media {

// Fixed values compared by identity; each typed error below is its own value for base::Is.
const base::Error& ErrSourceConnection();      // "source connection error"
const base::Error& ErrSourceAuthentication();  // "source authentication error"
const base::Error& ErrSourceNotFound();        // "source not found"

struct SourceConnectionError {
  std::string SourceType;
  std::string URL;  // masked
  std::optional<base::Error> Cause;
  std::string Type;           // the client's category, or "timeout", "refused", "host_not_found",
                              // "connection_failed", "unknown"
  std::string Error() const;  // "%s source connection failed for %s: %s" (type, URL, Type)
};

struct SourceAuthenticationError {
  std::string SourceType;
  std::string URL;  // masked
  std::optional<base::Error> Cause;
  std::string Error() const;  // "%s source authentication failed for %s"
};

struct SourceNotFoundError {
  std::string SourceType;
  std::string URL;  // masked
  std::optional<base::Error> Cause;
  std::string Error() const;  // "%s source not found: %s"
};

// The error values; `url` is masked here whatever is given.
base::Error NewSourceConnectionError(std::string source_type, std::string url, base::Error cause,
                                     std::string type);
base::Error NewSourceAuthenticationError(std::string source_type, std::string url, base::Error cause);
base::Error NewSourceNotFoundError(std::string source_type, std::string url, base::Error cause);

// Turns a failure of the RTSP client's Start into a typed source error whose cause is `err` as
// given; `url` is the source's URL (masked in the result).
base::Error ConvertRTSPError(const base::Error& err, const std::string& url);

}  // namespace corvane::media
