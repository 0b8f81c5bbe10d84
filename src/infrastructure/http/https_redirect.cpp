#include "infrastructure/http/https_redirect.h"

#include <boost/asio/ssl/context.hpp>

#include "infrastructure/http/cert.h"
#include "infrastructure/http/listener.h"
#include "infrastructure/http/url.h"

namespace corvane::http {

namespace {

constexpr auto kStopBound = std::chrono::seconds(5);

// Letters, digits and the punctuation of names, IPv4 and bracketed IPv6 literals.
bool IsHostChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == ':' || c == '[' || c == ']';
}

}  // namespace

base::Result<std::string> RedirectTarget(const Request& r) {
  const std::string& host = r.host;
  if (host.empty()) return base::Fail("missing Host header");
  for (unsigned char c : host) {
    if (!IsHostChar(c)) return base::Fail("invalid Host header");
  }
  std::string name = host;
  const std::size_t colon = host.rfind(':');
  const std::size_t bracket = host.rfind(']');
  // A port follows the last colon, unless that colon lies inside a bracketed IPv6 literal.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket))
    name = host.substr(0, colon);
  if (name.empty()) return base::Fail("invalid Host header");
  std::string target = "http://" + name + EscapePath(r.path);
  if (!r.raw_query.empty()) target += "?" + SafeRawQuery(r.raw_query);
  return target;
}

void HandleHTTPSRedirect(const Request& r, ResponseWriter& w, const logging::Logger& logger) {
  auto target = RedirectTarget(r);
  if (!target) {
    WriteError(w, 400, "400 Bad Request: " + target.error().Message());
    return;
  }
  logger.WithField("from", "https://" + r.host + EscapePath(r.path))
      .WithField("to", *target)
      .Debug("Redirecting HTTPS to HTTP");
  Redirect(w, r, *target, 301);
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
  auto slot = std::make_shared<HandlerSlot>();
  slot->Store([logger = logger_](const Request& r, ResponseWriter& w) { HandleHTTPSRedirect(r, w, logger); });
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
