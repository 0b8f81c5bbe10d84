#include "interfaces/websocket/handlers/message_router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "base/task.h"
#include "domain/session/web_session.h"
#include "infrastructure/di/keys.h"
#include "message/message_testing.h"
#include "support/thread_limit.h"

namespace corvane::handlers {
namespace {

using namespace std::chrono_literals;
using message::testing::FakeConnection;
using message::testing::LogRecorder;

class FakeWebSession : public session::WebSession {
 public:
  explicit FakeWebSession(std::string id) : id_(std::move(id)) {}
  base::Status Close() override { return base::Ok(); }
  base::Status CloseWebRTCSession(const std::string&) override { return base::Fail("session not found"); }
  base::Result<std::shared_ptr<session::WebRTCSession>> CreateWebRTCSession() override {
    return base::Fail("not supported");
  }
  std::string GetID() const override { return id_; }
  std::string GetUserRole() const override { return "operator"; }
  base::Result<std::shared_ptr<session::WebRTCSession>> GetWebRTCSession(const std::string&) override {
    return base::Fail("session not found");
  }
  base::Result<std::vector<std::shared_ptr<session::WebRTCSession>>> ListWebRTCSessions() override {
    return std::vector<std::shared_ptr<session::WebRTCSession>>{};
  }

 private:
  std::string id_;
};

// Holds a fixed set of web sessions and records where look-ups happen; creating one is a fault here.
class FakeWebSessionManager : public session::WebSessionManager {
 public:
  void Add(const std::string& id) {
    std::lock_guard lock(mu_);
    sessions_[id] = std::make_shared<FakeWebSession>(id);
  }
  std::vector<std::thread::id> LookupThreads() const {
    std::lock_guard lock(mu_);
    return lookup_threads_;
  }
  int Creates() const { return creates_; }

  base::Status CloseSession(const std::string&) override { return base::Fail("web session not found"); }
  std::shared_ptr<session::WebSession> CreateSession(const std::string& id, const std::string&) override {
    ++creates_;
    return std::make_shared<FakeWebSession>(id);
  }
  std::shared_ptr<session::WebSession> GetSession(const std::string& id) override {
    ++creates_;
    return std::make_shared<FakeWebSession>(id);
  }
  std::shared_ptr<session::WebSession> GetExistingSession(const std::string& id) override {
    std::lock_guard lock(mu_);
    lookup_threads_.push_back(std::this_thread::get_id());
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
  }
  base::Result<std::vector<std::shared_ptr<session::WebSession>>> ListSessions() override {
    return std::vector<std::shared_ptr<session::WebSession>>{};
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<session::WebSession>> sessions_;
  std::vector<std::thread::id> lookup_threads_;
  std::atomic<int> creates_{0};
};

// What the test family registers on a router whose container holds a probe.
struct Probe {
  std::function<void(MessageRouter&)> install;
  std::atomic<int> extra_runs{0};
};

void InstallTestFamilyOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    AddHandlerFamily([](MessageRouter& router) {
      auto container = router.Container();
      if (!container || !container->Has("testProbe")) return;
      auto probe = container->Get<Probe>("testProbe");
      if (probe && *probe && (*probe)->install) (*probe)->install(router);
    });
  });
}

std::string Request(const std::string& action, const std::string& id, const std::string& session = "",
                    const std::string& payload = "") {
  std::string frame =
      fmt::format(R"({{"type":"request","action":"{}","source":"cloud","request_id":"{}")", action, id);
  if (!session.empty()) frame += fmt::format(R"(,"session_id":"{}")", session);
  if (!payload.empty()) frame += fmt::format(R"(,"payload":{})", payload);
  return frame + "}";
}

std::string Event(const std::string& action, const std::string& session = "") {
  std::string frame = fmt::format(R"({{"type":"event","action":"{}","source":"cloud")", action);
  if (!session.empty()) frame += fmt::format(R"(,"session_id":"{}")", session);
  return frame + "}";
}

// Waits (bounded) until the test lets a handler go on.
void WaitFor(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!flag && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
}

// Polls `pred` until it holds or `limit` passes.
bool Until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Test actions that never look at their scope, like a handler stuck in a blocking call:
// "test.stuck" counts its start, then holds until `release` (30 s at most) and answers {"late":
// true}; "test.echo" answers the payload; "test.hold" notes its start and end in `steps` around the
// same hold, "test.quick" notes itself.
struct HeldActions {
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  std::mutex mu;
  std::vector<std::string> steps;

  void Note(std::string step) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(step));
  }
  std::vector<std::string> Steps() {
    std::lock_guard lock(mu);
    return steps;
  }
  void Hold() const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!release && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }

  static void Install(const std::shared_ptr<HeldActions>& held, MessageRouter& router) {
    auto& relay = router.Relay();
    ASSERT_TRUE(
        relay
            .HandleRequest("test.stuck",
                           [held](const base::Context&, const relay::Request&, const relay::Response& r) {
                             ++held->started;
                             held->Hold();
                             return r.SendSuccess(message::Json{{"late", true}});
                           })
            .has_value());
    ASSERT_TRUE(relay
                    .HandleRequest("test.hold",
                                   [held](const base::Context&, const relay::Request& request,
                                          const relay::Response& r) {
                                     held->Note("start " + request.RequestID);
                                     held->Hold();
                                     held->Note("end " + request.RequestID);
                                     return r.SendSuccess(std::nullopt);
                                   })
                    .has_value());
    ASSERT_TRUE(relay
                    .HandleRequest("test.quick",
                                   [held](const base::Context&, const relay::Request& request,
                                          const relay::Response& r) {
                                     held->Note("quick " + request.RequestID);
                                     return r.SendSuccess(std::nullopt);
                                   })
                    .has_value());
    ASSERT_TRUE(relay
                    .HandleRequest("test.echo",
                                   [](const base::Context&, const relay::Request& request,
                                      const relay::Response& r) { return r.SendSuccess(request.Payload); })
                    .has_value());
  }
};

// One dispatch result, waited for with a bound.
class ResultBox {
 public:
  void Put(base::Status st) {
    std::lock_guard lock(mu_);
    result_ = std::move(st);
    cv_.notify_all();
  }
  std::optional<base::Status> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return result_.has_value(); });
    return result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Status> result_;
};

message::Envelope Parse(const std::string& frame) {
  auto envelope = message::UnmarshalMessage(frame);
  EXPECT_TRUE(envelope.has_value()) << envelope.error().Message();
  return *envelope;
}

// Offers `envelope` to the router as the link does, waiting for room while there is none.
void Dispatch(MessageRouter& router, message::Envelope envelope, MessageRouter::DispatchDone done) {
  while (base::RoomWait wait = router.OfferMessage(envelope, done)) {
    std::promise<void> room;
    auto signalled = room.get_future();
    wait([room = std::make_shared<std::promise<void>>(std::move(room))] { room->set_value(); });
    signalled.wait();
  }
}

class MessageRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallTestFamilyOnce();
    container_->Singleton(di::kMessageClient, client_);
    container_->Singleton(di::kWebSessionManager, std::shared_ptr<session::WebSessionManager>(sessions_));
    container_->Singleton("testProbe", probe_);
    sessions_->Add("web-1");
  }

  std::shared_ptr<MessageRouter> Build(std::chrono::nanoseconds timeout = 5s) {
    auto router = NewMessageRouter(log_.Logger(), container_, MessageRouterOptions{timeout});
    EXPECT_TRUE(router.has_value()) << router.error().Message();
    return router ? *router : nullptr;
  }

  // Registers `handler` as a request action on every router built from now on.
  void OnRequest(const std::string& action, relay::ActionHandler handler) {
    probe_->install = [action, handler](MessageRouter& router) {
      ASSERT_TRUE(router.Relay().HandleRequest(action, handler).has_value());
    };
  }

  std::vector<std::string> WaitForSent(std::size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto sent = conn_->Sent();
    while (sent.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
      sent = conn_->Sent();
    }
    return sent;
  }

  // The envelopes sent so far, parsed.
  std::vector<nlohmann::json> SentEnvelopes() const {
    std::vector<nlohmann::json> out;
    for (const auto& frame : conn_->Sent()) out.push_back(nlohmann::json::parse(frame));
    return out;
  }
  // The envelopes answering `request_id`, in the order sent.
  std::vector<nlohmann::json> RepliesTo(const std::string& request_id) const {
    std::vector<nlohmann::json> out;
    for (auto& e : SentEnvelopes())
      if (e.value("reply_to", "") == request_id) out.push_back(std::move(e));
    return out;
  }
  // The first envelope answering `request_id`, waited for up to `limit`; null when none came.
  nlohmann::json AwaitReply(const std::string& request_id, std::chrono::milliseconds limit = 10s) const {
    nlohmann::json reply;
    (void)Until(
        [&] {
          auto replies = RepliesTo(request_id);
          if (!replies.empty()) reply = replies.front();
          return !replies.empty();
        },
        limit);
    return reply;
  }
  // The "error" replies with `code`.
  std::size_t ErrorsWith(const std::string& code) const {
    std::size_t n = 0;
    for (const auto& e : SentEnvelopes())
      if (e.value("type", "") == "error" && e["error"]["code"] == code) ++n;
    return n;
  }

  LogRecorder log_;
  std::shared_ptr<FakeConnection> conn_ = std::make_shared<FakeConnection>();
  std::shared_ptr<message::Client> client_ =
      message::NewClient(log_.MessageLogger(), conn_, "device", std::nullopt);
  LogRecorder container_log_;
  std::shared_ptr<di::Container> container_ = di::NewContainer(container_log_.Logger());
  std::shared_ptr<FakeWebSessionManager> sessions_ = std::make_shared<FakeWebSessionManager>();
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
};

TEST_F(MessageRouterTest, BuildNeedsTheMessageClient) {
  auto empty = di::NewContainer(log_.Logger());
  auto missing = NewMessageRouter(log_.Logger(), empty);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("failed to get message client: "))
      << missing.error().Message();

  empty->Singleton(di::kMessageClient, std::shared_ptr<message::Client>());
  EXPECT_FALSE(NewMessageRouter(log_.Logger(), empty).has_value());

  EXPECT_FALSE(NewMessageRouter(log_.Logger(), nullptr).has_value());
}

TEST_F(MessageRouterTest, ConfiguresMiddlewareThenFamiliesInOrderThenExtras) {
  std::vector<std::string> before_extra;
  probe_->install = [&](MessageRouter& router) {
    EXPECT_EQ(router.RequestTimeout(), kRequestTimeout);
    for (const auto& e : log_.Entries()) {
      if (LogRecorder::Field(e, "component") == "message_router") before_extra.push_back(e.message);
    }
  };
  auto router = NewMessageRouter(log_.Logger(), container_);
  ASSERT_TRUE(router.has_value());

  const std::vector<std::string> expected = {"Middleware configured",
                                             "Auth handlers registered",
                                             "WebRTC handlers registered",
                                             "Ethernet handlers registered",
                                             "WiFi handlers registered",
                                             "Cellular handlers registered",
                                             "Network handlers registered",
                                             "Modem handlers registered",
                                             "Camera handlers registered",
                                             "Local camera detection handlers registered",
                                             "System handlers registered",
                                             "Terminal handlers registered",
                                             "All application handlers registered"};
  EXPECT_EQ(before_extra, expected);
  EXPECT_EQ(log_.With("All application handlers registered")[0].level, logging::Level::kInfo);
  EXPECT_EQ(log_.With("Auth handlers registered")[0].level, logging::Level::kTrace);
}

// Both kinds: a known id puts its web session into the handler's scope; an unknown or empty id, or
// no session registry at all, leaves the scope without one. No look-up creates a web session.
TEST_F(MessageRouterTest, SessionMiddlewareAttachesOnlyAnExistingWebSession) {
  struct Seen {
    std::mutex mu;
    std::vector<std::string> ids;  // "" for none
  };
  auto seen = std::make_shared<Seen>();
  auto note = [seen](const base::Context& ctx) {
    auto web_session = SessionFromContext(ctx);
    std::lock_guard lock(seen->mu);
    seen->ids.push_back(web_session ? web_session->GetID() : "");
  };
  probe_->install = [note](MessageRouter& router) {
    ASSERT_TRUE(router.Relay()
                    .HandleRequest("test.who",
                                   [note](const base::Context& ctx, const relay::Request&,
                                          const relay::Response& response) {
                                     note(ctx);
                                     return response.SendSuccess(std::nullopt);
                                   })
                    .has_value());
    router.Relay().HandleEvent("test.who.event",
                               [note](const base::Context& ctx, const relay::EventRequest&) {
                                 note(ctx);
                                 return base::Ok();
                               });
  };
  auto router = Build();
  ASSERT_NE(router, nullptr);

  for (const std::string session : {"web-1", "web-unknown", ""}) {
    EXPECT_TRUE(router->ProcessMessage(Parse(Request("test.who", "r", session))).has_value());
    EXPECT_TRUE(router->ProcessMessage(Parse(Event("test.who.event", session))).has_value());
  }
  // Without a registry the handlers still run, with no web session.
  ASSERT_TRUE(container_->Remove("webSessionManager").has_value());
  EXPECT_TRUE(router->ProcessMessage(Parse(Request("test.who", "r", "web-1"))).has_value());
  EXPECT_TRUE(router->ProcessMessage(Parse(Event("test.who.event", "web-1"))).has_value());

  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->ids, (std::vector<std::string>{"web-1", "web-1", "", "", "", "", "", ""}));
  EXPECT_EQ(sessions_->Creates(), 0);
  EXPECT_EQ(sessions_->LookupThreads().size(), 4u);  // empty ids are not looked up
}

