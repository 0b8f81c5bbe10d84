// A small blocking HTTP client over libcurl for the device-code endpoints. TLS peers and host
// names are always verified; redirects are not followed.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvane::auth {

// Transport settings beyond the time-out. Production leaves them empty; tests point the client at
// a throw-away CA and at a loopback server that stands in for host:443.
struct HttpOptions {
  std::string ca_file;                  // trust only this CA bundle (PEM) when set
  std::vector<std::string> connect_to;  // libcurl CONNECT_TO entries "HOST:PORT:ADDR:PORT"
};

struct HttpRequest {
  std::string method;  // "POST", "DELETE"
  std::string url;
  // The URL as error texts may show it; set when the URL carries a secret.
  std::optional<std::string> display_url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// One client may serve several requests one after another (a polling run); it is not shared
// between threads.
class HttpClient {
 public:
  HttpClient(std::chrono::milliseconds timeout, HttpOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A reply of any status, or the transport failure in the usual wording:
  //   Post "http://h:p/x": dial tcp 10.0.0.1:8080: connect: connection refused
  //   Post "http://h:p/x": dial tcp: lookup h: no such host
  //   Post "http://h:p/x": dial tcp 10.0.0.1:8080: connect: network is unreachable
  //   Post "http://h:p/x": dial tcp 10.0.0.1:8080: i/o timeout
  //   Post "https://h:443/x": tls: failed to verify certificate: ...
  //   Post "http://h:p/x": request timeout: no complete reply within 30s
  base::Result<HttpResponse> Do(const HttpRequest& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::auth
