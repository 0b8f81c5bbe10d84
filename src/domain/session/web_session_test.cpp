#include "domain/session/web_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <latch>
#include <set>
#include <thread>

#include "domain/media/stream/test_support.h"
#include "domain/media/webrtc/fake_peer_connection.h"
#include "domain/session/webrtc_session.h"
#include "domain/session/webrtc_session_manager.h"
#include "support/proc_status.h"
#include "support/wait.h"

namespace corvane::session {
namespace {

using media::webrtc::FakePeerConnection;
using media::webrtc::FakePeerConnectionFactory;
using media::webrtc::PeerConnection;
using media::webrtc::PeerConnectionState;

// A fake peer connection whose Close first runs a hook, so a test can act between a web session's
// listing of its WebRTC sessions and their closing.
class HookedPeerConnection final : public PeerConnection {
 public:
  HookedPeerConnection(std::shared_ptr<FakePeerConnection> fake, std::function<void()> on_close)
      : fake_(std::move(fake)), on_close_(std::move(on_close)) {}

  base::Result<media::webrtc::SessionDescription> CreateOffer(const media::webrtc::OfferOptions& o) override {
    return fake_->CreateOffer(o);
  }
  base::Result<media::webrtc::SessionDescription> CreateAnswer() override { return fake_->CreateAnswer(); }
  base::Status SetLocalDescription(const media::webrtc::SessionDescription& d) override {
    return fake_->SetLocalDescription(d);
  }
  base::Status SetRemoteDescription(const media::webrtc::SessionDescription& d) override {
    return fake_->SetRemoteDescription(d);
  }
  std::optional<media::webrtc::SessionDescription> LocalDescription() const override {
    return fake_->LocalDescription();
  }
  std::optional<media::webrtc::SessionDescription> RemoteDescription() const override {
    return fake_->RemoteDescription();
  }
  base::Status AddICECandidate(const media::webrtc::ICECandidateInit& c) override {
    return fake_->AddICECandidate(c);
  }
  media::webrtc::SignalingState GetSignalingState() const override { return fake_->GetSignalingState(); }
  media::webrtc::ICEConnectionState GetICEConnectionState() const override {
    return fake_->GetICEConnectionState();
  }
  media::webrtc::ICEGatheringState GetICEGatheringState() const override {
    return fake_->GetICEGatheringState();
  }
  PeerConnectionState GetConnectionState() const override { return fake_->GetConnectionState(); }
  base::Result<std::shared_ptr<media::webrtc::RTPSender>> AddTrack(
      const media::webrtc::TrackInit& t) override {
    return fake_->AddTrack(t);
  }
  base::Status RemoveTrack(const std::shared_ptr<media::webrtc::RTPSender>& s) override {
    return fake_->RemoveTrack(s);
  }
  base::Result<std::shared_ptr<media::webrtc::DataChannel>> CreateDataChannel(
      std::string label, const media::webrtc::DataChannelInit& init) override {
    return fake_->CreateDataChannel(std::move(label), init);
  }
  void OnICECandidate(std::function<void(const std::optional<media::webrtc::ICECandidateInit>&)> h) override {
    fake_->OnICECandidate(std::move(h));
  }
  void OnNegotiationNeeded(std::function<void()> h) override { fake_->OnNegotiationNeeded(std::move(h)); }
  void OnSignalingStateChange(std::function<void(media::webrtc::SignalingState)> h) override {
    fake_->OnSignalingStateChange(std::move(h));
  }
  void OnICEConnectionStateChange(std::function<void(media::webrtc::ICEConnectionState)> h) override {
    fake_->OnICEConnectionStateChange(std::move(h));
  }
  void OnICEGatheringStateChange(std::function<void(media::webrtc::ICEGatheringState)> h) override {
    fake_->OnICEGatheringStateChange(std::move(h));
  }
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> h) override {
    fake_->OnConnectionStateChange(std::move(h));
  }
  void OnDataChannel(std::function<void(std::shared_ptr<media::webrtc::DataChannel>)> h) override {
    fake_->OnDataChannel(std::move(h));
  }
  base::Status Close() override {
    if (on_close_) on_close_();
    return fake_->Close();
  }

