#include "domain/media/webrtc_destination.h"

#include <gtest/gtest.h>

#include "domain/media/media_test_support.h"
#include "domain/media/session_fakes_test_support.h"
#include "domain/media/stream/test_support.h"

namespace corvane::media {
namespace {

using testing::FakeWebSession;
using testing::TestLog;

struct Fixture {
  TestLog log;
  std::shared_ptr<FakeWebSession> web = std::make_shared<FakeWebSession>("browser-1");
  std::shared_ptr<stream::MediaStream> stream = testing::NewH264Stream();
  std::shared_ptr<WebRTCDestination> dest = NewWebRTCDestination({}, log.logger, nullptr);
};

using Calls = std::vector<std::string>;

TEST(WebRTCDestination, StartAttachesAndStartsOnlyWhereARemoteDescriptionIsSet) {
  Fixture f;
  auto a = f.web->Add("webrtc-a", true);
  auto b = f.web->Add("webrtc-b", false);
  auto refused = f.dest->Start(base::Context::Background(), f.stream);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "no web session attached to WebRTC destination");
  ASSERT_TRUE(f.dest->AddSession(f.web));
  EXPECT_EQ(f.dest->GetStatus(), "idle");
  ASSERT_TRUE(f.dest->Start(base::Context::Background(), f.stream));
  EXPECT_EQ(f.dest->GetStatus(), "active");
  EXPECT_EQ(a->Calls(), (Calls{"attach", "start"}));
  EXPECT_EQ(b->Calls(), (Calls{"attach"}));
  EXPECT_EQ(f.dest->GetActiveWebRTCSessionCount(), 2u);
  auto again = f.dest->Start(base::Context::Background(), f.stream);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "destination already active");

  // A web session's own id is not a WebRTC-session id: nothing changes.
  EXPECT_TRUE(f.dest->RemoveSession("browser-1"));
  EXPECT_EQ(f.dest->GetActiveWebRTCSessionCount(), 2u);

  ASSERT_TRUE(f.dest->Stop());
  EXPECT_EQ(f.dest->GetStatus(), "stopped");
  EXPECT_EQ(a->GetAttachedStreamsCount(), 0u);
  EXPECT_EQ(b->GetAttachedStreamsCount(), 0u);
  EXPECT_EQ(f.dest->GetActiveWebRTCSessionCount(), 0u);
  EXPECT_TRUE(f.dest->Stop());  // not active: nothing happens
  EXPECT_EQ(f.log.hook->With("WebRTC destination stop requested but not active").size(), 1u);
  auto restart = f.dest->Start(base::Context::Background(), f.stream);
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().Message(), "no web session attached to WebRTC destination");
}

// The destination delivers nothing only while every WebRTC session it attached sends nothing of
// the stream; with none attached it cannot tell.
TEST(WebRTCDestination, DeliversNothingOnlyWhenNoSessionSendsAnything) {
  Fixture f;
  auto a = f.web->Add("webrtc-a", true);
  auto b = f.web->Add("webrtc-b", true);
  ASSERT_TRUE(f.dest->AddSession(f.web));
  EXPECT_EQ(f.dest->DeliversNothing(), std::nullopt);  // not started
  ASSERT_TRUE(f.dest->Start(base::Context::Background(), f.stream));
  EXPECT_EQ(f.dest->DeliversNothing(), false);
  a->sends_nothing = true;  // the browsers' answers refuse every media
  b->sends_nothing = true;
  EXPECT_EQ(f.dest->DeliversNothing(), true);
  b->sends_nothing = false;  // one browser takes something
  EXPECT_EQ(f.dest->DeliversNothing(), false);
  b->sends_nothing = true;
  EXPECT_TRUE(f.dest->RemoveSession("webrtc-a"));
  EXPECT_TRUE(f.dest->RemoveSession("webrtc-b"));
  EXPECT_EQ(f.dest->DeliversNothing(), std::nullopt);  // nobody to deliver to
  ASSERT_TRUE(f.dest->Stop());
  EXPECT_EQ(f.dest->DeliversNothing(), std::nullopt);
}

// A stream the agent can send that no connection of the viewer can carry once its media are
// started (each browser refused an earlier track, and no new media line is offered beside a
// refused one) is not joined: nothing would play, and only a new connection can carry it.
TEST(WebRTCDestination, StartFailsWhenNoConnectionCanCarryTheStream) {
  struct Case {
    const char* name;
    std::vector<bool> remote_description, sends_nothing;  // per WebRTC session
    bool h265_only;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"the only connection refused an earlier track", {true}, {true}, false, true},
      {"both connections did", {true, true}, {true, true}, false, true},
      {"another connection carries it", {true, true}, {true, false}, false, false},
      {"another connection is not negotiated yet", {true, false}, {true, true}, false, false},
      {"no browser takes the codec: a new connection would not help", {true}, {true}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.h265_only) f.stream = testing::NewH265Stream();
    std::vector<std::shared_ptr<testing::FakeWebRTCSession>> sessions;
    for (std::size_t i = 0; i < c.remote_description.size(); ++i) {
      sessions.push_back(f.web->Add("webrtc-" + std::to_string(i), c.remote_description[i]));
      sessions.back()->sends_nothing = c.sends_nothing[i];
    }
    ASSERT_TRUE(f.dest->AddSession(f.web));
    auto st = f.dest->Start(base::Context::Background(), f.stream);
    EXPECT_EQ(!st, c.fails);
    if (!c.fails) continue;
    EXPECT_EQ(
        st.error().Message(),
        "no new media line is offered on a connection with a refused one; the viewer must connect again");
    for (const auto& s : sessions) {
      EXPECT_EQ(s->Calls(), (Calls{"attach", "start", "detach"}));
      EXPECT_EQ(s->GetAttachedStreamsCount(), 0u);
    }
    EXPECT_EQ(f.dest->GetStatus(), "idle");
    EXPECT_EQ(f.dest->GetActiveWebRTCSessionCount(), 0u);
  }
}

