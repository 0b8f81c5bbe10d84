// The JSON form of an ICE server list, the agent's ICE server setting, and the configuration
// every peer connection is built with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "domain/media/webrtc/peer_connection.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/validation/record.h"

namespace corvane::session {

struct ICEServerConfig {
  std::vector<std::string> URLs;
  std::string Username;
  nlohmann::ordered_json Credential;  // any JSON value; null when absent
  std::string CredentialType;

  static auto Describe() {
    using C = ICEServerConfig;
    return validation::Record<C>(
        "ICEServerConfig", validation::Field(&C::URLs, "urls", "required,min=1,dive,url"),
        validation::Field(&C::Username, "username", "", validation::JsonForm::kOmitEmpty),
        validation::Field(&C::Credential, "credential", "", validation::JsonForm::kOmitEmpty),
        validation::Field(&C::CredentialType, "credentialType", "omitempty,oneof=password oauth",
                          validation::JsonForm::kOmitEmpty));
  }
};

struct WebRTCConfig {
  std::vector<ICEServerConfig> ICEServers;

  static auto Describe() {
    using C = WebRTCConfig;
    return validation::Record<C>(
        "WebRTCConfig",
        validation::Field(&C::ICEServers, "iceServers", "omitempty,dive", validation::JsonForm::kOmitEmpty));
  }
};

// The environment variable of the ICE server setting: a JSON list of entries in the
// ICEServerConfig form.
inline constexpr std::string_view kWebRTCICEServersEnv = "CORVANE_WEBRTC_ICE_SERVERS";

// Reads and validates a list in the kWebRTCICEServersEnv form. Entries the stack cannot use (an
// "oauth" credential, or a credential that is not a text) are left out and described, without
// hosts or credentials, in `skipped`. Errors never quote the text: it may hold credentials.
struct ICEServerSetting {
  std::vector<media::webrtc::ICEServer> servers;
  std::vector<std::string> skipped;
};
base::Result<ICEServerSetting> ParseICEServerSetting(std::string_view json_text);

// The setting from `env_value` when set and not empty, else from `build_value` when not empty,
// else an empty list (host candidates only), with a warning. A text that does not read is
// logged (never quoted) and the list is empty. Logs only the entries' schemes and ports and
// whether they carry an account.
std::vector<media::webrtc::ICEServer> ResolveICEServerSetting(const logging::Logger& logger,
                                                              const std::optional<std::string>& env_value,
                                                              std::string_view build_value);

// The same from the process environment and the value fixed at build time.
std::vector<media::webrtc::ICEServer> LoadICEServerSetting(const logging::Logger& logger);

// The configuration of every peer connection: the given ICE servers, transport policy "all".
// The stack bundles everything on one transport and always multiplexes RTCP.
media::webrtc::PeerConnectionConfig NewPeerConnectionConfig(
    std::vector<media::webrtc::ICEServer> ice_servers);

// NewPeerConnectionConfig(LoadICEServerSetting(logger)), the setting read at the first call only.
media::webrtc::PeerConnectionConfig DefaultPeerConnectionConfig(const logging::Logger& logger);

}  // namespace corvane::session
