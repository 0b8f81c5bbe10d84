#include "domain/media/stream_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "domain/media/media_fakes_test_support.h"
#include "domain/media/session_fakes_test_support.h"
#include "domain/media/stream/test_support.h"
#include "domain/media/webrtc/fake_peer_connection.h"
#include "domain/session/webrtc_session_manager.h"
#include "support/wait.h"

namespace corvane::media {
namespace {

using namespace std::chrono_literals;
using testing::FakeEndingSource;
using testing::FakeFactory;
using testing::FakeSource;
using testing::FakeWaitingSource;
using testing::FakeWebSession;
using testing::Gate;
using testing::TestLog;

repository::EnabledRoute Route(std::string id, std::string source_id, std::string dest_type = "webrtc") {
  repository::EnabledRoute r;
  r.ID = std::move(id);
  r.Source.ID = std::move(source_id);
  r.Source.Type = "rtsp";
  r.Source.Config = R"({"url":"rtsp://cam/live","transport":"tcp"})";
  r.Destination.ID = "d1";
  r.Destination.Type = std::move(dest_type);
  r.Destination.Config = "{}";
  return r;
}

struct Fixture {
  TestLog log;
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  std::shared_ptr<stream::StreamManager> streams = stream::NewStreamManager(log.logger);
  std::shared_ptr<SourceManager> sources = NewSourceManager(log.logger);
  std::shared_ptr<MediaStreamService> service;
  std::map<std::string, std::shared_ptr<FakeSource>> made;  // by source row id
  std::mutex made_mu;
  std::function<std::shared_ptr<FakeSource>()> make = [] { return std::make_shared<FakeSource>(); };

  Fixture() {
    factory->make_source =
        [this](const corvanedb::MediaSource& row) -> base::Result<std::shared_ptr<MediaSource>> {
      auto s = make();
      std::lock_guard lock(made_mu);
      made[row.ID] = s;
      return std::shared_ptr<MediaSource>(s);
    };
    MediaStreamServiceOptions o;
    o.pipeline.source_start = 5s;
    o.pipeline.stream_wait = 5s;
    o.pipeline.poll_interval = 10ms;
    service = NewMediaStreamService(log.logger, factory, streams, sources, o);
  }
  std::shared_ptr<FakeSource> Made(const std::string& id) {
    std::lock_guard lock(made_mu);
    return made.at(id);
  }
};

TEST(MediaStreamService, JoinReuseLeaveAndStatus) {
  Fixture f;
  auto w1 = std::make_shared<FakeWebSession>("browser-1");
  auto w2 = std::make_shared<FakeWebSession>("browser-2");
  auto a = f.service->JoinStream(base::Context::Background(), Route("r1", "s1"), w1);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->ID, a->MediaStream->GetID() + "_browser-1");
  EXPECT_EQ(a->RouteID, "r1");
  EXPECT_EQ(a->WebSessionID, "browser-1");

  auto again = f.service->JoinStream(base::Context::Background(), Route("r1", "s1"), w1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, a->ID);
  EXPECT_EQ(again->Pipeline, a->Pipeline);
  EXPECT_EQ(f.factory->destinations.load(), 1);

  auto b = f.service->JoinStream(base::Context::Background(), Route("r1", "s1"), w2);
  ASSERT_TRUE(b);
  EXPECT_NE(b->ID, a->ID);
  EXPECT_EQ(b->MediaStream, a->MediaStream);
  EXPECT_EQ(f.factory->sources.load(), 1);  // one shared source
  EXPECT_EQ(f.streams->Count(), 2u);

  auto st = f.service->GetStreamStatus(a->ID);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->pipeline_status, "active");
  EXPECT_EQ(st->source_status, "streaming");
  EXPECT_EQ(st->destination_count, 1);
  EXPECT_EQ(st->destination_statuses, (std::map<int, std::string>{{0, "active"}}));
  EXPECT_LT(st->uptime_seconds, 5.0);
  EXPECT_EQ(st->session_id, "browser-1");

