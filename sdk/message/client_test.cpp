#include "message/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "message/message_testing.h"

namespace corvane::message {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::LogRecorder;

std::string Event(int n, const std::string& payload = "{}") {
  return fmt::format(R"({{"type":"event","action":"e.{}","session_id":"s","payload":{}}})", n, payload);
}

class ClientTest : public ::testing::Test {
 protected:
  LogRecorder log_;
  std::shared_ptr<FakeConnection> conn_ = std::make_shared<FakeConnection>();
  std::shared_ptr<Client> client_ = NewClient(log_.MessageLogger(), conn_, "device", std::nullopt);

  // Runs Listen until the frame queue ends.
  void ListenToEnd() {
    conn_->EndFrames();
    ASSERT_TRUE(client_->Listen(base::Context::Background()).has_value());
  }

  std::vector<Envelope> Drain() {
    std::vector<Envelope> out;
    while (auto e = client_->ReadMessage()->TryReceive()) out.push_back(std::move(*e));
    return out;
  }
};

TEST_F(ClientTest, FullQueueHoldsTheFramesBackAndLosesNone) {
  constexpr int kFrames = 1000;
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(conn_->Receive(Event(i, R"({"secret":"hunter2"})")));
  conn_->EndFrames();
  std::atomic<bool> returned{false};
  base::Task listen("listen", [&](std::stop_token) {
    (void)client_->Listen(base::Context::Background());
    returned = true;
  });

  // With nobody reading, the envelope queue fills and the rest wait in the connection's queue.
  auto reader = client_->ReadMessage();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (reader->Size() < kEnvelopeQueueCapacity && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(reader->Size(), kEnvelopeQueueCapacity);
  EXPECT_GE(conn_->PendingFrames(), std::size_t{kFrames} - kEnvelopeQueueCapacity - 1);
  EXPECT_FALSE(returned);

  for (int i = 0; i < kFrames; ++i) {
    auto got = reader->Receive(base::Context::Background());
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(ActionOf(*got), fmt::format("e.{}", i));
  }
  listen.Join();
  EXPECT_FALSE(reader->Receive(base::Context::Background()).has_value());  // closed at the end of frames
  EXPECT_EQ(log_.With("Message received and forwarded").size(), std::size_t{kFrames});
  EXPECT_EQ(log_.Count(logging::Level::kWarning) + log_.Count(logging::Level::kError), 0u);
  EXPECT_FALSE(log_.Mentions("hunter2"));  // payloads are never logged
}

// A taker set while Listen waits for room in the full queue takes the queued envelopes first,
// then every later one, all in arrival order.
TEST_F(ClientTest, TakerTakesTheQueuedEnvelopesFirstThenTheRestInOrder) {
  constexpr int kFrames = 300;
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(conn_->Receive(Event(i)));
  conn_->EndFrames();
  base::Task listen("listen", [&](std::stop_token) { (void)client_->Listen(base::Context::Background()); });
  auto reader = client_->ReadMessage();
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (reader->Size() < kEnvelopeQueueCapacity && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(reader->Size(), kEnvelopeQueueCapacity);

  std::vector<std::string> taken;  // by this thread, then by Listen's; one at a time
  client_->SetTaker(
      [&](Envelope& envelope) -> base::RoomWait {
        taken.push_back(ActionOf(envelope));
        return {};
      },
      nullptr);
  listen.Join();
  ASSERT_EQ(taken.size(), std::size_t{kFrames});
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(taken[i], fmt::format("e.{}", i));
  EXPECT_FALSE(reader->TryReceive().has_value());
  EXPECT_EQ(log_.With("Message received and forwarded").size(), std::size_t{kFrames});
}

// While no taker is set envelopes go to the queue; an empty taker is no taker.
TEST_F(ClientTest, EnvelopesWithoutATakerAreQueued) {
  int offered = 0;
  client_->SetTaker(
      [&](Envelope&) -> base::RoomWait {
        ++offered;
        return {};
      },
      nullptr);
  client_->SetTaker(nullptr, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(conn_->Receive(Event(i)));
  base::Task listen("listen", [&](std::stop_token) { (void)client_->Listen(base::Context::Background()); });
  auto reader = client_->ReadMessage();
  for (int i = 0; i < 3; ++i) {
    auto got = reader->Receive(base::Context::Background());
    ASSERT_TRUE(got);
    EXPECT_EQ(ActionOf(*got), fmt::format("e.{}", i));
  }
  EXPECT_EQ(offered, 0);
  ASSERT_TRUE(conn_->Receive(Event(3)));
  auto got = reader->Receive(base::Context::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(ActionOf(*got), "e.3");
  EXPECT_EQ(offered, 0);
  conn_->EndFrames();
  listen.Join();
}

TEST_F(ClientTest, CloseEndsAWaitForRoom) {
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(conn_->Receive(Event(i)));
  base::Task listen("listen", [&](std::stop_token) { (void)client_->Listen(base::Context::Background()); });
  auto reader = client_->ReadMessage();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (reader->Size() < kEnvelopeQueueCapacity && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(client_->Close().has_value());
  listen.Join();  // the listener waiting for room returns
  EXPECT_TRUE(conn_->IsClosed());
}

TEST_F(ClientTest, BadFramesAreLoggedAtMostOnceASecondAndDroppedWithoutReply) {
  conn_->Receive(R"({"type":"request","action":"a"})");  // fails the checks
  for (int i = 0; i < 500; ++i) conn_->Receive("not json");
  conn_->Receive(R"({"type":"request","action":"a","request_id":"r"})");
  ListenToEnd();

  // One line stands for the whole burst (the next one would carry the count held back).
  auto failures = log_.With("Failed to parse message");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].level, logging::Level::kError);
  EXPECT_EQ(LogRecorder::Field(failures[0], "error"),
            "message validation failed: missing required 'request_id' field");
  EXPECT_EQ(LogRecorder::Field(failures[0], "suppressed"), "0");
  EXPECT_TRUE(conn_->Sent().empty());
  auto got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<RequestMessage>(got[0]).RequestID, "r");
}

TEST_F(ClientTest, EndOfFramesClosesClientConnectionAndQueue) {
  ListenToEnd();
  EXPECT_TRUE(client_->IsClosed());
  EXPECT_EQ(conn_->CloseCount(), 1);
  EXPECT_FALSE(client_->ReadMessage()->Receive(base::Context::Background()).has_value());
  EXPECT_EQ(log_.With("WebSocket message channel closed").size(), 1u);
}

TEST_F(ClientTest, EndOfContextClosesTheLink) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::atomic<bool> returned{false};
  base::Task listen("listen", [&, ctx = ctx](std::stop_token) {
    (void)client_->Listen(ctx);
    returned = true;
  });
  conn_->Receive(Event(1));
  ASSERT_TRUE(client_->ReadMessage()->Receive(base::Context::Background()).has_value());
  cancel();
  listen.Join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(client_->IsClosed());
  EXPECT_TRUE(conn_->IsClosed());
  EXPECT_EQ(log_.With("Context canceled in message loop").size(), 1u);
}

TEST_F(ClientTest, CloseEndsSendingAndIsIdempotent) {
  auto reader = client_->ReadMessage();
  std::optional<Envelope> seen = Envelope(EventMessage{});
  std::thread waiting([&] { seen = reader->Receive(base::Context::Background()); });
  ASSERT_TRUE(client_->Close().has_value());
  waiting.join();
  EXPECT_FALSE(seen.has_value());  // a waiting reader sees the queue end

  auto sent = client_->SendEvent("a", std::nullopt, "s");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Message(), "client connection is closed");
  EXPECT_TRUE(client_->Close().has_value());
  EXPECT_EQ(conn_->CloseCount(), 1);
  EXPECT_TRUE(conn_->Sent().empty());
}

TEST_F(ClientTest, SendVariantsWriteTheirEnvelopes) {
  RequestMessage with_session{"cam.get", Json::object(), "cloud", "r-1", "s-1"};
  RequestMessage without_session{"cam.get", std::nullopt, "cloud", "r-2", ""};

  ASSERT_TRUE(client_->SendResponse(with_session, nlohmann::json::parse(R"({"b":2,"a":1})")).has_value());
  ASSERT_TRUE(client_->SendResponse(without_session, std::nullopt).has_value());
  ASSERT_TRUE(client_->SendError(with_session, ErrorResponse{"NOT_FOUND", "no <camera>", {}}).has_value());
  ASSERT_TRUE(client_->SendEvent("stream.state", std::nullopt, "s-2").has_value());
  ASSERT_TRUE(client_->SendEvent("stream.state", Json::object(), "").has_value());
  EventMessage own{"x", std::nullopt, "device", "own"};
  ASSERT_TRUE(client_->SendSessionMessage("other", own).has_value());
  ASSERT_TRUE(client_->SendBroadcastMessage(own).has_value());

  EXPECT_EQ(
      conn_->Sent(),
      (std::vector<std::string>{
          R"({"type":"response","action":"cam.get","payload":{"a":1,"b":2},"source":"device","session_id":"s-1","reply_to":"r-1"})",
          R"({"type":"response","action":"cam.get","source":"device","reply_to":"r-2"})",
          R"({"type":"error","action":"cam.get","source":"device","session_id":"s-1","error":{"code":"NOT_FOUND","message":"no \u003ccamera\u003e"},"reply_to":"r-1"})",
          R"({"type":"event","action":"stream.state","source":"device","session_id":"s-2"})",
          R"({"type":"event","action":"stream.state","payload":{},"source":"device"})",
          R"({"type":"event","action":"x","source":"device","session_id":"other"})",
          R"({"type":"event","action":"x","source":"device","session_id":"own"})",
      }));
}

TEST_F(ClientTest, SendFailures) {
  auto nan = client_->SendEvent("a", Json::object({{"v", std::nan("")}}), "s");
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().Message(), "failed to marshal message: json: unsupported value: NaN");
  EXPECT_EQ(log_.With("Failed to marshal message").size(), 1u);
  EXPECT_TRUE(conn_->Sent().empty());

