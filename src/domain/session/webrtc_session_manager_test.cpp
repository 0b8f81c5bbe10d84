#include "domain/session/webrtc_session_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "domain/media/webrtc/fake_peer_connection.h"
#include "domain/session/webrtc_test_support.h"
#include "support/wait.h"

namespace corvane::session {
namespace {

namespace webrtc = media::webrtc;
using testing::TestLog;

class Manager : public ::testing::Test {
 protected:
  void SetUp() override { manager = Make(); }
  std::shared_ptr<DefaultWebRTCSessionManager> Make() {
    WebRTCSessionManagerOptions options;
    options.peer_connection_factory = factory;
    options.peer_connection_config = webrtc::PeerConnectionConfig{};
    options.sweep_timer = timer;
    return NewWebRTCSessionManager(log.logger, options);
  }
  std::shared_ptr<WebRTCSession> Create() {
    auto s = manager->CreateWebRTCSession();
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }
  std::shared_ptr<webrtc::FakePeerConnection> PcOf(const std::shared_ptr<WebRTCSession>& s) {
    return std::dynamic_pointer_cast<webrtc::FakePeerConnection>(s->PeerConnection());
  }
  std::size_t Listed() { return manager->ListAllWebRTCSessions().value().size(); }

  TestLog log;
  std::shared_ptr<webrtc::FakePeerConnectionFactory> factory =
      std::make_shared<webrtc::FakePeerConnectionFactory>();
  std::shared_ptr<base::ManualTimerService> timer = std::make_shared<base::ManualTimerService>();
  std::shared_ptr<DefaultWebRTCSessionManager> manager;
};

TEST_F(Manager, CreateGetListClose) {
  EXPECT_EQ(Listed(), 0u);
  auto a = Create();
  auto b = Create();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Listed(), 2u);
  EXPECT_EQ(manager->GetWebRTCSession(a->GetID()).value(), a);
  EXPECT_EQ(log.hook->With("Created new WebRTC session").at(0).fields.at("component").Text(),
            "webrtc_session");

  std::vector<std::string> closed;
  manager->AddWebRTCSessionClosedListener([&](const std::string& id) { closed.push_back(id); });
  ASSERT_TRUE(manager->CloseWebRTCSession(a->GetID()));
  EXPECT_EQ(PcOf(a)->CloseCalls(), 1);
  EXPECT_EQ(closed, std::vector<std::string>{a->GetID()});
  EXPECT_EQ(Listed(), 1u);

  EXPECT_EQ(manager->CloseWebRTCSession(a->GetID()).error().Message(), "session not found");
  EXPECT_EQ(manager->GetWebRTCSession(a->GetID()).error().Message(), "session not found");
  EXPECT_EQ(closed.size(), 1u);
}

TEST_F(Manager, AFailingSessionCloseStillSucceeds) {
  auto a = Create();
  PcOf(a)->FailNext(webrtc::FakePeerConnection::Op::kClose, base::Error("stuck"));
  int closed = 0;
  manager->AddWebRTCSessionClosedListener([&](const std::string&) { ++closed; });
  ASSERT_TRUE(manager->CloseWebRTCSession(a->GetID()));
  EXPECT_EQ(closed, 1);
  auto logged = log.hook->With("failed to close session");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].fields.at("error").Text(), "stuck");
}

TEST_F(Manager, CreationFailureIsWrappedAndNotified) {
  int created = 0;
  manager->AddWebRTCSessionCreatedListener([&](const std::shared_ptr<WebRTCSession>&) { ++created; });
  factory->FailNext(base::Error("no pipeline"));
  auto s = manager->CreateWebRTCSession();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "failed to create webrtc session: failed to create PeerConnection: no pipeline");
  EXPECT_EQ(created, 0);
  EXPECT_EQ(Listed(), 0u);
}

TEST_F(Manager, ListenerIdsShareOneCounter) {
  EXPECT_EQ(manager->AddWebRTCSessionCreatedListener(nullptr), "webrtc-session-created-1");
  EXPECT_EQ(manager->AddWebRTCSessionClosedListener(nullptr), "webrtc-session-closed-2");
  EXPECT_EQ(manager->AddWebRTCSessionCreatedListener(nullptr), "webrtc-session-created-3");
  manager->RemoveWebRTCSessionCreatedListener("webrtc-session-created-1");
  manager->RemoveWebRTCSessionCreatedListener("no-such-listener");
  EXPECT_EQ(manager->AddWebRTCSessionClosedListener(nullptr), "webrtc-session-closed-4");
  EXPECT_EQ(log.hook->With("Added WebRTC session closed listener").at(0).fields.at("listener_id").Text(),
            "webrtc-session-closed-2");
  EXPECT_EQ(log.hook->With("Removed WebRTC session created listener").size(), 2u);
  // Null listeners are stored but harmless.
  EXPECT_TRUE(Create());
}