  // The first viewer leaves; the shared source keeps running for the second.
  ASSERT_TRUE(f.service->LeaveStream(a->ID));
  EXPECT_EQ(f.Made("s1")->stops.load(), 0);
  EXPECT_EQ(f.Made("s1")->GetStatus(), "streaming");
  EXPECT_EQ(f.service->GetStream(a->ID).error().Message(), "stream not found");
  EXPECT_EQ(f.service->GetStreamStatus(a->ID).error().Message(), "stream not found");
  EXPECT_EQ(f.service->ListStreams(), std::vector<stream::MediaStreamID>{b->ID});
  EXPECT_EQ(f.log.hook->With("stream session cleaned up").at(0).fields.at("errors").Text(), "0");
  ASSERT_TRUE(f.service->LeaveStream(b->ID));
  EXPECT_EQ(f.Made("s1")->stops.load(), 1);  // the last user gone: the registry stopped it
  EXPECT_EQ(f.sources->Count(), 0u);
  auto unknown = f.service->LeaveStream(b->ID);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "failed to remove stream: stream not found");
  EXPECT_TRUE(unknown.error().Is(stream::ErrStreamNotFound()));
}

// A running stream none of whose media reaches the viewer's browser does not read "active"; one
// with some media sent does. An H.265 camera reads so before any viewer has attached; a refusal is
// known from the browsers' answers, which the destination reports.
TEST(MediaStreamService, StatusOfAStreamNothingOfWhichIsSent) {
  enum class Camera { kH264, kH264AAC, kH265 };
  struct Case {
    const char* why;
    Camera camera;
    std::vector<std::size_t> unsendable;   // media indices recorded unsendable
    std::optional<bool> delivers_nothing;  // the destination's report of its browsers
    std::string pipeline_status;
  };
  const std::vector<Case> cases = {
      {"H.264 sent", Camera::kH264, {}, std::nullopt, "active"},
      {"the only video unsendable", Camera::kH264, {0}, std::nullopt, "failed"},
      {"H.264 sent, AAC unsendable", Camera::kH264AAC, {1}, std::nullopt, "active"},
      {"video and audio unsendable", Camera::kH264AAC, {0, 1}, std::nullopt, "failed"},
      {"H.265 before any attach", Camera::kH265, {}, std::nullopt, "failed"},
      {"H.264 refused by every browser", Camera::kH264, {}, true, "failed"},
      {"H.264 received by a browser", Camera::kH264, {}, false, "active"},
      // What the attached browsers got is what counts (a later viewer's unsendable record or a
      // changed description notwithstanding).
      {"recorded unsendable, yet a browser receives it", Camera::kH264, {0}, false, "active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Fixture f;
    f.make = [&] {
      auto s = std::make_shared<FakeSource>();
      if (c.camera == Camera::kH264AAC) s->make_stream = [] { return testing::NewH264AACStream(); };
      if (c.camera == Camera::kH265) s->make_stream = [] { return testing::NewH265Stream(); };
      return s;
    };
    std::shared_ptr<testing::FakeDestination> dest;
    f.factory->make_destination =
        [&](const corvanedb::MediaDestination&) -> base::Result<std::shared_ptr<MediaDestination>> {
      dest = std::make_shared<testing::FakeDestination>();
      return std::shared_ptr<MediaDestination>(dest);
    };
    auto w = std::make_shared<FakeWebSession>("browser-1");
    auto joined = f.service->JoinStream(base::Context::Background(), Route("r1", "s1"), w);
    ASSERT_TRUE(joined) << joined.error().Message();
    ASSERT_NE(dest, nullptr);
    dest->SetDeliversNothing(c.delivers_nothing);
    const auto& medias = joined->MediaStream->GetDescription()->medias;
    ASSERT_EQ(medias.size(), c.camera == Camera::kH264AAC ? 2u : 1u);
    for (auto i : c.unsendable) {
      EXPECT_TRUE(joined->MediaStream->MarkUnsendable(medias.at(i).get()));
      EXPECT_FALSE(joined->MediaStream->MarkUnsendable(medias.at(i).get()));  // recorded once
    }
    auto st = f.service->GetStreamStatus(joined->ID);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->pipeline_status, c.pipeline_status);
    EXPECT_EQ(st->source_status, "streaming");
    ASSERT_TRUE(f.service->LeaveStream(joined->ID));
  }
}

