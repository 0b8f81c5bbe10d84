// The real connection against the in-process fake cloud on loopback.
#include "infrastructure/websocket/connection.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>
#include <vector>

#include "infrastructure/websocket/classification.h"
#include "infrastructure/websocket/errors.h"
#include "infrastructure/websocket/test_support.h"

namespace corvane::websocket {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FakeCloud;
using corvane::testing::FakeCloudOptions;
using corvane::testing::FakeSession;
using testing::CaptureHook;

WebSocketError Classify(const base::Error& err) { return ErrorCategorizer().CategorizeError(err); }

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

testing::AsyncRun StartAsync(const std::shared_ptr<Connection>& conn,
                             base::Context ctx = base::Context::Background()) {
  return testing::AsyncRun([conn, ctx] { return conn->Start(ctx); }, [conn] { (void)conn->Close(); });
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cloud_.Ok()) << cloud_.Error(); }

  std::shared_ptr<Connection> Dial(ConnectionConfig config = testing::FastConnectionConfig()) {
    ConnectionDialer dialer(config, testing::CaptureLogger(log_));
    auto conn = dialer.Dial(cloud_.URL(), "test-token");
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().Message());
    return conn ? *conn : nullptr;
  }

  std::shared_ptr<CaptureHook> log_ = std::make_shared<CaptureHook>();
  FakeCloud cloud_;
};

TEST_F(ConnectionTest, TalksToTheServer) {
  auto config = testing::FastConnectionConfig();
  config.PingPeriod = 50ms;
  auto conn = Dial(config);
  ASSERT_TRUE(conn);
  auto session = cloud_.NextSession();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Authorization(), "Bearer test-token");
  EXPECT_EQ(session->Target(), "/v1/device/ws");
  auto dialled = conn->GetLastActivity();
  auto ended = StartAsync(conn);

  // Pings carry the Unix time in whole seconds.
  ASSERT_TRUE(session->WaitForPings(2));
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  for (const auto& payload : session->Pings()) {
    ASSERT_TRUE(std::regex_match(payload, std::regex("ping-[1-9][0-9]*"))) << payload;
    EXPECT_NEAR(std::stoll(payload.substr(5)), now.count(), 5);
  }
  EXPECT_GT(conn->GetLastActivity(), dialled);

  // The server's ping is answered with its own payload.
  ASSERT_TRUE(session->Ping("are-you-there"));
  EXPECT_TRUE(session->WaitForPong("are-you-there"));

  // Received payloads reach the read queue; written messages keep their kind.
  ASSERT_TRUE(session->Send("hello device"));
  EXPECT_EQ(conn->ReadMessageCh()->Receive(), "hello device");
  ASSERT_TRUE(conn->SendMessage(MessageType::kText, "hello cloud"));
  ASSERT_TRUE(conn->SendMessage(MessageType::kBinary, std::string("\0\1", 2)));
  auto text = session->NextMessage();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->data, "hello cloud");
  EXPECT_FALSE(text->binary);
  auto binary = session->NextMessage();
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->data, std::string("\0\1", 2));
  EXPECT_TRUE(binary->binary);

  auto odd = conn->SendMessage(static_cast<MessageType>(2), "nope");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message(), "unsupported message type: unknown");
  EXPECT_FALSE(session->NextMessage(200ms));

  // Close: one close frame with code 1000, then nothing more.
  EXPECT_TRUE(conn->Close());
  EXPECT_TRUE(session->WaitEnded());
  EXPECT_EQ(session->ClientCloseCode(), 1000);
  EXPECT_TRUE(conn->Close());
  EXPECT_EQ(log_->Count("WebSocket connection closed"), 1u);
  auto after = conn->SendMessage(MessageType::kText, "late");
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrConnectionClosed()));

  base::Error result = ended.get();
  // Whichever loop ended first: the ping loop's "connection is closed" or the aborted read.
  EXPECT_TRUE(base::Is(result, ErrConnectionClosed()) || base::As<NetError>(result) != nullptr)
      << result.Message();
  EXPECT_FALSE(conn->ReadMessageCh()->Receive().has_value());  // closed after the read loop
}

