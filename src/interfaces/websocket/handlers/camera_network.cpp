#include "interfaces/websocket/handlers/camera_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/name_lookup.h"

namespace corvane::handlers {

namespace {

std::optional<IPAddress> FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  IPAddress out;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    out.v4 = true;
    std::memcpy(out.bytes.data(), &in->sin_addr, 4);
    return out;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(out.bytes.data(), &in6->sin6_addr, 16);
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(out.bytes.data(), kMapped, 12) == 0) {
      std::memmove(out.bytes.data(), out.bytes.data() + 12, 4);
      std::memset(out.bytes.data() + 4, 0, 12);
      out.v4 = true;
    }
    return out;
  }
  return std::nullopt;
}

bool IsLoopback(const IPAddress& a) {
  if (a.v4) return a.bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[15] == 1;
}

bool Contains(const IPAddress& net, const IPAddress& mask, const IPAddress& ip) {
  if (net.v4 != ip.v4 || mask.v4 != net.v4) return false;
  for (std::size_t i = 0; i < net.Size(); ++i) {
    if ((net.bytes[i] & mask.bytes[i]) != (ip.bytes[i] & mask.bytes[i])) return false;
  }
  return true;
}

std::string AddressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof(buf));
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof(buf));
  }
  return buf;
}

// The system's wording with a lower-case first letter ("connection refused").
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// The addresses of `host`. A literal is parsed at once; a name goes to the system resolver, which
// has no time limit of its own, on a task abandoned at `deadline`.
base::Result<base::AddrInfoList> Resolve(const std::string& host, int port,
                                         std::chrono::steady_clock::time_point deadline,
                                         const NameLookup& lookup) {
  base::NameLookupRequest request;
  request.thread_name = "camera-dns";
  request.host = host;
  request.service = std::to_string(port);
  request.resolve = lookup;
  request.hints.ai_socktype = SOCK_STREAM;
  request.hints.ai_flags = AI_NUMERICSERV;
  auto found = base::LookUpNameBy(std::move(request), deadline);
  if (found.timed_out) return base::Fail(fmt::format("dial tcp: lookup {}: i/o timeout", host));
  if (found.code != 0) {
    const char* why = found.code == EAI_NONAME ? "no such host" : ::gai_strerror(found.code);
    return base::Fail(fmt::format("dial tcp: lookup {}: {}", host, why));
  }
  return std::move(found.addresses);
}

// One connection attempt until `deadline`; the failure's text, or nothing on success.
std::optional<std::string> Connect(const addrinfo& ai, int port,
                                   std::chrono::steady_clock::time_point deadline) {
  const std::string target = fmt::format("dial tcp {}", JoinHostPort(AddressText(ai.ai_addr), port));
  const int fd = ::socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fmt::format("{}: socket: {}", target, ErrnoText(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return std::nullopt;
  if (errno != EINPROGRESS) return fmt::format("{}: connect: {}", target, ErrnoText(errno));
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fmt::format("{}: i/o timeout", target);
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fmt::format("{}: poll: {}", target, ErrnoText(errno));
    if (n == 0) continue;  // the loop's check reports the time-out
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return std::nullopt;
    return fmt::format("{}: connect: {}", target, ErrnoText(err));
  }
}

}  // namespace

std::optional<IPAddress> ParseIP(const std::string& text) {
  IPAddress out;
  if (::inet_pton(AF_INET, text.c_str(), out.bytes.data()) == 1) {
    out.v4 = true;
    return out;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  if (::inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr) == 1)
    return FromSockaddr(reinterpret_cast<const sockaddr*>(&in6));
  return std::nullopt;
}

