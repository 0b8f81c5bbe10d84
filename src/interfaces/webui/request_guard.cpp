// What every request passes before its route: a Host naming this device (a rebound DNS name never
// reaches a page), and for a state-changing method a browser source of this device's own origin
// (a page of another site cannot unbind the device or change its network).
#include <cctype>
#include <optional>

#include "infrastructure/http/host.h"
#include "infrastructure/http/url.h"
#include "interfaces/webui/router.h"

namespace corvane::webui {

namespace {

constexpr const char* kUnknownHost = "Misdirected Request: unknown host";
constexpr const char* kCrossOrigin = "Forbidden: cross-origin request";

// The origin of an Origin or Referer value ("http://host[:port]..."), as a host and port.
std::optional<http::HostPort> OriginOf(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return std::nullopt;
  }
  url.remove_prefix(kScheme.size());
  return http::ParseAuthority(url.substr(0, url.find_first_of("/?#")));
}

bool ChangesState(const std::string& method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS" && method != "TRACE";
}

}  // namespace

bool Router::admitRequest(const http::Request& r, http::ResponseWriter& w) {
  auto host = http::ParseAuthority(r.host);
  if (!host || !http::IsDeviceHost(*host, getMDNSHostname())) {
    logRefusal(logger_.WithFields({{"host", r.host}, {"remote", r.remote_address}}),
               "Request refused: unknown host", false);
    http::WriteError(w, 421, kUnknownHost);
    return false;
  }
  if (!ChangesState(r.method)) return true;
  // Browsers send Origin with every POST (or at least Referer); a request with neither comes from
  // no web page and so from no other site.
  std::string source = r.Header("Origin");
  if (source.empty()) source = r.Header("Referer");
  if (source.empty()) return true;
  auto origin = OriginOf(source);
  if (!origin || origin->host != host->host || origin->port != host->port) {
    logRefusal(logger_.WithFields({{"origin", source}, {"remote", r.remote_address}}),
               "Request refused: cross-origin request", false);
    http::WriteError(w, 403, kCrossOrigin);
    return false;
  }
  return true;
}

}  // namespace corvane::webui
