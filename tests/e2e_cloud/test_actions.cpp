// Request actions that exist only in the test build of the agent, registered on every message
// router through the extra-family hook:
//   "test.echo"  answers with the request's payload as it came;
//   "test.slow"  answers {"slept_ms": N} after N milliseconds (payload "sleep_ms", default 31000),
//                without looking at its scope, like a handler stuck in a blocking call.
#include <chrono>
#include <optional>
#include <thread>

#include "interfaces/websocket/handlers/message_router.h"

namespace {

using corvane::base::Context;
using corvane::base::Status;
using corvane::relay::Request;
using corvane::relay::Response;

constexpr std::int64_t kDefaultSleepMs = 31000;

Status Echo(const Context&, const Request& request, const Response& response) {
  return response.SendSuccess(request.Payload);
}

Status Slow(const Context&, const Request& request, const Response& response) {
  std::int64_t sleep_ms = kDefaultSleepMs;
  if (request.Payload && request.Payload->is_object()) {
    auto it = request.Payload->find("sleep_ms");
    if (it != request.Payload->end() && it->is_number_integer()) sleep_ms = it->get<std::int64_t>();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
  return response.SendSuccess(corvane::message::Json{{"slept_ms", sleep_ms}});
}

[[maybe_unused]] const bool kRegistered = [] {
  corvane::handlers::AddHandlerFamily([](corvane::handlers::MessageRouter& router) {
    auto& relay = router.Relay();
    for (auto [action, handler] : {std::pair{"test.echo", &Echo}, std::pair{"test.slow", &Slow}}) {
      if (auto st = relay.HandleRequest(action, handler); !st) {
        router.Logger()
            .WithError(st.error())
            .WithField("action", action)
            .Error("Failed to register test action");
      }
    }
  });
  return true;
}();

}  // namespace
