// Sending events to browsers from code that outlives the router that set it up (peer-connection
// callbacks, terminal output readers).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "infrastructure/di/container.h"
#include "infrastructure/logging/logger.h"
#include "message/envelope.h"

namespace corvane::message {
class Client;
}

namespace corvane::handlers {

// Sends an "event" envelope to `session_id` through `client`; a missing payload goes out as JSON
// null. Logs "Sending <action> event" and any failure ("Failed to send <action> event"). A null
// client fails "client connection is closed", as a stopped client does.
base::Status SendEventThrough(const logging::Logger& logger, message::Client* client,
                              const std::string& action, std::optional<message::Json> payload,
                              const std::string& session_id);

// Sends through whichever message client the container publishes as `messageClient` at the moment
// of each send, so a relink (a new link, client and router) carries the events of callbacks made
// before it. Holds the container weakly and no client: a stopped link is never kept alive by a
// callback. A copyable value; every method is thread-safe.
class EventSender {
 public:
  EventSender(logging::Logger logger, std::weak_ptr<di::Container> container)
      : logger_(std::move(logger)), container_(std::move(container)) {}

  // Sends an "event" envelope to `session_id`; a missing payload goes out as JSON null. Logs the
  // send and any failure like MessageRouter::SendEvent. Without a published client (the container
  // gone, or no link started yet) fails "client connection is closed", as a stopped client does.
  base::Status SendEvent(const std::string& action, std::optional<message::Json> payload,
                         const std::string& session_id) const;

 private:
  logging::Logger logger_;
  std::weak_ptr<di::Container> container_;
};

}  // namespace corvane::handlers