// The session look-up runs on the dispatching thread, outside the deadline; the handler runs on a
// task of its own under a scope that carries both the web session and the deadline, and that scope
// ends once the handler has returned. Events run on the dispatching thread.
TEST_F(MessageRouterTest, MiddlewareOrderAndThreads) {
  struct Seen {
    std::thread::id handler_thread, event_thread;
    std::optional<base::Context::Clock::time_point> deadline;
    std::string web_session;
    std::optional<base::Context> ctx;
  };
  auto seen = std::make_shared<Seen>();
  probe_->install = [seen](MessageRouter& router) {
    ASSERT_TRUE(router.Relay()
                    .HandleRequest("test.where",
                                   [seen](const base::Context& ctx, const relay::Request&,
                                          const relay::Response& response) {
                                     seen->handler_thread = std::this_thread::get_id();
                                     seen->deadline = ctx.Deadline();
                                     auto ws = SessionFromContext(ctx);
                                     seen->web_session = ws ? ws->GetID() : "";
                                     seen->ctx = ctx;
                                     EXPECT_FALSE(ctx.Done());
                                     return response.SendSuccess(message::Json::object());
                                   })
                    .has_value());
    router.Relay().HandleEvent("test.where.event", [seen](const base::Context&, const relay::EventRequest&) {
      seen->event_thread = std::this_thread::get_id();
      return base::Ok();
    });
  };
  auto router = Build(5s);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(router->ProcessMessage(Parse(Request("test.where", "r1", "web-1"))).has_value());
  ASSERT_TRUE(router->ProcessMessage(Parse(Event("test.where.event", "web-1"))).has_value());

  const auto listener = std::this_thread::get_id();
  EXPECT_NE(seen->handler_thread, listener);
  EXPECT_EQ(seen->event_thread, listener);
  EXPECT_EQ(sessions_->LookupThreads(), (std::vector<std::thread::id>{listener, listener}));
  EXPECT_EQ(seen->web_session, "web-1");
  ASSERT_TRUE(seen->deadline.has_value());
  EXPECT_GE(*seen->deadline, before + 5s);
  EXPECT_LE(*seen->deadline, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(seen->ctx.has_value());
  EXPECT_TRUE(seen->ctx->Done());

  EXPECT_EQ(
      conn_->Sent(),
      std::vector<std::string>{
          R"({"type":"response","action":"test.where","payload":{},"source":"device","session_id":"web-1","reply_to":"r1"})"});
  auto received = log_.With("Received test.where request");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].level, logging::Level::kInfo);
  EXPECT_EQ(LogRecorder::Field(received[0], "type"), "request");
  EXPECT_EQ(LogRecorder::Field(received[0], "source"), "cloud");
  EXPECT_EQ(LogRecorder::Field(received[0], "request_id"), "r1");
  EXPECT_EQ(LogRecorder::Field(received[0], "session_id"), "web-1");
  auto event = log_.With("Received test.where.event event");
  ASSERT_EQ(event.size(), 1u);
  EXPECT_EQ(LogRecorder::Field(event[0], "type"), "event");
}

TEST_F(MessageRouterTest, HandlerResultWithinTheDeadlineIsReturned) {
  OnRequest("test.fail", [](const base::Context&, const relay::Request&, const relay::Response&) {
    return base::Status(base::Fail("storage is gone"));
  });
  auto router = Build(5s);
  auto st = router->ProcessMessage(Parse(Request("test.fail", "r1")));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "storage is gone");
  EXPECT_TRUE(conn_->Sent().empty());  // replying is the handler's task
  EXPECT_TRUE(log_.With("Request timed out").empty());
}

// At the limit the caller gets TIMEOUT with the request's reply_to; the handler sees its scope end
// and its late reply still goes out with the same reply_to.
TEST_F(MessageRouterTest, DeadlineAnswersTimeoutThenTheLateReplyFollows) {
  struct Seen {
    std::atomic<bool> saw_deadline{false};
    std::atomic<bool> release{false};
  };
  auto seen = std::make_shared<Seen>();
  OnRequest("test.slow",
            [seen](const base::Context& ctx, const relay::Request&, const relay::Response& response) {
              ctx.WaitFor(10s);
              auto err = ctx.Err();
              seen->saw_deadline = err && base::Is(*err, base::ErrDeadlineExceeded());
              WaitFor(seen->release);
              return response.SendSuccess(message::Json{{"done", true}});
            });
  auto router = Build(200ms);

  const auto start = std::chrono::steady_clock::now();
  auto st = router->ProcessMessage(Parse(Request("test.slow", "r-9", "web-1")));
  EXPECT_TRUE(st.has_value()) << st.error().Message();  // the TIMEOUT send's result
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(conn_->Sent().size(), 1u);
  seen->release = true;

  auto sent = WaitForSent(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(
      sent[0],
      R"({"type":"error","action":"test.slow","source":"device","session_id":"web-1","error":{"code":"TIMEOUT","message":"Request timed out"},"reply_to":"r-9"})");
  EXPECT_EQ(
      sent[1],
      R"({"type":"response","action":"test.slow","payload":{"done":true},"source":"device","session_id":"web-1","reply_to":"r-9"})");
  EXPECT_TRUE(seen->saw_deadline);

  auto timed_out = log_.With("Request timed out");
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(timed_out[0].level, logging::Level::kWarning);
  EXPECT_EQ(LogRecorder::Field(timed_out[0], "action"), "test.slow");
  EXPECT_EQ(LogRecorder::Field(timed_out[0], "request_id"), "r-9");
  EXPECT_EQ(LogRecorder::Field(timed_out[0], "timeout"), "200ms");
}

// A handler that returns as soon as its deadline has passed, without replying, may settle the
// request before the deadline's own callback does: the caller is answered TIMEOUT all the same,
// exactly once.
TEST_F(MessageRouterTest, AHandlerReturningAtItsDeadlineLeavesOneTimeoutReply) {
  OnRequest("test.gives_up", [](const base::Context& ctx, const relay::Request&, const relay::Response&) {
    while (!ctx.Done()) std::this_thread::yield();
    return base::Status(base::Fail("gave up"));
  });
  auto router = Build(20ms);
  constexpr int kRequests = static_cast<int>(kCloudRequestsInFlight);
  std::atomic<int> settled{0};
  for (int i = 0; i < kRequests; ++i) {
    Dispatch(*router, Parse(Request("test.gives_up", fmt::format("g{}", i))),
             [&](base::Status) { ++settled; });
  }
  ASSERT_TRUE(Until([&] { return settled == kRequests; }));
  for (int i = 0; i < kRequests; ++i) {
    auto replies = RepliesTo(fmt::format("g{}", i));
    ASSERT_EQ(replies.size(), 1u) << i;
    EXPECT_EQ(replies[0]["error"]["code"], "TIMEOUT") << i;
  }
  EXPECT_EQ(log_.With("Request timed out").size(), static_cast<std::size_t>(kRequests));
}

// Stopping the router ends a dispatch that waits for its handler at once, without a reply; the
// handler's scope ends with it, and a later dispatch does not wait either.
TEST_F(MessageRouterTest, StopDispatchEndsTheWaitForARunningHandler) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto saw_cancel = std::make_shared<std::atomic<bool>>(false);
  OnRequest("test.slow", [=](const base::Context& ctx, const relay::Request&, const relay::Response&) {
    ctx.WaitFor(20s);
    *saw_cancel = ctx.Err() && base::Is(*ctx.Err(), base::ErrCanceled());
    WaitFor(*release);
    return base::Ok();
  });
  auto router = Build(20s);
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    router->StopDispatch();
  });
  const auto start = std::chrono::steady_clock::now();
  auto st = router->ProcessMessage(Parse(Request("test.slow", "r1")));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "message router stopped");
  auto again = router->ProcessMessage(Parse(Request("test.slow", "r2")));
  EXPECT_FALSE(again.has_value());
  *release = true;
  EXPECT_TRUE(conn_->Sent().empty());
  EXPECT_TRUE(log_.With("Request timed out").empty());
  WaitFor(*saw_cancel);
  EXPECT_TRUE(*saw_cancel);
}

