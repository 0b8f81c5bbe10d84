// Settings of one cloud-link connection and of the link service; the member initialisers are the
// defaults the managed service passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace corvane::websocket {

struct ConnectionConfig {
  // Deadline of every frame the device writes: messages, pings and the close frame.
  std::chrono::nanoseconds WriteWait = std::chrono::seconds(10);
  // Read deadline, renewed before every read and whenever a ping or pong arrives; twice this is
  // the health monitor's silence limit.
  std::chrono::nanoseconds PongWait = std::chrono::seconds(30);
  std::chrono::nanoseconds PingPeriod = std::chrono::seconds(10);
  // Bound of the whole dial: resolution, TCP connect, TLS and the HTTP upgrade.
  std::chrono::nanoseconds HandshakeTimeout = std::chrono::seconds(5);
  int ReadBufferSize = 4096;
  int WriteBufferSize = 4096;
  // Largest message accepted, in bytes; a longer one ends the connection (close code 1009).
  std::int64_t MaxMessageSize = 262144;

  // Trust anchors for "wss": a PEM file and/or a hashed certificate directory. Both empty means
  // the system store (which honours SSL_CERT_FILE and SSL_CERT_DIR). Verification of the peer and
  // its host name is never turned off.
  std::string CAFile;
  std::string CADir;
};

struct ServiceConfig {
  std::chrono::nanoseconds InitialRetryPeriod = std::chrono::seconds(1);
  std::chrono::nanoseconds MaxRetryPeriod = std::chrono::seconds(30);
  double BackoffMultiplier = 1.5;
  // Failures in a row after which the link gives up; also the circuit breaker's threshold.
  int MaxConsecutiveErrors = 100;
  // Period of the silence check; zero or less turns the health monitor off.
  std::chrono::nanoseconds HealthCheckInterval = std::chrono::seconds(30);
  websocket::ConnectionConfig ConnectionConfig;
  // The circuit breaker's time-out; also the wait after a refused attempt.
  std::chrono::nanoseconds CircuitBreakerTimeout = std::chrono::seconds(300);
};

}  // namespace corvane::websocket
