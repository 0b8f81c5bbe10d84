#include "auth_peer.h"

#include <exception>
#include <thread>

#include "peers/fake_device_auth.h"

namespace corvane::e2e {

AuthPeer::AuthPeer() {
  try {
    impl_ = std::make_unique<testing::FakeDeviceAuth>();
  } catch (const std::exception& e) {
    error_ = e.what();
  }
}

AuthPeer::~AuthPeer() = default;

int AuthPeer::Port() const { return impl_ ? impl_->Port() : 0; }

bool AuthPeer::Script(const nlohmann::json& routes) {
  if (!impl_) return false;
  try {
    impl_->Script(routes);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<nlohmann::json> AuthPeer::RequestsTo(const std::string& method, const std::string& path) const {
  if (!impl_) return {};
  try {
    return impl_->RequestsTo(method, path);
  } catch (const std::exception&) {
    return {};
  }
}

bool AuthPeer::AwaitRequestsTo(const std::string& method, const std::string& path, std::size_t n,
                               std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (RequestsTo(method, path).size() >= n) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string AuthPeer::Jwt(const nlohmann::json& claims) { return testing::MakeJwt(claims); }

}  // namespace corvane::e2e
