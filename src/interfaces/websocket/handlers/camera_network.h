// The address rules behind the camera reachability check and the network suggestion: a TCP dial
// bounded in time (name look-up included), the route class of an address against the device's
// interfaces, and the addressing plan that puts the device into a camera's subnet.
#pragma once

#include <netdb.h>
#include <array>
#include <chrono>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/name_lookup.h"
#include "message/envelope.h"

namespace corvane::handlers {

class MessageRouter;

// How long a reachability check may try to connect, name look-up included.
inline constexpr std::chrono::seconds kReachabilityLimit{5};
// The public resolver every static plan names.
inline constexpr const char* kSuggestedDNS1 = "8.8.8.8";
inline constexpr const char* kSuggestedDNS2 = "8.8.4.4";

// An IPv4 or IPv6 address; an IPv4 address written in IPv6 form is held as IPv4.
struct IPAddress {
  bool v4 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

  std::size_t Size() const { return v4 ? 4 : 16; }
};

// The address in text form, or nothing when `text` is none (host names and zones are none).
std::optional<IPAddress> ParseIP(const std::string& text);

// Loopback, link-local unicast and link-local multicast (both families), and 10.0.0.0/8,
// 172.16.0.0/12, 192.168.0.0/16.
bool isPrivateIP(const IPAddress& address);

// One address of an interface, with its network mask when it carries one.
struct InterfaceAddress {
  IPAddress address;
  std::optional<IPAddress> mask;
};

struct NetworkInterfaceAddresses {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<InterfaceAddress> addresses;
};

// The device's interfaces in the system's order.
base::Result<std::vector<NetworkInterfaceAddresses>> ListInterfaceAddresses();

// The route class of `ip` ("local_subnet_via_<name>", "private_network_no_route",
// "external_network", "invalid_ip", "unknown" when `interfaces` failed).
std::string analyzeNetworkRoute(const std::string& ip,
                                const base::Result<std::vector<NetworkInterfaceAddresses>>& interfaces);

// "host:port", with the host in brackets when it holds a colon ("[fe80::1]:554").
std::string JoinHostPort(const std::string& host, int port);

// The system resolver's call (getaddrinfo), replaceable by tests.
using NameLookup = base::Resolver;

// Opens a TCP connection to `host` (an address or a name) and `port` and closes it at once; fails
// with the connection failure's text when that does not succeed within `limit`, the name look-up
// included (`lookup` is not waited for past it).
base::Status DialTCP(const std::string& host, int port, std::chrono::milliseconds limit,
                     const NameLookup& lookup = ::getaddrinfo);

struct CameraReachabilityResponse {
  bool reachable = false;
  std::int64_t response_time_ms = 0;
  std::string error;
  std::string network_route;

  message::Json ToJSON() const;
};

struct NetworkSuggestionResponse {
  std::string method, ip_address, netmask, gateway, dns1, dns2, reasoning;

  message::Json ToJSON() const;
};

NetworkSuggestionResponse generateNetworkSuggestion(const std::string& camera_ip);

// Binds "network.suggest_configuration", which belongs to no family.
void BindSuggestNetworkConfiguration(MessageRouter& router);

}  // namespace corvane::handlers
