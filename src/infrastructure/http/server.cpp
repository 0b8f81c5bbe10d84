#include "infrastructure/http/server.h"

#include <boost/beast/http/status.hpp>

#include "infrastructure/http/listener.h"
#include "infrastructure/http/service_impl.h"
#include "infrastructure/http/url.h"

namespace corvane::http {

// A response write or flush fails only when the browser has gone: nobody is left to tell, so
// handlers drop those results.

namespace {

// How long a stop waits for the connection tasks after the connections are closed; a handler that
// ignores its scope longer than this is left to finish by itself.
constexpr auto kTaskJoinBound = std::chrono::seconds(2);

}  // namespace

const ServerConfig& DefaultServerConfig() {
  static const ServerConfig kDefault{};
  return kDefault;
}

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      same =
          std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return v;
  }
  return {};
}

std::string Request::Query(std::string_view name) const {
  auto values = ParseQuery(raw_query);
  if (!values) return {};
  return FirstValue(*values, name);
}

void WriteError(ResponseWriter& w, int status, std::string_view text) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);  // fails only once the client is gone
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  w.SetHeader("Location", location);
  if (r.method == "GET" || r.method == "HEAD") {
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(status);
    namespace bhttp = boost::beast::http;
    std::string body = "<a href=\"" + EscapeHtml(location) + "\">" +
                       std::string(bhttp::obsolete_reason(bhttp::int_to_status(status))) + "</a>.\n\n";
    (void)w.Write(body);  // fails only once the client is gone
    return;
  }
  w.WriteHeader(status);
}

ServiceImpl::ServiceImpl(ServerConfig config, logging::Logger logger)
    : config_(std::move(config)),
      logger_(logger.WithField("service", "http").WithField("component", "http")),
      handler_(std::make_shared<HandlerSlot>()) {}

ServiceImpl::~ServiceImpl() {
  (void)Close();  // a destructor has nobody to tell
  serving_.Stop(std::chrono::seconds(2));
  serving_.Abandon();
}

base::Status ServiceImpl::Start(const base::Context&) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail("server is closed");
  if (running_) return base::Fail("server is already running");
  ListenerOptions options;
  options.address = config_.Address;
  options.read_timeout = config_.ReadTimeout;
  options.write_timeout = config_.WriteTimeout;
  options.idle_timeout = config_.IdleTimeout;
  options.header_timeout = config_.ReadHeaderTimeout;
  options.max_connections = config_.MaxConnections;
  options.body_limit = config_.MaxBodyBytes;
  options.name = "http";
  server_ = std::make_shared<Listener>(options, handler_, logger_);
  logger_.WithField("address", config_.Address).Info("Starting HTTP server");
  auto server = server_;
  auto logger = logger_;
  serving_.Start("http-serve", [server, logger](const base::Context&) {
    if (auto st = server->Serve(); !st) logger.Errorf("HTTP server error: {}", st.error().Message());
  });
  running_ = true;
  logger_.WithField("address", config_.Address).Info("HTTP server started");
  return base::Ok();
}

base::Status ServiceImpl::Stop() {
  std::lock_guard lock(mu_);
  if (closed_ || !running_) return base::Ok();
  logger_.Info("Stopping HTTP server");
  if (auto st = server_->Shutdown(config_.GracefulTimeout); !st) {
    logger_.Errorf("Error during graceful shutdown: {}", st.error().Message());
    server_->ForceClose();
    server_->Join(kTaskJoinBound);
    running_ = false;
    return st;
  }
  server_->Join(kTaskJoinBound);
  running_ = false;
  logger_.Info("HTTP server stopped");
  return base::Ok();
}

void ServiceImpl::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_->Store(std::move(handler));
}

std::string ServiceImpl::GetAddress() const { return config_.Address; }

bool ServiceImpl::IsRunning() {
  std::lock_guard lock(mu_);
  return running_;
}

base::Status ServiceImpl::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Ok();
  closed_ = true;
  if (running_ && server_) {
    if (!server_->Shutdown(config_.GracefulTimeout)) server_->ForceClose();
    server_->Join(kTaskJoinBound);
  }
  running_ = false;
  logger_.Info("HTTP service closed");
  return base::Ok();
}

int ServiceImpl::WaitListening(Duration bound) const {
  std::shared_ptr<Listener> server;
  {
    std::lock_guard lock(mu_);
    server = server_;
  }
  return server ? server->WaitListening(bound) : 0;
}

std::size_t ServiceImpl::Connections() const {
  std::shared_ptr<Listener> server;
  {
    std::lock_guard lock(mu_);
    server = server_;
  }
  return server ? server->Connections() : 0;
}

std::shared_ptr<ServiceImpl> NewHttpServer(ServerConfig config, logging::Logger logger) {
  return std::make_shared<ServiceImpl>(std::move(config), std::move(logger));
}

}  // namespace corvane::http
