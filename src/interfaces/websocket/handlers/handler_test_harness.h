// The shared harness of handler tests: a real container and message router over the capturing
// connection of sdk/message, and cases as rows of {action, payload, seed, expected envelopes}.
//
//   HandlerHarness h;
//   h.RunCases({
//       {"echo", "test.echo", Json{{"a", 1}}, nullptr,
//        {Json::parse(R"({"type":"response","action":"test.echo",...})")}},
//   });
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "domain/session/web_session.h"
#include "domain/session/webrtc_session_manager.h"
#include "infrastructure/di/container.h"
#include "infrastructure/di/keys.h"
#include "interfaces/websocket/handlers/message_router.h"
#include "message/envelope.h"
#include "message/message_testing.h"

namespace corvane::handlers::testing {

class HandlerHarness;

// One dispatch and everything the device sends for it. `seed` prepares the harness first (publish
// services or fakes in the container, fill a store); `expected` is every envelope sent, in order,
// compared as JSON values.
struct HandlerCase {
  std::string name;
  std::string action;
  std::optional<message::Json> payload;  // nullopt: the envelope has no payload key
  std::function<void(HandlerHarness&)> seed;
  std::vector<message::Json> expected;
  bool event = false;  // dispatch as an event instead of a request
  std::string session_id = "web-1";
  std::string request_id = "req-1";
};

// Not thread-safe; one per test. The router is built at the first dispatch, after the seeds of
// the cases before it, so a family sees the services published by then.
class HandlerHarness {
 public:
  // "web-1", the cases' default caller, is a browser the registry knows with the role "editor"
  // (a caller it does not know is a viewer), unless a test publishes a registry of its own.
  explicit HandlerHarness(MessageRouterOptions options = {}) : options_(std::move(options)) {
    container_->Singleton(di::kMessageClient, client_);
    auto sessions =
        std::make_shared<session::DefaultWebSessionManager>(log_.Logger(), [](const logging::Logger& logger) {
          session::WebRTCSessionManagerOptions o;
          o.peer_connection_config = media::webrtc::PeerConnectionConfig{};
          return session::NewWebRTCSessionManager(logger, o);
        });
    sessions->CreateSession("web-1", "editor");
    container_->Singleton(di::kWebSessionManager,
                          std::static_pointer_cast<session::WebSessionManager>(sessions));
  }

  std::shared_ptr<di::Container> Container() const { return container_; }
  message::testing::FakeConnection& Connection() { return *conn_; }
  message::testing::LogRecorder& Log() { return log_; }
  // The router, built on first use; null (with a test failure) when it cannot be built.
  std::shared_ptr<MessageRouter> Router() {
    if (!router_) {
      auto built = NewMessageRouter(log_.Logger(), container_, options_);
      EXPECT_TRUE(built.has_value()) << built.error().Message();
      if (built) router_ = *built;
    }
    return router_;
  }

  // The managed services' stop and start around a relink. StopLink closes the published client
  // (and its connection); the router stays, as after a stop. StartLink publishes a new client over
  // a new connection, which Connection() returns from then on, and drops the router, so the next
  // dispatch builds a new one over the new client; it returns the old connection.
  void StopLink() { (void)client_->Close(); }
  std::shared_ptr<message::testing::FakeConnection> StartLink() {
    auto old = std::exchange(conn_, std::make_shared<message::testing::FakeConnection>());
    client_ = message::NewClient(log_.MessageLogger(), conn_, "device", std::nullopt);
    (void)container_->Set(di::kMessageClient, client_);
    router_.reset();
    return old;
  }

  // Dispatches one envelope and returns what was sent for it: at least `want` envelopes (waiting
  // up to 10 s for late ones), then whatever else arrived by then.
  std::vector<message::Json> Dispatch(const HandlerCase& c, std::size_t want) {
    const std::size_t before = conn_->Sent().size();
    message::Json frame = {
        {"type", c.event ? "event" : "request"}, {"action", c.action}, {"source", "cloud"}};
    if (!c.event) frame["request_id"] = c.request_id;
    if (!c.session_id.empty()) frame["session_id"] = c.session_id;
    if (c.payload) frame["payload"] = *c.payload;
    auto envelope = message::UnmarshalMessage(frame.dump());
    EXPECT_TRUE(envelope.has_value()) << envelope.error().Message();
    if (auto router = Router(); router && envelope) (void)router->ProcessMessage(*envelope);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto sent = conn_->Sent();
    while (sent.size() < before + want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      sent = conn_->Sent();
    }
    std::vector<message::Json> out;
    for (std::size_t i = before; i < sent.size(); ++i) out.push_back(message::Json::parse(sent[i]));
    return out;
  }

  void Run(const HandlerCase& c) {
    SCOPED_TRACE(c.name);
    if (c.seed) c.seed(*this);
    auto sent = Dispatch(c, c.expected.size());
    EXPECT_EQ(message::Json(sent), message::Json(c.expected));
  }

  void RunCases(const std::vector<HandlerCase>& cases) {
    for (const auto& c : cases) Run(c);
  }

 private:
  MessageRouterOptions options_;
  message::testing::LogRecorder log_;
  std::shared_ptr<message::testing::FakeConnection> conn_ =
      std::make_shared<message::testing::FakeConnection>();
  std::shared_ptr<message::Client> client_ =
      message::NewClient(log_.MessageLogger(), conn_, "device", std::nullopt);
  std::shared_ptr<di::Container> container_ = di::NewContainer(log_.Logger());
  std::shared_ptr<MessageRouter> router_;
};

}  // namespace corvane::handlers::testing
