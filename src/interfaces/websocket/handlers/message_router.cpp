#include "interfaces/websocket/handlers/message_router.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "domain/session/web_session.h"
#include "infrastructure/di/keys.h"
#include "interfaces/websocket/handlers/handler_family.h"
#include "interfaces/websocket/handlers/terminal_handlers.h"

namespace corvane::handlers {

namespace {

// The scope key of the web session; no other code writes it.
constexpr std::string_view kWebSessionKey = "corvane.handlers.web_session";

std::mutex& FamiliesMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Never destroyed: routers may be built while the process exits.
std::vector<HandlerFamily>& Families() {
  static auto* families = new std::vector<HandlerFamily>();
  return *families;
}

std::vector<HandlerFamily> CopyFamilies() {
  std::lock_guard lock(FamiliesMu());
  return Families();
}

// The hand-over of one handler's result: written once by the handler's task, which never waits
// on it, and read by the dispatch that may have stopped waiting.
class ResultSlot : public std::enable_shared_from_this<ResultSlot> {
 public:
  void Put(base::Status status) {
    {
      std::lock_guard lock(mu_);
      result_.emplace(std::move(status));
    }
    cv_.notify_all();
  }

  // The result, or nothing when `scope` ended first. A result that is already there wins.
  std::optional<base::Status> WaitWithin(const base::Context& scope) {
    // The scope may run this on its own thread after RemoveOnDone, so it holds the slot weakly.
    const auto wake = scope.OnDone([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        { std::lock_guard lock(self->mu_); }
        self->cv_.notify_all();
      }
    });
    std::optional<base::Status> out;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return result_.has_value() || scope.Done(); });
      out = result_;
    }
    scope.RemoveOnDone(wake);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Status> result_;
};

// Runs a request handler, containing an exception as an "INTERNAL_ERROR" reply and an error result.
base::Status RunHandler(const relay::ActionHandler& handler, const base::Context& ctx,
                        const relay::Request& request, const relay::Response& response,
                        const logging::Logger& logger) {
  std::string what;
  try {
    return handler(ctx, request, response);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  base::Error err(fmt::format("request handler panicked: {}", what));
  logger.WithError(err)
      .WithFields({{"action", request.Action}, {"request_id", request.RequestID}})
      .Error("Request handler panicked");
  if (auto st = response.SendError("INTERNAL_ERROR", "Internal error"); !st) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{} (and the error reply failed: {})", err.Message(), st.error().Message()), err));
  }
  return base::Fail(err);
}

std::string_view TypeName(const message::Envelope& envelope) {
  switch (envelope.index()) {
    case 0:
      return "message.RequestMessage";
    case 1:
      return "message.ResponseMessage";
    case 2:
      return "message.EventMessage";
    default:
      return "message.ErrorMessage";
  }
}

}  // namespace

base::Context WithSession(const base::Context& ctx, std::shared_ptr<session::WebSession> web_session) {
  return base::Context::WithValue(ctx, std::string(kWebSessionKey), std::move(web_session));
}

std::shared_ptr<session::WebSession> SessionFromContext(const base::Context& ctx) {
  const auto* web_session = ctx.ValueAs<std::shared_ptr<session::WebSession>>(kWebSessionKey);
  return web_session ? *web_session : nullptr;
}

void AddHandlerFamily(HandlerFamily family) {
  if (!family) return;
  std::lock_guard lock(FamiliesMu());
  Families().push_back(std::move(family));
}

MessageRouter::MessageRouter(logging::Logger logger, std::shared_ptr<di::Container> container,
                             std::shared_ptr<message::Client> client, MessageRouterOptions options)
    : logger_(logger.WithField("component", "message_router")),
      container_(container),
      client_(std::move(client)),
      router_(relay::NewRouter(logger)),
      options_(options),
      lifetime_(base::Context::Background()) {
  std::tie(lifetime_, end_lifetime_) = base::Context::WithCancel(base::Context::Background());
}

MessageRouter::~MessageRouter() {
  end_lifetime_();
  // A handler stuck past the bound holds what it uses and finishes by itself.
  if (!requests_.Stop(kHandlerJoinBound)) requests_.Abandon();
}

