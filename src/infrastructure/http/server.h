// The local HTTP server: requests and responses as handlers see them, the listen address and
// time-outs, and the service that starts, stops and swaps the request handler.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "infrastructure/logging/logger.h"

namespace corvane::http {

using Duration = std::chrono::steady_clock::duration;

struct ServerConfig {
  std::string Address = ":80";  // host:port; an empty host listens on every address
  Duration ReadTimeout = std::chrono::seconds(30);
  Duration WriteTimeout = std::chrono::seconds(30);
  Duration IdleTimeout = std::chrono::seconds(120);
  Duration GracefulTimeout = std::chrono::seconds(5);
  // A request head must arrive within this, and the whole request within ReadTimeout.
  Duration ReadHeaderTimeout = std::chrono::seconds(10);
  // Connections served at once. At the cap a new connection takes the place of the one that has
  // waited longest without a request in its handler; when every place runs a handler it is
  // refused with 503.
  std::size_t MaxConnections = 64;
  // A larger request body is refused with 413 before any of it is read.
  std::size_t MaxBodyBytes = 16 * 1024;
};

// The package default; callers copy it and change what they need.
const ServerConfig& DefaultServerConfig();

using HeaderField = std::pair<std::string, std::string>;

// One request as read from the connection. Handlers get it read-only.
struct Request {
  std::string method;
  std::string target;     // path and query as sent (an absolute-form target's), escapes kept
  std::string raw_path;   // the path part of `target`, escapes kept
  std::string path;       // raw_path with its escapes resolved
  std::string raw_query;  // after "?", without it; empty when none
  std::string host;       // the Host header, or the authority of an absolute-form target
  std::string remote_address;
  int version = 11;  // 10 or 11
  std::vector<HeaderField> headers;
  std::string body;
  // Ends when the client goes away, a write fails, or the server closes the connection.
  base::Context ctx = base::Context::Background();

  // The first header of that name (any case), or empty.
  std::string Header(std::string_view name) const;
  // The first value of the query parameter, or empty (also when the query does not decode).
  std::string Query(std::string_view name) const;
};

// What a handler writes. Used by the request's own thread only.
//
// The status and headers go out with the first Flush or when the handler returns; until then the
// body is kept, so an unflushed response carries Content-Length and a failed page can still become
// a clean error reply. After a Flush the response is chunked.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Replaces (or adds) a header; ignored once the headers are sent.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void AddHeader(std::string_view name, std::string_view value) = 0;
  // The status of the response (200 unless set); ignored once the headers are sent.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body. Fails once a write to the client failed.
  virtual base::Status Write(std::string_view data) = 0;
  // Sends what is written so far.
  virtual base::Status Flush() = 0;
  // Drops a body not yet sent (for an error reply after a failed render). False once sent.
  virtual bool Reset() = 0;
  // Lifts the write deadline of this response (for long-lived event streams only).
  virtual void LiftWriteDeadline() = 0;
  virtual bool HeadersSent() const = 0;
  virtual int Status() const = 0;
};

using Handler = std::function<void(const Request&, ResponseWriter&)>;

// Writes a complete plain-text reply, as error replies do: the text and a line feed.
void WriteError(ResponseWriter& w, int status, std::string_view text);
// A 30x reply with `location` and, for GET and HEAD, a short HTML body linking to it.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

// The local HTTP server service (container service `http`). Thread-safe.
class Service {
 public:
  virtual ~Service() = default;

  // Final: stops a running server (graceful, then forced) and refuses later starts.
  virtual base::Status Close() = 0;
  // The configured address, unchanged.
  virtual std::string GetAddress() const = 0;
  virtual bool IsRunning() = 0;
  // Takes effect for every request dispatched after it returns; a request sees the old or the
  // new handler, never a mix.
  virtual void SetHandler(Handler handler) = 0;
  // Launches the serving task and returns without waiting for the listener. "server is closed",
  // "server is already running".
  virtual base::Status Start(const base::Context& ctx) = 0;
  // Graceful stop within GracefulTimeout, then forced; returns the graceful stop's failure.
  virtual base::Status Stop() = 0;
};

class ServiceImpl;

// `logger` is the provider's; the service adds `service` and `component` "http".
std::shared_ptr<ServiceImpl> NewHttpServer(ServerConfig config, logging::Logger logger);

}  // namespace corvane::http