TEST_F(Manager, ThrowingListenersAreIsolated) {
  int reached = 0;
  std::size_t listed_inside = 0;
  const auto bad = manager->AddWebRTCSessionCreatedListener(
      [](const std::shared_ptr<WebRTCSession>&) { throw std::runtime_error("listener broke"); });
  // A listener may call back into the manager.
  manager->AddWebRTCSessionCreatedListener([&](const std::shared_ptr<WebRTCSession>&) {
    ++reached;
    listed_inside = manager->ListAllWebRTCSessions().value().size();
  });
  manager->AddWebRTCSessionClosedListener([](const std::string&) { throw 42; });
  manager->AddWebRTCSessionClosedListener([&](const std::string&) { ++reached; });

  auto s = Create();
  ASSERT_TRUE(s);
  EXPECT_EQ(reached, 1);
  EXPECT_EQ(listed_inside, 1u);
  auto panicked = log.hook->With("WebRTC session created listener panicked");
  ASSERT_EQ(panicked.size(), 1u);
  EXPECT_EQ(panicked[0].fields.at("listener_id").Text(), bad);
  EXPECT_EQ(panicked[0].fields.at("panic").Text(), "listener broke");
  EXPECT_EQ(panicked[0].fields.at("session_id").Text(), s->GetID());
  EXPECT_EQ(
      log.hook->With("Notifying WebRTC session created listeners").at(0).fields.at("listener_count").Text(),
      "2");

  ASSERT_TRUE(manager->CloseWebRTCSession(s->GetID()));
  EXPECT_EQ(reached, 2);
  auto closed_panic = log.hook->With("WebRTC session closed listener panicked");
  ASSERT_EQ(closed_panic.size(), 1u);
  EXPECT_EQ(closed_panic[0].fields.at("panic").Text(), "unknown exception");

  manager->RemoveWebRTCSessionCreatedListener(bad);
  ASSERT_TRUE(Create());
  EXPECT_EQ(log.hook->With("WebRTC session created listener panicked").size(), 1u);
}

TEST_F(Manager, SweepRemovesFailedAndClosedSessionsAtTheNextTick) {
  auto failed = Create();
  auto closed = Create();
  auto disconnected = Create();
  auto connected = Create();
  PcOf(failed)->SetConnectionState(webrtc::PeerConnectionState::kFailed);
  PcOf(closed)->SetConnectionState(webrtc::PeerConnectionState::kClosed);
  PcOf(disconnected)->SetConnectionState(webrtc::PeerConnectionState::kDisconnected);
  PcOf(connected)->SetConnectionState(webrtc::PeerConnectionState::kConnected);
  int closed_listener = 0;
  manager->AddWebRTCSessionClosedListener([&](const std::string&) { ++closed_listener; });
  EXPECT_EQ(Listed(), 4u);  // until the tick

  timer->Tick();
  EXPECT_EQ(Listed(), 2u);
  EXPECT_FALSE(manager->GetWebRTCSession(failed->GetID()));
  EXPECT_FALSE(manager->GetWebRTCSession(closed->GetID()));
  EXPECT_TRUE(manager->GetWebRTCSession(disconnected->GetID()));
  EXPECT_EQ(log.hook->With("Found stale WebRTC sessions, cleaning up").at(0).fields.at("stale_count").Text(),
            "2");
  // Closed on tasks of their own.
  ASSERT_TRUE(log.hook->WaitFor("Cleaned up stale WebRTC session"));
  ::corvane::testing::WaitUntil(
      [&] { return log.hook->With("Cleaned up stale WebRTC session").size() >= 2; });
  EXPECT_EQ(log.hook->With("Cleaned up stale WebRTC session").size(), 2u);
  EXPECT_EQ(PcOf(failed)->CloseCalls(), 1);
  EXPECT_EQ(PcOf(disconnected)->CloseCalls(), 0);
  EXPECT_EQ(closed_listener, 0);

  timer->Tick();
  EXPECT_EQ(Listed(), 2u);
  EXPECT_EQ(log.hook->With("Found stale WebRTC sessions, cleaning up").size(), 1u);
}