base::Result<std::shared_ptr<MessageRouter>> NewMessageRouter(logging::Logger logger,
                                                              std::shared_ptr<di::Container> container,
                                                              MessageRouterOptions options) {
  if (!container) return base::Fail("failed to get message client: no service container");
  auto client = container->Get(di::kMessageClient);
  if (!client) return base::Fail(base::Wrap(client.error(), "failed to get message client"));
  if (!*client) return base::Fail("failed to get message client: messageClient is empty");

  auto router =
      std::make_shared<MessageRouter>(std::move(logger), std::move(container), std::move(*client), options);
  router->configureMiddleware();
  router->registerAllHandlers();
  // This build's own, the process-wide ones, then this router's.
  std::vector<HandlerFamily> families{&RegisterBuildFamilies};
  std::ranges::copy(CopyFamilies(), std::back_inserter(families));
  std::ranges::copy(options.families, std::back_inserter(families));
  for (const HandlerFamily& family : families) {
    if (!family) continue;
    try {
      family(*router);
    } catch (const std::exception& e) {
      return base::Fail(fmt::format("failed to register handler family: {}", e.what()));
    } catch (...) {
      return base::Fail("failed to register handler family: unknown exception");
    }
  }
  return router;
}

base::Status MessageRouter::ProcessMessage(const message::Envelope& envelope) {
  if (const auto* request = std::get_if<message::RequestMessage>(&envelope)) {
    logger_
        .WithFields({{"type", "request"},
                     {"action", request->Action},
                     {"source", request->Source},
                     {"request_id", request->RequestID},
                     {"session_id", request->SessionID}})
        .Infof("Received {} request", request->Action);
    return router_->ProcessRequest(*request, client_);
  }
  if (const auto* event = std::get_if<message::EventMessage>(&envelope)) {
    logger_
        .WithFields({{"type", "event"},
                     {"action", event->Action},
                     {"source", event->Source},
                     {"session_id", event->SessionID}})
        .Infof("Received {} event", event->Action);
    return router_->ProcessEvent(*event);
  }
  const std::string_view type_name = TypeName(envelope);
  logger_.WithField("message_type", type_name).Error("Unknown message type received");
  return base::Fail(fmt::format("unsupported message type: {}", type_name));
}

base::Status MessageRouter::SendEvent(const std::string& action, std::optional<message::Json> payload,
                                      const std::string& session_id) {
  logger_.WithFields({{"type", "event"}, {"action", action}, {"session_id", session_id}})
      .Infof("Sending {} event", action);
  if (!payload) payload.emplace(nullptr);
  auto st = client_->SendEvent(action, std::move(payload), session_id);
  if (!st) {
    logger_.WithError(st.error())
        .WithFields({{"action", action}, {"session_id", session_id}})
        .Errorf("Failed to send {} event", action);
  }
  return st;
}

base::Status MessageRouter::ListenForMessages(const base::Context& ctx) {
  logger_.Info("Starting message listener");
  auto queue = client_->ReadMessage();
  for (;;) {
    auto envelope = queue->Receive(ctx);
    if (!envelope) {
      if (ctx.Done()) {
        logger_.Info("Context cancelled, stopping message listener");
      } else {
        logger_.Info("Message channel closed, stopping listener");
      }
      return base::Ok();
    }
    if (auto st = ProcessMessage(*envelope); !st) {
      logger_.WithError(st.error()).Error("Failed to process message");
    }
  }
}

base::Status MessageRouter::Close() {
  logger_.Info("Closing message router");
  CleanupAllTerminalSessions();
  return base::Ok();
}

// Installed before any family registers, so every action is wrapped. The last installed runs
// first: session look-up, then the deadline, then the handler.
void MessageRouter::configureMiddleware() {
  router_->UseRequestMiddleware(deadlineMiddleware());
  router_->UseRequestMiddleware(sessionMiddleware());
  router_->UseEventMiddleware(eventSessionMiddleware());
  logger_.Debug("Middleware configured");
}

