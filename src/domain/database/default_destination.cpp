#include "domain/database/default_destination.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/field_value.h"
#include "base/json_text.h"
#include "base/random.h"
#include "corvane/build_info.h"

namespace corvane::database {

namespace {

base::Result<std::string> OptionalText(const nlohmann::json& server, const char* key, std::size_t index) {
  auto it = server.find(key);
  if (it == server.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail(fmt::format("ICE server {}: \"{}\" must be a text", index, key));
  return it->get<std::string>();
}

}  // namespace

base::Result<std::vector<ICEServer>> ParseICEServers(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Fail("not valid JSON");
  if (!doc.is_array()) return base::Fail("not a JSON list");
  std::vector<ICEServer> servers;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const auto& entry = doc[i];
    if (!entry.is_object()) return base::Fail(fmt::format("ICE server {}: not an object", i));
    ICEServer server;
    auto urls = entry.find("urls");
    if (urls != entry.end() && urls->is_string()) {
      server.urls.push_back(urls->get<std::string>());
    } else if (urls != entry.end() && urls->is_array()) {
      for (const auto& url : *urls) {
        if (!url.is_string()) return base::Fail(fmt::format("ICE server {}: \"urls\" must hold texts", i));
        server.urls.push_back(url.get<std::string>());
      }
    }
    if (server.urls.empty()) return base::Fail(fmt::format("ICE server {}: no \"urls\"", i));
    for (const auto& url : server.urls) {
      if (url.empty()) return base::Fail(fmt::format("ICE server {}: empty URL", i));
    }
    auto username = OptionalText(entry, "username", i);
    if (!username) return base::Fail(username.error());
    auto credential = OptionalText(entry, "credential", i);
    if (!credential) return base::Fail(credential.error());
    server.username = std::move(*username);
    server.credential = std::move(*credential);
    servers.push_back(std::move(server));
  }
  return servers;
}

base::Result<std::vector<ICEServer>> ResolveICEServers(const std::optional<std::string>& env_value,
                                                       std::string_view build_value) {
  if (env_value && !env_value->empty()) {
    auto servers = ParseICEServers(*env_value);
    if (!servers) return base::Fail(base::Wrap(servers.error(), fmt::format("invalid {}", kICEServersEnv)));
    return servers;
  }
  if (!build_value.empty()) {
    auto servers = ParseICEServers(build_value);
    if (!servers) return base::Fail(base::Wrap(servers.error(), "invalid build-time ICE server list"));
    return servers;
  }
  return ParseICEServers(kDefaultICEServers);
}

base::Result<std::vector<ICEServer>> DefaultDestinationICEServers() {
  std::optional<std::string> env;
  if (const char* value = std::getenv(std::string(kICEServersEnv).c_str())) env = value;
  return ResolveICEServers(env, build::kBuildICEServers);
}

std::string WebRTCConfigJSON(const std::vector<ICEServer>& servers) {
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  if (!servers.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& server : servers) {
      nlohmann::ordered_json entry;
      entry["urls"] = server.urls;
      if (!server.username.empty()) entry["username"] = server.username;
      if (!server.credential.empty()) entry["credential"] = server.credential;
      list.push_back(std::move(entry));
    }
    config["ice_servers"] = std::move(list);
  }
  return base::DumpJsonAny(config);
}

base::Status EnsureDefaultWebRTCDestination(const base::Context& ctx, corvanedb::Querier& querier,
                                            const logging::Logger& logger,
                                            const DefaultDestinationOptions& options) {
  const std::string name(kDefaultDestinationName);
  const std::string type(kWebRTCDestinationType);
  // By name and type together: a same-name row of another type must not bring a new default at
  // every start.
  auto existing = querier.ListDestinationsByType(ctx, type);
  if (existing) {
    for (const auto& destination : *existing) {
      if (destination.Name == name) {
        logger.Debug("Default WebRTC destination already exists, skipping creation");
        return base::Ok();
      }
    }
  } else {
    logger.Warnf("Error checking for existing WebRTC destination: {}", existing.error().Message());
  }

  auto servers = options.ice_servers ? options.ice_servers() : DefaultDestinationICEServers();
  if (!servers) return base::Fail(base::Wrap(servers.error(), "failed to marshal WebRTC config"));
  auto now = options.now ? options.now() : std::chrono::system_clock::now();
  corvanedb::CreateDestinationParams row{base::NewUUID(), name, type, WebRTCConfigJSON(*servers), now, now};
  if (auto st = querier.CreateDestination(ctx, row); !st) {
    return base::Fail(base::Wrap(st.error(), "failed to create WebRTC destination"));
  }
  logger.Infof("Created default WebRTC destination: {}", name);
  return base::Ok();
}

}  // namespace corvane::database
