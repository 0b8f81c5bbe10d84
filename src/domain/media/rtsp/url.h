// RTSP URLs: parsing, the forms sent on the wire, and the masked form for logs and error texts.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::media::rtsp {

inline constexpr std::string_view kPasswordMask = "xxxxx";
inline constexpr int kDefaultPort = 554;

// "rtsp://[user[:password]@]host[:port][/path][?query]", scheme "rtsp" or "rtsps" in any case.
// User and password are kept percent-decoded. Parse errors never quote the input, so they never
// carry a password.
struct URL {
  std::string scheme;  // lower case
  std::string user;
  std::string password;
  bool has_user = false;
  bool has_password = false;
  std::string host;   // without brackets for IPv6
  std::string port;   // empty: the scheme's default
  std::string path;   // as written (percent-encoding kept), starts with "/" or is empty
  std::string query;  // without "?"; may be empty

  // "host:port" (IPv6 in brackets), with the default port when none was given.
  std::string HostPort() const;
  int PortNumber() const;
  // The URL without user information: the form sent in requests.
  std::string WithoutCredentials() const;
  // The URL with the password replaced by kPasswordMask.
  std::string Masked() const;
};

base::Result<URL> ParseURL(std::string_view text);

// `text` with the password of an RTSP URL's user information masked. Works on text that does not
// parse as a URL too (everything between "//user:" and the last "@" of the authority is masked).
std::string MaskURL(std::string_view text);

// Whether `text` can stand in a request line: not empty, no spaces, no control characters.
bool IsRequestURL(std::string_view text);

// The URL of a media or aggregate control attribute: an absolute control is taken as it is; "*"
// and an empty control give `base`; anything else is appended to `base` after a "/".
std::string ResolveControl(const std::string& base, const std::string& control);

}  // namespace corvane::media::rtsp
