// The agent as a subprocess against the fake cloud on loopback: a private HOME (XDG directories,
// keyring) in a temporary directory, the fake systemctl first on PATH, the device-code fake behind
// the WebSocket fake's port (both are reached through CORVANE_API_HOST and CORVANE_API_PORT), and
// helpers to speak the envelope protocol from the cloud's side.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth_peer.h"
#include "peers/fake_cloud.h"
#include "support/subprocess.h"

namespace corvane::e2e {

using json = nlohmann::json;

// A cloud-issued access token: unsigned, with `iat` and `exp` claims and a distinguishing `tag`.
std::string CloudToken(std::int64_t issued_at, const std::string& tag, std::int64_t lifetime = 3600);
std::int64_t UnixNow();

// A login reply of the token and refresh endpoints.
json Granted(const std::string& access, const std::string& refresh, int expires_in = 3600);
json Reply(int status, json body);

class AgentCloud {
 public:
  // `agent` is the executable to run; with `verbose` it runs at debug level.
  explicit AgentCloud(std::string agent, bool verbose = true);
  ~AgentCloud();
  AgentCloud(const AgentCloud&) = delete;
  AgentCloud& operator=(const AgentCloud&) = delete;

  // Empty when both fakes are up; otherwise why not.
  std::string Problem() const;

  AuthPeer& Auth() { return auth_; }
  testing::FakeCloud& Cloud() { return *cloud_; }
  std::uint16_t Port() const { return port_; }
  // The agent's local web UI port.
  int HttpPort() const { return std::stoi(http_port_); }

  // Ends the fake cloud: every connection drops and the port refuses connections.
  void StopCloud();
  // A new fake cloud on the same port, accepting `token`; false when the port could not be had.
  bool StartCloud(const std::string& token);

  // Stores a login in the device's keyring, as a completed device-code login leaves it.
  bool SeedLogin(const std::string& access, const std::string& refresh,
                 std::chrono::seconds lifetime = std::chrono::hours(1));
  // A keyring entry ("jwt_access_token", ...); nullopt when absent or unreadable.
  std::optional<std::string> Stored(const std::string& key) const;

  testing::ProcessOptions Options(std::vector<std::string> args) const;
  // Runs the agent (no command: the service itself).
  std::unique_ptr<testing::Process> StartAgent();
  // Runs a command (e.g. {"login"}) to its end.
  testing::ProcessResult RunCommand(std::vector<std::string> args,
                                    std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  std::string SystemctlCalls() const;
  const std::string& Home() const { return home_; }

 private:
  std::string agent_;
  bool verbose_;
  testing::TempDir root_;
  std::string home_;
  std::string bin_;
  std::string http_port_;
  AuthPeer auth_;
  std::unique_ptr<testing::FakeCloud> cloud_;
  std::uint16_t port_ = 0;
};

// The cloud's side of the envelope protocol over one accepted session.
class CloudLink {
 public:
  explicit CloudLink(std::shared_ptr<testing::FakeSession> session) : session_(std::move(session)) {}

  testing::FakeSession& Session() { return *session_; }

  // Sends a "request" envelope; returns its request id.
  std::string Request(const std::string& action, const json& payload, const std::string& session_id = "");
  // The next received envelope answering `request_id` ("response" or "error"); envelopes for other
  // requests are kept for later calls. nullopt at the limit.
  std::optional<json> AwaitReply(const std::string& request_id,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sends an "event" envelope from the cloud.
  void Event(const std::string& action, const json& payload, const std::string& session_id = "");
  // The next received "event" envelope of `action`, kept apart like replies.
  std::optional<json> AwaitEvent(const std::string& action,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next received envelope that `match` accepts; the others are kept for later calls.
  std::optional<json> Await(const std::function<bool(const json&)>& match, std::chrono::milliseconds limit);
  // Sends `n` test.echo requests, `window` in flight at most, and waits for every reply; the
  // number of replies that came back with their payload. With `sessions`, the requests go to that
  // many web sessions, the first `window` in turn and each later one to the session just answered.
  int EchoMany(int n, int window, std::chrono::milliseconds limit, int sessions = 0);

 private:
  std::shared_ptr<testing::FakeSession> session_;
  std::vector<json> pending_;
  int next_id_ = 0;
};

// Resident set of a process in KiB (/proc/<pid>/status VmRSS); 0 when unknown.
long ResidentKiB(int pid);

// Polls `pred` until it holds or `limit` passes.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit);

}  // namespace corvane::e2e