 private:
  std::shared_ptr<FakePeerConnection> fake_;
  std::function<void()> on_close_;
};

class HookedFactory final : public media::webrtc::PeerConnectionFactory {
 public:
  explicit HookedFactory(std::function<void()> on_close) : on_close_(std::move(on_close)) {}
  base::Result<std::shared_ptr<PeerConnection>> Create(const media::webrtc::PeerConnectionConfig& config,
                                                       const logging::Logger& logger) override {
    auto made = fakes_.Create(config, logger);
    if (!made) return made;
    return std::make_shared<HookedPeerConnection>(fakes_.Made().back(), on_close_);
  }
  FakePeerConnectionFactory fakes_;

 private:
  std::function<void()> on_close_;
};

class WebSessionTest : public ::testing::Test {
 protected:
  WebSessionTest()
      : registry(log.logger, [this](const logging::Logger& logger) {
          ++managers_made;
          WebRTCSessionManagerOptions o;
          o.peer_connection_factory = pcs;
          o.peer_connection_config = media::webrtc::PeerConnectionConfig{};
          o.sweep_timer = timer;
          return NewWebRTCSessionManager(logger, o);
        }) {}

  std::vector<media::testing::LoggedEntry> Logged(const std::string& message) const {
    return log.hook->With(message);
  }
  static std::string Field(const media::testing::LoggedEntry& e, const std::string& key) {
    auto it = e.fields.find(key);
    return it == e.fields.end() ? "<absent>" : it->second.Text();
  }

  media::testing::TestLog log;
  std::shared_ptr<base::ManualTimerService> timer = std::make_shared<base::ManualTimerService>();
  std::shared_ptr<FakePeerConnectionFactory> pcs = std::make_shared<FakePeerConnectionFactory>();
  std::atomic<int> managers_made{0};
  DefaultWebSessionManager registry;
};

TEST_F(WebSessionTest, RegistryKeepsTheFirstRoleAndNeverCreatesOnLookUp) {
  // Nothing is registered by a plain look-up.
  EXPECT_EQ(registry.GetExistingSession("client-a"), nullptr);
  EXPECT_TRUE(registry.ListSessions()->empty());
  EXPECT_EQ(managers_made.load(), 0);

  // The first creation fixes the role; a later one with another role returns the same session.
  auto first = registry.CreateSession("client-a", "operator");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetID(), "client-a");
  EXPECT_EQ(first->GetUserRole(), "operator");
  auto again = registry.CreateSession("client-a", "viewer");
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->GetUserRole(), "operator");
  EXPECT_EQ(registry.GetExistingSession("client-a"), first);
  EXPECT_EQ(registry.GetSession("client-a"), first);
  ASSERT_EQ(Logged("Session already exists").size(), 1u);
  EXPECT_EQ(Field(Logged("Session already exists")[0], "session_id"), "client-a");

  // An empty role is "viewer" in the session; the registry's line keeps the role as given.
  auto blank = registry.CreateSession("client-b", "");
  EXPECT_EQ(blank->GetUserRole(), "viewer");
  const auto created = Logged("web session created with role");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(Field(created[1], "session_id"), "client-b");
  EXPECT_EQ(Field(created[1], "user_role"), "");
  EXPECT_EQ(Field(created[1], "component"), "web_session_manager");
  const auto own = Logged("Web session created with role");
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(Field(own[1], "web_session_id"), "client-b");
  EXPECT_EQ(Field(own[1], "user_role"), "viewer");

  // GetSession registers a viewer for an unknown id.
  auto viewer = registry.GetSession("client-c");
  EXPECT_EQ(viewer->GetUserRole(), "viewer");
  EXPECT_EQ(registry.GetExistingSession("client-c"), viewer);
  EXPECT_EQ(registry.ListSessions()->size(), 3u);
  EXPECT_EQ(managers_made.load(), 3);

  // Closing removes; a second close, or a close of an id never made, is "web session not found".
  EXPECT_TRUE(registry.CloseSession("client-a"));
  EXPECT_EQ(registry.GetExistingSession("client-a"), nullptr);
  for (const char* id : {"client-a", "never-made"}) {
    auto closed = registry.CloseSession(id);
    ASSERT_FALSE(closed) << id;
    EXPECT_TRUE(base::Is(closed.error(), ErrWebSessionNotFound()));
    EXPECT_EQ(closed.error().Message(), "web session not found");
  }
  EXPECT_EQ(registry.ListSessions()->size(), 2u);
  ASSERT_EQ(Logged("web session closed and removed").size(), 1u);

  // A new client under a closed id is a new session.
  auto reborn = registry.CreateSession("client-a", "viewer");
  EXPECT_NE(reborn, first);
  EXPECT_EQ(reborn->GetUserRole(), "viewer");
}

