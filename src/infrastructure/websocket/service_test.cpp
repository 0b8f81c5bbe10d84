// The link service against the in-process fake cloud, with a manual clock for its waits.
#include "infrastructure/websocket/service.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <future>
#include <set>
#include <thread>

#include "infrastructure/websocket/test_support.h"
#include "support/wait.h"

namespace corvane::websocket {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FakeCloud;
using testing::CaptureHook;

using State = ConnectionState;

// What the listeners of one link service saw.
class Recorder {
 public:
  struct Change {
    State from;
    State to;
    std::optional<StateMetadata> metadata;
  };

  // Listener calls may come after the test ended, so they hold the recorder.
  static void Attach(const std::shared_ptr<Recorder>& self, Service& service) {
    service.AddListener(kStateListener, StateHandler([self](State from, State to, const auto& metadata) {
                          std::lock_guard lock(self->mu_);
                          self->changes_.push_back({from, to, metadata});
                          self->cv_.notify_all();
                        }));
    service.AddListener(kErrorListener, ErrorHandler([self](const WebSocketError& err) {
                          std::lock_guard lock(self->mu_);
                          self->errors_.push_back(err);
                          self->cv_.notify_all();
                        }));
  }

  // Waits until `to` has been entered `n` times.
  bool WaitFor(State to, int n = 1, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      int seen = 0;
      for (const auto& c : changes_) seen += c.to == to;
      return seen >= n;
    });
  }
  bool WaitErrors(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return errors_.size() >= n; });
  }
  std::vector<Change> Changes() {
    std::lock_guard lock(mu_);
    return changes_;
  }
  std::vector<State> States() {
    std::vector<State> out;
    for (const auto& c : Changes()) out.push_back(c.to);
    return out;
  }
  std::vector<WebSocketError> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Change> changes_;
  std::vector<WebSocketError> errors_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud_.Ok()) << cloud_.Error();
    config_.ConnectionConfig = testing::FastConnectionConfig();
    config_.HealthCheckInterval = 0s;
  }

  std::shared_ptr<Service> Make(int port = 0) {
    auto service = NewWebSocketService(testing::CaptureLogger(log_), "127.0.0.1",
                                       std::to_string(port ? port : cloud_.Port()), "test-token", config_,
                                       ServiceOptions{clock_});
    Recorder::Attach(recorder_, *service);
    return service;
  }

  static testing::AsyncRun Listen(const std::shared_ptr<Service>& service,
                                  base::Context ctx = base::Context::Background()) {
    return testing::AsyncRun([service, ctx] { return service->Listen(ctx); },
                             [service] { (void)service->Close(); });
  }

  // A new link, with a recorder of its own, whose first connection is up.
  struct Live {
    std::shared_ptr<Service> service;
    std::optional<testing::AsyncRun> ended;
    std::shared_ptr<corvane::testing::FakeSession> session;
  };
  void StartLive(Live& live) {
    recorder_ = std::make_shared<Recorder>();
    live.service = Make();
    live.ended.emplace(Listen(live.service));
    live.session = cloud_.NextSession();
    ASSERT_TRUE(live.session);
    ASSERT_TRUE(recorder_->WaitFor(State::kConnected));
  }

  std::shared_ptr<CaptureHook> log_ = std::make_shared<CaptureHook>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  ServiceConfig config_;
  FakeCloud cloud_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

TEST(ServiceURLTest, SchemeFollowsThePort) {
  EXPECT_EQ(BuildURL("api.example.com", "443"), "wss://api.example.com:443/v1/device/ws");
  EXPECT_EQ(BuildURL("api.example.com", "80"), "ws://api.example.com:80/v1/device/ws");
  EXPECT_EQ(BuildURL("10.0.0.2", "8443"), "ws://10.0.0.2:8443/v1/device/ws");
}

