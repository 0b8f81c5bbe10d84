// The listener on TCP port 443 whose only job is to send HTTPS visitors back to plain HTTP.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "infrastructure/http/server.h"
#include "infrastructure/logging/logger.h"

namespace corvane::http {

class Listener;

// The http:// address for a request that came in over HTTPS: the Host without its port, the path
// re-encoded for a URL, and the raw query. Fails for a missing Host and for one the HTTP side would
// not serve (not "localhost", "corvane.local", `mdns_name` or an address of this device), so a
// Location names nothing but this device.
base::Result<std::string> RedirectTarget(const Request& r, std::string_view mdns_name);
// Answers every request with 301 to RedirectTarget, or 421 for a Host of another.
void HandleHTTPSRedirect(const Request& r, ResponseWriter& w, const logging::Logger& logger,
                         std::string_view mdns_name);

// TLS handshakes one client address may start: a burst of kHandshakeBurst, then one each
// 1/kHandshakesPerSecond seconds; a connection beyond that is closed before its handshake (each
// costs an RSA-2048 signature). Thread-safe.
inline constexpr double kHandshakeBurst = 8;
inline constexpr double kHandshakesPerSecond = 2;
class HandshakeBudget {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  explicit HandshakeBudget(Now now = {});
  // False when `client` has spent its handshakes.
  bool Take(const std::string& client);

 private:
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point at;
  };
  const Now now_;
  std::mutex mu_;
  std::map<std::string, Bucket> buckets_;
};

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
  std::shared_ptr<HandshakeBudget> handshakes_ = std::make_shared<HandshakeBudget>();
};

std::shared_ptr<HTTPSRedirectService> NewHTTPSRedirectService(logging::Logger logger);

}  // namespace corvane::http