  const base::Error link_down("write: broken pipe");
  conn_->FailSends(link_down);
  auto failed = client_->SendEvent("a", std::nullopt, "s");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().SameAs(link_down));  // returned unchanged
}

TEST_F(ClientTest, SendsFromManyThreadsWhileReceivingAndClosing) {
  base::Task listen("listen", [&](std::stop_token) { (void)client_->Listen(base::Context::Background()); });
  std::atomic<int> ok{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (client_->SendEvent(fmt::format("t{}", t), Json::object({{"i", i}}), "s")) ++ok;
        conn_->Receive(Event(i));
      }
    });
  }
  std::thread reader([&] {
    while (client_->ReadMessage()->Receive(base::Context::Background())) {
    }
  });
  std::this_thread::sleep_for(5ms);
  (void)client_->Close();
  for (auto& s : senders) s.join();
  listen.Join();
  reader.join();
  EXPECT_EQ(static_cast<std::size_t>(ok.load()), conn_->Sent().size());
  EXPECT_EQ(conn_->CloseCount(), 1);
}

// A connection that pushes its frames as the link does: it offers them in order, on the thread
// that calls Pump, and stops at one that finds no room until that room is signalled.
class PushingConnection : public Connection {
 public:
  base::Status Close() override {
    ++closes_;
    return base::Ok();
  }
  bool IsClosed() const override { return closes_ > 0; }
  std::shared_ptr<Receiver<std::string>> ReadMessage() override {
    auto none = std::make_shared<Channel<std::string>>(1);
    none->Close();
    return none;
  }
  base::Status SendTextMessage(const std::string&) override { return base::Ok(); }
  bool PushFrames(base::Taker<std::string> taker, std::function<void()> ended) override {
    taker_ = std::move(taker);
    ended_ = std::move(ended);
    return true;
  }

