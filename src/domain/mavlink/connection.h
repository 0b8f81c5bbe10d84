// A MAVLink link: one vehicle-side endpoint (serial, UDP client, UDP server or TCP client) and
// the browsers' data-channel endpoint in one routing node, which relays every frame received on
// one channel, unchanged, to every other channel. The agent sends nothing of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "domain/mavlink/data_channel_endpoint.h"
#include "domain/mavlink/node.h"
#include "domain/media/webrtc/peer_connection.h"
#include "infrastructure/logging/logger.h"

namespace corvane::mavlink {

// "mavlink-" followed by a random UUID.
using ConnectionID = std::string;

struct ConnectionConfig {
  // "serial", "udp-client", "udp-server" or "tcp"; anything else is taken as "serial".
  std::string Protocol;
  // serial: device[:baud]; network: host:port.
  std::string Address;
  std::string DialectName;
};

struct ConnectionInfo {
  std::string ConnectionID;  // the link's id
  std::string Protocol;
  std::string Address;
  std::string Interface;
  std::string MulticastGroup;
  std::uint8_t SystemID = 0;
  std::uint8_t ComponentID = 0;
  std::string Dialect;
  bool AutoRequest = false;

  // {"connection_id","protocol","address","interface"?,"multicast_group"?,"system_id",
  //  "component_id","dialect","auto_request"}; the two marked are left out when empty.
  nlohmann::ordered_json ToJSON() const;
};

// Called with the link's id and true when it turned connected, false when it turned disconnected.
using ConnectionStateListener = std::function<void(const ConnectionID&, bool)>;

// How long the node waits; tests shorten them.
struct NodeTimings {
  std::chrono::milliseconds idle_timeout{60000};
  std::chrono::milliseconds reconnect_pause{1000};
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Attaches a browser data channel with the role "editor".
  virtual void AddDataChannel(const std::shared_ptr<media::webrtc::DataChannel>& channel) = 0;
  // Attaches it with `role`; exactly "viewer" may only receive.
  virtual void AddDataChannelWithRole(const std::shared_ptr<media::webrtc::DataChannel>& channel,
                                      const std::string& role) = 0;
  virtual std::string AddStateListener(ConnectionStateListener listener) = 0;
  virtual ConnectionConfig Config() const = 0;
  virtual ConnectionID ID() const = 0;
  virtual ConnectionInfo Info() const = 0;
  virtual bool IsConnected() const = 0;
  // Started and not yet through its first channel event: neither connected nor lost yet.
  virtual bool IsStarting() const { return false; }
  virtual void RemoveDataChannel(const std::string& label) = 0;
  // Detaches exactly that channel (other browsers' channels on the link share its label).
  virtual void RemoveDataChannel(const std::shared_ptr<media::webrtc::DataChannel>& channel) = 0;
  virtual void RemoveStateListener(const std::string& id) = 0;
  // Starts the link; it runs until shutdown, whatever `ctx` does.
  virtual base::Status initialize(const base::Context& ctx) = 0;
  // Stops the link and waits for its node. Not from the link's own event task.
  virtual void shutdown() = 0;
};

// The vehicle endpoint for a protocol and address.
EndpointConf buildMavlinkEndpointConf(const std::string& protocol, const std::string& address);
// Device and baud rate (57600 when not given, or not a number).
std::pair<std::string, int> parseSerialAddress(const std::string& address);
// The canonical protocol and address of a vehicle endpoint.
std::pair<std::string, std::string> GetEndpointInfo(const EndpointConf& endpoint);

class listenerManager : public std::enable_shared_from_this<listenerManager> {
 public:
  listenerManager(ConnectionID id, logging::Logger logger);
  ~listenerManager();  // waits for the listener tasks
  std::string addStateListener(ConnectionStateListener listener);
  void removeStateListener(const std::string& id);
  // One task per listener.
  void notifyStateListeners(bool connected);
  // Each listener in turn on this thread.
  void notifyStateListenersSync(bool connected);
  std::size_t Count() const;
  // Waits (up to a bound) for the listener tasks started so far; from one of them, for the others.
  void Wait();

 private:
  std::map<std::string, ConnectionStateListener> snapshot() const;
  void callStateListenerSafely(const std::string& id, const ConnectionStateListener& listener,
                               bool connected);

  const ConnectionID connection_id_;
  logging::Logger logger_;
  mutable std::shared_mutex mu_;
  std::map<std::string, ConnectionStateListener> state_listeners_;
  base::TaskGroup tasks_{"mavlink state listeners"};
};

class connectionImpl final : public Connection, public std::enable_shared_from_this<connectionImpl> {
 public:
  connectionImpl(const logging::Logger& logger, ConnectionConfig config, NodeTimings timings);
  ~connectionImpl() override;  // shutdown()

  void AddDataChannel(const std::shared_ptr<media::webrtc::DataChannel>& channel) override;
  void AddDataChannelWithRole(const std::shared_ptr<media::webrtc::DataChannel>& channel,
                              const std::string& role) override;
  std::string AddStateListener(ConnectionStateListener listener) override;
  ConnectionConfig Config() const override { return config_; }
  ConnectionID ID() const override { return id_; }
  ConnectionInfo Info() const override;
  bool IsConnected() const override;
  bool IsStarting() const override;
  void RemoveDataChannel(const std::string& label) override;
  void RemoveDataChannel(const std::shared_ptr<media::webrtc::DataChannel>& channel) override;
  void RemoveStateListener(const std::string& id) override;
  base::Status initialize(const base::Context& ctx) override;
  void shutdown() override;

  // When the link last turned (or was again found) connected; the zero time before that.
  std::chrono::system_clock::time_point GetLastHeartbeat() const;
  // The routing node's channels now (0 before the start and after the stop).
  std::size_t ChannelCount() const;
  const std::shared_ptr<DataChannelEndpoint>& Endpoint() const { return endpoint_; }

 private:
  void eventLoop(const base::Context& ctx);
  void setConnected(bool value);

  const ConnectionID id_;
  logging::Logger logger_;
  std::shared_ptr<listenerManager> list_mgr_;
  NodeConf node_conf_;
  std::unique_ptr<Node> node_;
  const ConnectionConfig config_;
  std::shared_ptr<DataChannelEndpoint> endpoint_;
  mutable std::shared_mutex mu_;  // over initialized_, connected_, ctx_, cancel_, node_
  bool initialized_ = false;
  bool shut_down_ = false;
  bool connected_ = false;
  bool settled_ = false;  // a channel event set the connected flag
  std::atomic<std::int64_t> last_heartbeat_{0};
  base::Context::CancelFunc cancel_;
  base::Task wg_;  // the event task
};

std::shared_ptr<Connection> NewConnection(const logging::Logger& logger, const ConnectionConfig& config,
                                          NodeTimings timings = {});

}  // namespace corvane::mavlink