TEST_F(ServiceTest, ListenerIdsAndRefusals) {
  auto service = NewWebSocketService(testing::CaptureLogger(log_), "127.0.0.1", "1", "t", config_, {clock_});
  EXPECT_EQ(service->AddListener("message", MessageHandler([](const std::string&) {})), "message_1");
  EXPECT_EQ(service->AddListener("error", ErrorHandler([](const WebSocketError&) {})), "error_2");

  EXPECT_EQ(service->AddListener("bogus", MessageHandler([](const std::string&) {})), "");
  EXPECT_EQ(log_->Field("Invalid listener", "error"), "unsupported listener type: bogus");
  log_->Clear();
  EXPECT_EQ(service->AddListener("state", MessageHandler([](const std::string&) {})), "");
  auto shape = log_->Field("Invalid listener", "error");
  ASSERT_TRUE(shape);
  EXPECT_NE(shape->find("state listener requires a handler of the form void(ConnectionState"),
            std::string::npos);
  EXPECT_EQ(service->AddListener("message", MessageHandler()), "");  // no handler at all

  EXPECT_EQ(service->AddListener("state", StateHandler([](State, State, const auto&) {})), "state_3");
  EXPECT_TRUE(service->RemoveListener("message_1"));
  EXPECT_FALSE(service->RemoveListener("message_1"));
  EXPECT_EQ(log_->Count("Removed listener"), 1u);
}

TEST_F(ServiceTest, ClosedServiceRefusesEverything) {
  auto service = Make();
  auto before = service->ReadMessage();
  EXPECT_EQ(service->GetState(), State::kDisconnected);
  EXPECT_FALSE(service->IsHealthy());
  EXPECT_TRUE(service->Close());
  EXPECT_TRUE(service->Close());
  EXPECT_TRUE(service->IsClosed());
  EXPECT_EQ(service->GetState(), State::kClosed);
  EXPECT_TRUE(before->IsClosed());
  EXPECT_TRUE(service->ReadMessage()->IsClosed());
  auto sent = service->SendMessage(MessageType::kText, "x");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(base::Is(sent.error(), ErrConnectionClosed()));
  base::Error result = Listen(service).get();
  EXPECT_TRUE(result.SameAs(ErrConnectionClosed()));
  EXPECT_EQ(cloud_.UpgradeRequests(), 0);
  EXPECT_EQ(log_->Count("WebSocket service closed"), 1u);
}

TEST_F(ServiceTest, NormalClosureIsRetriedAfterItsDelay) {
  auto service = Make();
  auto queue = service->ReadMessage();
  auto ended = Listen(service);

  auto first = cloud_.NextSession();
  ASSERT_TRUE(first);
  ASSERT_TRUE(recorder_->WaitFor(State::kConnected));
  EXPECT_TRUE(service->IsHealthy());
  EXPECT_EQ(first->Authorization(), "Bearer test-token");
  ASSERT_TRUE(first->Send("to the device"));
  EXPECT_EQ(queue->Receive(), "to the device");
  ASSERT_TRUE(service->SendMessage(MessageType::kText, "to the cloud"));
  auto got = first->NextMessage();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "to the cloud");

  // Closed normally 1 s after the attempt began: the retry 2 s later passes the 3-second gate.
  clock_->Advance(1s);
  ASSERT_TRUE(first->Close(1000));
  ASSERT_TRUE(recorder_->WaitFor(State::kReconnecting));
  auto changes = recorder_->Changes();
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(recorder_->States(), (std::vector<State>{State::kConnecting, State::kConnected,
                                                     State::kDisconnected, State::kReconnecting}));
  EXPECT_EQ(changes[2].metadata, (StateMetadata{{"reason", "normal_closure"}}));
  EXPECT_EQ(changes[3].metadata, (StateMetadata{{"error", "Close message received"}, {"retry_in", "2s"}}));
  ASSERT_TRUE(recorder_->WaitErrors(1));
  EXPECT_EQ(recorder_->Errors()[0].Type, ErrorType::kProtocol);

  ASSERT_TRUE(clock_->AwaitWait(2s));
  clock_->Advance(2s);
  auto second = cloud_.NextSession();
  ASSERT_TRUE(second);
  ASSERT_TRUE(recorder_->WaitFor(State::kConnected, 2));

  // Closed at once: 2 s later the gate refuses, and the link waits the 1 s left until it opens.
  ASSERT_TRUE(second->Close(1000));
  ASSERT_TRUE(clock_->AwaitWait(2s));
  clock_->Advance(2s);
  ASSERT_TRUE(clock_->AwaitWait(1s));
  EXPECT_EQ(cloud_.UpgradeRequests(), 2);
  clock_->Advance(1s);
  auto third = cloud_.NextSession();
  ASSERT_TRUE(third);
  ASSERT_TRUE(recorder_->WaitFor(State::kConnected, 3));

  EXPECT_TRUE(service->Close());
  base::Error result = ended.get();
  EXPECT_TRUE(base::Is(result, ErrConnectionClosed())) << result.Message();
  EXPECT_TRUE(third->WaitEnded());
  EXPECT_EQ(third->ClientCloseCode(), 1000);
  EXPECT_TRUE(queue->IsClosed());
  EXPECT_EQ(service->GetState(), State::kClosed);  // final, whatever the attempt did after
}

