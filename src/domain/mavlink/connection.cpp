#include "domain/mavlink/connection.h"

#include <fmt/format.h>

#include "base/random.h"

namespace corvane::mavlink {

nlohmann::ordered_json ConnectionInfo::ToJSON() const {
  nlohmann::ordered_json j;
  j["connection_id"] = ConnectionID;
  j["protocol"] = Protocol;
  j["address"] = Address;
  if (!Interface.empty()) j["interface"] = Interface;
  if (!MulticastGroup.empty()) j["multicast_group"] = MulticastGroup;
  j["system_id"] = SystemID;
  j["component_id"] = ComponentID;
  j["dialect"] = Dialect;
  j["auto_request"] = AutoRequest;
  return j;
}

namespace {

constexpr int kDefaultBaud = 57600;

// A decimal integer with an optional sign that fits an int, as a whole text.
std::optional<int> ParseInt(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    if (value > (1LL << 31)) return std::nullopt;
  }
  value = negative ? -value : value;
  if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min()) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

std::pair<std::string, int> parseSerialAddress(const std::string& address) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto colon = address.find(':', start);
    parts.push_back(address.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() == 2) return {parts[0], ParseInt(parts[1]).value_or(kDefaultBaud)};
  return {address, kDefaultBaud};
}

EndpointConf buildMavlinkEndpointConf(const std::string& protocol, const std::string& address) {
  if (protocol == "tcp") return EndpointTCPClient{address};
  if (protocol == "udp-client") return EndpointUDPClient{address};
  if (protocol == "udp-server") return EndpointUDPServer{address};
  auto [device, baud] = parseSerialAddress(address);
  return EndpointSerial{device, baud};
}

std::pair<std::string, std::string> GetEndpointInfo(const EndpointConf& endpoint) {
  if (const auto* e = std::get_if<EndpointTCPClient>(&endpoint)) return {"tcp", e->address};
  if (const auto* e = std::get_if<EndpointUDPServer>(&endpoint)) return {"udp-server", e->address};
  if (const auto* e = std::get_if<EndpointUDPClient>(&endpoint)) return {"udp-client", e->address};
  if (const auto* e = std::get_if<EndpointSerial>(&endpoint)) {
    return {"serial", fmt::format("{}:{}", e->device, e->baud)};
  }
  return {"custom", ""};
}

// ---- listenerManager ----

listenerManager::listenerManager(ConnectionID id, logging::Logger logger)
    : connection_id_(std::move(id)), logger_(std::move(logger)) {}

listenerManager::~listenerManager() { tasks_.Stop(std::chrono::seconds(5)); }

std::string listenerManager::addStateListener(ConnectionStateListener listener) {
  if (!listener) {
    logger_.Warn("Attempted to add nil state listener");
    return "";
  }
  const std::string id = base::NewUUID();
  std::size_t count = 0;
  {
    std::unique_lock lock(mu_);
    state_listeners_[id] = std::move(listener);
    count = state_listeners_.size();
  }
  logger_.WithFields({{"listener_id", id}, {"listener_count", count}}).Debug("Added state listener");
  return id;
}

void listenerManager::removeStateListener(const std::string& id) {
  if (id.empty()) {
    logger_.Warn("Attempted to remove state listener with empty ID");
    return;
  }
  std::size_t count = 0;
  bool found = false;
  {
    std::unique_lock lock(mu_);
    found = state_listeners_.erase(id) > 0;
    count = state_listeners_.size();
  }
  if (!found) {
    logger_.WithField("listener_id", id).Warn("Attempted to remove non-existent state listener");
    return;
  }
  logger_.WithFields({{"listener_id", id}, {"listener_count", count}}).Debug("Removed state listener");
}

std::map<std::string, ConnectionStateListener> listenerManager::snapshot() const {
  std::shared_lock lock(mu_);
  return state_listeners_;
}

void listenerManager::Wait() { tasks_.Join(std::chrono::seconds(5)); }

std::size_t listenerManager::Count() const {
  std::shared_lock lock(mu_);
  return state_listeners_.size();
}

void listenerManager::notifyStateListeners(bool connected) {
  auto listeners = snapshot();
  logger_.WithFields({{"connected", connected}, {"listener_count", listeners.size()}})
      .Debug("Notifying state listeners");
  for (auto& [id, listener] : listeners) {
    // The task holds the manager: a listener may drop the last owner of its link.
    tasks_.Start("mavlink state listener",
                 [self = shared_from_this(), id = id, listener = listener, connected](const base::Context&) {
                   self->callStateListenerSafely(id, listener, connected);
                 });
  }
}

void listenerManager::notifyStateListenersSync(bool connected) {
  auto listeners = snapshot();
  logger_.WithFields({{"connected", connected}, {"listener_count", listeners.size()}})
      .Debug("Notifying state listeners synchronously");
  for (auto& [id, listener] : listeners) callStateListenerSafely(id, listener, connected);
}

