// The RTSP connection against the scripted loopback server, driven on an I/O thread of the test's
// own as its owner would: framing both ways, CSeq matching, the 401 retry, failures and the stop.
#include "domain/media/rtsp/connection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "base/task.h"
#include "domain/media/rtsp/fake_server_test_support.h"

namespace corvane::media::rtsp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeConn;
using testing::FakeServer;

// What the connection reported through its callbacks, on its I/O thread.
class Events {
 public:
  void Frame(const InterleavedFrame& f) {
    std::lock_guard lock(mu_);
    frames_.push_back(f);
    cv_.notify_all();
  }
  void Lost(const base::Error& err) {
    std::lock_guard lock(mu_);
    lost_.push_back(err.Message());
    cv_.notify_all();
  }
  bool WaitForFrames(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return frames_.size() >= n; });
  }
  std::vector<InterleavedFrame> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    frames_.clear();
    lost_.clear();
  }
  std::vector<std::string> Lost() {
    std::lock_guard lock(mu_);
    return lost_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<InterleavedFrame> frames_;
  std::vector<std::string> lost_;
};

class ConnectionTest : public ::testing::Test {
 protected:
  ~ConnectionTest() override { Stop(); }

  Connection& Make(const FakeServer& server, std::chrono::nanoseconds read_timeout = 2s) {
    ConnectionOptions o{.host = "127.0.0.1",
                        .port = std::to_string(server.Port()),
                        .read_timeout = read_timeout,
                        .write_timeout = 2s,
                        .on_frame = [this](const InterleavedFrame& f) { events_.Frame(f); },
                        .on_lost = [this](const base::Error& err) { events_.Lost(err); },
                        .on_fault = [this](const base::Error& err) { events_.Lost(err); },
                        .on_request = [this](const Request&) { ++traced_requests_; },
                        .on_response = [this](const Response&) { ++traced_responses_; }};
    conn_.emplace(io_, std::move(o));
    io_.restart();
    work_.emplace(asio::make_work_guard(io_));
    thread_ = base::Task("connection-test-io", [this](std::stop_token) { io_.run(); });
    return *conn_;
  }

  // One request, as the owner sends it: on the I/O thread.
  base::Result<Response> Do(std::string method, std::string url = "rtsp://127.0.0.1/cam") {
    Request req{.method = std::move(method), .url = std::move(url)};
    return asio::co_spawn(io_, conn_->Do(std::move(req)), asio::use_future).get();
  }

  template <typename F>
  auto OnIO(F fn) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  void Stop() {
    if (!conn_) return;
    OnIO([this] { conn_->Terminate(); });
    work_.reset();
    thread_.Join();
    conn_.reset();
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::optional<Connection> conn_;
  base::Task thread_;
  Events events_;
  std::atomic<int> traced_requests_{0};
  std::atomic<int> traced_responses_{0};
};

TEST_F(ConnectionTest, MatchesAnswersByCSeqFramesBothWaysAndAnswersTheServersRequests) {
  FakeServer server([](FakeConn& c, const Request& req) {
    c.SendRaw("RTSP/1.0 200 OK\r\nCSeq: 99\r\nPublic: stale\r\n\r\n");  // no request of ours
    c.SendInterleaved(3, {1, 2, 3});
    c.SendRaw("GET_PARAMETER rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 7\r\n\r\n");
    c.Reply(req, 200, {{"Public", "OPTIONS, " + req.method}});
  });
  Connection& conn = Make(server);

  auto first = Do("OPTIONS");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->header.Get("Public"), "OPTIONS, OPTIONS");
  OnIO([&] { conn.SetSession("F4K3"); });
  auto second = Do("DESCRIBE");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->header.Get("CSeq"), "2");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header.Get("CSeq"), "1");
  EXPECT_EQ(requests[0].header.Get("User-Agent"), "corvane-agent");
  EXPECT_FALSE(requests[0].header.Get("Session"));
  EXPECT_EQ(requests[1].header.Get("Session"), "F4K3");
  EXPECT_EQ(traced_requests_.load(), 2);
  EXPECT_EQ(traced_responses_.load(), 2);

  ASSERT_TRUE(events_.WaitForFrames(2));
  for (const auto& f : events_.Frames()) {
    EXPECT_EQ(f.channel, 3);
    EXPECT_EQ(f.payload.ToVector(), (std::vector<std::uint8_t>{1, 2, 3}));
  }
  ASSERT_TRUE(server.WaitForResponses(2));
  EXPECT_EQ(server.Responses().at(0).status_code, 200);
  EXPECT_EQ(server.Responses().at(0).header.Get("CSeq"), "7");

  const std::vector<std::uint8_t> rtcp = {0x81, 0xC9, 0x00, 0x01, 0, 0, 0, 1};
  EXPECT_TRUE(OnIO([&] { return conn.SendInterleaved(5, rtcp); }));
  EXPECT_FALSE(OnIO([&] { return conn.SendInterleaved(5, std::vector<std::uint8_t>(0x10000)); }));
  ASSERT_TRUE(server.WaitForFrames(1));
  EXPECT_EQ(server.Frames().at(0).channel, 5);
  EXPECT_EQ(server.Frames().at(0).payload.ToVector(), rtcp);
  EXPECT_TRUE(events_.Lost().empty());
}