TEST_F(MessageRouterTest, DefaultDeadlineIsThirtySeconds) {
  auto router = NewMessageRouter(log_.Logger(), container_);
  ASSERT_TRUE(router.has_value());
  EXPECT_EQ((*router)->RequestTimeout(), std::chrono::seconds(30));
}

// A failed TIMEOUT send is the dispatch's result.
TEST_F(MessageRouterTest, DeadlineReturnsAFailedTimeoutSend) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  OnRequest("test.slow", [release](const base::Context& ctx, const relay::Request&, const relay::Response&) {
    ctx.Wait();
    WaitFor(*release);
    return base::Ok();
  });
  auto router = Build(50ms);
  conn_->FailSends(base::Error("link down"));
  auto st = router->ProcessMessage(Parse(Request("test.slow", "r1")));
  *release = true;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "link down");
}

// An exception escaping a handler ends neither the process nor the listener: the caller is answered
// INTERNAL_ERROR and the dispatch fails. The next request is served as usual.
TEST_F(MessageRouterTest, HandlerExceptionIsAnsweredInternalError) {
  probe_->install = [](MessageRouter& router) {
    ASSERT_TRUE(router.Relay()
                    .HandleRequest("test.throw",
                                   [](const base::Context&, const relay::Request& request,
                                      const relay::Response&) -> base::Status {
                                     if (request.RequestID == "std") throw std::runtime_error("kaboom");
                                     throw 42;
                                   })
                    .has_value());
    ASSERT_TRUE(
        router.Relay()
            .HandleRequest("test.ok", [](const base::Context&, const relay::Request&,
                                         const relay::Response& r) { return r.SendSuccess(std::nullopt); })
            .has_value());
  };
  auto router = Build(5s);

  auto st = router->ProcessMessage(Parse(Request("test.throw", "std", "web-1")));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "request handler panicked: kaboom");
  st = router->ProcessMessage(Parse(Request("test.throw", "other")));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "request handler panicked: unknown exception");
  EXPECT_TRUE(router->ProcessMessage(Parse(Request("test.ok", "after"))).has_value());

  auto sent = conn_->Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(
      sent[0],
      R"({"type":"error","action":"test.throw","source":"device","session_id":"web-1","error":{"code":"INTERNAL_ERROR","message":"Internal error"},"reply_to":"std"})");
  EXPECT_EQ(nlohmann::json::parse(sent[1])["error"]["code"], "INTERNAL_ERROR");
  EXPECT_EQ(nlohmann::json::parse(sent[2])["type"], "response");

  auto panicked = log_.With("Request handler panicked");
  ASSERT_EQ(panicked.size(), 2u);
  EXPECT_EQ(panicked[0].level, logging::Level::kError);
  EXPECT_EQ(LogRecorder::Field(panicked[0], "action"), "test.throw");
  EXPECT_EQ(LogRecorder::Field(panicked[0], "request_id"), "std");
  EXPECT_EQ(log_.With("Failed to handle request").size(), 2u);
}

TEST_F(MessageRouterTest, UnknownActionGetsTheRelayRoutersError) {
  auto router = Build();
  auto st = router->ProcessMessage(Parse(Request("no.such", "r7", "web-1", R"({"a":1})")));
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(
      conn_->Sent(),
      std::vector<std::string>{
          R"({"type":"error","action":"no.such","source":"device","session_id":"web-1","error":{"code":"INVALID_REQUEST","message":"Unknown action \"no.such\""},"reply_to":"r7"})"});
  // An event nobody handles is dropped without a reply.
  EXPECT_TRUE(router->ProcessMessage(Parse(Event("no.such.event", "web-1"))).has_value());
  EXPECT_EQ(conn_->Sent().size(), 1u);
}

TEST_F(MessageRouterTest, ResponseAndErrorEnvelopesAreRefusedWithNothingSent) {
  auto router = Build();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"response","action":"a","source":"cloud","reply_to":"r1","payload":{}})",
       "message.ResponseMessage"},
      {R"({"type":"error","action":"a","source":"cloud","reply_to":"r1","error":{"code":"X","message":"y"}})",
       "message.ErrorMessage"},
  };
  for (const auto& [frame, type_name] : cases) {
    auto st = router->ProcessMessage(Parse(frame));
    ASSERT_FALSE(st.has_value()) << frame;
    EXPECT_EQ(st.error().Message(), "unsupported message type: " + type_name);
  }
  EXPECT_TRUE(conn_->Sent().empty());
  auto logged = log_.With("Unknown message type received");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, logging::Level::kError);
  EXPECT_EQ(LogRecorder::Field(logged[0], "message_type"), "message.ResponseMessage");
  EXPECT_EQ(LogRecorder::Field(logged[1], "message_type"), "message.ErrorMessage");
}

// Replayed responses from the cloud (unsolicited) are logged at most once a second.
TEST_F(MessageRouterTest, AFloodOfUnsolicitedResponsesIsLoggedAtARate) {
  auto router = Build();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 274; ++i)
    (void)router->ProcessMessage(
        Parse(R"({"type":"response","action":"a","source":"cloud","reply_to":"r1","payload":{}})"));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LE(log_.With("Unknown message type received").size(), static_cast<std::size_t>(seconds.count()) + 1);
}

TEST_F(MessageRouterTest, SendEventWritesAMissingPayloadAsNull) {
  auto router = Build();
  ASSERT_TRUE(router->SendEvent("stream.state", std::nullopt, "web-1").has_value());
  ASSERT_TRUE(router->SendEvent("stream.state", message::Json::object(), "web-1").has_value());
  ASSERT_TRUE(router->SendEvent("stream.state", message::Json{{"secret", "hunter2"}}, "web-2").has_value());
  EXPECT_EQ(
      conn_->Sent(),
      (std::vector<std::string>{
          R"({"type":"event","action":"stream.state","payload":null,"source":"device","session_id":"web-1"})",
          R"({"type":"event","action":"stream.state","payload":{},"source":"device","session_id":"web-1"})",
          R"({"type":"event","action":"stream.state","payload":{"secret":"hunter2"},"source":"device","session_id":"web-2"})"}));
  auto sending = log_.With("Sending stream.state event");
  ASSERT_EQ(sending.size(), 3u);
  EXPECT_EQ(sending[0].level, logging::Level::kInfo);
  EXPECT_EQ(LogRecorder::Field(sending[0], "type"), "event");
  EXPECT_EQ(LogRecorder::Field(sending[0], "action"), "stream.state");
  EXPECT_EQ(LogRecorder::Field(sending[2], "session_id"), "web-2");
  EXPECT_FALSE(log_.Mentions("hunter2"));

  conn_->FailSends(base::Error("link down"));
  auto st = router->SendEvent("stream.state", std::nullopt, "web-1");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "link down");
  auto failed = log_.With("Failed to send stream.state event");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, logging::Level::kError);
  EXPECT_EQ(LogRecorder::Field(failed[0], "error"), "link down");
  EXPECT_EQ(LogRecorder::Field(failed[0], "session_id"), "web-1");
}