void listenerManager::callStateListenerSafely(const std::string& id, const ConnectionStateListener& listener,
                                              bool connected) {
  std::string failure;
  try {
    listener(connection_id_, connected);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  logger_.WithFields({{"listener_id", id}, {"connected", connected}, {"panic", failure}})
      .Error("State listener panicked");
}

// ---- connectionImpl ----

connectionImpl::connectionImpl(const logging::Logger& logger, ConnectionConfig config, NodeTimings timings)
    : id_("mavlink-" + base::NewUUID()),
      logger_(logger),
      list_mgr_(std::make_shared<listenerManager>(id_, logger)),
      config_(std::move(config)),
      endpoint_(NewDataChannelEndpoint(logger)) {
  node_conf_.endpoints = {buildMavlinkEndpointConf(config_.Protocol, config_.Address),
                          EndpointCustom{endpoint_}};
  node_conf_.dialect = parseDialect(config_.DialectName);
  node_conf_.out_version = 2;
  node_conf_.out_system_id = 100;
  node_conf_.out_component_id = 1;  // not set: the node's default
  node_conf_.heartbeat_disable = true;
  node_conf_.stream_request_enable = false;
  node_conf_.idle_timeout = timings.idle_timeout;
  node_conf_.forward = true;  // frames go from channel to channel without the event task
  node_conf_.reconnect_pause = timings.reconnect_pause;
}

connectionImpl::~connectionImpl() {
  shutdown();
  // A link that never started still owns its endpoint's sender.
  (void)endpoint_->Close();  // the link is going: nobody to tell
}

std::shared_ptr<Connection> NewConnection(const logging::Logger& logger, const ConnectionConfig& config,
                                          NodeTimings timings) {
  return std::make_shared<connectionImpl>(logger, config, timings);
}

void connectionImpl::AddDataChannel(const std::shared_ptr<media::webrtc::DataChannel>& channel) {
  endpoint_->SetDataChannelWithRole(channel, kRoleEditor);
}
void connectionImpl::AddDataChannelWithRole(const std::shared_ptr<media::webrtc::DataChannel>& channel,
                                            const std::string& role) {
  endpoint_->SetDataChannelWithRole(channel, role);
}
void connectionImpl::RemoveDataChannel(const std::string& label) { endpoint_->RemoveDataChannel(label); }
void connectionImpl::RemoveDataChannel(const std::shared_ptr<media::webrtc::DataChannel>& channel) {
  endpoint_->RemoveDataChannel(channel);
}
std::string connectionImpl::AddStateListener(ConnectionStateListener listener) {
  return list_mgr_->addStateListener(std::move(listener));
}
void connectionImpl::RemoveStateListener(const std::string& id) { list_mgr_->removeStateListener(id); }

ConnectionInfo connectionImpl::Info() const {
  ConnectionInfo info;
  info.ConnectionID = id_;
  info.Protocol = config_.Protocol;
  info.Address = config_.Address;
  info.Dialect = config_.DialectName;
  return info;
}

bool connectionImpl::IsConnected() const {
  std::shared_lock lock(mu_);
  return initialized_ && connected_;
}

std::size_t connectionImpl::ChannelCount() const {
  std::shared_lock lock(mu_);
  return node_ && !shut_down_ ? node_->ChannelCount() : 0;
}

bool connectionImpl::IsStarting() const {
  std::shared_lock lock(mu_);
  return initialized_ && !shut_down_ && !settled_;
}

std::chrono::system_clock::time_point connectionImpl::GetLastHeartbeat() const {
  const auto seconds = last_heartbeat_.load();
  if (seconds == 0) return {};
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

base::Status connectionImpl::initialize(const base::Context&) {
  {
    std::unique_lock lock(mu_);
    if (initialized_ || shut_down_) return base::Fail("connection already initialized");
  }
  auto node = Node::Start(node_conf_);
  if (!node) return base::Fail(base::Wrap(node.error(), "failed to initialize MAVLink node"));
  // The link's own scope, from the background scope: the caller's bounds nothing.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  {
    std::unique_lock lock(mu_);
    if (initialized_ || shut_down_) {
      lock.unlock();
      (*node)->Stop();
      return base::Fail("connection already initialized");
    }
    node_ = std::move(*node);
    cancel_ = cancel;
    initialized_ = true;
  }
  wg_ = base::Task("mavlink link events", [this, ctx](std::stop_token) { eventLoop(ctx); });
  if (!wg_.Joinable()) return base::Fail("failed to start MAVLink link events: cannot start a thread");
  return base::Ok();
}

void connectionImpl::eventLoop(const base::Context& ctx) {
  Node* node = nullptr;
  {
    std::shared_lock lock(mu_);
    node = node_.get();
  }
  auto& events = node->Events();
  for (;;) {
    auto ev = events.Receive(ctx);  // a queued event is handed out without waiting
    if (ctx.Done()) return;
    if (!ev) {
      setConnected(false);
      return;
    }
    switch (ev->type) {
      case NodeEvent::Type::kFrame:
        if (auto ok = node->WriteFrameExcept(ev->frame, ev->channel.get()); !ok) {
          logger_.WithField("error", ok.error()).Error("failed to proxy frame to endpoints");
        }
        break;
      case NodeEvent::Type::kChannelOpen:
        logger_.WithField("channel", ev->channel->TypeName()).Debug("MAVLink channel opened");
        setConnected(true);
        break;
      case NodeEvent::Type::kChannelClose:
        logger_.WithField("channel", ev->channel->TypeName()).Debug("MAVLink channel closed");
        setConnected(false);
        break;
      default:
        logger_.WithField("event_type", ev->TypeName()).Debug("Unhandled MAVLink event");
        break;
    }
  }
}

void connectionImpl::setConnected(bool value) {
  bool previous = false;
  {
    std::unique_lock lock(mu_);
    previous = connected_;
    connected_ = value;
    settled_ = true;
    if (value) {
      last_heartbeat_.store(std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
    }
  }
  if (previous != value) list_mgr_->notifyStateListeners(value);
}

void connectionImpl::shutdown() {
  bool was_connected = false;
  {
    std::unique_lock lock(mu_);
    if (!initialized_ || shut_down_) return;
    shut_down_ = true;
    was_connected = connected_;
    connected_ = false;
  }
  if (cancel_) cancel_();
  wg_.Join();
  node_->Stop();
  if (was_connected) list_mgr_->notifyStateListenersSync(false);
  // Notifications of the event task are over once shutdown returns.
  list_mgr_->Wait();
}

}  // namespace corvane::mavlink