TEST_F(ConnectionTest, ServerEndsTheConnection) {
  struct Case {
    std::string name;
    int code;  // 0: the TCP stream ends without a close frame
    bool normal;
    int close_code;
  };
  const Case cases[] = {
      {"1000", 1000, true, 0},     {"1001", 1001, true, 0},   {"1008", 1008, false, 1008},
      {"4000", 4000, false, 4000}, {"abort", 0, false, 1006},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    auto conn = Dial();
    ASSERT_TRUE(conn);
    auto session = cloud_.NextSession();
    ASSERT_TRUE(session);
    auto ended = StartAsync(conn);
    if (c.code == 0) {
      session->Abort();
    } else {
      session->Close(c.code, "bye");
    }
    base::Error result = ended.get();
    if (c.normal) {
      EXPECT_TRUE(base::Is(result, ErrCloseMessageReceived())) << result.Message();
      EXPECT_EQ(log_->Count("WebSocket closed normally by server"), 1u);
      EXPECT_EQ(log_->Count("Error reading message"), 0u);
    } else {
      const auto* close = base::As<CloseError>(result);
      ASSERT_NE(close, nullptr) << result.Message();
      EXPECT_EQ(close->Code, c.close_code);
      EXPECT_EQ(log_->Count("Error reading message"), 1u);
    }
    EXPECT_TRUE(conn->Close());
  }
}

TEST_F(ConnectionTest, RefusedUpgradesCarryTheirStatus) {
  struct Case {
    int refuse;  // 0: refused by the token check
    std::string token;
    int status;
    ErrorType type;
  };
  const Case cases[] = {
      {0, "wrong-token", 401, ErrorType::kAuthentication},
      {401, "test-token", 401, ErrorType::kAuthentication},
      {403, "test-token", 403, ErrorType::kPermission},
      {404, "test-token", 404, ErrorType::kNotFound},
      {429, "test-token", 429, ErrorType::kRateLimit},
      {500, "test-token", 500, ErrorType::kServerUnavailable},
      {503, "test-token", 503, ErrorType::kServerUnavailable},
  };
  ConnectionDialer dialer(testing::FastConnectionConfig(), testing::CaptureLogger(log_));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.refuse) + " " + c.token);
    cloud_.RefuseWith(c.refuse);
    auto conn = dialer.Dial(cloud_.URL(), c.token);
    ASSERT_FALSE(conn);
    const auto* http = base::As<HTTPError>(conn.error());
    ASSERT_NE(http, nullptr) << conn.error().Message();
    EXPECT_EQ(http->StatusCode, c.status);
    EXPECT_TRUE(conn.error().Message().starts_with("HTTP " + std::to_string(c.status) + " (" +
                                                   std::to_string(c.status) + " "))
        << conn.error().Message();
    EXPECT_TRUE(conn.error().HasCause());
    EXPECT_EQ(Classify(conn.error()).Type, c.type);
  }
  cloud_.RefuseWith(0);
  auto wrong_path = dialer.Dial(cloud_.URL("127.0.0.1", "/v1/other"), "test-token");
  ASSERT_FALSE(wrong_path);
  ASSERT_NE(base::As<HTTPError>(wrong_path.error()), nullptr);
  EXPECT_EQ(base::As<HTTPError>(wrong_path.error())->StatusCode, 404);
  EXPECT_EQ(cloud_.AcceptedSessions(), 0);
}

TEST_F(ConnectionTest, DialFailuresAreNetworkOrTimeout) {
  auto config = testing::FastConnectionConfig();
  config.HandshakeTimeout = 300ms;
  ConnectionDialer dialer(config, testing::CaptureLogger(log_));

  testing::RefusingPort closed;
  auto refused = dialer.Dial("ws://127.0.0.1:" + std::to_string(closed.Port()) + "/v1/device/ws", "t");
  ASSERT_FALSE(refused);
  ASSERT_NE(base::As<NetError>(refused.error()), nullptr) << refused.error().Message();
  auto classified = Classify(refused.error());
  EXPECT_EQ(classified.Type, ErrorType::kNetwork);
  EXPECT_EQ(classified.Message, "Network connectivity issue");
  EXPECT_EQ(classified.RetryAfter, 3s);

  // An upgrade that is never answered: the handshake time-out bounds the whole dial.
  cloud_.HoldUpgrades();
  auto started = std::chrono::steady_clock::now();
  auto stuck = dialer.Dial(cloud_.URL(), "test-token");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(stuck);
  classified = Classify(stuck.error());
  EXPECT_EQ(classified.Type, ErrorType::kTimeout) << stuck.error().Message();
  EXPECT_EQ(classified.RetryAfter, 10s);
  EXPECT_LT(took, 3s);
  cloud_.ReleaseUpgrades();

  auto malformed = dialer.Dial("http://127.0.0.1/", "t");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(Classify(malformed.error()).Type, ErrorType::kUnknown);
}

