// The configuration records that catalogue rows carry in their JSON `Config`, one per kind: the
// sources' (source/config.h) and the WebRTC destination's.
#pragma once

#include <vector>

#include "domain/media/source/config.h"
#include "domain/session/webrtc_config.h"
#include "infrastructure/validation/record.h"

namespace corvane::media {

// Kind "webrtc". Each entry is the stack's ICE server record ("urls", "username", "credential",
// "credentialType"); the list is left out of written JSON when empty.
struct WebRTCDestinationConfig {
  std::vector<session::ICEServerConfig> IceServers;

  static auto Describe() {
    using C = WebRTCDestinationConfig;
    return validation::Record<C>(
        "WebRTCDestinationConfig",
        validation::Field(&C::IceServers, "ice_servers", "", validation::JsonForm::kOmitEmpty));
  }
};

}  // namespace corvane::media
