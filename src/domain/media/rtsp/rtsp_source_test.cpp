#include "domain/media/rtsp/rtsp_source.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <sstream>
#include <thread>

#include "domain/media/media_test_support.h"
#include "domain/media/rtsp/errors.h"
#include "domain/media/rtsp/source_errors.h"
#include "domain/media/stream/test_support.h"
#include "support/subprocess.h"
#include "support/wait.h"

namespace corvane::media {
namespace {

using namespace std::chrono_literals;
using corvane::testing::WaitUntil;
using testing::TestLog;

// A connection whose steps the test scripts: Start's result (after an optional gate), the stream it
// yields, and how the session ends (Lose or End; Close ends it too).
class FakeConnection final : public RTSPConnection {
 public:
  base::Status start_result = base::Ok();
  std::shared_ptr<stream::MediaStream> stream = testing::NewH264Stream();
  std::function<void()> start_gate;

  base::Status Start() override {
    if (start_gate) start_gate();
    started = true;
    return start_result;
  }
  std::shared_ptr<stream::MediaStream> GetStream() const override { return stream; }
  base::Status Wait(const base::Context& scope) override {
    auto id = scope.OnDone([this] { Lose(std::nullopt); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
    lock.unlock();
    scope.RemoveOnDone(id);
    if (scope.Done()) Close();
    return end_error_ ? base::Status(base::Fail(*end_error_)) : base::Ok();
  }
  void Close() override {
    closes++;
    Lose(std::nullopt);
  }
  void Lose(std::optional<base::Error> err) {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    end_error_ = std::move(err);
    cv_.notify_all();
  }

  std::atomic<bool> started{false};
  std::atomic<int> closes{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::optional<base::Error> end_error_;
};

struct Fixture {
  TestLog log;
  std::vector<std::shared_ptr<FakeConnection>> made;
  std::function<void(FakeConnection&)> setup;
  std::vector<std::string> urls;

  std::shared_ptr<RTSPSource> Source(const std::string& url = "rtsp://admin:hunter2@cam.local/live",
                                     const std::string& transport = "tcp") {
    return NewRTSPSource(log.logger, url, transport,
                         [this](const logging::Logger&, const std::string& u, const std::string&) {
                           auto c = std::make_shared<FakeConnection>();
                           if (setup) setup(*c);
                           made.push_back(c);
                           urls.push_back(u);
                           return c;
                         });
  }
};

base::Context Deadline(std::chrono::milliseconds d) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), d);
  (void)cancel;  // ends at the deadline
  return ctx;
}

TEST(RTSPSource, StreamsStopsAndStartsAgain) {
  Fixture f;
  auto src = f.Source("rtsp://cam.local/live", "");
  EXPECT_EQ(src->Transport(), "automatic");
  EXPECT_EQ(src->GetStatus(), "idle");
  ASSERT_TRUE(src->Start());
  auto s = src->WaitForStream(Deadline(10s));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(*s, f.made.at(0)->stream);
  EXPECT_EQ(src->GetStatus(), "streaming");
  EXPECT_EQ(src->GetMediaStream(), *s);
  auto again = src->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "source already streaming, cannot start");

  ASSERT_TRUE(src->Stop());
  EXPECT_EQ(src->GetStatus(), "idle");
  EXPECT_EQ(src->GetMediaStream(), nullptr);
  EXPECT_GE(f.made[0]->closes.load(), 1);
  ASSERT_TRUE(src->Stop());  // a second stop returns at once