// A server that sends nothing ends the connection at the read deadline, as a time-out; the
// device sends a close frame before it drops the stream.
TEST_F(ConnectionTest, SilentServerEndsWithReadTimeout) {
  struct Case {
    std::string name;
    bool reads;  // false: pings and the close frame go unread
    std::chrono::nanoseconds ping_period;
  };
  const Case cases[] = {{"never reads, pings unanswered", false, 100ms}, {"reads, sends nothing", true, 1h}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.SetSilent(!c.reads);
    auto config = testing::FastConnectionConfig();
    config.PongWait = 300ms;
    config.PingPeriod = c.ping_period;
    auto conn = Dial(config);
    ASSERT_TRUE(conn);
    auto session = cloud_.NextSession();
    ASSERT_TRUE(session);
    base::Error result = StartAsync(conn).get();
    const auto* net = base::As<NetError>(result);
    ASSERT_NE(net, nullptr) << result.Message();
    EXPECT_TRUE(net->Timeout);
    auto classified = Classify(result);
    EXPECT_EQ(classified.Type, ErrorType::kTimeout);
    EXPECT_EQ(classified.Message, "Network timeout");
    // The read loop reports it, also when the ping loop's failed write came back first.
    EXPECT_TRUE(log_->WaitFor("Error reading message"));
    if (c.reads) {
      EXPECT_TRUE(session->WaitEnded());
      EXPECT_EQ(session->ClientCloseCode(), 1000);
    }
    EXPECT_TRUE(conn->Close());  // the close frame went out already, or the stream is gone
  }
}

TEST_F(ConnectionTest, WriteDeadlineBoundsAStuckWrite) {
  cloud_.SetSilent(true);  // reads nothing, so the stream's buffers fill up
  auto config = testing::FastConnectionConfig();
  config.WriteWait = 200ms;
  auto conn = Dial(config);
  ASSERT_TRUE(conn);
  const std::string chunk(1 << 20, 'x');
  std::optional<base::Error> failure;
  for (int i = 0; i < 200 && !failure; ++i) {
    auto st = conn->SendMessage(MessageType::kBinary, chunk);
    if (!st) failure = st.error();
  }
  ASSERT_TRUE(failure) << "the writes never blocked";
  const auto* net = base::As<NetError>(*failure);
  ASSERT_NE(net, nullptr) << failure->Message();
  EXPECT_TRUE(net->Timeout);
  EXPECT_EQ(Classify(*failure).Type, ErrorType::kTimeout);
  EXPECT_FALSE(conn->SendMessage(MessageType::kText, "after"));  // the stream is unusable now
  auto started = std::chrono::steady_clock::now();
  (void)conn->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

// SendMessage returns once the message is queued: messages of several senders at once keep each
// sender's order, and all of them go out before the close frame of a Close that follows.
TEST_F(ConnectionTest, QueuedMessagesKeepTheirOrderAndPrecedeTheCloseFrame) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  auto session = cloud_.NextSession();
  ASSERT_TRUE(session);
  auto ended = StartAsync(conn);
  constexpr int kSenders = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([conn, t] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(conn->SendMessage(MessageType::kText, std::to_string(t) + ":" + std::to_string(i)));
      }
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_TRUE(conn->Close());
  std::vector<int> next(kSenders, 0);
  for (int n = 0; n < kSenders * kEach; ++n) {
    auto got = session->NextMessage(30s);
    ASSERT_TRUE(got) << "message " << n << " did not arrive";
    auto colon = got->data.find(':');
    ASSERT_NE(colon, std::string::npos) << got->data;
    int t = std::stoi(got->data.substr(0, colon));
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kSenders);
    EXPECT_EQ(std::stoi(got->data.substr(colon + 1)), next[t]++) << got->data;
  }
  EXPECT_TRUE(session->WaitEnded(30s));
  EXPECT_EQ(session->ClientCloseCode(), 1000);
  (void)ended.get();
}

