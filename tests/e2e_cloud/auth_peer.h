// The device-code endpoints of the fake cloud (tests/peers/fake_device_auth.py) behind a narrow
// interface, so that one translation unit can use them beside the WebSocket fake.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::testing {
class FakeDeviceAuth;
}

namespace corvane::e2e {

class AuthPeer {
 public:
  AuthPeer();
  ~AuthPeer();
  AuthPeer(const AuthPeer&) = delete;
  AuthPeer& operator=(const AuthPeer&) = delete;

  // False when the server did not start (see Error()).
  bool Ok() const { return impl_ != nullptr; }
  const std::string& Error() const { return error_; }
  int Port() const;

  // {"POST /v1/oauth2/device/token": [{"status": 200, "json": {...}}, ...], ...}; a route's last
  // reply repeats. False when the server could not be told.
  bool Script(const nlohmann::json& routes);
  // Requests received on one method and path, in order: {"method", "path", "headers", "body", ...}.
  std::vector<nlohmann::json> RequestsTo(const std::string& method, const std::string& path) const;
  // Waits until `n` requests reached that method and path.
  bool AwaitRequestsTo(const std::string& method, const std::string& path, std::size_t n,
                       std::chrono::milliseconds limit) const;

  // An unsigned three-part token with these claims, as the cloud's tokens look.
  static std::string Jwt(const nlohmann::json& claims);

 private:
  std::unique_ptr<testing::FakeDeviceAuth> impl_;
  std::string error_;
};

}  // namespace corvane::e2e