// How a server ends a connection after its close frame: the closing handshake, or as many
// proxies do, closing its socket without waiting for the device's reply.
struct Ending {
  const char* name;
  std::function<bool(corvane::testing::FakeSession&, int code)> close;
};
const std::vector<Ending>& Endings() {
  using corvane::testing::FakeSession;
  static const std::vector<Ending> endings = {
      {"closing handshake", [](FakeSession& s, int code) { return s.Close(code); }},
      {"socket closed at once", [](FakeSession& s, int code) { return s.CloseAndDrop(code); }},
      {"socket reset at once", [](FakeSession& s, int code) { return s.CloseAndDrop(code, 0ms, true); }},
      {"socket closed 0.5 s later", [](FakeSession& s, int code) { return s.CloseAndDrop(code, 500ms); }},
  };
  return endings;
}

TEST_F(ServiceTest, TheServersCloseCodeDecidesHoweverTheStreamThenEnds) {
  struct Row {
    int code;
    ErrorType type;
    std::string message;
    bool recoverable;
    std::chrono::nanoseconds retry_after;
    int status;
  };
  const Row rows[] = {
      {1000, ErrorType::kProtocol, "Close message received", true, 2s, 0},
      {1001, ErrorType::kProtocol, "Close message received", true, 2s, 0},
      {1002, ErrorType::kProtocol, "Protocol error", true, 3s, 1002},
      {1003, ErrorType::kProtocol, "Protocol error", false, 0s, 1003},
      {1009, ErrorType::kProtocol, "Protocol error", true, 3s, 1009},
      {1008, ErrorType::kPermission, "Policy violation", false, 0s, 1008},
      {1011, ErrorType::kServerUnavailable, "Server internal error", true, 30s, 1011},
      {1012, ErrorType::kServerUnavailable, "Service restarting", true, 60s, 1012},
      {1013, ErrorType::kServerUnavailable, "Try again later", true, 120s, 1013},
      {4000, ErrorType::kNetwork, "Close code 4000", true, 5s, 4000},
      // No close frame at all: the stream just ends.
      {1006, ErrorType::kNetwork, "Abnormal closure", true, 3s, 1006},
  };
  for (const auto& row : rows) {
    for (const auto& ending : Endings()) {
      SCOPED_TRACE(::testing::Message() << row.code << ", " << ending.name);
      if (row.code == 1006 && &ending != &Endings().front()) continue;
      Live live;
      ASSERT_NO_FATAL_FAILURE(StartLive(live));
      int dials = cloud_.UpgradeRequests();
      if (row.code == 1006) {
        live.session->Abort();
      } else {
        ASSERT_TRUE(ending.close(*live.session, row.code));
      }

      ASSERT_TRUE(recorder_->WaitErrors(1));
      auto err = recorder_->Errors()[0];
      EXPECT_EQ(err.Type, row.type) << err.Text();
      EXPECT_EQ(err.Message, row.message);
      EXPECT_EQ(err.IsRecoverable, row.recoverable);
      EXPECT_EQ(err.RetryAfter, row.retry_after);
      EXPECT_EQ(err.StatusCode, row.status);
      if (row.recoverable) {
        // Listen waits the code's delay before the next dial.
        EXPECT_TRUE(clock_->AwaitWait(row.retry_after));
        EXPECT_EQ(cloud_.UpgradeRequests(), dials);
        (void)live.service->Close();
      } else {
        base::Error result = live.ended->get();
        const auto* classified = base::As<WebSocketError>(result);
        ASSERT_NE(classified, nullptr) << result.Message();
        EXPECT_EQ(classified->Type, row.type);
        EXPECT_EQ(classified->StatusCode, row.status);
        EXPECT_EQ(cloud_.UpgradeRequests(), dials);
      }
    }
  }
}