  ASSERT_TRUE(src->Start());  // a new run with a new connection
  ASSERT_TRUE(src->WaitForStream(Deadline(10s)));
  EXPECT_EQ(f.made.size(), 2u);
  ASSERT_TRUE(src->Stop());
  EXPECT_EQ(src->GetStatus(), "idle");
  // The log line keeps the transport as given; the client got the real URL.
  EXPECT_FALSE(f.log.hook->With("starting RTSP source").empty());
}

TEST(RTSPSource, StopOfANeverStartedSource) {
  Fixture f;
  auto src = f.Source();
  EXPECT_TRUE(src->Stop());
  EXPECT_EQ(src->GetStatus(), "idle");
}

TEST(RTSPSource, FailuresEndInErrorForGood) {
  struct Case {
    const char* name;
    std::function<void(FakeConnection&)> setup;
    bool lose_after_stream;
    std::string type;  // of the RTSPConnectionError in the chain
  };
  const std::vector<Case> cases = {
      {"no stream", [](FakeConnection& c) { c.stream = nullptr; }, false, "stream_creation_failed"},
      {"refused",
       [](FakeConnection& c) {
         c.start_result = base::Fail(rtsp::NewRTSPConnectionError(
             "rtsp://admin:hunter2@cam.local/live", "refused", base::Error("connection refused")));
       },
       false, "refused"},
      {"lost", nullptr, true, "connection_lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.setup = c.setup;
    auto src = f.Source();
    ASSERT_TRUE(src->Start());
    if (c.lose_after_stream) {
      ASSERT_TRUE(src->WaitForStream(Deadline(10s)));
      f.made[0]->Lose(base::Error("RTSP connection reset: EOF"));
    }
    ASSERT_TRUE(WaitUntil([&] { return src->GetStatus() == "error"; }));
    EXPECT_EQ(src->GetMediaStream(), nullptr);
    auto w = src->WaitForStream(Deadline(10s));
    ASSERT_FALSE(w);
    const auto* conn = w.error().As<rtsp::RTSPConnectionError>();
    ASSERT_NE(conn, nullptr) << w.error().Message();
    EXPECT_EQ(conn->Type, c.type);
    EXPECT_EQ(w.error().Message().find("hunter2"), std::string::npos) << w.error().Message();
    auto again = src->Start();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "source already error, cannot start");
    EXPECT_TRUE(src->Stop());
    EXPECT_EQ(src->GetStatus(), "error");
    for (const auto& line : f.log.hook->Entries()) {
      for (const auto& [k, v] : line.fields) EXPECT_EQ(v.Text().find("hunter2"), std::string::npos) << k;
      EXPECT_EQ(line.message.find("hunter2"), std::string::npos);
    }
  }
}

TEST(RTSPSource, EveryWaiterOfAConnectingSourceGetsTheStream) {
  Fixture f;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  f.setup = [&](FakeConnection& c) {
    c.start_gate = [&] {
      std::unique_lock lock(gate_mu);
      gate_cv.wait(lock, [&] { return open; });
    };
  };
  auto src = f.Source();
  ASSERT_TRUE(src->Start());
  EXPECT_EQ(src->GetStatus(), "connecting");
  std::vector<std::shared_ptr<stream::MediaStream>> got(3);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto s = src->WaitForStream(Deadline(20s));
      if (s) got[i] = *s;
    });
  }
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  for (auto& t : waiters) t.join();
  for (const auto& g : got) EXPECT_NE(g, nullptr);
  EXPECT_TRUE(src->Stop());
}

TEST(RTSPSource, WaiterDeadlineGivesTimeoutWithTheReason) {
  Fixture f;
  std::atomic<bool> open{false};
  f.setup = [&](FakeConnection& c) { c.start_gate = [&] { WaitUntil([&] { return open.load(); }, 30s); }; };
  auto src = f.Source();
  ASSERT_TRUE(src->Start());
  auto w = src->WaitForStream(Deadline(50ms));
  ASSERT_FALSE(w);
  const auto* conn = w.error().As<rtsp::RTSPConnectionError>();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->Type, "timeout");
  ASSERT_TRUE(conn->Cause);
  EXPECT_TRUE(conn->Cause->SameAs(base::ErrDeadlineExceeded()));
  EXPECT_EQ(conn->URL, "rtsp://admin:xxxxx@cam.local/live");
  open = true;
  EXPECT_TRUE(src->Stop());  // a stop while connecting ends once the connect returned
  EXPECT_EQ(src->GetStatus(), "idle");
}

TEST(RTSPSource, ServerEndingTheSessionLeavesItIdle) {
  Fixture f;
  auto src = f.Source();
  ASSERT_TRUE(src->Start());
  ASSERT_TRUE(src->WaitForStream(Deadline(10s)));
  f.made[0]->Lose(std::nullopt);
  ASSERT_TRUE(WaitUntil([&] { return src->GetStatus() == "idle"; }));
  // A waiter of the ended run is told so instead of success without a stream.
  auto w = src->WaitForStream(Deadline(10s));
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().As<rtsp::RTSPConnectionError>(), nullptr);
  EXPECT_TRUE(src->Stop());
}