  // Queues `frames` and offers what waits; returns the count still waiting.
  std::size_t Push(const std::vector<std::string>& frames) {
    for (const auto& f : frames) waiting_.push_back(f);
    return Pump();
  }
  std::size_t Pump() {
    while (!waiting_.empty()) {
      if (base::RoomWait wait = taker_(waiting_.front())) {
        wait([rooms = rooms_] { ++*rooms; });
        return waiting_.size();
      }
      waiting_.erase(waiting_.begin());
    }
    return 0;
  }
  int Rooms() const { return *rooms_; }
  void EndFrames() { ended_(); }
  int CloseCount() const { return closes_; }

 private:
  base::Taker<std::string> taker_;
  std::function<void()> ended_;
  std::vector<std::string> waiting_;
  std::shared_ptr<std::atomic<int>> rooms_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> closes_{0};
};

// A consumer that never waits: takes envelopes while it has room, else keeps the room signal.
struct Taker {
  explicit Taker(std::size_t r) : room(r) {}
  std::size_t room;
  std::vector<std::string> taken;
  std::function<void()> signal;

  base::Taker<Envelope> Fn() {
    return [this](Envelope& envelope) -> base::RoomWait {
      if (taken.size() >= room) {
        return [this](std::function<void()> on_room) { signal = std::move(on_room); };
      }
      taken.push_back(ActionOf(envelope));
      return {};
    };
  }
  // Makes room for `more` and signals it.
  void Free(std::size_t more) {
    room += more;
    if (auto s = std::exchange(signal, nullptr)) s();
  }
};