TEST_F(ServiceTest, QuickNormalCloseIsRedialledWhenTheGateOpens) {
  for (int code : {1000, 1001}) {
    for (const auto& ending : {Endings()[0], Endings()[1]}) {
      SCOPED_TRACE(::testing::Message() << code << ", " << ending.name);
      Live live;
      ASSERT_NO_FATAL_FAILURE(StartLive(live));
      int dials = cloud_.UpgradeRequests();

      // Closed 0.2 s after the attempt began: the close's 2 s, then the 0.8 s left of the gate's 3 s.
      clock_->Advance(200ms);
      ASSERT_TRUE(ending.close(*live.session, code));
      ASSERT_TRUE(clock_->AwaitWait(2s));
      clock_->Advance(2s);
      ASSERT_TRUE(clock_->AwaitWait(800ms));
      EXPECT_EQ(cloud_.UpgradeRequests(), dials);
      clock_->Advance(800ms);
      auto second = cloud_.NextSession();
      ASSERT_TRUE(second);
      ASSERT_TRUE(recorder_->WaitFor(State::kConnected, 2));
      EXPECT_EQ(cloud_.UpgradeRequests(), dials + 1);
      (void)live.service->Close();
      EXPECT_TRUE(base::Is(live.ended->get(), ErrConnectionClosed()));
    }
  }
}

// A server that stops reading: the device's writes back up until one passes its deadline. What
// was written counts as sent; every message dropped unwritten is logged, and the count of both is
// every message the link took.
TEST_F(ServiceTest, MessagesCountAsSentOnceWrittenAndTheDroppedOnesAreLogged) {
  cloud_.SetSilent(true);
  config_.ConnectionConfig.WriteWait = 1s;
  auto stats = NewStatsCollector(clock_);
  auto service = NewWebSocketService(testing::CaptureLogger(log_), "127.0.0.1", std::to_string(cloud_.Port()),
                                     "test-token", config_, ServiceOptions{clock_, stats});
  Recorder::Attach(recorder_, *service);
  auto ended = Listen(service);
  auto session = cloud_.NextSession();
  ASSERT_TRUE(session);
  ASSERT_TRUE(recorder_->WaitFor(State::kConnected));

  const std::string message = std::string(testing::kBadFrameMark) + std::string(64 * 1024, 'x');
  std::int64_t accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    if (!service->SendMessage(MessageType::kText, message)) break;
    ++accepted;
  }
  ASSERT_LT(accepted, 4000) << "the writes never backed up";
  const std::string dropped = "Dropped a message the link could not write";
  EXPECT_TRUE(corvane::testing::WaitUntil([&] {
    return stats->Get().TotalMessagesSent + static_cast<std::int64_t>(log_->Count(dropped)) == accepted;
  })) << stats->Get().TotalMessagesSent
      << " sent and " << log_->Count(dropped) << " dropped of " << accepted;
  EXPECT_GT(log_->Count(dropped), 0u);
  EXPECT_LT(stats->Get().TotalMessagesSent, accepted);
  EXPECT_EQ(log_->Field(dropped, "error"), "write: i/o timeout");
  EXPECT_EQ(log_->Field(dropped, "bytes"), std::to_string(message.size()));
  EXPECT_FALSE(log_->Mentions(testing::kBadFrameMark));
  // The write's failure is reported, and the connection ends with it.
  ASSERT_TRUE(recorder_->WaitFor(State::kReconnecting));
  EXPECT_TRUE(corvane::testing::WaitUntil([&] {
    for (const auto& err : recorder_->Errors()) {
      if (err.Type == ErrorType::kTimeout) return true;
    }
    return false;
  }));
  (void)service->Close();
  EXPECT_TRUE(base::Is(ended.get(), ErrConnectionClosed()));
}

