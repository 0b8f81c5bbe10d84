// The database service: the store's pool and statements, its health report and its shutdown.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "domain/database/corvane/querier.h"
#include "domain/database/pool.h"

namespace corvane::database {

class Service {
 public:
  virtual ~Service() = default;

  virtual std::shared_ptr<Pool> GetConnection() = 0;
  virtual std::shared_ptr<corvanedb::Querier> GetQuerier() = 0;
  // "status" "up" or "down", with "error", or "message", "database_path", "open_connections",
  // "in_use", "idle" and "tables_count".
  virtual std::map<std::string, std::string> Health() = 0;
  // Closes the pool; gives the close failure, if any.
  virtual base::Status Shutdown() = 0;
};

// The service over an opened pool, with its statements made once.
std::shared_ptr<Service> New(std::shared_ptr<Pool> pool, std::string path);

// The typed payload of a failure to open the store; its text is the whole fatal line
// ("Database open error: ...").
struct StoreOpenError {};

// Opens `pool` on its path: creates the directory (mode 0755), opens the connection (file mode
// 0600, foreign keys on) and pings it with a 5-second deadline. Also re-opens a closed pool.
base::Status OpenStore(Pool& pool);

// A new pool on `path`, opened as OpenStore does.
base::Result<std::shared_ptr<Pool>> OpenPool(const std::string& path, PoolOptions options = {});

// Opens the store and makes the service; every failure is logged at fatal level through the
// standard logger and ends the process with status 1.
std::shared_ptr<Service> Initialize(const std::string& path);

}  // namespace corvane::database