TEST_F(WebSessionTest, ConcurrentCreationsForOneIdMakeOneSession) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    const std::string id = "racer-" + std::to_string(round);
    std::latch go(kThreads);
    std::vector<std::shared_ptr<WebSession>> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        got[i] =
            (i % 2 == 0) ? registry.CreateSession(id, "role-" + std::to_string(i)) : registry.GetSession(id);
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& s : got) ASSERT_EQ(s, got[0]) << "round " << round;
  }
  EXPECT_EQ(registry.ListSessions()->size(), 20u);
  EXPECT_EQ(managers_made.load(), 20);
  EXPECT_EQ(Logged("web session created with role").size(), 20u);
  EXPECT_EQ(timer->Registrations(), 20u);
}

TEST_F(WebSessionTest, WebRTCSessionsGoThroughTheSessionsOwnManager) {
  auto a = registry.CreateSession("client-a", "viewer");
  auto b = registry.CreateSession("client-b", "viewer");
  auto made = a->CreateWebRTCSession();
  ASSERT_TRUE(made) << made.error().Message();
  const std::string id = (*made)->GetID();
  EXPECT_EQ(id.rfind("webrtc-", 0), 0u);
  ASSERT_EQ(Logged("WebRTC session created").size(), 1u);
  EXPECT_EQ(Field(Logged("WebRTC session created")[0], "webrtc_session_id"), id);
  EXPECT_EQ(Field(Logged("WebRTC session created")[0], "web_session_id"), "client-a");

  auto got = a->GetWebRTCSession(id);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *made);
  EXPECT_EQ(a->ListWebRTCSessions()->size(), 1u);
  // Another client's manager does not hold it.
  EXPECT_TRUE(b->ListWebRTCSessions()->empty());
  auto foreign = b->GetWebRTCSession(id);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(), "session not found");
  ASSERT_FALSE(b->CloseWebRTCSession(id));

  EXPECT_TRUE(a->CloseWebRTCSession(id));
  EXPECT_EQ(pcs->Made().at(0)->CloseCalls(), 1);
  auto gone = a->GetWebRTCSession(id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "session not found");
  auto twice = a->CloseWebRTCSession(id);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "session not found");
}

TEST_F(WebSessionTest, CreateWebRTCSessionWrapsTheManagersFailure) {
  auto a = registry.CreateSession("client-a", "viewer");
  static const base::Error stack_down = base::Error::Sentinel("stack down");
  pcs->FailNext(stack_down);
  auto made = a->CreateWebRTCSession();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Message().rfind("failed to create WebRTC session: ", 0), 0u)
      << made.error().Message();
  EXPECT_NE(made.error().Message().find("stack down"), std::string::npos) << made.error().Message();
  EXPECT_TRUE(base::Is(made.error(), stack_down));
  EXPECT_TRUE(a->ListWebRTCSessions()->empty());
  EXPECT_TRUE(Logged("WebRTC session created").empty());
}

TEST_F(WebSessionTest, ClosingAWebSessionClosesItsSessionsAndStopsItsSweep) {
  auto a = registry.CreateSession("client-a", "viewer");
  auto b = registry.CreateSession("client-b", "viewer");
  ASSERT_TRUE(a->CreateWebRTCSession());
  ASSERT_TRUE(a->CreateWebRTCSession());
  ASSERT_TRUE(b->CreateWebRTCSession());
  EXPECT_EQ(timer->Registrations(), 2u);

  EXPECT_TRUE(registry.CloseSession("client-a"));
  EXPECT_TRUE(a->ListWebRTCSessions()->empty());
  // The two sessions of client-a closed, client-b's untouched; only client-b's sweep remains.
  const auto made = pcs->Made();
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0]->CloseCalls(), 1);
  EXPECT_EQ(made[1]->CloseCalls(), 1);
  EXPECT_EQ(made[2]->CloseCalls(), 0);
  EXPECT_EQ(timer->Registrations(), 1u);
  EXPECT_EQ(b->ListWebRTCSessions()->size(), 1u);
  EXPECT_EQ(Logged("web session closed").size(), 1u);

  // Closing an already closed web session again finds nothing to do.
  EXPECT_TRUE(a->Close());
}