TEST_F(ServiceTest, ForbiddenEndsListenAfterOneAttempt) {
  cloud_.RefuseWith(403);
  auto service = Make();
  base::Error result = Listen(service).get();
  const auto* classified = base::As<WebSocketError>(result);
  ASSERT_NE(classified, nullptr) << result.Message();
  EXPECT_EQ(classified->Type, ErrorType::kPermission);
  EXPECT_EQ(classified->StatusCode, 403);
  EXPECT_EQ(cloud_.UpgradeRequests(), 1);
  ASSERT_TRUE(recorder_->WaitErrors(1));
  EXPECT_EQ(recorder_->Errors()[0].Type, ErrorType::kPermission);
  ASSERT_TRUE(recorder_->WaitFor(State::kReconnecting));
  EXPECT_EQ(recorder_->States(), (std::vector<State>{State::kConnecting, State::kReconnecting}));
  EXPECT_EQ(log_->Field("Failed to connect: " + classified->OriginalError->Message(), "error_type"),
            "permission");
  (void)service->Close();
}

TEST_F(ServiceTest, UnauthorizedIsRetriedEveryFiveSeconds) {
  cloud_.RefuseWith(401);
  auto service = Make();
  auto ended = Listen(service);
  ASSERT_TRUE(recorder_->WaitErrors(1));
  ASSERT_TRUE(clock_->AwaitWait(5s));
  EXPECT_EQ(cloud_.UpgradeRequests(), 1);
  clock_->Advance(5s);
  ASSERT_TRUE(recorder_->WaitErrors(2));
  EXPECT_EQ(cloud_.UpgradeRequests(), 2);
  for (const auto& err : recorder_->Errors()) {
    EXPECT_EQ(err.Type, ErrorType::kAuthentication);
    EXPECT_TRUE(err.IsAuthenticationRelated());
  }
  ASSERT_TRUE(recorder_->WaitFor(State::kReconnecting, 2));
  EXPECT_EQ(recorder_->Changes().back().metadata,
            (StateMetadata{{"error", "Authentication required"}, {"retry_in", "5s"}}));
  EXPECT_TRUE(service->IsHealthy());  // reconnecting after two failures
  (void)service->Close();
  EXPECT_TRUE(ended.get().SameAs(ErrConnectionClosed()));
}

TEST_F(ServiceTest, PayloadsReachEveryListenerInOrder) {
  auto service = Make();
  struct Sink {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> got;
    void Add(const std::string& p) {
      std::lock_guard lock(mu);
      got.push_back(p);
      cv.notify_all();
    }
    bool WaitCount(std::size_t n) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, 60s, [&] { return got.size() >= n; });
    }
  };
  auto a = std::make_shared<Sink>();
  auto b = std::make_shared<Sink>();
  service->AddListener(kMessageListener, MessageHandler([a](const std::string& p) { a->Add(p); }));
  service->AddListener(kMessageListener, MessageHandler([b](const std::string& p) {
                         if (p == "7")
                           std::this_thread::sleep_for(20ms);  // a slow call holds back no one else
                         b->Add(p);
                       }));
  auto faulty = service->AddListener(
      kMessageListener, MessageHandler([](const std::string&) { throw std::runtime_error("listener bug"); }));
  auto held_back = service->ReadMessage();
  auto abandoned = service->ReadMessage();
  auto ended = Listen(service);
  auto session = cloud_.NextSession();
  ASSERT_TRUE(session);

  // The queues are read only after the flood: they hold the reading back and lose nothing.
  constexpr int kCount = 500;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(session->Send(std::to_string(i)));
  std::thread reader([&] {
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(held_back->Receive(), std::to_string(i));
  });
  for (int i = 0; i < 10; ++i) EXPECT_EQ(abandoned->Receive(), std::to_string(i));
  abandoned.reset();  // let go of with most payloads unread: it holds back no one
  reader.join();
  ASSERT_TRUE(a->WaitCount(kCount));
  ASSERT_TRUE(b->WaitCount(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(a->got[i], std::to_string(i));
    EXPECT_EQ(b->got[i], std::to_string(i));
  }
  EXPECT_EQ(log_->Count("Message channel is full, dropping message"), 0u);
  // 500 failures, logged once a second with the count held back.
  auto panicked = log_->With("Listener panicked");
  ASSERT_FALSE(panicked.empty());
  EXPECT_LT(panicked.size(), 30u);
  EXPECT_EQ(panicked[0].fields->at("listener_id").Text(), faulty);
  EXPECT_EQ(panicked[0].fields->at("panic").Text(), "listener bug");

  (void)service->Close();
  ended.get();
}

