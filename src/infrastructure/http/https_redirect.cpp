#include "infrastructure/http/https_redirect.h"

#include <boost/asio/ssl/context.hpp>

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "base/rate_limiter.h"
#include "infrastructure/http/cert.h"
#include "infrastructure/http/host.h"
#include "infrastructure/http/listener.h"
#include "infrastructure/http/url.h"

namespace corvane::http {

namespace {

constexpr auto kStopBound = std::chrono::seconds(5);

std::string OwnMDNSName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return MDNSName("");
  return MDNSName(buf);
}

}  // namespace

base::Result<std::string> RedirectTarget(const Request& r, std::string_view mdns_name) {
  if (r.host.empty()) return base::Fail("missing Host header");
  auto host = ParseAuthority(r.host);
  if (!host || !IsDeviceHost(*host, mdns_name)) return base::Fail("unknown host");
  // The name as the HTTP side serves it; an IPv6 literal in brackets again.
  const bool v6 = host->host.find(':') != std::string::npos;
  std::string target = "http://" + (v6 ? "[" + host->host + "]" : host->host) + EscapePath(r.path);
  if (!r.raw_query.empty()) target += "?" + SafeRawQuery(r.raw_query);
  return target;
}

void HandleHTTPSRedirect(const Request& r, ResponseWriter& w, const logging::Logger& logger,
                         std::string_view mdns_name) {
  auto target = RedirectTarget(r, mdns_name);
  if (!target) {
    WriteError(w, 421, "Misdirected Request: unknown host");
    return;
  }
  logger.WithField("from", "https://" + r.host + EscapePath(r.path))
      .WithField("to", *target)
      .Debug("Redirecting HTTPS to HTTP");
  Redirect(w, r, *target, 301);
}

HandshakeBudget::HandshakeBudget(Now now)
    : now_(now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); })) {}

bool HandshakeBudget::Take(const std::string& client) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  auto refill = [&](Bucket& b) {
    const double seconds = std::chrono::duration<double>(now - b.at).count();
    b.tokens = std::min(kHandshakeBurst, b.tokens + seconds * kHandshakesPerSecond);
    b.at = now;
  };
  // Addresses whose bucket is full again are forgotten, so the table stays as small as the clients
  // that spent recently.
  if (buckets_.size() >= 4096) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      refill(it->second);
      it = it->second.tokens >= kHandshakeBurst ? buckets_.erase(it) : std::next(it);
    }
    if (buckets_.size() >= 4096) return false;
  }
  auto [it, added] = buckets_.try_emplace(client, Bucket{kHandshakeBurst, now});
  if (!added) refill(it->second);
  if (it->second.tokens < 1) return false;
  it->second.tokens -= 1;
  return true;
}

HTTPSRedirectService::HTTPSRedirectService(logging::Logger logger, std::string address)
    : logger_(logger.WithField("component", "https-redirect")), address_(std::move(address)) {}

HTTPSRedirectService::~HTTPSRedirectService() {
  (void)Stop();  // always succeeds
  serving_.Stop(std::chrono::seconds(2));
  serving_.Abandon();
}

base::Status HTTPSRedirectService::Start(const base::Context&) {
  if (running_) return base::Ok();
  auto cert = GenerateSelfSignedCertificate();
  std::shared_ptr<boost::asio::ssl::context> tls;
  if (cert) {
    try {
      tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
      tls->use_certificate(boost::asio::buffer(cert->cert_pem), boost::asio::ssl::context::pem);
      tls->use_private_key(boost::asio::buffer(cert->key_pem), boost::asio::ssl::context::pem);
    } catch (const std::exception& e) {
      cert = base::Fail(std::string(e.what()));
    }
  }
  if (!cert) {
    logger_.WithError(cert.error()).Warn("Failed to generate self-signed certificate for HTTPS redirect");
    return base::Ok();
  }
  ListenerOptions options;
  options.address = address_;
  options.read_timeout = std::chrono::seconds(5);
  options.write_timeout = std::chrono::seconds(5);
  options.idle_timeout = std::chrono::seconds(60);
  options.tls = tls;
  options.name = "https-redirect";
  options.admit = [handshakes = handshakes_, limit = std::make_shared<base::RateLimiter>(),
                   logger = logger_](const std::string& client) {
    if (handshakes->Take(client)) return true;
    if (auto held = limit->Allow()) {
      logger.WithFields({{"remote", client}, {"suppressed", *held}})
          .Warn("HTTPS connection refused: too many TLS handshakes from one address");
    }
    return false;
  };
  auto slot = std::make_shared<HandlerSlot>();
  slot->Store([logger = logger_, mdns = OwnMDNSName()](const Request& r, ResponseWriter& w) {
    HandleHTTPSRedirect(r, w, logger, mdns);
  });
  server_ = std::make_shared<Listener>(options, slot, logger_);
  auto server = server_;
  auto logger = logger_;
  const std::string address = address_;
  serving_.Start("https-redirect", [server, logger, address](const base::Context&) {
    logger.Infof("Starting HTTPS redirect server on {}", address);
    if (auto st = server->Serve(); !st) logger.WithError(st.error()).Debug("HTTPS redirect server stopped");
  });
  running_ = true;
  return base::Ok();
}

base::Status HTTPSRedirectService::Stop() {
  if (running_ && server_) {
    logger_.Info("Stopping HTTPS redirect server");
    if (auto st = server_->Shutdown(kStopBound); !st) {
      logger_.WithError(st.error()).Warn("Error during HTTPS redirect server shutdown");
      server_->ForceClose();
    }
    server_->Join(std::chrono::seconds(2));
  }
  running_ = false;
  return base::Ok();
}

int HTTPSRedirectService::WaitListening(Duration bound) const {
  return server_ ? server_->WaitListening(bound) : 0;
}

std::shared_ptr<HTTPSRedirectService> NewHTTPSRedirectService(logging::Logger logger) {
  return std::make_shared<HTTPSRedirectService>(std::move(logger));
}

}  // namespace corvane::http