// The registry's bound on WebRTC sessions holds across its web sessions; closing a web session
// gives its sessions' places back.
TEST_F(WebSessionTest, WebRTCSessionsOfAllWebSessionsShareOneBound) {
  WebSessionManagerOptions options;
  options.max_webrtc_sessions = 3;
  options.timer = timer;
  DefaultWebSessionManager bounded(
      log.logger,
      [&](const logging::Logger& logger) {
        WebRTCSessionManagerOptions o;
        o.peer_connection_factory = pcs;
        o.peer_connection_config = media::webrtc::PeerConnectionConfig{};
        o.sweep_timer = timer;
        return NewWebRTCSessionManager(logger, o);
      },
      options);
  auto a = bounded.CreateSession("client-a", "editor");
  auto b = bounded.CreateSession("client-b", "viewer");
  ASSERT_TRUE(a->CreateWebRTCSession());
  ASSERT_TRUE(a->CreateWebRTCSession());
  ASSERT_TRUE(b->CreateWebRTCSession());
  auto refused = b->CreateWebRTCSession();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrTooManyWebRTCSessions())) << refused.error().Message();
  EXPECT_EQ(pcs->Made().size(), 3u);

  ASSERT_TRUE(bounded.CloseSession("client-a"));
  EXPECT_TRUE(b->CreateWebRTCSession());
  EXPECT_TRUE(bounded.CloseSession("client-b"));
}

// Viewers hold at most their share of the WebRTC places: four viewer web sessions that create
// every session they may and never answer refuse no editor. Past the hold, the places of sessions
// that never connected go to whoever needs one; a connected one keeps its place.
TEST_F(WebSessionTest, ViewersHoldTheirShareAndNeverRefuseAnEditor) {
  std::size_t made = 0, refused = 0;
  for (int v = 0; v < 4; ++v) {
    auto viewer = registry.CreateSession("viewer-" + std::to_string(v), "viewer");
    for (int i = 0; i < 4; ++i) ++(viewer->CreateWebRTCSession() ? made : refused);
  }
  EXPECT_EQ(made, kMaxViewerWebRTCSessions);
  EXPECT_EQ(refused, 16 - kMaxViewerWebRTCSessions);
  auto editor = registry.CreateSession("editor", "editor");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(editor->CreateWebRTCSession()) << i;
  auto second = registry.CreateSession("editor-2", "editor");
  EXPECT_FALSE(second->CreateWebRTCSession());  // every place held, none past its hold

  const auto all = pcs->Made();
  ASSERT_EQ(all.size(), 16u);
  all[0]->SetConnectionState(PeerConnectionState::kConnected);  // one viewer plays
  for (std::size_t i = 12; i < 16; ++i) all[i]->SetConnectionState(PeerConnectionState::kConnected);
  timer->Advance(kPlaceHold);
  ASSERT_TRUE(second->CreateWebRTCSession());
  std::size_t viewers_left = 0;
  const auto webs = registry.ListSessions();
  for (const auto& w : *webs)
    if (w->GetUserRole() == "viewer") viewers_left += w->ListWebRTCSessions()->size();
  EXPECT_EQ(viewers_left, 1u);
  EXPECT_EQ(Logged("WebRTC session past its hold closed for another session's place").size(), 11u);
  EXPECT_EQ(editor->ListWebRTCSessions()->size(), 4u);
}

// A page reloaded in the same web session gets its session every time: the one of the page before,
// whose connection the browser closed, gives its place back to the new one.
TEST_F(WebSessionTest, APageReloadedTenTimesInAMinuteIsNeverRefused) {
  auto web = registry.CreateSession("operator", "editor");
  for (int load = 0; load < 10; ++load) {
    auto made = web->CreateWebRTCSession();
    ASSERT_TRUE(made) << "load " << load;
    auto pc = pcs->Made().back();
    pc->SetConnectionState(PeerConnectionState::kConnected);
    timer->Advance(std::chrono::seconds(6));
    pc->SetRemotePeerLeft(true);  // the page went away; its connection still reads "connected"
  }
  EXPECT_LE(web->ListWebRTCSessions()->size(), kMaxWebRTCSessionsPerWebSession);
}