// A payload consumer is called by the connection's I/O thread itself, in order; while it has no
// room the reading stops (nothing is lost), and its room signal starts it again.
TEST_F(ServiceTest, PayloadConsumerRunsOnTheIoThreadAndHoldsTheReadingBackWithoutBlocking) {
  auto service = Make();
  struct Consumer {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t room = 10;
    std::vector<std::string> got;
    std::function<void()> signal;
    std::set<std::string> threads;
    int ended = 0;
    bool WaitCount(std::size_t n) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, 60s, [&] { return got.size() >= n; });
    }
    bool WaitFull() {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, 60s, [&] { return static_cast<bool>(signal); });
    }
  };
  auto c = std::make_shared<Consumer>();
  auto id = service->AddPayloadConsumer(
      [c](std::string& payload) -> base::RoomWait {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(c->mu);
        c->threads.insert(name);
        if (c->got.size() >= c->room) {
          return [c](std::function<void()> on_room) {
            std::lock_guard inner(c->mu);
            c->signal = std::move(on_room);
            c->cv.notify_all();
          };
        }
        c->got.push_back(std::move(payload));
        c->cv.notify_all();
        return {};
      },
      [c] {
        std::lock_guard lock(c->mu);
        ++c->ended;
      });
  EXPECT_EQ(id.rfind("message_", 0), 0u);
  auto ended = Listen(service);
  auto session = cloud_.NextSession();
  ASSERT_TRUE(session);
  constexpr std::size_t kCount = 300;
  for (std::size_t i = 0; i < kCount; ++i) ASSERT_TRUE(session->Send(std::to_string(i)));
  ASSERT_TRUE(c->WaitFull());  // it asked for a room signal
  std::function<void()> signal;
  {
    std::lock_guard lock(c->mu);
    EXPECT_EQ(c->got.size(), 10u);
    c->room = kCount;
    signal = std::exchange(c->signal, nullptr);
  }
  signal();
  ASSERT_TRUE(c->WaitCount(kCount));
  {
    std::lock_guard lock(c->mu);
    for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ(c->got[i], std::to_string(i));
    EXPECT_EQ(c->threads, (std::set<std::string>{"websocket-io"}));
    EXPECT_EQ(c->ended, 0);
  }
  (void)service->Close();
  ended.get();
  {
    std::lock_guard lock(c->mu);
    EXPECT_EQ(c->ended, 1);
  }
  // On a closed link: told at once, nothing added.
  int late = 0;
  EXPECT_TRUE(
      service->AddPayloadConsumer([](std::string&) { return base::RoomWait{}; }, [&] { ++late; }).empty());
  EXPECT_EQ(late, 1);
}

