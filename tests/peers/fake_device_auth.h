// Test side of tests/peers/fake_device_auth.py: starts the fake device-code server on loopback,
// scripts its replies and reads back what the device sent. Also throw-away TLS material.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::testing {

class Process;

struct DeviceAuthCertificates {
  std::string ca_cert;      // PEM of the throw-away CA
  std::string server_cert;  // signed by it, for `dns_name` (and 127.0.0.1)
  std::string server_key;
};

// Made with the openssl command-line tool in `dir`; throws std::runtime_error on failure.
DeviceAuthCertificates MakeDeviceAuthCertificates(const std::string& dir,
                                                  const std::string& dns_name = "localhost");

// An unsigned three-part token ("alg": "none") with these claims, as the cloud's tokens look.
std::string MakeJwt(const nlohmann::json& claims);

class FakeDeviceAuth {
 public:
  // Plain HTTP, or HTTPS when a certificate is given. Throws std::runtime_error when it cannot start.
  explicit FakeDeviceAuth(const std::string& tls_cert = "", const std::string& tls_key = "");
  ~FakeDeviceAuth();

  int Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }

  // {"POST /v1/oauth2/device/token": [{"status": 200, "json": {...}}, ...], ...}
  void Script(const nlohmann::json& routes);
  // Refresh-token rotation: each valid token may be spent once; any other gets 401.
  void Rotation(const std::vector<std::string>& valid, int expires_in = 3600);
  void Reset();

  // Every request so far: {"method", "path", "headers": [[name, value]...], "body", "time"}.
  nlohmann::json Requests() const;
  // Those to one method and path.
  std::vector<nlohmann::json> RequestsTo(const std::string& method, const std::string& path) const;
  // Waits until at least `n` requests have arrived; false at the limit.
  bool AwaitRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // A header's value in a recorded request ("" when absent).
  static std::string Header(const nlohmann::json& request, const std::string& name);

 private:
  std::string Control(const std::string& method, const std::string& path, const std::string& body) const;

  std::unique_ptr<Process> process_;
  int port_ = 0;
  int control_port_ = 0;
};

}  // namespace corvane::testing
