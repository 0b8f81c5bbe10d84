#include "interfaces/websocket/handlers/handler_test_harness.h"

#include <stdexcept>

#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {
namespace {

using message::Json;
using testing::HandlerCase;
using testing::HandlerHarness;

constexpr di::Key<std::string> kGreeting{"greeting"};

// A family in the form the agent's families take: state and handlers in one struct, services
// looked up by key at each request.
struct SampleHandlers : FamilyBase {
  using FamilyBase::FamilyBase;

  base::Status Echo(const base::Context&, const relay::Request& request, const relay::Response& response) {
    return response.SendSuccess(request.Payload);
  }
  base::Status Greet(const base::Context&, const relay::Request&, const relay::Response& response) {
    auto greeting = Lookup(kGreeting);
    if (!greeting) return response.SendError("SERVICE_UNAVAILABLE", greeting.error().Message());
    return response.SendSuccess(Json{{"greeting", **greeting}});
  }
  base::Status Throw(const base::Context&, const relay::Request&, const relay::Response&) {
    throw std::runtime_error("kaboom");
  }
  // Answers an event with an event to the caller's web session.
  base::Status Ping(const base::Context&, const relay::EventRequest& event) {
    auto r = router.lock();
    if (!r) return base::Fail("router is gone");
    return r->SendEvent("test.pong", event.Payload, event.SessionID);
  }
};

void RegisterSample(MessageRouter& router) {
  auto family = std::make_shared<SampleHandlers>(router);
  ASSERT_TRUE(BindRequest(router.Relay(), "test.echo", family, &SampleHandlers::Echo));
  ASSERT_TRUE(BindRequest(router.Relay(), "test.greet", family, &SampleHandlers::Greet));
  ASSERT_TRUE(BindRequest(router.Relay(), "test.throw", family, &SampleHandlers::Throw));
  BindEvent(router.Relay(), "test.ping", family, &SampleHandlers::Ping);
}

TEST(HandlerHarnessTest, SampleFamilyCases) {
  MessageRouterOptions options;
  options.families.push_back(&RegisterSample);
  HandlerHarness h(options);
  auto publish = [](const char* text) {
    return [text](HandlerHarness& harness) {
      harness.Container()->Singleton(kGreeting, std::make_shared<std::string>(text));
    };
  };
  h.RunCases({
      {"echo keeps the payload as it came",
       "test.echo",
       Json::parse(R"({"a":"x","b":[true,null,2.5]})"),
       nullptr,
       {Json::parse(
           R"({"type":"response","action":"test.echo","payload":{"a":"x","b":[true,null,2.5]},"source":"device","session_id":"web-1","reply_to":"req-1"})")}},
      {"a missing service is the handler's own error",
       "test.greet",
       std::nullopt,
       nullptr,
       {Json::parse(
           R"({"type":"error","action":"test.greet","source":"device","session_id":"web-1","error":{"code":"SERVICE_UNAVAILABLE","message":"service not available: greeting: service not registered: greeting"},"reply_to":"req-1"})")}},
      {"the seeded service answers",
       "test.greet",
       Json::object(),
       publish("hello"),
       {Json::parse(
           R"({"type":"response","action":"test.greet","payload":{"greeting":"hello"},"source":"device","session_id":"web-1","reply_to":"req-1"})")}},
      {"an exception is INTERNAL_ERROR",
       "test.throw",
       std::nullopt,
       nullptr,
       {Json::parse(
           R"({"type":"error","action":"test.throw","source":"device","session_id":"web-1","error":{"code":"INTERNAL_ERROR","message":"Internal error"},"reply_to":"req-1"})")}},
      {"an unknown action",
       "no.such",
       std::nullopt,
       nullptr,
       {Json::parse(
           R"({"type":"error","action":"no.such","source":"device","session_id":"web-1","error":{"code":"INVALID_REQUEST","message":"Unknown action \"no.such\""},"reply_to":"req-1"})")}},
      {"an event gets no reply but may raise events",
       "test.ping",
       Json{{"n", 1}},
       nullptr,
       {Json::parse(
           R"({"type":"event","action":"test.pong","payload":{"n":1},"source":"device","session_id":"web-1"})")},
       true},
      {"an unknown event is dropped", "no.such.event", std::nullopt, nullptr, {}, true},
  });
}

}  // namespace
}  // namespace corvane::handlers