TEST_F(WebSessionTest, SessionSweptBetweenListingAndCloseIsTheCloseResult) {
  // The first peer connection to close runs the sweep, which takes away every other failed one
  // after the web session has listed them.
  std::atomic<bool> swept{false};
  auto hooked = std::make_shared<HookedFactory>([&] {
    if (!swept.exchange(true)) timer->Tick();
  });
  DefaultWebSessionManager hooked_registry(log.logger, [&](const logging::Logger& logger) {
    WebRTCSessionManagerOptions o;
    o.peer_connection_factory = hooked;
    o.peer_connection_config = media::webrtc::PeerConnectionConfig{};
    o.sweep_timer = timer;
    return NewWebRTCSessionManager(logger, o);
  });
  auto web = hooked_registry.CreateSession("client-a", "viewer");
  ASSERT_TRUE(web->CreateWebRTCSession());
  ASSERT_TRUE(web->CreateWebRTCSession());
  for (const auto& pc : hooked->fakes_.Made()) pc->SetConnectionState(PeerConnectionState::kFailed);

  auto closed = hooked_registry.CloseSession("client-a");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "session not found");
  EXPECT_TRUE(swept.load());

  const auto warned = Logged("failed to close WebRTC session");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::Level::kWarning);
  EXPECT_EQ(Field(warned[0], "error"), "session not found");
  EXPECT_EQ(Field(warned[0], "webrtc_session_id").rfind("webrtc-", 0), 0u);
  const auto failed = Logged("failed to close web session");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, logging::Level::kError);
  EXPECT_EQ(Field(failed[0], "session_id"), "client-a");
  // The entry is gone all the same, and the swept session is closed on the sweep's own task.
  EXPECT_EQ(hooked_registry.GetExistingSession("client-a"), nullptr);
  EXPECT_EQ(Logged("web session closed and removed").size(), 1u);
  ::corvane::testing::WaitUntil([&] {
    bool all = true;
    for (const auto& pc : hooked->fakes_.Made()) all = all && pc->CloseCalls() >= 1;
    return all;
  });
  for (const auto& pc : hooked->fakes_.Made()) EXPECT_EQ(pc->CloseCalls(), 1);
}

// Idle release on a clock moved by hand: the registry's own sweep drops the web sessions that
// nothing uses, keeps the rest, and a released client comes back with its role.
class IdleWebSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WebSessionManagerOptions options;
    options.clock = clock;
    options.timer = timer;
    options.max_sessions = 4;
    registry = std::make_shared<DefaultWebSessionManager>(
        log.logger,
        [pcs = pcs, timer = timer](const logging::Logger& logger) {
          WebRTCSessionManagerOptions o;
          o.peer_connection_factory = pcs;
          o.peer_connection_config = media::webrtc::PeerConnectionConfig{};
          o.sweep_timer = timer;
          return NewWebRTCSessionManager(logger, o);
        },
        options);
    registry->SetInUse([this](const std::string& id) { return id == streaming; });
  }
  std::set<std::string> Ids() {
    std::set<std::string> out;
    const auto all = registry->ListSessions();
    for (const auto& s : *all) out.insert(s->GetID());
    return out;
  }
  bool WaitFor(const std::set<std::string>& want) {
    return ::corvane::testing::WaitUntil([&] { return Ids() == want; });
  }

  media::testing::TestLog log;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<base::ManualTimerService> timer = std::make_shared<base::ManualTimerService>(clock);
  std::shared_ptr<FakePeerConnectionFactory> pcs = std::make_shared<FakePeerConnectionFactory>();
  std::string streaming = "streaming";
  std::shared_ptr<DefaultWebSessionManager> registry;
};

