// The HTTP server service behind `Service`.
#pragma once

#include <memory>
#include <mutex>

#include "base/task.h"
#include "infrastructure/http/server.h"

namespace corvane::http {

class HandlerSlot;
class Listener;

// One lock over the handler, the server and the two flags; Stop and Close hold it through the
// graceful wait (so SetHandler and IsRunning wait meanwhile). Dispatch reads the handler without it.
class ServiceImpl final : public Service {
 public:
  ServiceImpl(ServerConfig config, logging::Logger logger);
  ~ServiceImpl() override;

  base::Status Close() override;
  std::string GetAddress() const override;
  bool IsRunning() override;
  void SetHandler(Handler handler) override;
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop() override;

  // The port the current server listens on, waiting up to `bound` for it; 0 when it does not
  // listen (not started, or the address could not be bound).
  int WaitListening(Duration bound) const;
  // Connections of the current server (0 when none).
  std::size_t Connections() const;

 private:
  const ServerConfig config_;
  const logging::Logger logger_;
  const std::shared_ptr<HandlerSlot> handler_;

  mutable std::mutex mu_;
  std::shared_ptr<Listener> server_;
  bool running_ = false;
  bool closed_ = false;
  // One serving task per Start.
  base::TaskGroup serving_{"http"};
};

}  // namespace corvane::http