// Runs the handler on the router's worker pool and waits for it up to the request timeout. At the
// limit the caller is answered "TIMEOUT"; the handler is not stopped (its scope ends), and whatever
// it sends later still goes out. The task holds what the handler uses (the bound handler with its
// family, the request, the response), not the router.
relay::Middleware MessageRouter::deadlineMiddleware() {
  return [weak = weak_from_this(), timeout = options_.request_timeout,
          logger = logger_](relay::ActionHandler next) -> relay::ActionHandler {
    auto handler = std::make_shared<const relay::ActionHandler>(std::move(next));
    return [weak, timeout, logger, handler](const base::Context& ctx, const relay::Request& request,
                                            const relay::Response& response) -> base::Status {
      auto scope = base::Context::WithTimeout(ctx, timeout);
      const base::Context task_ctx = scope.first;
      auto slot = std::make_shared<ResultSlot>();
      bool started = false;
      std::optional<base::Context> lifetime;
      if (auto self = weak.lock()) {
        lifetime = self->lifetime_;
        started = self->requests_.Post("request " + request.Action, [handler, task_ctx, request, response,
                                                                     slot, logger](const base::Context&) {
          slot->Put(RunHandler(*handler, task_ctx, request, response, logger));
        });
      }
      if (!started) {
        scope.second();
        base::Error err(fmt::format("failed to start request handler: {}",
                                    lifetime ? "cannot start task request " + request.Action
                                             : std::string("message router is gone")));
        logger.WithError(err).WithField("action", request.Action).Error("Failed to start request handler");
        if (auto st = response.SendError("INTERNAL_ERROR", "Internal error"); !st) return st;
        return base::Fail(err);
      }

      // A stopped router ends the handler's scope too, so the wait below never outlives it.
      const std::uint64_t on_stop = lifetime->OnDone(scope.second);
      // Waiting on the scope itself means the handler sees "deadline exceeded" at the limit.
      std::optional<base::Status> result = slot->WaitWithin(task_ctx);
      lifetime->RemoveOnDone(on_stop);
      scope.second();
      if (result) return std::move(*result);
      if (lifetime->Done()) {
        logger.WithFields({{"action", request.Action}, {"request_id", request.RequestID}})
            .Warn("Message router stopped while a request was running");
        return base::Fail("message router stopped");
      }

      logger.WithFields({{"action", request.Action}, {"request_id", request.RequestID}, {"timeout", timeout}})
          .Warn("Request timed out");
      return response.SendError("TIMEOUT", "Request timed out");
    };
  };
}

std::shared_ptr<session::WebSession> MessageRouter::existingSession(const std::string& session_id) const {
  if (session_id.empty()) return nullptr;
  auto container = container_.lock();
  if (!container) return nullptr;
  auto manager = container->Get(di::kWebSessionManager);
  if (!manager || !*manager) return nullptr;
  return (*manager)->GetExistingSession(session_id);
}

// Middlewares run on the dispatching listener while the router is alive, so they hold it weakly.
relay::Middleware MessageRouter::sessionMiddleware() {
  return [weak = weak_from_this()](relay::ActionHandler next) -> relay::ActionHandler {
    return [weak, next = std::move(next)](const base::Context& ctx, const relay::Request& request,
                                          const relay::Response& response) -> base::Status {
      auto self = weak.lock();
      if (auto web_session = self ? self->existingSession(request.SessionID) : nullptr) {
        return next(WithSession(ctx, std::move(web_session)), request, response);
      }
      return next(ctx, request, response);
    };
  };
}

relay::EventMiddleware MessageRouter::eventSessionMiddleware() {
  return [weak = weak_from_this()](relay::EventHandler next) -> relay::EventHandler {
    return [weak, next = std::move(next)](const base::Context& ctx,
                                          const relay::EventRequest& event) -> base::Status {
      auto self = weak.lock();
      if (auto web_session = self ? self->existingSession(event.SessionID) : nullptr) {
        return next(WithSession(ctx, std::move(web_session)), event);
      }
      return next(ctx, event);
    };
  };
}

void MessageRouter::registerAllHandlers() {
  registerAuthHandlers();
  registerMediaSourceHandlers();
  registerMediaDestinationHandlers();
  registerMediaRouteHandlers();
  registerMediaStreamHandlers();
  registerWebRTCHandlers();
  registerMAVLinkConfigHandlers();
  registerMAVLinkConnectionHandlers();
  registerNetworkHandlers();
  registerModemHandlers();
  registerCameraHandlers();
  registerLocalCameraHandlers();
  // Bound by the router itself (handleSuggestNetworkConfiguration), not by a family.
  BindUnavailable(*this, {{"network.suggest_configuration"}});
  registerSystemHandlers();
  registerTerminalHandlers();
  logger_.Info("All application handlers registered");
}

}  // namespace corvane::handlers
