// The default WebRTC destination that the store gets at every start when it has none.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time_text.h"
#include "domain/database/corvane/querier.h"
#include "infrastructure/logging/logger.h"

namespace corvane::database {

inline constexpr std::string_view kDefaultDestinationName = "Default WebRTC Stream";
inline constexpr std::string_view kWebRTCDestinationType = "webrtc";

// The environment variable of the default destination's ICE server list: a JSON list of objects
// with "urls" (a list of texts, or one text) and optional "username" and "credential".
inline constexpr std::string_view kICEServersEnv = "CORVANE_ICE_SERVERS";
// Used when neither the environment nor the build gives a list: public STUN only, no account.
inline constexpr std::string_view kDefaultICEServers = R"([{"urls":["stun:stun.l.google.com:19302"]}])";

struct ICEServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// Reads a list in the form of kICEServersEnv. Errors never quote the text, which may hold credentials.
base::Result<std::vector<ICEServer>> ParseICEServers(std::string_view text);

// The list from `env_value` when set and not empty, else from `build_value` when not empty, else
// kDefaultICEServers. Errors name where the text came from.
base::Result<std::vector<ICEServer>> ResolveICEServers(const std::optional<std::string>& env_value,
                                                       std::string_view build_value);

// The same from the process environment and the value fixed at build time.
base::Result<std::vector<ICEServer>> DefaultDestinationICEServers();

// The destination's configuration text: {"ice_servers":[{"urls":[...],"username":...,"credential":...}]},
// empty texts and an empty list left out.
std::string WebRTCConfigJSON(const std::vector<ICEServer>& servers);

struct DefaultDestinationOptions {
  std::function<base::Result<std::vector<ICEServer>>()> ice_servers = DefaultDestinationICEServers;
  std::function<base::SystemTime()> now;
};

// Writes the default destination unless a destination of that name and of type "webrtc" exists.
// The ICE server list is never logged.
base::Status EnsureDefaultWebRTCDestination(const base::Context& ctx, corvanedb::Querier& querier,
                                            const logging::Logger& logger,
                                            const DefaultDestinationOptions& options = {});

}  // namespace corvane::database
