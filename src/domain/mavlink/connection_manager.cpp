#include "domain/mavlink/connection_manager.h"

#include <fmt/format.h>

namespace corvane::mavlink {

const base::Error& ErrConnectionNotFound() {
  static const base::Error err = base::Error::Sentinel("connection not found");
  return err;
}

bool configsMatch(const Connection& link, const ConnectionConfig& config) {
  const ConnectionInfo info = link.Info();
  if (info.Dialect != config.DialectName) return false;
  return GetEndpointInfo(buildMavlinkEndpointConf(info.Protocol, info.Address)) ==
         GetEndpointInfo(buildMavlinkEndpointConf(config.Protocol, config.Address));
}

ConnectionManagerImpl::ConnectionManagerImpl(const logging::Logger& logger, ConnectionFactory factory)
    : logger_(logger.WithField("component", "MavlinkConnectionManager")), factory_(std::move(factory)) {
  if (!factory_) {
    factory_ = [](const logging::Logger& l, const ConnectionConfig& c) { return NewConnection(l, c); };
  }
}

std::shared_ptr<ConnectionManager> NewConnectionManager(const logging::Logger& logger,
                                                        ConnectionFactory factory) {
  return std::make_shared<ConnectionManagerImpl>(logger, std::move(factory));
}

std::shared_ptr<Connection> ConnectionManagerImpl::findExistingConnection(
    const ConnectionConfig& config) const {
  std::shared_lock lock(mu_);
  for (const auto& [id, link] : connections_) {
    if (configsMatch(*link, config)) return link;
  }
  return nullptr;
}

std::size_t ConnectionManagerImpl::getConnectionCount() const {
  std::shared_lock lock(mu_);
  return connections_.size();
}

base::Result<std::shared_ptr<Connection>> ConnectionManagerImpl::OpenConnection(
    const base::Context& ctx, const ConnectionConfig& config) {
  std::lock_guard open_lock(open_mu_);
  if (auto existing = findExistingConnection(config)) {
    // A link that is starting has not reported its first channel yet: it is not stale. Asked in
    // this order: a first channel event ends the start and sets the connected flag at once, so a
    // link seen settled has its flag read after that event, never before it.
    if (existing->IsStarting() || existing->IsConnected()) {
      logger_
          .WithFields({{"existing_connection_id", existing->ID()},
                       {"protocol", config.Protocol},
                       {"address", config.Address},
                       {"dialect", config.DialectName}})
          .Debug("Returning existing healthy connection");
      return existing;
    }
    logger_
        .WithFields({{"stale_connection_id", existing->ID()},
                     {"protocol", config.Protocol},
                     {"address", config.Address}})
        .Debug("Removing stale connection and creating new one");
    {
      std::unique_lock lock(mu_);
      auto it = connections_.find(existing->ID());
      if (it != connections_.end() && it->second == existing) connections_.erase(it);
    }
    existing->shutdown();
  }

  auto link = factory_(logger_, config);
  logger_
      .WithFields({{"connection_id", link->ID()},
                   {"protocol", config.Protocol},
                   {"address", config.Address},
                   {"dialect", config.DialectName}})
      .Debug("Creating new MAVLink connection");

  // The listener holds the registry weakly and finds the link by its id, so neither keeps the
  // other alive.
  std::weak_ptr<ConnectionManagerImpl> weak = weak_from_this();
  std::weak_ptr<Connection> weak_link = link;
  link->AddStateListener([weak, weak_link](const ConnectionID& id, bool connected) {
    auto self = weak.lock();
    auto l = weak_link.lock();
    if (!self || !l) return;
    if (connected) {
      self->logger_.WithField("connection_id", id).Debug("Connection opened, notifying listeners");
      self->notifyConnectionOpened(l);
    } else {
      self->logger_.WithField("connection_id", id).Debug("Connection closed");
    }
  });

  if (auto ok = link->initialize(ctx); !ok) {
    logger_.WithFields({{"error", ok.error()}, {"connection_id", link->ID()}})
        .Error("Failed to initialize MAVLink connection");
    return base::Fail(base::Wrap(ok.error(), "failed to initialize connection"));
  }
  std::size_t total = 0;
  {
    std::unique_lock lock(mu_);
    connections_[link->ID()] = link;
    total = connections_.size();
  }
  logger_.WithFields({{"connection_id", link->ID()}, {"total_connections", total}})
      .Info("MAVLink connection registered successfully");
  return link;
}

void ConnectionManagerImpl::notifyConnectionOpened(const std::shared_ptr<Connection>& link) {
  std::map<std::string, ConnectionOpenedListener> listeners;
  {
    std::shared_lock lock(mu_);
    listeners = connection_opened_listeners_;
  }
  if (listeners.empty()) {
    logger_.WithField("connection_id", link->ID()).Debug("No connection opened listeners to notify");
    return;
  }
  logger_.WithFields({{"connection_id", link->ID()}, {"listener_count", listeners.size()}})
      .Debug("Notifying connection opened listeners");
  for (const auto& [id, listener] : listeners) {
    std::string failure;
    try {
      listener(link);
      continue;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    logger_.WithFields({{"listener_id", id}, {"panic", failure}, {"connection_id", link->ID()}})
        .Error("Connection opened listener panicked");
  }
}

base::Status ConnectionManagerImpl::CloseConnection(const ConnectionID& id) {
  std::shared_ptr<Connection> link;
  std::size_t remaining = 0;
  {
    std::unique_lock lock(mu_);
    auto it = connections_.find(id);
    if (it == connections_.end()) return base::Fail(ErrConnectionNotFound());
    link = std::move(it->second);
    connections_.erase(it);
    remaining = connections_.size();
  }
  link->shutdown();
  logger_.WithFields({{"connection_id", id}, {"remaining_connections", remaining}})
      .Info("Connection closed and removed");
  return base::Ok();
}

std::vector<std::shared_ptr<Connection>> ConnectionManagerImpl::ListConnections() {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<Connection>> out;
  out.reserve(connections_.size());
  for (const auto& [id, link] : connections_) out.push_back(link);
  return out;
}

base::Result<std::shared_ptr<Connection>> ConnectionManagerImpl::GetConnection(const ConnectionID& id) {
  std::shared_lock lock(mu_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return base::Fail(ErrConnectionNotFound());
  return it->second;
}

std::string ConnectionManagerImpl::AddConnectionOpenedListener(ConnectionOpenedListener listener) {
  if (!listener) {
    logger_.Error("Cannot add nil connection opened listener");
    return "";
  }
  std::string id;
  {
    std::unique_lock lock(mu_);
    id = fmt::format("conn-opened-listener-{}", ++listener_id_counter_);
    connection_opened_listeners_[id] = std::move(listener);
  }
  logger_.WithField("listener_id", id).Debug("Added connection opened listener");
  return id;
}

void ConnectionManagerImpl::RemoveConnectionOpenedListener(const std::string& id) {
  {
    std::unique_lock lock(mu_);
    connection_opened_listeners_.erase(id);
  }
  logger_.WithField("listener_id", id).Debug("Removed connection opened listener");
}

}  // namespace corvane::mavlink