// A browser that never answers (or went away during negotiation) leaves a session that never
// connects: the sweep fails it once it is older than the connect limit, like a failed one. One
// seen connected stays, also when it has dropped to disconnected since.
TEST_F(Manager, ASessionThatNeverConnectsIsFailedAfterTheConnectLimit) {
  auto unanswered = Create();
  auto connecting = Create();
  auto connected = Create();
  PcOf(connecting)->SetConnectionState(webrtc::PeerConnectionState::kConnecting);
  PcOf(connected)->SetConnectionState(webrtc::PeerConnectionState::kConnected);
  timer->Advance(kSweepInterval);  // 30 s: younger than the limit
  EXPECT_EQ(Listed(), 3u);
  PcOf(connected)->SetConnectionState(webrtc::PeerConnectionState::kDisconnected);
  timer->Advance(std::chrono::seconds(29));
  auto late = Create();                     // 59 s after the others
  timer->Advance(std::chrono::seconds(1));  // 60 s: the second sweep
  EXPECT_EQ(Listed(), 2u);
  EXPECT_FALSE(manager->GetWebRTCSession(unanswered->GetID()));
  EXPECT_FALSE(manager->GetWebRTCSession(connecting->GetID()));
  EXPECT_TRUE(manager->GetWebRTCSession(connected->GetID()));
  EXPECT_TRUE(manager->GetWebRTCSession(late->GetID()));
  auto failed = log.hook->With("WebRTC session did not connect in time, failing it");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].fields.at("connect_limit").Text(), "1m0s");
  EXPECT_EQ(log.hook->With("Found stale WebRTC sessions, cleaning up").at(0).fields.at("stale_count").Text(),
            "2");
  ASSERT_TRUE(::corvane::testing::WaitUntil([&] { return PcOf(connecting)->CloseCalls() == 1; }));
  ASSERT_TRUE(::corvane::testing::WaitUntil([&] { return PcOf(unanswered)->CloseCalls() == 1; }));

  timer->Advance(std::chrono::seconds(60));  // the late one's turn
  EXPECT_EQ(Listed(), 1u);
  EXPECT_TRUE(manager->GetWebRTCSession(connected->GetID()));
}