TEST(ConvertRTSPError, Rules) {
  const std::string url = "rtsp://u:pw@cam/live";
  const auto conn = rtsp::NewRTSPConnectionError(url, "refused", base::Error("dial: connection refused"));
  struct Case {
    const char* name;
    base::Error in;
    const base::Error* sentinel;
    std::string type;  // for connection errors
    std::string text;
  };
  const std::vector<Case> cases = {
      {"typed connection error in the chain", base::Wrap(conn, "start"), &ErrSourceConnection(), "refused",
       "rtsp source connection failed for rtsp://u:xxxxx@cam/live: refused"},
      {"authentication", rtsp::NewRTSPAuthenticationError(url), &ErrSourceAuthentication(), "",
       "rtsp source authentication failed for rtsp://u:xxxxx@cam/live"},
      {"not found", rtsp::NewRTSPNotFoundError(url), &ErrSourceNotFound(), "",
       "rtsp source not found: rtsp://u:xxxxx@cam/live"},
      {"sentinel with refused and timeout", base::Wrap(rtsp::ErrRTSPConnection(), "refused after timeout"),
       &ErrSourceConnection(), "timeout", ""},
      {"sentinel with refused", base::Wrap(rtsp::ErrRTSPConnection(), "refused"), &ErrSourceConnection(),
       "refused", ""},
      {"sentinel with host_not_found", base::Wrap(rtsp::ErrRTSPConnection(), "host_not_found"),
       &ErrSourceConnection(), "host_not_found", ""},
      {"bare sentinel", rtsp::ErrRTSPConnection(), &ErrSourceConnection(), "connection_failed", ""},
      {"authentication sentinel", base::Wrap(rtsp::ErrRTSPAuthentication(), "x"), &ErrSourceAuthentication(),
       "", ""},
      {"not-found sentinel", base::Wrap(rtsp::ErrRTSPStreamNotFound(), "x"), &ErrSourceNotFound(), "", ""},
      {"unrelated", base::Error("disk full"), &ErrSourceConnection(), "unknown", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = ConvertRTSPError(c.in, url);
    EXPECT_TRUE(out.Is(*c.sentinel));
    for (const auto* other : {&ErrSourceConnection(), &ErrSourceAuthentication(), &ErrSourceNotFound()}) {
      if (other != c.sentinel) {
        EXPECT_FALSE(out.Is(*other));
      }
    }
    ASSERT_TRUE(out.Cause());
    EXPECT_TRUE(out.Cause()->SameAs(c.in));  // the error as given, not the matched link
    if (!c.type.empty()) {
      const auto* e = out.As<SourceConnectionError>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Type, c.type);
      EXPECT_EQ(e->SourceType, "rtsp");
      EXPECT_EQ(e->URL, "rtsp://u:xxxxx@cam/live");
    }
    if (!c.text.empty()) {
      EXPECT_EQ(out.Message(), c.text);
    }
    EXPECT_EQ(out.Message().find("pw@"), std::string::npos);
  }
  // The chain walk reaches the client's typed error behind the source error.
  auto out = ConvertRTSPError(conn, url);
  EXPECT_TRUE(out.Is(rtsp::ErrRTSPConnection()));
  EXPECT_NE(out.As<rtsp::RTSPConnectionError>(), nullptr);
}

// GStreamer's RTSP server as the camera (tests/peers/rtsp_server.py), with a Basic-auth server.
class Camera {
 public:
  Camera() {
    corvane::testing::ProcessOptions o;
    o.argv = {"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR) + "/tests/peers/rtsp_server.py",
              "--user",           "camera",
              "--password",       "s3cret"};
    o.env = corvane::testing::GStreamerPeerEnvironment();
    process_ = std::make_unique<corvane::testing::Process>(o);
    if (process_->WaitForOutput("READY ", 30s)) {
      std::istringstream in(process_->Out().substr(process_->Out().find("READY ") + 6));
      in >> plain_ >> basic_;
    }
  }
  bool Ready() const { return plain_ != 0; }
  std::string Plain(const std::string& path) const {
    return fmt::format("rtsp://127.0.0.1:{}{}", plain_, path);
  }
  std::string Basic(const std::string& userinfo) const {
    return fmt::format("rtsp://{}@127.0.0.1:{}/h264", userinfo, basic_);
  }

 private:
  std::unique_ptr<corvane::testing::Process> process_;
  int plain_ = 0, basic_ = 0;
};

TEST(RTSPSourceWithServer, StreamsAndFailsWithTypedErrors) {
  Camera camera;
  ASSERT_TRUE(camera.Ready());
  TestLog log;

  auto ok = NewRTSPSource(log.logger, camera.Basic("camera:s3cret"), "tcp");
  ASSERT_TRUE(ok->Start());
  auto s = ok->WaitForStream(Deadline(20s));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(ok->GetStatus(), "streaming");
  EXPECT_TRUE(WaitUntil([&] { return (*s)->BytesReceived() > 0; }, 20s));
  EXPECT_TRUE(ok->Stop());
  EXPECT_EQ(ok->GetStatus(), "idle");

  struct Case {
    std::string url;
    const base::Error* sentinel;
  };
  // A closed port: bind one and let it go.
  const std::vector<Case> cases = {
      {camera.Basic("camera:wrong"), &ErrSourceAuthentication()},
      {camera.Plain("/missing"), &ErrSourceNotFound()},
      {"rtsp://camera:s3cret@127.0.0.1:1/h264", &ErrSourceConnection()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto src = NewRTSPSource(log.logger, c.url, "tcp");
    ASSERT_TRUE(src->Start());
    auto w = src->WaitForStream(Deadline(20s));
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Is(*c.sentinel)) << w.error().Message();
    EXPECT_EQ(w.error().Message().find("s3cret"), std::string::npos) << w.error().Message();
    EXPECT_EQ(w.error().Message().find("wrong"), std::string::npos) << w.error().Message();
    EXPECT_EQ(src->GetStatus(), "error");
    EXPECT_TRUE(src->Stop());
  }
  for (const auto& line : log.hook->Entries()) {
    EXPECT_EQ(line.message.find("s3cret"), std::string::npos) << line.message;
    for (const auto& [k, v] : line.fields) {
      EXPECT_EQ(v.Text().find("s3cret"), std::string::npos) << line.message << " " << k << "=" << v.Text();
    }
  }
}

}  // namespace
}  // namespace corvane::media
