// The listener on TCP port 443 whose only job is to send HTTPS visitors back to plain HTTP.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "infrastructure/http/server.h"
#include "infrastructure/logging/logger.h"

namespace corvane::http {

class Listener;

// The http:// address for a request that came in over HTTPS: the Host without its port, the path
// re-encoded for a URL, and the raw query. Fails for a missing Host or one with characters no
// host name or address holds, so nothing can be injected into the Location header.
base::Result<std::string> RedirectTarget(const Request& r);
// Answers every request with 301 to RedirectTarget, or 400 for a bad Host.
void HandleHTTPSRedirect(const Request& r, ResponseWriter& w, const logging::Logger& logger);

// Start runs on the boot thread and Stop in the stop hook, never at the same time: no lock.
class HTTPSRedirectService {
 public:
  // `address` is ":443" but for tests.
  explicit HTTPSRedirectService(logging::Logger logger, std::string address = ":443");
  ~HTTPSRedirectService();

  // Always succeeds: a certificate that cannot be made is a warning and no listener.
  base::Status Start(const base::Context& ctx);
  // Always succeeds: a graceful stop past 5 seconds is a warning and a forced close.
  base::Status Stop();
  // The listening port (waiting up to `bound`), for tests; 0 when none.
  int WaitListening(Duration bound) const;

 private:
  logging::Logger logger_;
  const std::string address_;
  std::shared_ptr<Listener> server_;
  bool running_ = false;
  base::TaskGroup serving_{"https-redirect"};
};

std::shared_ptr<HTTPSRedirectService> NewHTTPSRedirectService(logging::Logger logger);

}  // namespace corvane::http