// Over the real client's queue: an event behind a busy request waits for that request's handler,
// and the listener ends when the queue does.
TEST_F(MessageRouterTest, ListenerServesEnvelopesOneAfterAnother) {
  struct Trace {
    std::mutex mu;
    std::vector<std::string> steps;
    void Add(std::string s) {
      std::lock_guard lock(mu);
      steps.push_back(std::move(s));
    }
  };
  auto trace = std::make_shared<Trace>();
  probe_->install = [trace](MessageRouter& router) {
    ASSERT_TRUE(
        router.Relay()
            .HandleRequest("test.busy",
                           [trace](const base::Context&, const relay::Request&, const relay::Response& r) {
                             trace->Add("request start");
                             std::this_thread::sleep_for(50ms);
                             trace->Add("request end");
                             return r.SendSuccess(std::nullopt);
                           })
            .has_value());
    router.Relay().HandleEvent("test.after", [trace](const base::Context&, const relay::EventRequest&) {
      trace->Add("event");
      return base::Ok();
    });
  };
  auto router = Build(5s);
  ASSERT_TRUE(conn_->Receive(Request("test.busy", "r1")));
  ASSERT_TRUE(conn_->Receive(Event("test.after")));
  ASSERT_TRUE(conn_->Receive(R"({"type":"response","action":"a","reply_to":"x"})"));

  base::Task client_task(
      "client", [client = client_](std::stop_token) { (void)client->Listen(base::Context::Background()); });
  base::Task listener("listener", [router](std::stop_token) {
    (void)router->ListenForMessages(base::Context::Background());
  });
  // Ending the frames closes the client, so only once the last envelope has been dispatched.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (log_.With("Failed to process message").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  conn_->EndFrames();
  client_task.Join();
  listener.Join();

  std::lock_guard lock(trace->mu);
  EXPECT_EQ(trace->steps, (std::vector<std::string>{"request start", "request end", "event"}));
  EXPECT_EQ(log_.With("Starting message listener").size(), 1u);
  EXPECT_EQ(log_.With("Failed to process message").size(), 1u);
  EXPECT_EQ(log_.With("Message channel closed, stopping listener").size(), 1u);
}

// Requests dispatched without waiting run side by side: the second is answered while the first
// still runs, and each result reaches its own callback.
TEST_F(MessageRouterTest, DispatchedRequestsRunConcurrently) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  probe_->install = [release](MessageRouter& router) {
    ASSERT_TRUE(
        router.Relay()
            .HandleRequest("test.block",
                           [release](const base::Context&, const relay::Request&, const relay::Response& r) {
                             WaitFor(*release);
                             return r.SendSuccess(message::Json{{"which", "block"}});
                           })
            .has_value());
    ASSERT_TRUE(router.Relay()
                    .HandleRequest("test.fail",
                                   [](const base::Context&, const relay::Request&, const relay::Response&)
                                       -> base::Status { return base::Fail("storage is gone"); })
                    .has_value());
  };
  auto router = Build(5s);
  struct Results {
    std::mutex mu;
    std::vector<std::string> seen;
    void Add(std::string s) {
      std::lock_guard lock(mu);
      seen.push_back(std::move(s));
    }
    std::vector<std::string> Get() {
      std::lock_guard lock(mu);
      return seen;
    }
  };
  auto results = std::make_shared<Results>();
  auto record = [results](std::string id) {
    return [results, id](base::Status st) { results->Add(id + ":" + (st ? "ok" : st.error().Message())); };
  };
  Dispatch(*router, Parse(Request("test.block", "r1")), record("r1"));
  Dispatch(*router, Parse(Request("test.fail", "r2")), record("r2"));
  Dispatch(*router, Parse(Request("no.such", "r3")), record("r3"));

  auto sent = WaitForSent(1);
  ASSERT_EQ(sent.size(), 1u);  // the unknown action's error, while r1 still runs
  EXPECT_EQ(nlohmann::json::parse(sent[0])["reply_to"], "r3");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (results->Get().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  auto early = results->Get();
  std::sort(early.begin(), early.end());
  EXPECT_EQ(early, (std::vector<std::string>{"r2:storage is gone", "r3:ok"}));

  *release = true;
  sent = WaitForSent(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(sent[1])["reply_to"], "r1");
  while (results->Get().size() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(results->Get().back(), "r1:ok");
  auto failed = log_.With("Failed to handle request");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(LogRecorder::Field(failed[0], "action"), "test.fail");
}

// OfferMessage never waits: without room among the cloud's own requests admitted it takes nothing
// and hands back a wait that ends when a request finishes, or at StopDispatch. Web sessions never
// wait for room, not even then: past their bounds their requests are taken and refused.
TEST_F(MessageRouterTest, OfferWithoutRoomTakesNothingUntilARequestFinishesOrTheStop) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  probe_->install = [release](MessageRouter& router) {
    ASSERT_TRUE(router.Relay()
                    .HandleRequest(
                        "test.block",
                        [release](const base::Context& ctx, const relay::Request&, const relay::Response& r) {
                          const auto deadline = std::chrono::steady_clock::now() + 10s;
                          while (!*release && !ctx.Done() && std::chrono::steady_clock::now() < deadline)
                            std::this_thread::sleep_for(1ms);
                          return r.SendSuccess(message::Json{{"which", "block"}});
                        })
                    .has_value());
  };
  for (const bool by_stop : {true, false}) {
    SCOPED_TRACE(by_stop ? "the stop" : "a request finishes");
    auto router = Build(30s);
    auto offer = [&](const std::string& id, const std::string& session) {
      message::Envelope envelope = Parse(Request("test.block", id, session));
      MessageRouter::DispatchDone done = [](base::Status) {};
      base::RoomWait wait = router->OfferMessage(envelope, done);
      return std::make_tuple(std::move(wait), std::move(envelope), std::move(done));
    };
    for (std::size_t i = 0; i < kMaxRequestsAdmitted; ++i) {
      auto [wait, envelope, done] = offer(fmt::format("r{}", i), "");
      ASSERT_FALSE(wait) << i;
    }

    auto [wait, envelope, done] = offer("late", "");
    ASSERT_TRUE(wait);
    EXPECT_EQ(std::get<message::RequestMessage>(envelope).RequestID, "late");  // still the caller's
    EXPECT_TRUE(done);
    // Viewers' sessions (unknown ones), more of them waiting than the web sessions together may
    // hold waiting.
    constexpr std::size_t kSessions = kMaxWebWaiting / kMaxWaitingPerSession + kMaxWaitingPerSession;
    constexpr std::size_t kOffers = kSessions * (kMaxWaitingPerSession + 1);
    const std::size_t refused_before = ErrorsWith("TOO_MANY_REQUESTS");
    for (std::size_t i = 0; i < kOffers; ++i) {
      auto [web_wait, web_envelope, web_done] =
          offer(fmt::format("w{}", i), fmt::format("tab-{}", i % kSessions));
      ASSERT_FALSE(web_wait) << i;
    }
    EXPECT_TRUE(Until([&] {
      return ErrorsWith("TOO_MANY_REQUESTS") - refused_before ==
             kOffers - kViewerRequestsInFlight - kMaxWebWaiting;
    })) << ErrorsWith("TOO_MANY_REQUESTS") - refused_before;
    std::atomic<bool> room{false};
    wait([&room] { room = true; });
    EXPECT_FALSE(room);
    if (by_stop) {
      router->StopDispatch();
      EXPECT_TRUE(room);  // at once, on the stopping thread
    } else {
      *release = true;
      WaitFor(room);
      ASSERT_TRUE(room);
    }
    EXPECT_FALSE(router->OfferMessage(envelope, done));
  }
}

