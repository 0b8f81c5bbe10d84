// What every request passes before its route: a Host naming this device (a rebound DNS name never
// reaches a page), and for a state-changing method a browser source of this device's own origin
// (a page of another site cannot unbind the device or change its network).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>
#include <optional>

#include "infrastructure/http/url.h"
#include "interfaces/webui/router.h"

namespace corvane::webui {

namespace {

constexpr const char* kUnknownHost = "Misdirected Request: unknown host";
constexpr const char* kCrossOrigin = "Forbidden: cross-origin request";

// A Host value or a URL's authority: the host in lower case without brackets or a trailing dot,
// and the port ("" when none).
struct HostPort {
  std::string host;
  std::string port;
};

std::optional<HostPort> ParseAuthority(std::string_view authority) {
  HostPort out;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port = rest.substr(1);
    }
    in6_addr a{};
    if (::inet_pton(AF_INET6, out.host.c_str(), &a) != 1) return std::nullopt;
  } else {
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos)
      return std::nullopt;
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    for (char c : out.host) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return std::nullopt;
    }
  }
  if (port.size() > 5) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  for (auto& c : out.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.host.ends_with('.')) out.host.pop_back();
  if (out.host.empty()) return std::nullopt;
  out.port = port == "80" ? "" : std::string(port);
  return out;
}

// An address of one of this device's interfaces, loopback included.
bool IsOwnAddress(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  const bool is_v4 = ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
  const bool is_v6 = !is_v4 && ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
  if (!is_v4 && !is_v6) return false;
  if (is_v4 && (ntohl(v4.s_addr) >> 24) == 127) return true;
  if (is_v6 && IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (is_v4 && i->ifa_addr->sa_family == AF_INET) {
      found = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == v4.s_addr;
    } else if (is_v6 && i->ifa_addr->sa_family == AF_INET6) {
      found =
          std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, &v6, sizeof v6) == 0;
    }
  }
  ::freeifaddrs(list);
  return found;
}

// The origin of an Origin or Referer value ("http://host[:port]..."), as a host and port.
std::optional<HostPort> OriginOf(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return std::nullopt;
  }
  url.remove_prefix(kScheme.size());
  return ParseAuthority(url.substr(0, url.find_first_of("/?#")));
}

bool ChangesState(const std::string& method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS" && method != "TRACE";
}

}  // namespace

bool Router::admitRequest(const http::Request& r, http::ResponseWriter& w) {
  auto host = ParseAuthority(r.host);
  if (!host || !(host->host == "localhost" || host->host == "corvane.local" ||
                 host->host == getMDNSHostname() || IsOwnAddress(host->host))) {
    logger_.WithFields({{"host", r.host}, {"remote", r.remote_address}})
        .Debug("Request refused: unknown host");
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
    logger_.WithFields({{"origin", source}, {"remote", r.remote_address}})
        .Debug("Request refused: cross-origin request");
    http::WriteError(w, 403, kCrossOrigin);
    return false;
  }
  return true;
}

}  // namespace corvane::webui