bool isPrivateIP(const IPAddress& a) {
  const auto& b = a.bytes;
  if (IsLoopback(a)) return true;
  if (a.v4) {
    return (b[0] == 169 && b[1] == 254) ||             // link-local unicast
           (b[0] == 224 && b[1] == 0 && b[2] == 0) ||  // link-local multicast
           b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  return (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) ||  // fe80::/10
         (b[0] == 0xff && (b[1] & 0x0f) == 0x02);    // link-local multicast scope
}

base::Result<std::vector<NetworkInterfaceAddresses>> ListInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail(fmt::format("getifaddrs: {}", ErrnoText(errno)));
  std::vector<NetworkInterfaceAddresses> out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    NetworkInterfaceAddresses* entry = nullptr;
    for (auto& e : out) {
      if (e.name == it->ifa_name) entry = &e;
    }
    if (entry == nullptr) {
      out.push_back({it->ifa_name, false, false, {}});
      entry = &out.back();
    }
    entry->up = entry->up || (it->ifa_flags & IFF_UP) != 0;
    entry->loopback = entry->loopback || (it->ifa_flags & IFF_LOOPBACK) != 0;
    auto address = FromSockaddr(it->ifa_addr);
    if (!address) continue;
    InterfaceAddress ia{*address, std::nullopt};
    if (auto mask = FromSockaddr(it->ifa_netmask); mask && mask->v4 == address->v4) ia.mask = *mask;
    entry->addresses.push_back(ia);
  }
  ::freeifaddrs(list);
  return out;
}

std::string analyzeNetworkRoute(const std::string& ip,
                                const base::Result<std::vector<NetworkInterfaceAddresses>>& interfaces) {
  if (!interfaces) return "unknown";
  const auto address = ParseIP(ip);
  if (!address) return "invalid_ip";
  for (const auto& iface : *interfaces) {
    if (!iface.up || iface.loopback) continue;
    for (const auto& ia : iface.addresses) {
      if (!ia.mask || IsLoopback(ia.address)) continue;
      if (Contains(ia.address, *ia.mask, *address)) return "local_subnet_via_" + iface.name;
    }
  }
  return isPrivateIP(*address) ? "private_network_no_route" : "external_network";
}

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Status DialTCP(const std::string& host, int port, std::chrono::milliseconds limit,
                     const NameLookup& lookup) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto addresses = Resolve(host, port, deadline, lookup);
  if (!addresses) return base::Fail(addresses.error());
  std::string last = fmt::format("dial tcp {}: no address", JoinHostPort(host, port));
  for (const addrinfo* ai = addresses->get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    auto failure = Connect(*ai, port, deadline);
    if (!failure) return base::Ok();
    last = std::move(*failure);
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return base::Fail(last);
}

message::Json CameraReachabilityResponse::ToJSON() const {
  message::Json out = {{"reachable", reachable}, {"response_time_ms", response_time_ms}};
  if (!error.empty()) out["error"] = error;
  if (!network_route.empty()) out["network_route"] = network_route;
  return out;
}

message::Json NetworkSuggestionResponse::ToJSON() const {
  return {{"method", method},      {"ip_address", ip_address},
          {"netmask", netmask},    {"gateway", gateway},
          {"dns1", dns1},          {"dns2", dns2},
          {"reasoning", reasoning}};
}

NetworkSuggestionResponse generateNetworkSuggestion(const std::string& camera_ip) {
  NetworkSuggestionResponse out;
  const auto address = ParseIP(camera_ip);
  if (!address) {
    out.method = "dhcp";
    out.reasoning = "Invalid IP address format";
    return out;
  }
  out.dns1 = kSuggestedDNS1;
  out.dns2 = kSuggestedDNS2;
  if (address->v4 && isPrivateIP(*address)) {
    const auto& b = address->bytes;
    const int own = b[3] <= 100 ? b[3] + 1 : b[3] - 1;
    out.method = "static";
    out.ip_address = fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], own);
    out.netmask = "255.255.255.0";
    out.gateway = fmt::format("{}.{}.{}.1", b[0], b[1], b[2]);
    out.reasoning = fmt::format("Camera at {} requires static IP in same subnet {}.{}.{}.0/24", camera_ip,
                                b[0], b[1], b[2]);
    return out;
  }
  out.method = "dhcp";
  out.reasoning = "External camera IP detected, DHCP should work";
  return out;
}

}  // namespace corvane::handlers
