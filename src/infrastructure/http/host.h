// The names a request may give for this device: what the web UI serves and what the HTTPS redirect
// sends browsers back to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::http {

// A Host value or a URL's authority: the host in lower case without brackets or a trailing dot,
// and the port ("" when none or 80).
struct HostPort {
  std::string host;
  std::string port;
};

// Nothing for a value no host name, IPv4 or bracketed IPv6 literal with an optional port spells.
std::optional<HostPort> ParseAuthority(std::string_view authority);
// An address of one of this device's interfaces, loopback included.
bool IsOwnAddress(const std::string& host);
// The device's name on the local network from its host name: the first label, lower case, with
// characters other than letters, digits and '-' as '-', and ".local"; "corvane.local" for none.
std::string MDNSName(std::string_view hostname);
// "localhost", "corvane.local", `mdns_name` or an own address.
bool IsDeviceHost(const HostPort& host, std::string_view mdns_name);

}  // namespace corvane::http