// Order is kept per web session and no session waits for another: a session's event waits for
// its earlier requests and holds back its later ones, while other sessions' events run at once,
// past a slow request and past a stalled event of another session.
TEST_F(MessageRouterTest, EachWebSessionKeepsItsOrderAndNoneWaitsForAnother) {
  struct Trace {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> steps;
    void Add(std::string s) {
      {
        std::lock_guard lock(mu);
        steps.push_back(std::move(s));
      }
      cv.notify_all();
    }
    bool Has(const std::string& s) {
      std::lock_guard lock(mu);
      return std::find(steps.begin(), steps.end(), s) != steps.end();
    }
    bool AwaitStep(const std::string& s) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, 10s, [&] { return std::find(steps.begin(), steps.end(), s) != steps.end(); });
    }
    // The steps of one session, in order.
    std::vector<std::string> Of(const std::string& session) {
      std::lock_guard lock(mu);
      std::vector<std::string> out;
      for (const auto& step : steps)
        if (step.find(session) != std::string::npos) out.push_back(step);
      return out;
    }
  };
  auto trace = std::make_shared<Trace>();
  auto release_request = std::make_shared<std::atomic<bool>>(false);
  auto release_stall = std::make_shared<std::atomic<bool>>(false);
  probe_->install = [trace, release_request, release_stall](MessageRouter& router) {
    auto& relay = router.Relay();
    ASSERT_TRUE(
        relay
            .HandleRequest("test.hold",
                           [trace, release_request](const base::Context&, const relay::Request& request,
                                                    const relay::Response& r) {
                             trace->Add("start " + request.RequestID + " " + request.SessionID);
                             WaitFor(*release_request);
                             trace->Add("end " + request.RequestID + " " + request.SessionID);
                             return r.SendSuccess(std::nullopt);
                           })
            .has_value());
    ASSERT_TRUE(relay
                    .HandleRequest("test.quick",
                                   [trace](const base::Context&, const relay::Request& request,
                                           const relay::Response& r) {
                                     trace->Add("quick " + request.RequestID + " " + request.SessionID);
                                     return r.SendSuccess(std::nullopt);
                                   })
                    .has_value());
    relay.HandleEvent("test.mark", [trace](const base::Context&, const relay::EventRequest& event) {
      trace->Add("event " + event.SessionID);
      return base::Ok();
    });
    relay.HandleEvent("test.stall",
                      [trace, release_stall](const base::Context&, const relay::EventRequest& event) {
                        trace->Add("stalled " + event.SessionID);
                        WaitFor(*release_stall);
                        return base::Ok();
                      });
  };
  auto router = Build(20s);
  auto ignore = [](base::Status) {};
  auto dispatch = [&](const std::string& frame) { Dispatch(*router, Parse(frame), ignore); };

  // web-a: a slow request, an event behind it, a request behind the event.
  dispatch(Request("test.hold", "r1", "web-a"));
  ASSERT_TRUE(trace->AwaitStep("start r1 web-a"));
  dispatch(Event("test.mark", "web-a"));
  dispatch(Request("test.quick", "r2", "web-a"));
  // web-b: its event runs at once, then a stalled one holds back only web-b.
  dispatch(Event("test.mark", "web-b"));
  EXPECT_TRUE(trace->AwaitStep("event web-b"));
  dispatch(Event("test.stall", "web-b"));
  ASSERT_TRUE(trace->AwaitStep("stalled web-b"));
  dispatch(Event("test.mark", "web-b"));
  dispatch(Request("test.quick", "r3", "web-b"));
  // web-c and the cloud's own: past both.
  dispatch(Event("test.mark", "web-c"));
  dispatch(Request("test.quick", "r4"));
  EXPECT_TRUE(trace->AwaitStep("event web-c"));
  EXPECT_TRUE(trace->AwaitStep("quick r4 "));
  EXPECT_FALSE(trace->Has("event web-a"));
  EXPECT_FALSE(trace->Has("quick r2 web-a"));
  EXPECT_FALSE(trace->Has("quick r3 web-b"));

  *release_request = true;
  EXPECT_TRUE(trace->AwaitStep("quick r2 web-a"));
  EXPECT_EQ(trace->Of("web-a"),
            (std::vector<std::string>{"start r1 web-a", "end r1 web-a", "event web-a", "quick r2 web-a"}));
  EXPECT_FALSE(trace->Has("quick r3 web-b"));
  *release_stall = true;
  EXPECT_TRUE(trace->AwaitStep("quick r3 web-b"));
  EXPECT_EQ(trace->Of("web-b"),
            (std::vector<std::string>{"event web-b", "stalled web-b", "event web-b", "quick r3 web-b"}));
}

// Handlers that never return fill every share (the cloud's and the web sessions'). At the deadline
// each is answered TIMEOUT while all of them still run, and from then on holds no room: an unknown
// action of another session is answered before, and a later request of another session and one of
// the cloud's are served beside the stuck handlers. Their late replies still go out.
TEST_F(MessageRouterTest, HandlersPastTheirDeadlineAreAnsweredAtOnceAndHoldNoRoom) {
  auto held = std::make_shared<HeldActions>();
  probe_->install = [held](MessageRouter& router) { HeldActions::Install(held, router); };
  auto router = Build(300ms);
  auto ignore = [](base::Status) {};
  for (std::size_t i = 0; i < kCloudRequestsInFlight; ++i)
    Dispatch(*router, Parse(Request("test.stuck", fmt::format("c{}", i))), ignore);
  // Operators' sessions, which may take the whole web room.
  for (std::size_t i = kCloudRequestsInFlight; i < kMaxRequestsInFlight; ++i)
    sessions_->Add(fmt::format("web-{}", i));
  for (std::size_t i = kCloudRequestsInFlight; i < kMaxRequestsInFlight; ++i)
    Dispatch(*router, Parse(Request("test.stuck", fmt::format("w{}", i), fmt::format("web-{}", i))), ignore);
  ASSERT_TRUE(Until([&] { return held->started == static_cast<int>(kMaxRequestsInFlight); }));

  Dispatch(*router, Parse(Request("no.such", "unknown", "web-late")), ignore);
  EXPECT_EQ(AwaitReply("unknown")["error"]["code"], "INVALID_REQUEST");
  Dispatch(*router, Parse(Request("test.echo", "echo", "web-other", R"({"n":1})")), ignore);
  Dispatch(*router, Parse(Request("test.echo", "cloud-echo", "", R"({"n":2})")), ignore);
  EXPECT_EQ(AwaitReply("echo")["payload"], (nlohmann::json{{"n", 1}}));
  EXPECT_EQ(AwaitReply("cloud-echo")["payload"], (nlohmann::json{{"n", 2}}));
  EXPECT_TRUE(Until([&] { return ErrorsWith("TIMEOUT") == kMaxRequestsInFlight; }));
  EXPECT_FALSE(held->release);  // all of it while every handler still runs
  EXPECT_EQ(log_.With("Request timed out").size(), kMaxRequestsInFlight);

  held->release = true;
  EXPECT_TRUE(Until([&] { return conn_->Sent().size() == 2 * kMaxRequestsInFlight + 3; }));
  EXPECT_EQ(RepliesTo("w20").size(), 2u);
  EXPECT_EQ(RepliesTo("w20").back()["payload"], (nlohmann::json{{"late", true}}));
}

