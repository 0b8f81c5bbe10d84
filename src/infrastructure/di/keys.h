// Every container name used in the agent, with the type its service is published under. The names
// are part of the agent's interface; look services up and publish them through these keys.
#pragma once

#include "infrastructure/di/key.h"

namespace corvane {
namespace base {
class Context;
class TaskGroup;
}  // namespace base
namespace config {
class Config;
}
namespace keyring {
class Keyring;
}
namespace auth {
class AuthService;
}
namespace database {
class Service;
}
namespace corvanedb {
class Querier;
}
namespace repository {
class MavlinkRepository;
class RouteRepository;
}  // namespace repository
namespace validation {
class Validator;
}
namespace services {
class ServiceManager;
}
namespace media::stream {
class StreamManager;
}
namespace media {
class CameraDiscovery;
class CameraMonitor;
class MediaFactory;
class MediaStreamService;
class SourceManager;
}  // namespace media
namespace session {
class WebSessionManager;
}
namespace mavlink {
class ConnectionManager;
class MavlinkDiscovery;
class ConfigService;
class AutoConnectService;
}  // namespace mavlink
namespace websocket {
class Service;
}
namespace message {
class Client;
}
namespace handlers {
class MessageRouter;
}
namespace logging {
class MemoryHook;
}
namespace http {
class Service;
}
namespace webui {
class Router;
}
namespace modem {
class ModemManager;
}
namespace network {
class NetworkManager;
class WiFiManager;
class EthernetManager;
class CellularManager;
class HotspotManager;
}  // namespace network
namespace terminal {
class SessionManager;
}
}  // namespace corvane

namespace corvane::di {

// Application: the configuration, the application scope (also published as "context"), the log ring.
inline constexpr Key<config::Config> kConfig{"config"};
inline constexpr Key<base::Context> kAppContext{"app_context"};
inline constexpr Key<base::Context> kContext{"context"};
inline constexpr Key<logging::MemoryHook> kMemoryLogHook{"memory_log_hook"};
// The restarts that "system.restart" scheduled; they end with the container.
inline constexpr Key<base::TaskGroup> kSystemRestarts{"systemRestarts"};

// Device identity and account.
inline constexpr Key<keyring::Keyring> kKeyring{"keyring"};
inline constexpr Key<auth::AuthService> kAuth{"auth"};

// Network and modem.
inline constexpr Key<modem::ModemManager> kModemManager{"modem_manager"};
inline constexpr Key<network::NetworkManager> kNetworkManager{"network_manager"};
inline constexpr Key<network::WiFiManager> kWiFiManager{"wifi_manager"};
inline constexpr Key<network::EthernetManager> kEthernetManager{"ethernet_manager"};
inline constexpr Key<network::CellularManager> kCellularManager{"cellular_manager"};
inline constexpr Key<network::HotspotManager> kHotspotManager{"hotspot_manager"};

// Store.
inline constexpr Key<database::Service> kDatabase{"database"};
inline constexpr Key<corvanedb::Querier> kQuerier{"querier"};
inline constexpr Key<repository::MavlinkRepository> kMavlinkRepository{"mavlinkRepository"};
inline constexpr Key<repository::RouteRepository> kRouteRepository{"routeRepository"};
inline constexpr Key<validation::Validator> kValidator{"validator"};

// Cloud link: the managed services and what each publishes while it runs.
inline constexpr Key<services::ServiceManager> kServiceManager{"serviceManager"};
inline constexpr Key<websocket::Service> kWebsocket{"websocket"};
inline constexpr Key<message::Client> kMessageClient{"messageClient"};
inline constexpr Key<handlers::MessageRouter> kMessageRouter{"messageRouter"};

// Media and web sessions.
inline constexpr Key<media::stream::StreamManager> kStreamManager{"streamManager"};
inline constexpr Key<session::WebSessionManager> kWebSessionManager{"webSessionManager"};

// MAVLink bridge: the registry of live links, serial discovery, the start-up pass, auto-connect.
inline constexpr Key<mavlink::ConnectionManager> kMavlinkConnectionManager{"mavlinkConnectionManager"};
inline constexpr Key<mavlink::MavlinkDiscovery> kMavlinkDiscovery{"mavlinkDiscovery"};
inline constexpr Key<mavlink::ConfigService> kMavlinkConfigService{"mavlinkConfigService"};
inline constexpr Key<mavlink::AutoConnectService> kMavlinkAutoConnect{"mavlinkAutoConnect"};

// Media sources and viewer streams.
inline constexpr Key<media::MediaFactory> kMediaFactory{"mediaFactory"};
inline constexpr Key<media::SourceManager> kSourceManager{"sourceManager"};
inline constexpr Key<media::MediaStreamService> kMediaStreamService{"mediaStreamService"};

// The board's cameras: discovery through the camera tools, and the monitor that keeps the list.
inline constexpr Key<media::CameraDiscovery> kCameraDiscovery{"cameraDiscovery"};
inline constexpr Key<media::CameraMonitor> kCameraMonitor{"cameraMonitor"};

// Local web UI: the HTTP server service and the web UI's router.
inline constexpr Key<http::Service> kHttp{"http"};
inline constexpr Key<webui::Router> kWebUIRouter{"webui_router"};

// Remote shells: the registry of terminal sessions.
inline constexpr Key<terminal::SessionManager> kTerminalSessionManager{"terminalSessionManager"};

}  // namespace corvane::di