// A source whose run ends under its viewers (a camera that reboots, a server that hangs up): every
// stream on it ends truthfully, and the next join of the route starts a new run.
TEST(MediaStreamService, StreamsEndWithTheirSourceAndTheNextJoinStartsAnew) {
  struct Case {
    const char* name;
    std::optional<base::Error> failure;
    std::string pipeline_status, source_status;
  };
  const std::vector<Case> cases = {
      {"connection lost", base::Error("RTSP connection reset: EOF"), "failed", "error"},
      {"server ended the session", std::nullopt, "stopped", "idle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.make = [] { return std::make_shared<FakeEndingSource>(); };
    auto w1 = std::make_shared<FakeWebSession>("browser-1");
    auto w2 = std::make_shared<FakeWebSession>("browser-2");
    auto a = f.service->JoinStream(base::Context::Background(), Route("r1", "s1"), w1);
    auto b = f.service->JoinStream(base::Context::Background(), Route("r1", "s1"), w2);
    ASSERT_TRUE(a && b);
    auto first = std::static_pointer_cast<FakeEndingSource>(f.Made("s1"));

    first->EndRun(c.failure);
    for (const auto& id : {a->ID, b->ID}) {
      ASSERT_TRUE(corvane::testing::WaitUntil([&] {
        auto st = f.service->GetStreamStatus(id);
        return st && st->pipeline_status == c.pipeline_status;
      }));
      auto st = f.service->GetStreamStatus(id);
      EXPECT_EQ(st->source_status, c.source_status);
      EXPECT_EQ(st->destination_statuses, (std::map<int, std::string>{{0, "stopped"}}));
    }
    // Both viewers let go of the ended source, so the registry dropped it.
    ASSERT_TRUE(corvane::testing::WaitUntil([&] { return f.sources->Count() == 0; }));

    // The first viewer joins again: the ended session gives way to one on a new run.
    auto again = f.service->JoinStream(base::Context::Background(), Route("r1", "s1"), w1);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_NE(again->ID, a->ID);
    EXPECT_EQ(f.factory->sources.load(), 2);
    EXPECT_NE(f.Made("s1"), first);
    EXPECT_EQ(f.service->GetStreamStatus(again->ID)->pipeline_status, "active");
    EXPECT_EQ(f.service->GetStream(a->ID).error().Message(), "stream not found");
    // The second viewer's ended session is still there to read, and leaves without an error even
    // though its source reference went back when the stream ended.
    ASSERT_TRUE(f.service->LeaveStream(b->ID));
    EXPECT_EQ(f.Made("s1")->GetStatus(), "streaming");
    EXPECT_EQ(f.sources->Count(), 1u);
    ASSERT_TRUE(f.service->LeaveStream(again->ID));
    EXPECT_EQ(f.sources->Count(), 0u);
    EXPECT_TRUE(f.log.hook->With("Error during stream cleanup").empty());
  }
}

// A join that comes between a run's failure and the end of its stream sessions (before they have
// released the failed source) plays on a fresh run; the sessions of the failed run end as usual.
TEST(MediaStreamService, AJoinRightAfterAFailureStartsAFreshRun) {
  Fixture f;
  f.make = [] { return std::make_shared<FakeEndingSource>(); };
  auto w1 = std::make_shared<FakeWebSession>("browser-1");
  auto w2 = std::make_shared<FakeWebSession>("browser-2");
  auto a = f.service->JoinStream(base::Context::Background(), Route("r1", "s1"), w1);
  ASSERT_TRUE(a) << a.error().Message();
  auto failed = std::static_pointer_cast<FakeEndingSource>(f.Made("s1"));
  failed->EndRun(base::Error("RTSP connection reset: EOF"), /*report=*/false);

  auto b = f.service->JoinStream(base::Context::Background(), Route("r1", "s1"), w2);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(f.factory->sources.load(), 2);
  EXPECT_NE(f.Made("s1"), failed);
  EXPECT_NE(b->MediaStream, a->MediaStream);
  EXPECT_EQ(f.service->GetStreamStatus(b->ID)->pipeline_status, "active");

  failed->ReportEnd();
  ASSERT_TRUE(corvane::testing::WaitUntil([&] {
    auto st = f.service->GetStreamStatus(a->ID);
    return st && st->pipeline_status == "failed";
  }));
  // The failed run's session gave its reference back; the new run plays on for its viewer.
  ASSERT_TRUE(corvane::testing::WaitUntil(
      [&] { return f.log.hook->With("Released media source reference").size() == 1; }));
  ASSERT_TRUE(f.service->LeaveStream(a->ID));
  EXPECT_EQ(f.sources->Count(), 1u);
  EXPECT_EQ(f.Made("s1")->GetStatus(), "streaming");
  EXPECT_EQ(f.service->GetStreamStatus(b->ID)->pipeline_status, "active");
  ASSERT_TRUE(f.service->LeaveStream(b->ID));
  EXPECT_EQ(f.sources->Count(), 0u);
  EXPECT_EQ(f.Made("s1")->stops.load(), 1);
}

TEST(MediaStreamService, FailedJoinsGiveTheSourceBack) {
  struct Case {
    const char* name;
    std::string dest_type;
    std::function<std::shared_ptr<FakeSource>()> make;
    std::string error;
  };
  const auto typed =
      base::Error::Typed(std::string("camera"), "rtsp source connection failed for rtsp://cam: refused");
  const std::vector<Case> cases = {
      {"unsupported destination", "hls", nullptr, "unsupported media type: hls"},
      {"stream wait fails", "webrtc",
       [&] {
         auto s = std::make_shared<FakeWaitingSource>();
         s->stream_on_start = false;
         s->wait_error = typed;
         return std::shared_ptr<FakeSource>(s);
       },
       "media stream not available: rtsp source connection failed for rtsp://cam: refused"},
      {"source start fails", "webrtc",
       [] {
         auto s = std::make_shared<FakeSource>();
         s->start_error = base::Error("no camera");
         return s;
       },
       "failed to create media source: no camera"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.make) f.make = c.make;
    if (c.name == std::string("source start fails")) {
      // The registry starts a new source itself and reports its own prefix.
      f.factory->make_source =
          [&](const corvanedb::MediaSource&) -> base::Result<std::shared_ptr<MediaSource>> {
        return std::shared_ptr<MediaSource>(c.make());
      };
    }
    auto w = std::make_shared<FakeWebSession>("browser-1");
    auto got = f.service->JoinStream(base::Context::Background(), Route("r1", "s1", c.dest_type), w);
    ASSERT_FALSE(got);
    if (c.name == std::string("source start fails")) {
      EXPECT_EQ(got.error().Message(), "failed to start media source: no camera");
    } else {
      EXPECT_EQ(got.error().Message(), c.error);
    }
    if (c.name == std::string("stream wait fails")) {
      EXPECT_TRUE(got.error().Is(typed));
    }
    EXPECT_EQ(f.sources->Count(), 0u);
    EXPECT_EQ(f.streams->Count(), 0u);
    EXPECT_TRUE(f.service->ListStreams().empty());
    // A later join is not blocked by the failed one.
    f.make = [] { return std::make_shared<FakeSource>(); };
    f.factory->make_source =
        [&](const corvanedb::MediaSource&) -> base::Result<std::shared_ptr<MediaSource>> {
      return std::shared_ptr<MediaSource>(std::make_shared<FakeSource>());
    };
    EXPECT_TRUE(f.service->JoinStream(base::Context::Background(), Route("r1", "s1"), w));
  }
}

TEST(MediaStreamService, OneStreamSessionPerSourceAndWebSession) {
  // Another route of the same source, joined by the same web session.
  {
    Fixture f;
    auto w = std::make_shared<FakeWebSession>("browser-1");
    auto first = f.service->JoinStream(base::Context::Background(), Route("r1", "s1"), w);
    ASSERT_TRUE(first);
    auto second = f.service->JoinStream(base::Context::Background(), Route("r2", "s1"), w);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(stream::ErrStreamAlreadyExists()));
    EXPECT_EQ(f.factory->destinations.load(), 1);  // nothing was started for the second
    EXPECT_EQ(f.service->ListStreams(), std::vector<stream::MediaStreamID>{first->ID});
    EXPECT_EQ(f.streams->Count(), 1u);
    EXPECT_EQ(first->Pipeline->GetStatus(), "active");
    EXPECT_EQ(first->Pipeline->GetDestinationStatuses().at(0), "active");
    ASSERT_TRUE(f.service->LeaveStream(first->ID));
    EXPECT_EQ(f.sources->Count(), 0u);
  }
  // Two simultaneous joins of one route: the second fails at once, the first completes.
  {
    Fixture f;
    auto gate = std::make_shared<Gate>();
    f.make = [gate] {
      auto s = std::make_shared<FakeSource>();
      s->start_gate = gate;
      return s;
    };
    auto w = std::make_shared<FakeWebSession>("browser-1");
    base::Result<StreamSession> first = base::Fail("not run");
    std::thread t([&] { first = f.service->JoinStream(base::Context::Background(), Route("r1", "s1"), w); });
    ASSERT_TRUE(corvane::testing::WaitUntil([&] { return f.factory->sources.load() == 1; }));
    auto second = f.service->JoinStream(base::Context::Background(), Route("r1", "s1"), w);
    gate->Open();
    t.join();
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(stream::ErrStreamAlreadyExists()));
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(f.streams->Count(), 1u);
    ASSERT_TRUE(f.service->LeaveStream(first->ID));
  }
}