struct ChallengeCase {
  std::string name;
  std::vector<std::string> challenges;
  bool credentials;
  std::string accepted;  // the Authorization prefix the server takes; "" takes none
  int status;            // of the answer to the first request
  std::size_t requests;  // that the first request took
};

TEST_F(ConnectionTest, AnswersOneChallengeWithTheStrongestSchemeOnOffer) {
  const std::vector<ChallengeCase> cases = {
      {"basic", {"Basic realm=\"cam\""}, true, "Basic YWRtaW46aHVudGVyMg==", 200, 2},
      {"digest preferred",
       {"Basic realm=\"cam\"", "Digest realm=\"cam\", nonce=\"n1\""},
       true,
       "Digest username=\"admin\", realm=\"cam\", nonce=\"n1\", uri=",
       200,
       2},
      {"no credentials", {"Basic realm=\"cam\""}, false, "Basic ", 401, 1},
      {"refused again", {"Digest realm=\"cam\", nonce=\"n1\""}, true, "", 401, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server([&](FakeConn& conn, const Request& req) {
      auto auth = req.header.Get("Authorization");
      if (c.accepted.empty() || !auth || !auth->starts_with(c.accepted)) {
        std::vector<std::pair<std::string, std::string>> fields;
        for (const auto& ch : c.challenges) fields.emplace_back("WWW-Authenticate", ch);
        conn.Reply(req, 401, fields);
        return;
      }
      conn.Reply(req, 200);
    });
    Connection& conn = Make(server);
    OnIO([&] { conn.SetCredentials("admin", "hunter2", c.credentials); });

    auto res = Do("DESCRIBE");
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status_code, c.status);
    EXPECT_EQ(server.Requests().size(), c.requests);
    if (c.status == 200) {
      // Later requests carry the answer at once.
      auto again = Do("SETUP", "rtsp://127.0.0.1/cam/trackID=0");
      ASSERT_TRUE(again && again->status_code == 200);
      ASSERT_EQ(server.Requests().size(), c.requests + 1);
      EXPECT_TRUE(server.Requests().back().header.Get("Authorization")->starts_with(c.accepted));
    }
    Stop();
  }
}

struct FailureCase {
  std::string name;
  std::function<void(FakeConn&, const Request&)> first_answer;
  std::string error;  // "" for an answer
  bool lost;
};

TEST_F(ConnectionTest, AFailedConnectionFailsItsRequestAndTheNextRequestOpensAnother) {
  const std::vector<FailureCase> cases = {
      {"hang-up", [](FakeConn& c, const Request&) { c.Close(); }, "EOF", true},
      {"no answer", [](FakeConn&, const Request&) {}, "read tcp: i/o timeout", true},
      {"not RTSP", [](FakeConn& c, const Request&) { c.SendRaw("HTTP/1.1 200 OK\r\n\r\n"); },
       "invalid RTSP request: bad request line", true},
      {"closed by the server",
       [](FakeConn& c, const Request& r) {
         c.Reply(r, 200, {{"Connection", "close"}});
       },
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.Clear();
    std::atomic<int> seen{0};
    FakeServer server([&](FakeConn& conn, const Request& req) {
      if (seen++ == 0) {
        c.first_answer(conn, req);
      } else {
        conn.Reply(req, 200);
      }
    });
    Make(server, 300ms);

    auto first = Do("OPTIONS");
    if (c.error.empty()) {
      ASSERT_TRUE(first) << first.error().Message();
      EXPECT_EQ(first->status_code, 200);
    } else {
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().Message(), c.error);
    }
    EXPECT_EQ(events_.Lost(), c.lost ? std::vector<std::string>{c.error} : std::vector<std::string>{});
    auto next = Do("OPTIONS");
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(next->status_code, 200);
    EXPECT_EQ(server.Connections(), 2u);
    Stop();
  }
}

TEST_F(ConnectionTest, TerminateFailsTheRequestInFlightAndEveryLaterOne) {
  FakeServer server([](FakeConn&, const Request&) {});  // never answers
  Connection& conn = Make(server, 10s);
  Request req{.method = "OPTIONS", .url = "rtsp://127.0.0.1/cam"};
  auto in_flight = asio::co_spawn(io_, conn.Do(std::move(req)), asio::use_future);
  ASSERT_TRUE(server.WaitFor("OPTIONS"));
  OnIO([&] { conn.Terminate(); });

  auto first = in_flight.get();
  ASSERT_FALSE(first);
  EXPECT_TRUE(base::Is(first.error(), ErrTerminated()));
  auto later = Do("OPTIONS");
  ASSERT_FALSE(later);
  EXPECT_TRUE(base::Is(later.error(), ErrTerminated()));
  EXPECT_EQ(server.Connections(), 1u);
  EXPECT_TRUE(events_.Lost().empty());
}

}  // namespace
}  // namespace corvane::media::rtsp