// Handlers still running past their deadline are bounded per session and in all: past either
// bound a request that needs a handler is answered TOO_MANY_REQUESTS at once, while other
// sessions (under the first bound) go on and an unknown action is still answered. Once the stuck
// handlers end, the session is served again.
TEST_F(MessageRouterTest, HandlersStuckPastTheirDeadlineAreBoundedPerSessionAndInAll) {
  auto held = std::make_shared<HeldActions>();
  probe_->install = [held](MessageRouter& router) { HeldActions::Install(held, router); };
  auto router = Build(100ms);
  auto ignore = [](base::Status) {};
  // Each of the sessions' requests starts (with nothing left waiting) before the next is sent.
  auto stick = [&](const std::vector<std::string>& sessions) {
    for (std::size_t i = 0; i < kMaxStuckPerSession; ++i) {
      const int before = held->started;
      for (const auto& session : sessions)
        Dispatch(*router, Parse(Request("test.stuck", fmt::format("{}-{}", session, i), session)), ignore);
      ASSERT_TRUE(Until([&] { return held->started == before + static_cast<int>(sessions.size()); }));
    }
  };
  stick({"web-s0"});
  Dispatch(*router, Parse(Request("test.stuck", "one-more", "web-s0")), ignore);
  auto refused = AwaitReply("one-more");
  EXPECT_EQ(refused["error"],
            (nlohmann::json{{"code", "TOO_MANY_REQUESTS"},
                            {"message", "Too many requests still running past their deadline"}}));
  EXPECT_EQ(refused["session_id"], "web-s0");
  Dispatch(*router, Parse(Request("test.echo", "beside", "web-t", R"({"n":1})")), ignore);
  EXPECT_EQ(AwaitReply("beside")["type"], "response");

  const std::size_t sessions = kMaxStuckHandlers / kMaxStuckPerSession;
  std::vector<std::string> others;
  for (std::size_t s = 1; s < sessions; ++s) others.push_back(fmt::format("web-s{}", s));
  stick(others);
  ASSERT_TRUE(Until([&] { return ErrorsWith("TIMEOUT") == kMaxStuckHandlers; }));
  Dispatch(*router, Parse(Request("test.echo", "over", "web-t")), ignore);
  EXPECT_EQ(AwaitReply("over")["error"]["code"], "TOO_MANY_REQUESTS");
  Dispatch(*router, Parse(Request("no.such", "unknown", "web-t")), ignore);
  EXPECT_EQ(AwaitReply("unknown")["error"]["code"], "INVALID_REQUEST");
  // A handler may time out before its worker picked it up; each one that timed out does start.
  EXPECT_TRUE(Until([&] { return held->started == static_cast<int>(kMaxStuckHandlers); }));
  EXPECT_FALSE(held->release);

  held->release = true;
  int attempt = 0;
  EXPECT_TRUE(Until([&] {
    const std::string id = fmt::format("again-{}", attempt++);
    Dispatch(*router, Parse(Request("test.echo", id, "web-s0")), ignore);
    return AwaitReply(id).value("type", "") == "response";
  }));
}

// One session's flood of requests that do not end: only one of them runs, the rest wait in its own
// lane, and past kMaxWaitingPerSession its further request is answered TOO_MANY_REQUESTS (its
// event dropped) at once. The link is never held back: every offer is taken, and another
// session's and the cloud's requests are answered while the flood is held. Released, the flood is
// answered in the order it came.
TEST_F(MessageRouterTest, OneSessionsFloodWaitsInItsOwnLaneAndDelaysNoOther) {
  auto held = std::make_shared<HeldActions>();
  probe_->install = [held](MessageRouter& router) { HeldActions::Install(held, router); };
  auto router = Build(20s);
  struct Results {
    std::mutex mu;
    std::vector<std::string> failures;
  };
  auto results = std::make_shared<Results>();
  auto offer = [&](const std::string& frame) {
    message::Envelope envelope = Parse(frame);
    MessageRouter::DispatchDone done = [results](base::Status st) {
      if (st) return;
      std::lock_guard lock(results->mu);
      results->failures.push_back(st.error().Message());
    };
    EXPECT_FALSE(router->OfferMessage(envelope, done)) << frame;  // taken: the link reads on
  };
  for (std::size_t i = 0; i <= kMaxWaitingPerSession; ++i)
    offer(Request("test.hold", fmt::format("f{}", i), "web-flood"));
  ASSERT_TRUE(Until([&] { return !held->Steps().empty(); }));
  offer(Request("test.hold", "refused", "web-flood"));
  offer(Event("test.mark", "web-flood"));
  EXPECT_EQ(AwaitReply("refused")["error"],
            (nlohmann::json{{"code", "TOO_MANY_REQUESTS"}, {"message", "Too many requests waiting"}}));
  offer(Request("test.echo", "other", "web-b", R"({"n":1})"));
  offer(Request("test.echo", "cloud", "", R"({"n":2})"));
  EXPECT_EQ(AwaitReply("other")["payload"], (nlohmann::json{{"n", 1}}));
  EXPECT_EQ(AwaitReply("cloud")["payload"], (nlohmann::json{{"n", 2}}));
  EXPECT_EQ(held->Steps(), std::vector<std::string>{"start f0"});
  {
    std::lock_guard lock(results->mu);
    EXPECT_EQ(results->failures,
              std::vector<std::string>{"too many envelopes waiting in the session: event dropped"});
  }
  EXPECT_EQ(log_.With("Request refused: too many requests waiting in the session").size(), 1u);

  held->release = true;
  ASSERT_TRUE(Until([&] { return conn_->Sent().size() == kMaxWaitingPerSession + 4; }));
  std::vector<std::string> order;
  for (const auto& e : SentEnvelopes())
    if (e.value("session_id", "") == "web-flood" && e.value("type", "") == "response")
      order.push_back(e.value("reply_to", ""));
  std::vector<std::string> expected;
  for (std::size_t i = 0; i <= kMaxWaitingPerSession; ++i) expected.push_back(fmt::format("f{}", i));
  EXPECT_EQ(order, expected);
}