// The gone listener hears of the end of the last session, whichever way it ended, and only then.
TEST_F(Manager, TheGoneListenerHearsWhenTheLastSessionEnds) {
  std::atomic<int> gone{0};
  manager->SetSessionsGoneListener([&] { ++gone; });
  struct Case {
    const char* why;
    std::function<void(const std::shared_ptr<WebRTCSession>&)> end;
  };
  const std::vector<Case> cases = {
      {"closed", [&](const auto& s) { ASSERT_TRUE(manager->CloseWebRTCSession(s->GetID())); }},
      {"failed and swept",
       [&](const auto& s) {
         PcOf(s)->SetConnectionState(webrtc::PeerConnectionState::kFailed);
         timer->Tick();
       }},
      {"never connected", [&](const auto&) { timer->Advance(kConnectLimit + kSweepInterval); }},
      {"manager closed", [&](const auto&) { ASSERT_TRUE(manager->Close()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    gone = 0;
    auto first = Create();
    auto second = Create();
    PcOf(second)->SetConnectionState(webrtc::PeerConnectionState::kConnected);
    ASSERT_TRUE(manager->CloseWebRTCSession(second->GetID()));
    EXPECT_EQ(gone.load(), 0);  // one left
    c.end(first);
    ASSERT_TRUE(::corvane::testing::WaitUntil([&] { return gone.load() == 1; }));
    EXPECT_EQ(Listed(), 0u);
  }
}

TEST_F(Manager, CloseEndsTheSweepAndClosesEverySession) {
  auto a = Create();
  auto b = Create();
  EXPECT_EQ(timer->Registrations(), 1u);
  int closed_listener = 0;
  manager->AddWebRTCSessionClosedListener([&](const std::string&) { ++closed_listener; });
  PcOf(a)->FailNext(webrtc::FakePeerConnection::Op::kClose, base::Error("stuck"));

  auto st = manager->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stuck");
  EXPECT_EQ(timer->Registrations(), 0u);
  EXPECT_EQ(PcOf(b)->CloseCalls(), 1);
  EXPECT_EQ(Listed(), 0u);
  EXPECT_EQ(closed_listener, 0);
  EXPECT_EQ(log.hook->With("Stopping periodic WebRTC session cleanup").size(), 1u);
  EXPECT_EQ(
      log.hook->With("Failed to close session during manager shutdown").at(0).fields.at("session_id").Text(),
      a->GetID());

  EXPECT_TRUE(manager->Close());
  // Still usable, without a sweep.
  auto c = Create();
  ASSERT_TRUE(c);
  PcOf(c)->SetConnectionState(webrtc::PeerConnectionState::kFailed);
  timer->Tick();
  EXPECT_EQ(Listed(), 1u);
  EXPECT_TRUE(manager->CloseWebRTCSession(c->GetID()));
}

TEST_F(Manager, ManagersShareTheTimerAndADroppedOneLeavesIt) {
  auto second = Make();
  EXPECT_EQ(timer->Registrations(), 2u);
  second.reset();
  EXPECT_EQ(timer->Registrations(), 1u);
  timer->Tick();  // the remaining registration still works
}

// Each manager holds at most its own bound, and managers that share places hold at most the places
// together. A place comes free once its session's close has finished: a close, a sweep, Close().
TEST_F(Manager, OwnBoundAndSharedPlacesRefuseCreates) {
  auto places = std::make_shared<WebRTCSessionPlaces>(3);
  auto make = [&] {
    WebRTCSessionManagerOptions options;
    options.peer_connection_factory = factory;
    options.peer_connection_config = webrtc::PeerConnectionConfig{};
    options.sweep_timer = timer;
    options.max_sessions = 2;
    auto m = NewWebRTCSessionManager(log.logger, options);
    m->SetPlaces(*places);
    return m;
  };
  auto a = make();
  auto b = make();
  auto refused = [](DefaultWebRTCSessionManager& m) {
    auto s = m.CreateWebRTCSession();
    return !s && base::Is(s.error(), ErrTooManyWebRTCSessions());
  };
  auto a1 = a->CreateWebRTCSession();
  ASSERT_TRUE(a1 && a->CreateWebRTCSession());
  EXPECT_TRUE(refused(*a)) << "its own bound";
  auto b1 = b->CreateWebRTCSession();
  ASSERT_TRUE(b1);
  EXPECT_TRUE(refused(*b)) << "the shared places";
  EXPECT_EQ(places->Taken(), 3u);
  EXPECT_EQ(factory->Made().size(), 3u);

  ASSERT_TRUE(a->CloseWebRTCSession((*a1)->GetID()));
  EXPECT_EQ(places->Taken(), 2u);
  ASSERT_TRUE(b->CreateWebRTCSession());
  EXPECT_TRUE(refused(*a));

  // Swept as failed: its place is free once the sweep's close has run.
  std::dynamic_pointer_cast<webrtc::FakePeerConnection>((*b1)->PeerConnection())
      ->SetConnectionState(webrtc::PeerConnectionState::kFailed);
  timer->Tick();
  ASSERT_TRUE(corvane::testing::WaitUntil([&] { return places->Taken() == 2; }, std::chrono::seconds(10)));
  ASSERT_TRUE(a->CreateWebRTCSession());

  EXPECT_TRUE(a->Close());
  EXPECT_EQ(places->Taken(), 1u);
  EXPECT_TRUE(b->Close());
  EXPECT_EQ(places->Taken(), 0u);
}

std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// By default every manager's sweep runs on one process-wide timer thread.
TEST_F(Manager, IdleManagersCostNoThread) {
  WebRTCSessionManagerOptions options;
  options.peer_connection_factory = factory;
  options.peer_connection_config = webrtc::PeerConnectionConfig{};
  auto first = NewWebRTCSessionManager(log.logger, options);
  const std::size_t with_one = ThreadCount();
  std::vector<std::shared_ptr<DefaultWebRTCSessionManager>> more;
  for (int i = 0; i < 20; ++i) more.push_back(NewWebRTCSessionManager(log.logger, options));
  EXPECT_EQ(ThreadCount(), with_one);
  for (auto& m : more) EXPECT_TRUE(m->Close());
  EXPECT_TRUE(first->Close());
}

TEST_F(Manager, SessionsUseTheGivenConfiguration) {
  WebRTCSessionManagerOptions options;
  options.peer_connection_factory = factory;
  webrtc::PeerConnectionConfig config;
  config.ice_servers = {{{"turn:turn.example.org:3478"}, "user", "pass", "password"}};
  options.peer_connection_config = config;
  options.sweep_timer = timer;
  auto m = NewWebRTCSessionManager(log.logger, options);
  auto s = m->CreateWebRTCSession();
  ASSERT_TRUE(s);
  EXPECT_EQ(PcOf(*s)->Config().ice_servers.at(0).username, "user");
  EXPECT_TRUE(m->Close());
}

}  // namespace
}  // namespace corvane::session