// One bad frame ends that connection only: the link dials again after its back-off, and what
// the frame carried is not logged.
TEST_F(ServiceTest, BadFrameEndsOnlyThatConnection) {
  for (const auto& c : testing::BadFrames()) {
    SCOPED_TRACE(c.name);
    recorder_ = std::make_shared<Recorder>();
    auto service = Make();
    auto ended = Listen(service);
    auto first = cloud_.NextSession();
    ASSERT_TRUE(first);
    ASSERT_TRUE(recorder_->WaitFor(State::kConnected));
    c.send(*first);
    ASSERT_TRUE(recorder_->WaitFor(State::kReconnecting));
    ASSERT_TRUE(recorder_->WaitErrors(1));
    auto err = recorder_->Errors()[0];
    EXPECT_EQ(err.Type, ErrorType::kProtocol);
    EXPECT_EQ(err.StatusCode, c.close_code);
    EXPECT_TRUE(err.IsRecoverable);
    EXPECT_EQ(recorder_->Changes().back().metadata,
              (StateMetadata{{"error", "Protocol error"}, {"retry_in", "3s"}}));

    ASSERT_TRUE(clock_->AwaitWait(3s));
    clock_->Advance(3s);
    auto second = cloud_.NextSession();
    ASSERT_TRUE(second);
    ASSERT_TRUE(recorder_->WaitFor(State::kConnected, 2));
    auto queue = service->ReadMessage();
    ASSERT_TRUE(second->Send("served"));
    EXPECT_EQ(queue->Receive(), "served");
    (void)service->Close();
    base::Error result = ended.get();
    EXPECT_TRUE(base::Is(result, ErrConnectionClosed())) << result.Message();
  }
  EXPECT_FALSE(log_->Mentions(testing::kBadFrameMark));
}

TEST_F(ServiceTest, CloseDuringDialLeavesNothingOpen) {
  cloud_.HoldUpgrades();
  auto service = Make();
  auto ended = Listen(service);
  ASSERT_TRUE(cloud_.WaitForUpgradeRequests(1));
  EXPECT_TRUE(service->Close());  // the dial is still in progress: no connection to close yet
  cloud_.ReleaseUpgrades();
  auto session = cloud_.NextSession();
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->WaitEnded());
  EXPECT_EQ(session->ClientCloseCode(), 1000);
  EXPECT_TRUE(ended.get().SameAs(ErrConnectionClosed()));
  EXPECT_EQ(service->GetState(), State::kClosed);
  EXPECT_TRUE(recorder_->Errors().empty());
  for (auto s : recorder_->States()) EXPECT_NE(s, State::kConnected);
}

TEST_F(ServiceTest, CancellationDuringAConnectionEndsListen) {
  auto service = Make();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto ended = Listen(service, ctx);
  auto session = cloud_.NextSession();
  ASSERT_TRUE(session);
  ASSERT_TRUE(recorder_->WaitFor(State::kConnected));
  cancel();
  base::Error result = ended.get();
  const auto* classified = base::As<WebSocketError>(result);
  ASSERT_NE(classified, nullptr) << result.Message();
  EXPECT_EQ(classified->Type, ErrorType::kProtocol);
  EXPECT_EQ(classified->Message, "Operation cancelled");
  EXPECT_TRUE(base::Is(result, base::ErrCanceled()));
  EXPECT_TRUE(session->WaitEnded());
  ASSERT_TRUE(recorder_->WaitFor(State::kReconnecting));
  auto changes = recorder_->Changes();
  ASSERT_GE(changes.size(), 3u);
  EXPECT_EQ(changes[2].metadata, (StateMetadata{{"reason", "normal_closure"}}));
  (void)service->Close();
}

TEST_F(ServiceTest, GivesUpAfterTheFailureLimit) {
  config_.MaxConsecutiveErrors = 3;
  testing::RefusingPort closed;
  auto service = Make(closed.Port());
  auto ended = Listen(service);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(recorder_->WaitErrors(i));
    ASSERT_TRUE(clock_->AwaitWait(3s));
    clock_->Advance(3s);
  }
  base::Error result = ended.get();
  EXPECT_TRUE(result.SameAs(ErrMaxRetriesExceeded())) << result.Message();
  EXPECT_EQ(log_->Count("Circuit breaker is open, skipping connection attempt"), 1u);
  for (const auto& err : recorder_->Errors()) EXPECT_EQ(err.Type, ErrorType::kNetwork);
  (void)service->Close();
}

}  // namespace
}  // namespace corvane::websocket
