// ICE server entries as the stack takes them: one STUN server and any number of TURN servers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "domain/media/webrtc/peer_connection.h"

namespace corvane::media::webrtc {

struct ICEURL {
  std::string scheme;  // "stun", "stuns", "turn", "turns"
  std::string host;    // without brackets for IPv6
  std::uint16_t port = 0;
  std::string transport;  // "udp", "tcp" or "" (not given)
};

// "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]", "turns:..."; IPv6 hosts in
// brackets. Host names are limited to letters, digits, '.', '-' and '_'.
base::Result<ICEURL> ParseICEURL(std::string_view url);

// What the stack is given. The URIs of `turn_servers` hold credentials: never log them.
struct StackICEServers {
  std::optional<std::string> stun_server;  // "stun://host:port"
  std::vector<std::string> turn_servers;   // "turn(s)://user:pass@host:port[?transport=tcp]"
  // Entries left out, described without hosts or credentials ("stun port 3478: only one STUN
  // server is used").
  std::vector<std::string> skipped;
};

// The first STUN URL becomes the STUN server; every TURN URL with a user name and credential a
// TURN server (credentials percent-encoded). Further STUN URLs, "stuns" URLs, TURN URLs without
// an account and unparsable URLs are skipped.
StackICEServers MapICEServers(const std::vector<ICEServer>& servers);

}  // namespace corvane::media::webrtc