TEST_F(IdleWebSessionTest, IdleSessionsThatNothingUsesAreReleasedAndComeBackWithTheirRole) {
  registry->CreateSession("idle", "viewer");
  ASSERT_TRUE(registry->CreateSession("watching", "editor")->CreateWebRTCSession());
  pcs->Made().back()->SetConnectionState(media::webrtc::PeerConnectionState::kConnected);
  registry->CreateSession("streaming", "editor");
  registry->CreateSession("active", "editor");

  timer->Advance(std::chrono::minutes(9));
  EXPECT_NE(registry->GetExistingSession("active"), nullptr);  // a message for it
  EXPECT_EQ(Ids().size(), 4u);
  timer->Advance(std::chrono::minutes(1));
  ASSERT_TRUE(WaitFor({"watching", "streaming", "active"}));
  timer->Advance(std::chrono::minutes(9));
  ASSERT_TRUE(WaitFor({"watching", "streaming"}));
  // The release is logged after the session leaves the table.
  ::corvane::testing::WaitUntil([&] { return log.hook->With("Web session released").size() >= 2; });
  EXPECT_EQ(log.hook->With("Web session released").size(), 2u);

  // The released viewer is a viewer again at its next message; an unknown id stays unknown.
  auto back = registry->GetExistingSession("idle");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->GetUserRole(), "viewer");
  EXPECT_EQ(registry->CreateSession("idle", "editor")->GetUserRole(), "viewer");
  EXPECT_EQ(registry->GetExistingSession("never-seen"), nullptr);
}

TEST_F(IdleWebSessionTest, ANewSessionBeyondTheCapReleasesTheLeastRecentlyActiveUnusedOne) {
  ASSERT_TRUE(registry->CreateSession("oldest-watching", "editor")->CreateWebRTCSession());
  for (const char* id : {"old", "streaming", "new"}) {
    timer->Advance(std::chrono::seconds(1));
    registry->CreateSession(id, "viewer");
  }
  timer->Advance(std::chrono::seconds(1));
  registry->CreateSession("newest", "viewer");
  EXPECT_EQ(Ids(), (std::set<std::string>{"oldest-watching", "streaming", "new", "newest"}));
  ASSERT_EQ(log.hook->With("Web session released").size(), 1u);
}

// Announcements of new clients while the oldest sessions are all in use (shells open): every
// registration beyond the cap releases an idle one, however many in-use ones come first; when every
// other one is in use the newcomer itself is not kept.
TEST_F(IdleWebSessionTest, TheCapHoldsWhateverTheOldestSessionsInUse) {
  constexpr int kShells = 16;
  WebSessionManagerOptions options;
  options.clock = clock;
  options.timer = timer;
  options.max_sessions = kMaxWebSessions;
  auto flooded = std::make_shared<DefaultWebSessionManager>(
      log.logger,
      [pcs = pcs, timer = timer](const logging::Logger& logger) {
        WebRTCSessionManagerOptions o;
        o.peer_connection_factory = pcs;
        o.peer_connection_config = media::webrtc::PeerConnectionConfig{};
        o.sweep_timer = timer;
        return NewWebRTCSessionManager(logger, o);
      },
      options);
  flooded->SetInUse([](const std::string& id) { return id.starts_with("shell-"); });
  for (int i = 0; i < kShells; ++i) flooded->CreateSession("shell-" + std::to_string(i), "editor");
  const auto cpu_before = std::clock();
  for (int i = 0; i < 10000; ++i) {
    if (i % 100 == 0) timer->Advance(std::chrono::milliseconds(1));
    flooded->CreateSession("client-" + std::to_string(i), "viewer");
    ASSERT_LE(flooded->Count(), kMaxWebSessions) << "after " << i;
  }
  const double cpu_s = static_cast<double>(std::clock() - cpu_before) / CLOCKS_PER_SEC;
  std::printf("10000 announcements, %d shells: %zu held, %.1f CPU-s\n", kShells, flooded->Count(), cpu_s);
  EXPECT_EQ(flooded->Count(), kMaxWebSessions);
  for (int i = 0; i < kShells; ++i)
    EXPECT_NE(flooded->GetExistingSession("shell-" + std::to_string(i)), nullptr);
  EXPECT_NE(flooded->GetExistingSession("client-9999"), nullptr);

  // Every one in use: the newcomer is released at once.
  flooded->SetInUse([](const std::string& id) { return id != "one-too-many"; });
  flooded->CreateSession("one-too-many", "viewer");
  EXPECT_EQ(flooded->Count(), kMaxWebSessions);
  const auto held = flooded->ListSessions();
  for (const auto& s : *held) EXPECT_NE(s->GetID(), "one-too-many");
}