TEST_F(ConnectionTest, FullReadQueueWaitsAndNeverDrops) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  auto session = cloud_.NextSession();
  ASSERT_TRUE(session);
  auto ended = StartAsync(conn);
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(session->Send(std::to_string(i)));
  auto queue = conn->ReadMessageCh();
  ASSERT_TRUE(WaitUntil([&] { return queue->Size() == kReadQueueSize; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(queue->Size(), kReadQueueSize);  // the reader waits
  for (int i = 0; i < 150; ++i) EXPECT_EQ(queue->Receive(), std::to_string(i));
  (void)conn->Close();
  ended.get();
}

TEST_F(ConnectionTest, CloseWithFullQueueEndsTheLoops) {
  auto config = testing::FastConnectionConfig();
  config.PingPeriod = 50ms;
  auto conn = Dial(config);
  ASSERT_TRUE(conn);
  auto session = cloud_.NextSession();
  ASSERT_TRUE(session);
  auto ended = StartAsync(conn);
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(session->Send(std::to_string(i)));
  auto queue = conn->ReadMessageCh();
  ASSERT_TRUE(WaitUntil([&] { return queue->Size() == kReadQueueSize; }));
  EXPECT_TRUE(conn->Close());
  base::Error result = ended.get();
  EXPECT_TRUE(base::Is(result, ErrConnectionClosed())) << result.Message();
  ASSERT_TRUE(WaitUntil([&] { return queue->IsClosed(); }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(queue->Receive(), std::to_string(i));
  EXPECT_FALSE(queue->Receive().has_value());
}

TEST_F(ConnectionTest, StartEndsWithItsContext) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto ended = StartAsync(conn, ctx);
  std::this_thread::sleep_for(50ms);
  cancel();
  base::Error result = ended.get();
  EXPECT_TRUE(base::Is(result, base::ErrCanceled())) << result.Message();
  EXPECT_TRUE(conn->Close());
}

// Close while another task's write is stuck in a full stream: the close frame waits behind it,
// the write deadline ends both, and nothing is written after the close frame.
TEST_F(ConnectionTest, CloseRacingAStuckWrite) {
  cloud_.SetSilent(true);
  auto config = testing::FastConnectionConfig();
  config.WriteWait = 300ms;
  auto conn = Dial(config);
  ASSERT_TRUE(conn);
  auto writer = std::async(std::launch::async, [conn] {
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 200; ++i) {
      if (auto st = conn->SendMessage(MessageType::kBinary, chunk); !st) return st.error();
    }
    return base::Error("the writes never blocked");
  });
  // Let the writer fill the stream's buffers; the close then lands on a write in progress.
  ASSERT_EQ(writer.wait_for(200ms), std::future_status::timeout);
  auto started = std::chrono::steady_clock::now();
  (void)conn->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  base::Error failure = writer.get();
  EXPECT_TRUE(base::As<NetError>(failure) != nullptr || base::Is(failure, ErrConnectionClosed()))
      << failure.Message();
  EXPECT_TRUE(base::Is(conn->SendMessage(MessageType::kText, "late").error(), ErrConnectionClosed()));
}

// Dropped without Close while its read is pending and its scope already ended: the destructor
// closes the link (code 1000), ends the read loop and closes the read queue.
TEST_F(ConnectionTest, DestroyedWithAReadPending) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  auto session = cloud_.NextSession();
  ASSERT_TRUE(session);
  auto queue = conn->ReadMessageCh();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  Connection* raw = conn.get();  // the task must not own it: it ends before the drop below
  auto ended = std::async(std::launch::async, [raw, ctx = ctx] { return raw->Start(ctx); });
  ASSERT_TRUE(session->Send("first"));
  EXPECT_EQ(queue->Receive(), "first");
  cancel();
  EXPECT_TRUE(base::Is(ended.get(), base::ErrCanceled()));
  // The read loop may already have ended with the scope, or still wait for a frame: either way
  // the drop below closes the link and leaves the queue closed.
  conn.reset();
  EXPECT_TRUE(queue->IsClosed());
  EXPECT_FALSE(queue->Receive().has_value());
  EXPECT_TRUE(session->WaitEnded());
  EXPECT_EQ(session->ClientCloseCode(), 1000);
}

// Each ends the connection with its close code, as a protocol error that the link recovers
// from; what the refused frame carried is never logged.
TEST_F(ConnectionTest, BadInputEndsTheConnection) {
  for (const auto& c : testing::BadFrames()) {
    SCOPED_TRACE(c.name);
    auto conn = Dial();
    ASSERT_TRUE(conn);
    auto session = cloud_.NextSession();
    ASSERT_TRUE(session);
    auto ended = StartAsync(conn);
    c.send(*session);
    base::Error result = ended.get();
    const auto* close = base::As<CloseError>(result);
    ASSERT_NE(close, nullptr) << result.Message();
    EXPECT_EQ(close->Code, c.close_code);
    auto classified = Classify(result);
    EXPECT_EQ(classified.Type, ErrorType::kProtocol) << result.Message();
    EXPECT_TRUE(classified.IsRecoverable);
    EXPECT_TRUE(session->WaitEnded());
    if (c.refused) {
      EXPECT_EQ(session->ClientCloseCode(), c.close_code);
    }
    (void)conn->Close();
  }
  EXPECT_FALSE(log_->Mentions(testing::kBadFrameMark));
  EXPECT_GE(log_->Count("Refused a frame from the server"), 7u);
}

// A peer that never answers the close frame, or answers and keeps its stream open, holds Close
// for kCloseReplyWait, not for WriteWait.
TEST_F(ConnectionTest, CloseWaitsBrieflyForALingeringPeer) {
  struct Case {
    std::string name;
    bool silent;
    bool succeeds;
  };
  const Case cases[] = {{"never answers", true, false}, {"answers, keeps the stream", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.SetSilent(c.silent);
    cloud_.SetLingering(!c.silent);
    auto config = testing::FastConnectionConfig();
    config.WriteWait = 60s;
    auto conn = Dial(config);
    ASSERT_TRUE(conn);
    auto session = cloud_.NextSession();
    ASSERT_TRUE(session);
    auto ended = StartAsync(conn);
    auto start = std::chrono::steady_clock::now();
    auto closed = conn->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // the fault waits the full 60 s
    EXPECT_EQ(closed.has_value(), c.succeeds) << (closed ? "" : closed.error().Message());
    ended.get();
    if (!c.silent) {
      EXPECT_TRUE(session->WaitEnded());  // the client dropped the stream
    }
  }
}

class SecureConnectionTest : public ::testing::Test {
 protected:
  std::shared_ptr<CaptureHook> log_ = std::make_shared<CaptureHook>();
};

TEST_F(SecureConnectionTest, VerifiesTheServerAndSendsSNI) {
  const auto& certs = testing::Certificates();
  ASSERT_FALSE(certs.ca_file.empty());
  FakeCloud cloud(FakeCloudOptions{true, certs.cert_file, certs.key_file, "test-token"});
  ASSERT_TRUE(cloud.Ok()) << cloud.Error();
  auto config = testing::FastConnectionConfig();
  config.CAFile = certs.ca_file;
  ConnectionDialer dialer(config, testing::CaptureLogger(log_));

  auto conn = dialer.Dial(cloud.URL("localhost"), "test-token");
  ASSERT_TRUE(conn) << conn.error().Message();
  auto session = cloud.NextSession();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->ServerName(), "localhost");
  EXPECT_EQ(session->Authorization(), "Bearer test-token");
  auto ended = StartAsync(*conn);
  ASSERT_TRUE(session->Send("over tls"));
  EXPECT_EQ((*conn)->ReadMessageCh()->Receive(), "over tls");
  EXPECT_TRUE((*conn)->Close());
  EXPECT_TRUE(session->WaitEnded());
  EXPECT_EQ(session->ClientCloseCode(), 1000);
  ended.get();

  // An address is checked against the certificate's IP entries and is never sent as SNI.
  auto by_address = dialer.Dial(cloud.URL("127.0.0.1"), "test-token");
  ASSERT_TRUE(by_address) << by_address.error().Message();
  auto second = cloud.NextSession();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ServerName(), "");
  EXPECT_TRUE((*by_address)->Close());
}