TEST(MediaStreamService, RacingJoinsAndLeavesLeaveNothingBehind) {
  Fixture f;
  {
    // Process-wide threads (the timer service) start with the first join.
    auto warm = f.service->JoinStream(base::Context::Background(), Route("r0", "s0"),
                                      std::make_shared<FakeWebSession>("w"));
    ASSERT_TRUE(warm);
    ASSERT_TRUE(f.service->LeaveStream(warm->ID));
  }
  const auto threads_before = corvane::testing::ThreadCount();
  std::vector<std::shared_ptr<FakeWebSession>> webs;
  for (int i = 0; i < 8; ++i) webs.push_back(std::make_shared<FakeWebSession>(fmt::format("browser-{}", i)));
  std::vector<std::thread> workers;
  std::atomic<int> joined{0};
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&, i] {
      for (int round = 0; round < 10; ++round) {
        auto r =
            f.service->JoinStream(base::Context::Background(), Route("r1", round % 2 ? "s1" : "s2"), webs[i]);
        if (!r) continue;
        ++joined;
        (void)f.service->LeaveStream(r->ID);
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(joined.load(), 80);
  EXPECT_TRUE(f.service->ListStreams().empty());
  EXPECT_EQ(f.streams->Count(), 0u);
  EXPECT_EQ(f.sources->Count(), 0u);
  std::lock_guard lock(f.made_mu);
  for (const auto& [id, s] : f.made) EXPECT_NE(s->GetStatus(), "streaming") << id;
  EXPECT_TRUE(corvane::testing::WaitUntil([&] { return corvane::testing::ThreadCount() <= threads_before; }))
      << corvane::testing::ThreadCount() << " threads, " << threads_before << " before";
}

TEST(MediaStreamService, ShutdownEndsTheSessionsTogether) {
  Fixture f;
  // Every source's stop waits until all four have begun: stops one after another never get there.
  std::mutex mu;
  std::condition_variable cv;
  int stopping = 0;
  std::atomic<int> alone{0};
  f.make = [&] {
    auto s = std::make_shared<FakeSource>();
    s->stop_hook = [&] {
      std::unique_lock lock(mu);
      ++stopping;
      cv.notify_all();
      if (!cv.wait_for(lock, 20s, [&] { return stopping == 4; })) ++alone;
    };
    return s;
  };
  for (int i = 0; i < 4; ++i) {
    auto w = std::make_shared<FakeWebSession>(fmt::format("browser-{}", i));
    ASSERT_TRUE(f.service->JoinStream(base::Context::Background(),
                                      Route(fmt::format("r{}", i), fmt::format("s{}", i)), w));
  }
  EXPECT_EQ(f.streams->Count(), 4u);
  EXPECT_TRUE(f.streams->RemoveAll());  // what the stream registry's provider runs at shutdown
  EXPECT_EQ(alone.load(), 0);
  EXPECT_TRUE(f.service->ListStreams().empty());
  EXPECT_EQ(f.sources->Count(), 0u);
}

// Every way a viewer's watching ends releases its stream session as a leave does: the source's
// count drops with each viewer gone, and the last one stops the source. The web sessions are the
// registry's, with fake peer connections on virtual time, wired as the media provider wires them.
TEST(MediaStreamService, EveryWayAViewerGoesReleasesItsStream) {
  using session::DefaultWebSessionManager;
  using PcState = webrtc::PeerConnectionState;
  struct Viewer {
    std::shared_ptr<session::WebSession> web;
    std::shared_ptr<session::WebRTCSession> webrtc;
  };
  struct World {
    Fixture f;
    std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
    std::shared_ptr<base::ManualTimerService> timer = std::make_shared<base::ManualTimerService>(clock);
    std::shared_ptr<webrtc::FakePeerConnectionFactory> pcs =
        std::make_shared<webrtc::FakePeerConnectionFactory>();
    std::shared_ptr<DefaultWebSessionManager> registry;
    World() {
      session::WebSessionManagerOptions options;
      options.clock = clock;
      options.timer = timer;
      registry = std::make_shared<DefaultWebSessionManager>(
          f.log.logger,
          [pcs = pcs, timer = timer](const logging::Logger& logger) {
            session::WebRTCSessionManagerOptions o;
            o.peer_connection_factory = pcs;
            o.peer_connection_config = webrtc::PeerConnectionConfig{};
            o.sweep_timer = timer;
            return session::NewWebRTCSessionManager(logger, o);
          },
          options);
      LeaveStreamsWhenViewersGo(*registry, f.service, f.log.logger);
    }
    Viewer Join(const std::string& id, bool connected = true) {
      Viewer v;
      v.web = registry->CreateSession(id, "viewer");
      auto made = v.web->CreateWebRTCSession();
      EXPECT_TRUE(made);
      v.webrtc = *made;
      if (connected) Pc(v)->SetConnectionState(PcState::kConnected);
      timer->Tick();  // the sweep sees it connected
      EXPECT_TRUE(f.service->JoinStream(base::Context::Background(), Route("r1", "s1"), v.web));
      return v;
    }
    std::shared_ptr<webrtc::FakePeerConnection> Pc(const Viewer& v) {
      return std::dynamic_pointer_cast<webrtc::FakePeerConnection>(v.webrtc->PeerConnection());
    }
    std::size_t StreamsOf(const Viewer& v) {
      std::size_t n = 0;
      for (const auto& id : f.service->ListStreams()) n += id.ends_with("_" + v.web->GetID());
      return n;
    }
  };
  struct Case {
    const char* why;
    bool connected;  // whether the viewer's peer connection ever connected
    std::function<void(World&, const Viewer&)> end;
  };
  const std::vector<Case> cases = {
      {"leaves", true,
       [](World& w, const Viewer& v) {
         for (const auto& id : w.f.service->ListStreams()) {
           if (id.ends_with("_" + v.web->GetID())) {
             ASSERT_TRUE(w.f.service->LeaveStream(id));
           }
         }
       }},
      {"closes its WebRTC session", true,
       [](World&, const Viewer& v) { ASSERT_TRUE(v.web->CloseWebRTCSession(v.webrtc->GetID())); }},
      {"its peer connection fails and is swept", true,
       [](World& w, const Viewer& v) {
         w.Pc(v)->SetConnectionState(PcState::kFailed);
         w.timer->Advance(session::kSweepInterval);
       }},
      {"its tab closes and the connection is swept as closed", true,
       [](World& w, const Viewer& v) {
         w.Pc(v)->SetConnectionState(PcState::kClosed);
         w.timer->Advance(session::kSweepInterval);
       }},
      {"its browser never answers", false,
       [](World& w, const Viewer&) { w.timer->Advance(session::kConnectLimit + session::kSweepInterval); }},
      {"its web session is closed", true,
       [](World& w, const Viewer& v) { ASSERT_TRUE(w.registry->CloseSession(v.web->GetID())); }},
      {"shutdown", true, [](World& w, const Viewer&) { ASSERT_TRUE(w.f.streams->RemoveAll()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    World w;
    auto first = w.Join("browser-1", c.connected);
    auto second = w.Join("browser-2", c.connected);
    ASSERT_EQ(w.f.factory->sources.load(), 1);  // one shared source
    if (std::string(c.why) != "shutdown") {
      c.end(w, first);
      ASSERT_TRUE(::corvane::testing::WaitUntil([&] { return w.StreamsOf(first) == 0; }));
      if (std::string(c.why) != "its browser never answers") {
        EXPECT_EQ(w.StreamsOf(second), 1u);
        EXPECT_EQ(w.f.Made("s1")->stops.load(), 0);  // the other viewer still watches
        EXPECT_EQ(w.f.sources->Count(), 1u);
      }
    }
    c.end(w, second);
    ASSERT_TRUE(::corvane::testing::WaitUntil([&] { return w.f.service->ListStreams().empty(); }));
    ASSERT_TRUE(::corvane::testing::WaitUntil([&] { return w.f.Made("s1")->stops.load() == 1; }));
    EXPECT_EQ(w.f.sources->Count(), 0u);
    EXPECT_EQ(w.f.streams->Count(), 0u);
  }
}

// A web session with two WebRTC sessions keeps its stream until the second one ends too.
TEST(MediaStreamService, AStreamStaysWhileAnotherWebRTCSessionOfItsWebSessionIsLeft) {
  Fixture f;
  auto pcs = std::make_shared<webrtc::FakePeerConnectionFactory>();
  auto timer = std::make_shared<base::ManualTimerService>();
  auto registry = std::make_shared<session::DefaultWebSessionManager>(
      f.log.logger, [pcs, timer](const logging::Logger& logger) {
        session::WebRTCSessionManagerOptions o;
        o.peer_connection_factory = pcs;
        o.peer_connection_config = webrtc::PeerConnectionConfig{};
        o.sweep_timer = timer;
        return session::NewWebRTCSessionManager(logger, o);
      });
  LeaveStreamsWhenViewersGo(*registry, f.service, f.log.logger);
  auto web = registry->CreateSession("browser", "viewer");
  auto tab = web->CreateWebRTCSession();
  auto other = web->CreateWebRTCSession();
  ASSERT_TRUE(tab && other);
  ASSERT_TRUE(f.service->JoinStream(base::Context::Background(), Route("r1", "s1"), web));
  ASSERT_TRUE(web->CloseWebRTCSession((*tab)->GetID()));
  EXPECT_EQ(f.service->ListStreams().size(), 1u);
  EXPECT_EQ(f.Made("s1")->stops.load(), 0);
  ASSERT_TRUE(web->CloseWebRTCSession((*other)->GetID()));
  EXPECT_TRUE(f.service->ListStreams().empty());
  EXPECT_EQ(f.Made("s1")->stops.load(), 1);
  EXPECT_EQ(f.log.hook->With("web session no longer watching, leaving its stream").size(), 1u);
}

}  // namespace
}  // namespace corvane::media