// A web session's requests run one at a time in the order received: the one behind a slow request
// starts when the slow one ends, or when it reaches its deadline (then beside the late handler).
// Another session is served meanwhile.
TEST_F(MessageRouterTest, ASessionsRequestsRunInTheOrderReceived) {
  struct Case {
    std::string name;
    std::chrono::milliseconds timeout;
    std::vector<std::string> replies;  // of web-1, "type reply_to"
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {"the slow one ends",
       20s,
       {"response slow", "response fast"},
       {"start slow", "end slow", "quick fast"}},
      {"the slow one reaches its deadline",
       200ms,
       {"error slow", "response fast", "response slow"},
       {"start slow", "quick fast", "end slow"}},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    // Ids of this case: "<name>#<case>"; compared without the suffix.
    const std::string suffix = fmt::format("#{}", k);
    auto bare = [&](std::string text) {
      if (text.ends_with(suffix)) text.resize(text.size() - suffix.size());
      return text;
    };
    auto held = std::make_shared<HeldActions>();
    probe_->install = [held](MessageRouter& router) { HeldActions::Install(held, router); };
    auto router = Build(c.timeout);
    const std::size_t before = conn_->Sent().size();
    auto ignore = [](base::Status) {};
    Dispatch(*router, Parse(Request("test.hold", "slow" + suffix, "web-1")), ignore);
    Dispatch(*router, Parse(Request("test.quick", "fast" + suffix, "web-1")), ignore);
    Dispatch(*router, Parse(Request("test.quick", "other" + suffix, "web-2")), ignore);
    EXPECT_EQ(AwaitReply("other" + suffix)["type"], "response");
    if (c.timeout < 1s) {
      EXPECT_EQ(AwaitReply("fast" + suffix)["type"], "response");  // while the slow one is held
    }
    held->release = true;
    ASSERT_TRUE(Until([&] { return conn_->Sent().size() == before + c.replies.size() + 1; }));
    std::vector<std::string> replies;
    auto sent = SentEnvelopes();
    for (std::size_t i = before; i < sent.size(); ++i)
      if (sent[i]["session_id"] == "web-1")
        replies.push_back(sent[i].value("type", "") + " " + bare(sent[i].value("reply_to", "")));
    EXPECT_EQ(replies, c.replies);
    std::vector<std::string> steps;
    for (const auto& step : held->Steps())
      if (!step.starts_with("quick other")) steps.push_back(bare(step));
    EXPECT_EQ(steps, c.steps);
  }
}

// A dispatched request past its deadline is answered TIMEOUT and its callback gets the send's
// result; a stop settles a running one with "message router stopped" and no reply.
TEST_F(MessageRouterTest, DispatchedRequestsSettleAtTheDeadlineAndAtAStop) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  OnRequest("test.slow", [release](const base::Context& ctx, const relay::Request&, const relay::Response&) {
    ctx.Wait();
    WaitFor(*release);
    return base::Ok();
  });
  auto router = Build(100ms);
  auto timed_out = std::make_shared<ResultBox>();
  Dispatch(*router, Parse(Request("test.slow", "r1", "web-1")),
           [timed_out](base::Status st) { timed_out->Put(std::move(st)); });
  auto first = timed_out->Wait();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->has_value());
  EXPECT_EQ(
      conn_->Sent(),
      std::vector<std::string>{
          R"({"type":"error","action":"test.slow","source":"device","session_id":"web-1","error":{"code":"TIMEOUT","message":"Request timed out"},"reply_to":"r1"})"});

  auto stopped_router = Build(20s);
  auto stopped = std::make_shared<ResultBox>();
  Dispatch(*stopped_router, Parse(Request("test.slow", "r2")),
           [stopped](base::Status st) { stopped->Put(std::move(st)); });
  stopped_router->StopDispatch();
  auto second = stopped->Wait();
  *release = true;
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->has_value());
  EXPECT_EQ(second->error().Message(), "message router stopped");
  EXPECT_EQ(conn_->Sent().size(), 1u);
}

TEST_F(MessageRouterTest, ListenerStopsWhenItsScopeEnds) {
  auto router = Build();
  auto scope = base::Context::WithCancel(base::Context::Background());
  base::Task listener("listener",
                      [router, ctx = scope.first](std::stop_token) { (void)router->ListenForMessages(ctx); });
  scope.second();
  listener.Join();
  EXPECT_EQ(log_.With("Context cancelled, stopping message listener").size(), 1u);
  EXPECT_FALSE(client_->IsClosed());
}

TEST_F(MessageRouterTest, CloseLeavesTheClientOpen) {
  auto router = Build();
  EXPECT_TRUE(router->Close().has_value());
  EXPECT_EQ(log_.With("Closing message router").size(), 1u);
  EXPECT_FALSE(client_->IsClosed());
}

// Families added from many threads while routers are being built all run on a later router.
TEST_F(MessageRouterTest, AddHandlerFamilyIsSafeFromManyThreads) {
  auto counter = std::make_shared<std::atomic<int>>(0);
  container_->Singleton("familyCounter", counter);
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        AddHandlerFamily([](MessageRouter& router) {
          auto container = router.Container();
          if (!container || !container->Has("familyCounter")) return;
          if (auto c = container->Get<std::atomic<int>>("familyCounter"); c && *c) ++**c;
        });
      }
    });
  }
  for (int i = 0; i < 5; ++i) (void)Build();
  for (auto& t : threads) t.join();
  AddHandlerFamily(nullptr);  // ignored

  counter->store(0);
  ASSERT_NE(Build(), nullptr);
  EXPECT_EQ(counter->load(), kThreads * kEach);
}

// Requests past a thread limit the router cannot exceed are answered INTERNAL_ERROR, and the
// router answers again once threads can be made: nothing aborts. In a child, where the limit binds.
TEST_F(MessageRouterTest, RequestsPastAThreadLimitAreRefusedAndTheRouterAnswersOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "a thread limit needs root to become a user of its own";
  // A child of its own, not a fork of this threaded process (which ThreadSanitizer refuses).
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto release = std::make_shared<std::atomic<bool>>(false);
  OnRequest("test.block", [release](const base::Context&, const relay::Request&, const relay::Response& r) {
    WaitFor(*release);
    return r.SendSuccess(std::nullopt);
  });
  // The child's exit code names the check that failed; its locals go before the exit, so that the
  // sanitizers see every thread joined.
  auto child = [&]() -> int {
    auto router = Build(30s);
    if (!corvane::testing::LimitThreads(6).empty()) return 2;
    corvane::testing::HeldThreads held;
    if (!held.AllTaken()) return 3;
    std::atomic<int> done{0};
    for (int i = 0; i < 8; ++i) {
      Dispatch(*router, Parse(Request("test.block", "r" + std::to_string(i))), [&](base::Status) { ++done; });
    }
    if (!Until([&] { return done.load() == 8; }, 30s)) return 4;
    if (ErrorsWith("INTERNAL_ERROR") != 8) return 5;
    held.Release();
    *release = true;
    Dispatch(*router, Parse(Request("test.block", "after")), [](base::Status) {});
    const auto reply = AwaitReply("after", 30s);
    if (reply.is_null() || reply.value("type", "") != "response") return 6;
    return 0;
  };
  EXPECT_EXIT(_exit(child()), ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace corvane::handlers
