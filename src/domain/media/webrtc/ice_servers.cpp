#include "domain/media/webrtc/ice_servers.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

#include "base/percent.h"

namespace corvane::media::webrtc {
namespace {

bool HostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

std::string HostPort(const ICEURL& u) {
  const bool v6 = u.host.find(':') != std::string::npos;
  return v6 ? fmt::format("[{}]:{}", u.host, u.port) : fmt::format("{}:{}", u.host, u.port);
}

}  // namespace

base::Result<ICEURL> ParseICEURL(std::string_view url) {
  ICEURL u;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return base::Fail("ICE server URL has no scheme");
  for (char c : url.substr(0, colon))
    u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (u.scheme != "stun" && u.scheme != "stuns" && u.scheme != "turn" && u.scheme != "turns") {
    return base::Fail("unsupported ICE server URL scheme");
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view port_text;
  if (rest.starts_with("[")) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return base::Fail("ICE server URL has an unclosed IPv6 address");
    u.host = std::string(rest.substr(1, close - 1));
    for (char c : u.host) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
        return base::Fail("ICE server URL has an invalid IPv6 address");
      }
    }
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::Fail("ICE server URL has an invalid port");
      port_text = after.substr(1);
    }
  } else {
    const auto pc = rest.rfind(':');
    u.host = std::string(rest.substr(0, pc));
    if (pc != std::string_view::npos) port_text = rest.substr(pc + 1);
    for (char c : u.host) {
      if (!HostChar(c)) return base::Fail("ICE server URL has an invalid host");
    }
  }
  if (u.host.empty()) return base::Fail("ICE server URL has no host");
  if (port_text.empty()) {
    u.port = (u.scheme == "stuns" || u.scheme == "turns") ? 5349 : 3478;
  } else {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), v);
    if (ec != std::errc() || p != port_text.data() + port_text.size() || v == 0 || v > 65535) {
      return base::Fail("ICE server URL has an invalid port");
    }
    u.port = static_cast<std::uint16_t>(v);
  }
  if (!query.empty()) {
    if (query == "transport=udp") {
      u.transport = "udp";
    } else if (query == "transport=tcp") {
      u.transport = "tcp";
    } else {
      return base::Fail("ICE server URL has an unsupported query");
    }
  }
  return u;
}

StackICEServers MapICEServers(const std::vector<ICEServer>& servers) {
  StackICEServers out;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      auto parsed = ParseICEURL(url);
      if (!parsed) {
        out.skipped.push_back(parsed.error().Message());
        continue;
      }
      const ICEURL& u = *parsed;
      const std::string where = fmt::format("{} port {}", u.scheme, u.port);
      if (u.scheme == "stun") {
        if (out.stun_server) {
          out.skipped.push_back(where + ": only one STUN server is used");
        } else {
          out.stun_server = "stun://" + HostPort(u);
        }
      } else if (u.scheme == "stuns") {
        out.skipped.push_back(where + ": STUN over TLS is not supported");
      } else if (server.username.empty() || server.credential.empty()) {
        out.skipped.push_back(where + ": a TURN server needs a user name and a credential");
      } else {
        std::string uri = fmt::format("{}://{}:{}@{}", u.scheme, base::PercentEncode(server.username),
                                      base::PercentEncode(server.credential), HostPort(u));
        if (u.transport == "tcp" || u.scheme == "turns") uri += "?transport=tcp";
        out.turn_servers.push_back(std::move(uri));
      }
    }
  }
  return out;
}

}  // namespace corvane::media::webrtc
