// The RTSP client's typed errors, their fixed values, and the classifiers of its failures.
//
// Error texts name the URL with its password masked; the URL fields keep the URL as configured
// (credentials included), so nothing may log them or send them anywhere.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace corvane::media::rtsp {

// Fixed values for identity tests: each typed error below is its own value for base::Is (and only
// that one), also when wrapped.
const base::Error& ErrRTSPConnection();      // "RTSP connection error"
const base::Error& ErrRTSPAuthentication();  // "RTSP authentication error"
const base::Error& ErrRTSPStreamNotFound();  // "RTSP stream not found"
const base::Error& ErrWebSessionNotFound();  // "web session not found"

// Carried as the typed payload of a base::Error, whose cause is `Cause` when there is one.
struct RTSPConnectionError {
  std::string URL;
  std::optional<base::Error> Cause;
  // "invalid_url", "refused", "timeout", "host_not_found", "network_unreachable", "describe_failed",
  // "stream_creation_failed", "setup_failed", "play_failed", or another kind ("connection_reset",
  // "unknown", "connection_lost").
  std::string Type;
  // By type; "describe_failed" and the unlisted types end with the cause's text (URLs in it masked).
  std::string Error() const;
};

struct RTSPAuthenticationError {
  std::string URL;
  std::string Error() const;  // "RTSP authentication failed for <masked URL>"
};

struct RTSPNotFoundError {
  std::string URL;
  std::string Error() const;  // "RTSP stream not found: <masked URL>"
};

struct WebSessionNotFoundError {
  std::string SessionID;
  std::string Error() const;  // "web session not found: <id>"
};

base::Error NewRTSPConnectionError(std::string url, std::string type, std::optional<base::Error> cause);
base::Error NewRTSPAuthenticationError(std::string url);
base::Error NewRTSPNotFoundError(std::string url);
base::Error NewWebSessionNotFoundError(std::string session_id);

// The kind of a network failure: "timeout", "refused", "host_not_found", "network_unreachable",
// "connection_reset" or "unknown" (also for no error). First match wins: time-outs, then the
// texts, then the typed network errors in the chain.
std::string categorizeNetworkError(const std::optional<base::Error>& err);
// The text says "401", "unauthorized" or "authentication".
bool isAuthError(const std::optional<base::Error>& err);
// The text says "404", "not found" or "no such".
bool isNotFoundError(const std::optional<base::Error>& err);

}  // namespace corvane::media::rtsp