TEST_F(SecureConnectionTest, RefusesUntrustedOrMisnamedServers) {
  const auto& certs = testing::Certificates();
  ASSERT_FALSE(certs.ca_file.empty());
  corvane::testing::TempDir other_dir;
  std::string error;
  auto other = corvane::testing::MakeTestCertificates(other_dir.Path(), {"other.example"}, &error);
  ASSERT_TRUE(other) << error;

  struct Case {
    std::string name;
    corvane::testing::TestCertificates server;
    std::string ca_file;  // empty: the system store
  };
  const Case cases[] = {
      {"wrong name", *other, other->ca_file},
      {"unknown CA", certs, other->ca_file},
      {"system store", certs, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud(FakeCloudOptions{true, c.server.cert_file, c.server.key_file, "test-token"});
    ASSERT_TRUE(cloud.Ok()) << cloud.Error();
    auto config = testing::FastConnectionConfig();
    config.CAFile = c.ca_file;
    ConnectionDialer dialer(config, testing::CaptureLogger(log_));
    auto conn = dialer.Dial(cloud.URL("localhost"), "test-token");
    ASSERT_FALSE(conn);
    EXPECT_EQ(base::As<HTTPError>(conn.error()), nullptr);
    auto classified = Classify(conn.error());
    EXPECT_EQ(classified.Type, ErrorType::kUnknown) << conn.error().Message();
    EXPECT_FALSE(classified.IsRecoverable);
    EXPECT_EQ(cloud.UpgradeRequests(), 0);  // the token never left the device
  }
}

}  // namespace
}  // namespace corvane::websocket
