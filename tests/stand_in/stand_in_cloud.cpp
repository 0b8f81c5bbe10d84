// The cloud on loopback for a developer's agent (scripts/run): the tests' device-code fake, which
// approves every device code at once and rotates refresh tokens, behind the tests' WebSocket fake,
// which accepts any bearer token. Plain HTTP and "ws" on 127.0.0.1 only: the agent speaks TLS only
// to port 443. Prints "READY <port>" once it listens, then a line per event; ends on SIGINT or
// SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "peers/fake_cloud.h"
#include "peers/fake_device_auth.h"

namespace {

using corvane::testing::FakeSession;
using nlohmann::json;

volatile sig_atomic_t g_stop = 0;

void OnStop(int) { g_stop = 1; }

constexpr const char* kRefreshToken = "rt-stand-in";
constexpr int kLifetime = 3600;

std::string AccessToken() {
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return corvane::testing::MakeJwt(
      {{"iat", now}, {"exp", now + kLifetime}, {"device_id", "stand-in-device"}});
}

// What the agent sent, without payloads (they may carry secrets).
std::string Describe(const FakeSession::Message& m) {
  if (m.binary) return "a binary message";
  auto envelope = json::parse(m.data, nullptr, false);
  if (!envelope.is_object()) return "a message that is not JSON";
  return envelope.value("type", "?") + " " + envelope.value("action", "?");
}

int Run(std::uint16_t port) {
  corvane::testing::FakeDeviceAuth auth;
  auth.Script({{"POST /v1/oauth2/device/code",
                {{{"status", 200},
                  {"json",
                   {{"device_code", "stand-in-device-code"},
                    {"user_code", "STAND-IN"},
                    {"verification_uri", "http://127.0.0.1/approved-by-the-stand-in-cloud"},
                    {"expires_in", 900},
                    {"interval", 1}}}}}},
               {"POST /v1/oauth2/device/token",
                {{{"status", 200},
                  {"json",
                   {{"access_token", AccessToken()},
                    {"refresh_token", kRefreshToken},
                    {"token_type", "Bearer"},
                    {"expires_in", kLifetime}}}}}},
               {"POST /v1/oauth2/device/revoke", {{{"status", 200}, {"json", json::object()}}}},
               {"DELETE /v1/oauth2/device/*", {{{"status", 200}, {"json", json::object()}}}}});
  auth.Rotation({kRefreshToken}, kLifetime);

  corvane::testing::FakeCloudOptions options;
  options.token = "";  // any bearer token
  options.port = port;
  options.http_backend_port = static_cast<std::uint16_t>(auth.Port());
  corvane::testing::FakeCloud cloud(options);
  if (!cloud.Ok()) {
    std::cerr << "stand-in cloud: cannot listen on 127.0.0.1:" << port << ": " << cloud.Error() << "\n";
    return 1;
  }
  std::cout << "READY " << cloud.Port() << std::endl;

  std::vector<std::shared_ptr<FakeSession>> sessions;
  while (g_stop == 0) {
    auto session = cloud.NextSession(std::chrono::milliseconds(200));
    std::erase_if(sessions, [](const auto& s) {
      if (!s->Ended()) return false;
      std::cout << "stand-in cloud: agent disconnected" << std::endl;
      return true;
    });
    if (!session) continue;
    std::cout << "stand-in cloud: agent connected" << std::endl;
    session->SetHandler([](const FakeSession::Message& m) {
      std::cout << "stand-in cloud: agent sent " << Describe(m) << std::endl;
    });
    sessions.push_back(std::move(session));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < 0 || value > 65535) {
        std::cerr << "stand-in cloud: --port takes a number from 0 to 65535\n";
        return 2;
      }
      port = static_cast<std::uint16_t>(value);
    } else {
      std::cerr << "usage: corvane-stand-in-cloud [--port N]   (0, the default: any free port)\n";
      return 2;
    }
  }
  struct sigaction action {};
  action.sa_handler = OnStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  try {
    return Run(port);
  } catch (const std::exception& e) {
    std::cerr << "stand-in cloud: " << e.what() << "\n";
    return 1;
  }
}
