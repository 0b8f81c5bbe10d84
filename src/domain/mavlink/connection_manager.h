// The connection registry: every live MAVLink link of the agent by its id. Opens a link for a
// configuration or hands back the live one that serves the same configuration, closes, lists
// and finds links, and runs the connection-opened listeners each time one of its links turns
// connected. Thread-safe; its lock is never held while a link starts or stops or a listener runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "domain/mavlink/connection.h"

namespace corvane::mavlink {

// Called with the link that turned connected.
using ConnectionOpenedListener = std::function<void(const std::shared_ptr<Connection>&)>;

// "connection not found", compared by identity.
const base::Error& ErrConnectionNotFound();

class ConnectionManager {
 public:
  virtual ~ConnectionManager() = default;
  virtual std::string AddConnectionOpenedListener(ConnectionOpenedListener listener) = 0;
  virtual base::Status CloseConnection(const ConnectionID& id) = 0;
  virtual base::Result<std::shared_ptr<Connection>> GetConnection(const ConnectionID& id) = 0;
  virtual std::vector<std::shared_ptr<Connection>> ListConnections() = 0;
  // The context bounds nothing: links run until closed.
  virtual base::Result<std::shared_ptr<Connection>> OpenConnection(const base::Context& ctx,
                                                                   const ConnectionConfig& config) = 0;
  virtual void RemoveConnectionOpenedListener(const std::string& id) = 0;
};

// Makes the links; tests shorten the node's timings through it.
using ConnectionFactory =
    std::function<std::shared_ptr<Connection>(const logging::Logger&, const ConnectionConfig&)>;

class ConnectionManagerImpl final : public ConnectionManager,
                                    public std::enable_shared_from_this<ConnectionManagerImpl> {
 public:
  ConnectionManagerImpl(const logging::Logger& logger, ConnectionFactory factory);

  std::string AddConnectionOpenedListener(ConnectionOpenedListener listener) override;
  base::Status CloseConnection(const ConnectionID& id) override;
  base::Result<std::shared_ptr<Connection>> GetConnection(const ConnectionID& id) override;
  std::vector<std::shared_ptr<Connection>> ListConnections() override;
  base::Result<std::shared_ptr<Connection>> OpenConnection(const base::Context& ctx,
                                                           const ConnectionConfig& config) override;
  void RemoveConnectionOpenedListener(const std::string& id) override;

 private:
  std::shared_ptr<Connection> findExistingConnection(const ConnectionConfig& config) const;
  std::size_t getConnectionCount() const;
  void notifyConnectionOpened(const std::shared_ptr<Connection>& link);

  logging::Logger logger_;
  ConnectionFactory factory_;
  // Serialises OpenConnection, so that finding a link for a configuration and making one are one
  // step; never taken by a state listener.
  std::mutex open_mu_;
  mutable std::shared_mutex mu_;
  std::map<ConnectionID, std::shared_ptr<Connection>> connections_;
  std::map<std::string, ConnectionOpenedListener> connection_opened_listeners_;
  std::uint64_t listener_id_counter_ = 0;
};

// True when the link serves `config`: the same dialect name, byte for byte, and the same
// canonical protocol and address.
bool configsMatch(const Connection& link, const ConnectionConfig& config);

std::shared_ptr<ConnectionManager> NewConnectionManager(const logging::Logger& logger,
                                                        ConnectionFactory factory = nullptr);

}  // namespace corvane::mavlink
