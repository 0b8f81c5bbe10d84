// Request actions that exist only in the test build of the agent, registered on every message
// router through this build's definition of RegisterBuildFamilies:
//   "test.echo"  answers with the request's payload as it came;
//   "test.slow"  answers {"slept_ms": N} after N milliseconds (payload "sleep_ms", default 31000),
//                without looking at its scope, like a handler stuck in a blocking call.
#include <chrono>
#include <optional>
#include <thread>

#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

constexpr std::int64_t kDefaultSleepMs = 31000;

struct TestHandlers : FamilyBase {
  using FamilyBase::FamilyBase;

  base::Status Echo(const base::Context&, const relay::Request& request, const relay::Response& response) {
    return response.SendSuccess(request.Payload);
  }

  base::Status Slow(const base::Context&, const relay::Request& request, const relay::Response& response) {
    std::int64_t sleep_ms = kDefaultSleepMs;
    if (request.Payload && request.Payload->is_object()) {
      auto it = request.Payload->find("sleep_ms");
      if (it != request.Payload->end() && it->is_number_integer()) sleep_ms = it->get<std::int64_t>();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    return response.SendSuccess(message::Json{{"slept_ms", sleep_ms}});
  }
};

}  // namespace

void RegisterBuildFamilies(MessageRouter& router) {
  auto family = std::make_shared<TestHandlers>(router);
  for (auto [action, handler] :
       {std::pair{"test.echo", &TestHandlers::Echo}, std::pair{"test.slow", &TestHandlers::Slow}}) {
    if (auto st = BindRequest(router.Relay(), action, family, handler); !st) {
      router.Logger()
          .WithError(st.error())
          .WithField("action", action)
          .Error("Failed to register test action");
    }
  }
}

}  // namespace corvane::handlers