TEST(WebRTCDestination, NoWebRTCSessionsYet) {
  Fixture f;
  ASSERT_TRUE(f.dest->AddSession(f.web));
  ASSERT_TRUE(f.dest->Start(base::Context::Background(), f.stream));
  auto lines = f.log.hook->With("WebRTC destination started successfully");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fields.at("attached_sessions").Text(), "0");
  EXPECT_EQ(lines[0].fields.at("session_id").Text(), "browser-1");
}

TEST(WebRTCDestination, FailedStartRollsBackThisCallsAttachments) {
  struct Case {
    const char* name;
    bool attach_fails;  // else the media start fails
    std::string error;
    Calls first, second, third;
  };
  const std::vector<Case> cases = {
      {"attach fails on the second",
       true,
       "failed to attach media to WebRTC session webrtc-2: boom",
       {"attach", "start", "detach"},
       {"attach"},
       {}},
      {"start fails on the second",
       false,
       "failed to start media on WebRTC session webrtc-2: boom",
       {"attach", "start", "detach"},
       {"attach", "start", "detach"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto s1 = f.web->Add("webrtc-1");
    auto s2 = f.web->Add("webrtc-2");
    auto s3 = f.web->Add("webrtc-3");
    (c.attach_fails ? s2->attach_error : s2->start_error) = base::Error("boom");
    ASSERT_TRUE(f.dest->AddSession(f.web));
    auto st = f.dest->Start(base::Context::Background(), f.stream);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(s1->Calls(), c.first);
    EXPECT_EQ(s2->Calls(), c.second);
    EXPECT_EQ(s3->Calls(), c.third);
    EXPECT_EQ(f.dest->GetStatus(), "idle");
    EXPECT_EQ(f.dest->GetActiveWebRTCSessionCount(), 0u);
    EXPECT_TRUE(f.dest->Stop());  // never started: nothing to undo
  }
}

TEST(WebRTCDestination, StopCollectsFailuresAndClearsAll) {
  Fixture f;
  auto s1 = f.web->Add("webrtc-1");
  auto s2 = f.web->Add("webrtc-2");
  ASSERT_TRUE(f.dest->AddSession(f.web));
  ASSERT_TRUE(f.dest->Start(base::Context::Background(), f.stream));
  s1->detach_error = base::Error("gone");
  auto st = f.dest->Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stopped with 1 errors: [session webrtc-1: gone]");
  EXPECT_EQ(s2->GetAttachedStreamsCount(), 0u);
  EXPECT_EQ(f.dest->GetStatus(), "stopped");
  EXPECT_EQ(f.dest->GetActiveWebRTCSessionCount(), 0u);

  Fixture g;
  g.web->Add("webrtc-1");
  ASSERT_TRUE(g.dest->AddSession(g.web));
  ASSERT_TRUE(g.dest->Start(base::Context::Background(), g.stream));
  g.web->list_error = base::Error("registry closed");
  st = g.dest->Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stopped with 1 errors: [registry closed]");
  EXPECT_EQ(g.dest->GetStatus(), "stopped");
}

TEST(WebRTCDestination, AddSessionWhileActiveAttachesTheNewOnes) {
  Fixture f;
  auto s1 = f.web->Add("webrtc-1");
  ASSERT_TRUE(f.dest->AddSession(f.web));
  ASSERT_TRUE(f.dest->Start(base::Context::Background(), f.stream));
  auto s2 = f.web->Add("webrtc-2");
  ASSERT_TRUE(f.dest->AddSession(f.web));
  EXPECT_EQ(s1->Calls(), (Calls{"attach", "start"}));  // already attached: skipped
  EXPECT_EQ(s2->Calls(), (Calls{"attach", "start"}));
  EXPECT_EQ(f.dest->GetActiveWebRTCSessionCount(), 2u);
  EXPECT_EQ(f.log.hook->With("adding WebRTC session to active destination").size(), 1u);

  auto s3 = f.web->Add("webrtc-3");
  s3->start_error = base::Error("no tracks");
  auto st = f.dest->AddSession(f.web);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no tracks");
  EXPECT_EQ(s3->Calls(), (Calls{"attach", "start", "detach"}));
  EXPECT_EQ(f.dest->GetActiveWebRTCSessionCount(), 2u);

  ASSERT_TRUE(f.dest->RemoveSession("webrtc-2"));
  EXPECT_EQ(s2->GetAttachedStreamsCount(), 0u);
  EXPECT_EQ(f.dest->GetActiveWebRTCSessionCount(), 1u);
  ASSERT_TRUE(f.dest->Stop());
  EXPECT_EQ(s1->GetAttachedStreamsCount(), 0u);
}

TEST(WebRTCDestination, RefusesASecondWebSession) {
  Fixture f;
  ASSERT_TRUE(f.dest->AddSession(f.web));
  ASSERT_TRUE(f.dest->Start(base::Context::Background(), f.stream));
  auto other = std::make_shared<FakeWebSession>("browser-2");
  auto s = other->Add("webrtc-x");
  auto st = f.dest->AddSession(other);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "destination already bound to web session browser-1");
  EXPECT_TRUE(s->Calls().empty());
  EXPECT_TRUE(f.dest->AddSession(f.web));  // the recorded one again is fine
}

}  // namespace
}  // namespace corvane::media
