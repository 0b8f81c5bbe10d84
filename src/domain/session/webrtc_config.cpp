#include "domain/session/webrtc_config.h"

#include <fmt/format.h>

#include <cstdlib>

#include "corvane/build_info.h"
#include "domain/media/webrtc/ice_servers.h"
#include "infrastructure/validation/validator.h"

namespace corvane::session {
namespace {

namespace webrtc = media::webrtc;

// "turn port 3478 tcp": what may be logged of a URL (no host, no account).
std::string DescribeURL(const std::string& url) {
  auto parsed = webrtc::ParseICEURL(url);
  if (!parsed) return "unreadable URL";
  std::string out = fmt::format("{} port {}", parsed->scheme, parsed->port);
  if (!parsed->transport.empty()) out += " " + parsed->transport;
  return out;
}

std::string DescribeURLs(const std::vector<std::string>& urls) {
  std::string out;
  for (const auto& url : urls) {
    if (!out.empty()) out += ", ";
    out += DescribeURL(url);
  }
  return out;
}

}  // namespace

base::Result<ICEServerSetting> ParseICEServerSetting(std::string_view json_text) {
  // Parsed without exceptions: the library's parse errors quote the text around the fault.
  auto list = nlohmann::ordered_json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (list.is_discarded()) return base::Fail("ICE server setting is not valid JSON");
  if (!list.is_array()) return base::Fail("ICE server setting must be a JSON list");

  WebRTCConfig config;
  nlohmann::ordered_json wrapped = nlohmann::ordered_json::object();
  wrapped["iceServers"] = std::move(list);
  if (auto st = validation::FromJSON(std::move(wrapped), config); !st) {
    return base::Fail("ICE server setting has a value of the wrong JSON type");
  }
  if (auto st = validation::Validator().Validate(config); !st) {
    return base::Fail(base::Wrap(st.error(), "invalid ICE server setting"));
  }

  ICEServerSetting out;
  for (std::size_t i = 0; i < config.ICEServers.size(); ++i) {
    const ICEServerConfig& entry = config.ICEServers[i];
    if (entry.CredentialType == "oauth") {
      out.skipped.push_back(fmt::format("entry {}: oauth credentials are not supported", i));
      continue;
    }
    if (!entry.Credential.is_null() && !entry.Credential.is_string()) {
      out.skipped.push_back(fmt::format("entry {}: the credential is not a text", i));
      continue;
    }
    webrtc::ICEServer server;
    server.urls = entry.URLs;
    server.username = entry.Username;
    if (entry.Credential.is_string()) server.credential = entry.Credential.get<std::string>();
    server.credential_type = "password";
    out.servers.push_back(std::move(server));
  }
  return out;
}

std::vector<webrtc::ICEServer> ResolveICEServerSetting(const logging::Logger& logger,
                                                       const std::optional<std::string>& env_value,
                                                       std::string_view build_value) {
  std::string_view text;
  std::string source;
  if (env_value && !env_value->empty()) {
    text = *env_value;
    source = std::string(kWebRTCICEServersEnv);
  } else if (!build_value.empty()) {
    text = build_value;
    source = "build";
  }
  auto log = logger.WithField("source", source);
  auto none = [&] {
    logger.WithField("env", std::string(kWebRTCICEServersEnv))
        .Warn("No ICE servers configured; peer connections gather host candidates only");
    return std::vector<webrtc::ICEServer>{};
  };
  if (text.empty()) return none();

  auto setting = ParseICEServerSetting(text);
  if (!setting) {
    log.WithError(setting.error()).Error("Failed to read the ICE server setting");
    return none();
  }
  for (const auto& why : setting->skipped) log.WithField("reason", why).Warn("ICE server entry left out");
  for (std::size_t i = 0; i < setting->servers.size(); ++i) {
    const auto& server = setting->servers[i];
    log.WithField("index", i)
        .WithField("urls", DescribeURLs(server.urls))
        .WithField("has_username", !server.username.empty())
        .WithField("credential_length", server.credential.size())
        .Debug("ICE server entry");
  }
  // What the stack will not use of the list (it takes one STUN server and the TURN accounts).
  for (const auto& why : webrtc::MapICEServers(setting->servers).skipped) {
    log.WithField("reason", why).Info("ICE server not used by the WebRTC stack");
  }
  if (setting->servers.empty()) return none();
  log.WithField("count", setting->servers.size()).Info("ICE server setting loaded");
  return std::move(setting->servers);
}

std::vector<webrtc::ICEServer> LoadICEServerSetting(const logging::Logger& logger) {
  std::optional<std::string> env;
  if (const char* v = std::getenv(std::string(kWebRTCICEServersEnv).c_str())) env = v;
  return ResolveICEServerSetting(logger, env, build::kBuildWebRTCICEServers);
}

webrtc::PeerConnectionConfig NewPeerConnectionConfig(std::vector<webrtc::ICEServer> ice_servers) {
  webrtc::PeerConnectionConfig config;
  config.ice_servers = std::move(ice_servers);
  config.ice_transport_policy = webrtc::ICETransportPolicy::kAll;
  return config;
}

webrtc::PeerConnectionConfig DefaultPeerConnectionConfig(const logging::Logger& logger) {
  // Read once: every web session builds a manager, and the setting does not change while the
  // process runs.
  static const std::vector<webrtc::ICEServer> servers = LoadICEServerSetting(logger);
  return NewPeerConnectionConfig(servers);
}

}  // namespace corvane::session