// A browser that never answers the device's offer holds a WebRTC session that never connects: the
// sweep fails it after the connect limit, the client is told gone, and its web session, no longer
// in use, is released when idle.
TEST_F(IdleWebSessionTest, ANeverAnsweringBrowsersSessionIsFailedAndItsWebSessionReleased) {
  std::mutex mu;
  std::vector<std::string> gone;
  registry->SetViewerGone([&](const std::string& id) {
    std::lock_guard lock(mu);
    gone.push_back(id);
  });
  auto Gone = [&] {
    std::lock_guard lock(mu);
    return gone;
  };
  auto unanswered = registry->CreateSession("unanswered", "viewer")->CreateWebRTCSession();
  ASSERT_TRUE(unanswered);
  timer->Advance(kConnectLimit + kSweepInterval);
  ASSERT_TRUE(::corvane::testing::WaitUntil([&] { return !Gone().empty(); }));
  EXPECT_EQ(Gone(), std::vector<std::string>{"unanswered"});
  EXPECT_EQ(log.hook->With("WebRTC session did not connect in time, failing it").size(), 1u);
  auto web = registry->GetExistingSession("unanswered");
  ASSERT_NE(web, nullptr);
  EXPECT_TRUE(web->ListWebRTCSessions()->empty());
  web.reset();

  timer->Advance(kWebSessionIdleTimeout + std::chrono::minutes(1));  // past a release tick
  ASSERT_TRUE(WaitFor({}));
  // Its release tells the client gone again; the second telling finds nothing left to end.
  ASSERT_TRUE(::corvane::testing::WaitUntil([&] { return Gone().size() == 2; }));
}

// The client is told gone when its last WebRTC session ends, not before, and when its web session
// is closed.
TEST_F(IdleWebSessionTest, TheClientIsToldGoneWhenItsLastWebRTCSessionEnds) {
  std::atomic<int> gone{0};
  registry->SetViewerGone([&](const std::string& id) {
    EXPECT_EQ(id, "browser");
    ++gone;
  });
  auto web = registry->CreateSession("browser", "viewer");
  auto first = web->CreateWebRTCSession();
  auto second = web->CreateWebRTCSession();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(web->CloseWebRTCSession((*first)->GetID()));
  EXPECT_EQ(gone.load(), 0);
  ASSERT_TRUE(web->CloseWebRTCSession((*second)->GetID()));
  EXPECT_EQ(gone.load(), 1);

  ASSERT_TRUE(web->CreateWebRTCSession());
  ASSERT_TRUE(registry->CloseSession("browser"));
  EXPECT_EQ(gone.load(), 2);  // once for the web session, which has left the table first
}

// The production registry (real WebRTC session managers on the shared timer) under 30,000
// distinct clients: it holds at most its cap.
TEST(WebSessionFlood, ThirtyThousandDistinctClientsStayBounded) {
  logging::LoggerOptions quiet;
  quiet.level = logging::Level::kError;
  auto registry = std::make_shared<DefaultWebSessionManager>(
      logging::Logger(std::make_shared<logging::LoggerCore>(quiet)));
  registry->CreateSession("warm-up", "viewer");
  const long rss_before = corvane::testing::SelfStatusField("VmRSS");
  const std::size_t heap_before = corvane::testing::LiveHeapBytes();
  for (int i = 0; i < 30000; ++i) registry->CreateSession("client-" + std::to_string(i), "viewer");
  const long rss_after = corvane::testing::SelfStatusField("VmRSS");
  const std::size_t heap_after = corvane::testing::LiveHeapBytes();
  const std::size_t held = registry->ListSessions()->size();
  std::printf("30000 clients: RSS %ld -> %ld KiB, heap in use %zu -> %zu KiB, web sessions held %zu\n",
              rss_before, rss_after, heap_before / 1024, heap_after / 1024, held);
  EXPECT_LE(held, kMaxWebSessions);
  EXPECT_LT(heap_after, heap_before + 16u * 1024 * 1024);
}

}  // namespace
}  // namespace corvane::session