std::vector<std::string> Events(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(Event(i));
  return out;
}

class PushedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(client_->ListenOnConnection(scope_.first, [this] { ++stopped_; }).has_value());
  }
  void TearDown() override { scope_.second(); }

  std::vector<Envelope> Drain() {
    std::vector<Envelope> out;
    while (auto e = client_->ReadMessage()->TryReceive()) out.push_back(std::move(*e));
    return out;
  }

  LogRecorder log_;
  std::shared_ptr<PushingConnection> conn_ = std::make_shared<PushingConnection>();
  std::shared_ptr<Client> client_ = NewClient(log_.MessageLogger(), conn_, "device", std::nullopt);
  std::pair<base::Context, base::Context::CancelFunc> scope_ =
      base::Context::WithCancel(base::Context::Background());
  std::atomic<int> stopped_{0};
};

TEST_F(PushedClientTest, ATakerWithoutRoomStopsTheFramesUntilItSignalsRoom) {
  Taker taker(3);
  client_->SetTaker(taker.Fn(), nullptr);
  EXPECT_EQ(conn_->Push(Events(0, 5)), 2u);  // the fourth found no room and waits, decoded again later
  EXPECT_EQ(conn_->Rooms(), 0);
  ASSERT_TRUE(taker.signal);
  taker.Free(10);
  EXPECT_EQ(conn_->Rooms(), 1);
  EXPECT_EQ(conn_->Pump(), 0u);
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) want.push_back(fmt::format("e.{}", i));
  EXPECT_EQ(taker.taken, want);
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(log_.With("Message received and forwarded").size(), 5u);
}

TEST_F(PushedClientTest, EnvelopesQueuedWhileNoTakerWasSetGoFirstAndNoneIsLost) {
  const int total = static_cast<int>(kEnvelopeQueueCapacity) + 20;
  // No taker: the queue fills, then the frames wait for its room.
  EXPECT_EQ(conn_->Push(Events(0, total)), 20u);
  EXPECT_EQ(conn_->Rooms(), 0);
  // A taker with room for 50: it takes the first 50 queued, holds back the 51st; the queue's room
  // lets the frames come again, but they wait behind the envelopes it has not had yet.
  Taker taker(50);
  client_->SetTaker(taker.Fn(), nullptr);
  EXPECT_EQ(taker.taken.size(), 50u);
  EXPECT_EQ(conn_->Rooms(), 1);
  EXPECT_EQ(conn_->Pump(), 20u);
  EXPECT_EQ(taker.taken.size(), 50u);
  taker.Free(1000);  // the rest of the queue, then the frames
  EXPECT_EQ(conn_->Rooms(), 2);
  EXPECT_EQ(conn_->Pump(), 0u);
  ASSERT_EQ(taker.taken.size(), static_cast<std::size_t>(total));
  for (int i = 0; i < total; ++i) EXPECT_EQ(taker.taken[i], fmt::format("e.{}", i));
  EXPECT_TRUE(Drain().empty());
}

TEST_F(PushedClientTest, TheEndOfTheScopeOrOfTheFramesStopsTheListenerOnce) {
  struct Case {
    const char* name;
    bool by_scope;
    int closes_at_stop;  // closes of the connection when the listener has stopped
    const char* line;
  };
  for (const Case& c : {Case{"scope", true, 0, "Context canceled in message loop"},
                        Case{"frames", false, 1, "WebSocket message channel closed"}}) {
    SCOPED_TRACE(c.name);
    LogRecorder log;
    auto conn = std::make_shared<PushingConnection>();
    auto client = NewClient(log.MessageLogger(), conn, "device", std::nullopt);
    auto [scope, cancel] = base::Context::WithCancel(base::Context::Background());
    std::atomic<int> stopped{0};
    ASSERT_TRUE(client->ListenOnConnection(scope, [&] { ++stopped; }).has_value());
    int told = 0;
    Taker taker(10);
    client->SetTaker(taker.Fn(), [&] { ++told; });
    if (c.by_scope) {
      cancel();
    } else {
      conn->EndFrames();
    }
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(client->IsClosed());
    EXPECT_EQ(conn->CloseCount(), c.closes_at_stop);
    EXPECT_EQ(log.With(c.line).size(), 1u);
    EXPECT_EQ(conn->Push(Events(0, 1)), 0u);  // dropped: the client is closed
    EXPECT_TRUE(taker.taken.empty());
    // The other end, and Close, change nothing more; Close closes the connection once.
    conn->EndFrames();
    cancel();
    ASSERT_TRUE(client->Close().has_value());
    ASSERT_TRUE(client->Close().has_value());
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(told, 1);
    EXPECT_EQ(conn->CloseCount(), 1);
    // A taker set on a closed client is told at once.
    client->SetTaker(taker.Fn(), [&] { ++told; });
    EXPECT_EQ(told, 2);
  }
}

TEST(Print, ShowsKindActionIdsAndPayloadOnlyWhenAsked) {
  RequestMessage req{"media.stream.join", Json::object({{"stream", "cam1"}}), "cloud", "r", "s-9"};
  ::testing::internal::CaptureStdout();
  Print(req, std::nullopt);
  Print(req, PrintConfig{false});
  const std::string without = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(without.find("REQUEST"), std::string::npos);
  EXPECT_NE(without.find("media.stream.join"), std::string::npos);
  EXPECT_NE(without.find("cloud"), std::string::npos);
  EXPECT_NE(without.find("s-9"), std::string::npos);
  EXPECT_NE(without.find(std::string(50, '-')), std::string::npos);
  EXPECT_EQ(without.find("cam1"), std::string::npos);

  ::testing::internal::CaptureStdout();
  Print(req, PrintConfig{true});
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("\"cam1\""), std::string::npos);
}

}  // namespace
}  // namespace corvane::message
