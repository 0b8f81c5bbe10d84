#include "interfaces/websocket/handlers/webrtc_handlers.h"

#include <gtest/gtest.h>

#include <chrono>

#include "domain/mavlink/connection_manager.h"
#include "domain/media/webrtc/fake_peer_connection.h"
#include "domain/media/webrtc/gst_peer_connection.h"
#include "domain/session/webrtc_session_manager.h"
#include "interfaces/websocket/handlers/handler_test_harness.h"
#include "support/wait.h"

// GLib and GStreamer keep their registries for the life of the process (the tests on the stack).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgstreamer-1.0.so\n";
}

namespace corvane::handlers {
namespace {

using message::Json;
using namespace std::chrono_literals;
using media::webrtc::FakePeerConnection;
using media::webrtc::FakePeerConnectionFactory;
using media::webrtc::ICECandidateInit;
using media::webrtc::ICEConnectionState;
using media::webrtc::PeerConnectionState;
using media::webrtc::SDPType;
using media::webrtc::SignalingState;
using testing::HandlerCase;
using testing::HandlerHarness;

Json Response(const std::string& action, Json payload, const std::string& session = "web-1",
              const std::string& reply_to = "req-1") {
  return {{"type", "response"}, {"action", action},      {"payload", std::move(payload)},
          {"source", "device"}, {"session_id", session}, {"reply_to", reply_to}};
}
Json Error(const std::string& action, const std::string& code, const std::string& message,
           const std::string& session = "web-1") {
  return {{"type", "error"},
          {"action", action},
          {"source", "device"},
          {"session_id", session},
          {"error", {{"code", code}, {"message", message}}},
          {"reply_to", "req-1"}};
}
Json Event(const std::string& action, Json payload, const std::string& session = "web-1") {
  return {{"type", "event"},
          {"action", action},
          {"payload", std::move(payload)},
          {"source", "device"},
          {"session_id", session}};
}

// A link that records the channels attached to it.
class FakeLink final : public mavlink::Connection {
 public:
  explicit FakeLink(std::string id) : id_(std::move(id)) {}
  void AddDataChannel(const std::shared_ptr<media::webrtc::DataChannel>& c) override {
    AddDataChannelWithRole(c, "editor");
  }
  void AddDataChannelWithRole(const std::shared_ptr<media::webrtc::DataChannel>& c,
                              const std::string& role) override {
    std::lock_guard lock(mu_);
    channels_.emplace_back(c, role);
  }
  std::string AddStateListener(mavlink::ConnectionStateListener) override { return "state-1"; }
  mavlink::ConnectionConfig Config() const override { return {"udp-server", "127.0.0.1:14550", "common"}; }
  mavlink::ConnectionID ID() const override { return id_; }
  mavlink::ConnectionInfo Info() const override { return {}; }
  bool IsConnected() const override { return true; }
  void RemoveDataChannel(const std::string&) override { ADD_FAILURE() << "channels are removed by identity"; }
  void RemoveDataChannel(const std::shared_ptr<media::webrtc::DataChannel>& c) override {
    std::lock_guard lock(mu_);
    std::erase_if(channels_, [&](const auto& e) { return e.first == c; });
  }
  void RemoveStateListener(const std::string&) override {}
  base::Status initialize(const base::Context&) override { return base::Ok(); }
  void shutdown() override {}

  // Attached channels' labels and roles.
  std::vector<std::pair<std::string, std::string>> Attached() const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [c, role] : channels_) out.emplace_back(c->Label(), role);
    return out;
  }

 private:
  const std::string id_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::shared_ptr<media::webrtc::DataChannel>, std::string>> channels_;
};

class FakeLinks final : public mavlink::ConnectionManager {
 public:
  std::string AddConnectionOpenedListener(mavlink::ConnectionOpenedListener l) override {
    std::lock_guard lock(mu_);
    const std::string id = "conn-opened-listener-" + std::to_string(++next_);
    listeners_[id] = std::move(l);
    return id;
  }
  base::Status CloseConnection(const mavlink::ConnectionID&) override { return base::Ok(); }
  base::Result<std::shared_ptr<mavlink::Connection>> GetConnection(const mavlink::ConnectionID&) override {
    return base::Fail(mavlink::ErrConnectionNotFound());
  }
  std::vector<std::shared_ptr<mavlink::Connection>> ListConnections() override {
    std::lock_guard lock(mu_);
    return {links_.begin(), links_.end()};
  }
  base::Result<std::shared_ptr<mavlink::Connection>> OpenConnection(
      const base::Context&, const mavlink::ConnectionConfig&) override {
    return base::Fail("not here");
  }
  void RemoveConnectionOpenedListener(const std::string& id) override {
    std::lock_guard lock(mu_);
    removed_ += listeners_.erase(id);
  }

  std::shared_ptr<FakeLink> Add(const std::string& id) {
    auto link = std::make_shared<FakeLink>(id);
    std::lock_guard lock(mu_);
    links_.push_back(link);
    return link;
  }
  // The link turned connected: every listener runs, as the registry runs them.
  void Opened(const std::shared_ptr<FakeLink>& link) {
    std::map<std::string, mavlink::ConnectionOpenedListener> copy;
    {
      std::lock_guard lock(mu_);
      copy = listeners_;
    }
    for (auto& [id, l] : copy) l(link);
  }
  std::size_t Listeners() const {
    std::lock_guard lock(mu_);
    return listeners_.size();
  }
  int Removed() const {
    std::lock_guard lock(mu_);
    return removed_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FakeLink>> links_;
  std::map<std::string, mavlink::ConnectionOpenedListener> listeners_;
  int next_ = 0;
  int removed_ = 0;
};

std::vector<std::string> Labels(const std::shared_ptr<FakePeerConnection>& pc) {
  std::vector<std::string> out;
  for (const auto& c : pc->Channels()) out.push_back(c->Label());
  return out;
}

// The web session registry over fake peer connections and a clock moved by hand.
class WebRTCFamilyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::shared_ptr<media::webrtc::PeerConnectionFactory> factory = factory_;
    if (stack_) factory = stack_;
    auto clock = [now = now_] { return *now; };
    manager_ = std::make_shared<session::DefaultWebSessionManager>(
        h_.Log().Logger(), [factory, clock, config = stack_config_](const logging::Logger& logger) {
          session::WebRTCSessionManagerOptions options;
          options.peer_connection_factory = factory;
          options.peer_connection_config = config;
          options.clock = clock;
          return session::NewWebRTCSessionManager(logger, options);
        });
    h_.Container()->Singleton(di::kWebSessionManager,
                              std::static_pointer_cast<session::WebSessionManager>(manager_));
    h_.Container()->Singleton(di::kMavlinkConnectionManager,
                              std::static_pointer_cast<mavlink::ConnectionManager>(links_));
  }

  std::vector<Json> Send(const std::string& action, std::optional<Json> payload, bool event,
                         std::size_t want = 1, const std::string& session = "web-1",
                         const std::string& request_id = "req-1") {
    HandlerCase c{action, action, std::move(payload), nullptr, {}, event, session, request_id};
    return h_.Dispatch(c, want);
  }
  // A request id of its own for each create (a repeated one is a replay).
  std::string NextCreateID() { return "create-" + std::to_string(++creates_); }
  int creates_ = 0;
  void Active(const std::string& session = "web-1", Json payload = Json{{"user_role", "operator"}}) {
    auto sent = Send("client.connection.active", std::move(payload), true, 1, session);
    ASSERT_EQ(sent.size(), 1u);
  }
  // A new WebRTC session of `session`, its id and fake peer connection, negotiated to stable: the
  // device offers for its data channels and the browser answers.
  std::pair<std::string, std::shared_ptr<FakePeerConnection>> Create(const std::string& session = "web-1",
                                                                     bool settle = true) {
    const std::size_t from = h_.Connection().Sent().size();
    const std::string request_id = NextCreateID();
    Send("webrtc.session.create", std::nullopt, false, 1, session, request_id);
    Json reply;
    for (const Json& e : Events(from)) {
      if (e.value("type", "") != "event") reply = e;
    }
    const std::string id = reply.is_object() ? reply["payload"].value("webrtc_session_id", "") : "";
    EXPECT_EQ(reply, Response("webrtc.session.create", {{"webrtc_session_id", id}, {"status", "created"}},
                              session, request_id));
    EXPECT_TRUE(id.starts_with("webrtc-")) << id;
    auto pc = factory_->Made().back();
    pc->Flush();
    if (!settle) return {id, pc};
    if (pc->GetSignalingState() == SignalingState::kHaveLocalOffer) {
      Send("webrtc.session.answer",
           Json{{"webrtc_session_id", id}, {"type", "answer"}, {"sdp", "v=0 browser"}}, true, 0, session);
    }
    EXPECT_EQ(pc->GetSignalingState(), SignalingState::kStable);
    pc->Flush();
    return {id, pc};
  }
  std::vector<Json> Events(std::size_t from) {
    std::vector<Json> out;
    auto all = h_.Connection().Sent();
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(Json::parse(all[i]));
    return out;
  }
  bool AwaitSent(std::size_t n) {
    return ::corvane::testing::WaitUntil([&] { return h_.Connection().Sent().size() >= n; });
  }

  HandlerHarness h_;
  std::shared_ptr<FakeLinks> links_ = std::make_shared<FakeLinks>();
  std::shared_ptr<FakePeerConnectionFactory> factory_ = std::make_shared<FakePeerConnectionFactory>();
  // In place of the fake when set (before SetUp), with its configuration.
  std::shared_ptr<media::webrtc::PeerConnectionFactory> stack_;
  media::webrtc::PeerConnectionConfig stack_config_;
  std::shared_ptr<std::chrono::steady_clock::time_point> now_ =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(1000));
  std::shared_ptr<session::DefaultWebSessionManager> manager_;
};

TEST_F(WebRTCFamilyTest, ClientConnectionActiveMakesTheSessionAndReportsThisEventsRole) {
  struct Case {
    const char* name;
    std::optional<Json> payload;
    const char* reported;  // nullptr: nothing is sent
  };
  const Case cases[] = {
      {"role given", Json{{"user_role", "admin"}}, "admin"},
      {"a second event keeps the first role but reports its own", Json{{"user_role", "pilot"}}, "pilot"},
      {"absent", Json::object(), "viewer"},
      {"empty", Json{{"user_role", ""}}, "viewer"},
      {"not a text", Json{{"user_role", 5}}, "viewer"},
      {"not an object", Json("admin"), nullptr},
      {"no payload", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = std::chrono::system_clock::now();
    auto sent = Send("client.connection.active", c.payload, true, c.reported ? 1 : 0);
    if (!c.reported) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    Json payload = sent[0]["payload"];
    ASSERT_TRUE(payload["timestamp"].is_number_integer()) << payload;
    const auto ms = payload["timestamp"].get<std::int64_t>();
    const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch());
    EXPECT_GE(ms, since_epoch.count());
    EXPECT_LT(ms, since_epoch.count() + 10000);
    payload.erase("timestamp");
    sent[0]["payload"] = payload;
    EXPECT_EQ(sent[0], Event("device.session.ready",
                             {{"session_id", "web-1"}, {"user_role", c.reported}, {"status", "ready"}}));
  }
  EXPECT_EQ(manager_->GetExistingSession("web-1")->GetUserRole(), "admin");
  EXPECT_EQ(h_.Log().With("Invalid client.connection.active payload format").size(), 2u);
}

TEST_F(WebRTCFamilyTest, EveryActionNeedsTheWebSessionFirst) {
  const std::string line = "Session not found - client.connection.active must be received first";
  const std::string text = "Session not initialized. Waiting for client.connection.active";
  for (const char* action : {"webrtc.session.create", "webrtc.session.list"}) {
    EXPECT_EQ(Send(action, std::nullopt, false), std::vector<Json>{Error(action, "SESSION_NOT_FOUND", text)});
  }
  for (const char* action : {"webrtc.session.close", "webrtc.session.restart-ice"}) {
    EXPECT_EQ(Send(action, Json{{"webrtc_session_id", "webrtc-x"}}, false),
              std::vector<Json>{Error(action, "SESSION_NOT_FOUND", text)});
  }
  for (const char* action : {"webrtc.session.offer", "webrtc.session.answer", "webrtc.session.ice"}) {
    EXPECT_TRUE(Send(action, Json{{"webrtc_session_id", "webrtc-x"}}, true, 0).empty());
  }
  EXPECT_EQ(h_.Log().With(line).size(), 7u);
  EXPECT_TRUE(factory_->Made().empty());
}

TEST_F(WebRTCFamilyTest, CreateListCloseAndCloseAgain) {
  ASSERT_NO_FATAL_FAILURE(Active());
  EXPECT_EQ(Send("webrtc.session.list", std::nullopt, false),
            std::vector<Json>{Response("webrtc.session.list", {{"sessions", Json::array()}})});
  auto [id, pc] = Create();
  ASSERT_NE(pc, nullptr);
  Create();
  EXPECT_EQ(
      Send("webrtc.session.list", std::nullopt, false),
      std::vector<Json>{Response("webrtc.session.list", {{"sessions", {Json::object(), Json::object()}}})});

  EXPECT_EQ(
      Send("webrtc.session.close", Json{{"webrtc_session_id", id}}, false),
      std::vector<Json>{Response("webrtc.session.close", {{"webrtc_session_id", id}, {"status", "closed"}})});
  EXPECT_GE(pc->CloseCalls(), 1);
  EXPECT_EQ(Send("webrtc.session.close", Json{{"webrtc_session_id", id}}, false),
            std::vector<Json>{
                Response("webrtc.session.close", {{"webrtc_session_id", id}, {"status", "already_closed"}})});
  EXPECT_EQ(Send("webrtc.session.close", Json{{"webrtc_session_id", 7}}, false),
            std::vector<Json>{Error("webrtc.session.close", "INVALID_PAYLOAD",
                                    "failed to unmarshal payload: json: cannot unmarshal number 7 into field "
                                    "HandleWebRTCSessionCloseParams.webrtc_session_id of type string")});
}

TEST_F(WebRTCFamilyTest, BrowserOfferIsAnsweredOnlyInStable) {
  ASSERT_NO_FATAL_FAILURE(Active());
  auto [id, pc] = Create();
  ASSERT_NE(pc, nullptr);
  auto sent =
      Send("webrtc.session.offer", Json{{"webrtc_session_id", id}, {"sdp", "v=0 browser offer"}}, true);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(pc->LocalDescription());
  EXPECT_EQ(sent[0],
            Event("webrtc.session.answer",
                  {{"webrtc_session_id", id}, {"type", "answer"}, {"sdp", pc->LocalDescription()->sdp}}));
  EXPECT_EQ(pc->RemoteDescription()->sdp, "v=0 browser offer");
  EXPECT_EQ(pc->GetSignalingState(), SignalingState::kStable);

  // The device's own offer is out: a browser offer now is dropped.
  ASSERT_TRUE(pc->SetLocalDescription(*pc->CreateOffer()));
  EXPECT_TRUE(
      Send("webrtc.session.offer", Json{{"webrtc_session_id", id}, {"sdp", "v=0 late"}}, true, 0).empty());
  EXPECT_EQ(h_.Log().With("peer connection not in stable state, current: have-local-offer").size(), 1u);
  EXPECT_EQ(pc->RemoteDescription()->sdp, "v=0 browser offer");

  // An unknown WebRTC session is the handler's failure, logged by the router.
  EXPECT_TRUE(Send("webrtc.session.offer", Json{{"webrtc_session_id", "webrtc-none"}, {"sdp", "x"}}, true, 0)
                  .empty());
  EXPECT_EQ(h_.Log().With("webRTC session not found").size(), 1u);
}

TEST_F(WebRTCFamilyTest, BrowserAnswerChecksStateBeforeType) {
  ASSERT_NO_FATAL_FAILURE(Active());
  // The device has offered for its data channels and waits for the answer.
  auto [id, pc] = Create("web-1", false);
  ASSERT_NE(pc, nullptr);
  ASSERT_EQ(pc->GetSignalingState(), SignalingState::kHaveLocalOffer);
  Send("webrtc.session.answer", Json{{"webrtc_session_id", id}, {"type", "offer"}, {"sdp", "v=0 a"}}, true,
       0);
  auto failed = h_.Log().With("Failed to handle event");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(message::testing::LogRecorder::Field(failed[0], "error"), "expected type 'answer', got 'offer'");
  EXPECT_FALSE(pc->RemoteDescription());

  // A candidate before the answer is queued, and applied with it.
  Json candidate = {
      {"candidate", "candidate:1 1 UDP 1 127.0.0.1 5000 typ host"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}};
  Send("webrtc.session.ice", Json{{"webrtc_session_id", id}, {"candidate", candidate}}, true, 0);
  auto processed = h_.Log().With("ICE candidate processed");
  ASSERT_EQ(processed.size(), 1u);
  EXPECT_EQ(message::testing::LogRecorder::Field(processed[0], "status"), "queued");
  EXPECT_TRUE(pc->AddedCandidates().empty());

  Send("webrtc.session.answer", Json{{"webrtc_session_id", id}, {"type", "answer"}, {"sdp", "v=0 a"}}, true,
       0);
  EXPECT_EQ(pc->RemoteDescription()->sdp, "v=0 a");
  ASSERT_EQ(pc->AddedCandidates().size(), 1u);
  EXPECT_EQ(pc->AddedCandidates()[0].sdp_mid, "0");

  // In stable an answer is ignored, whatever its type.
  Send("webrtc.session.answer", Json{{"webrtc_session_id", id}, {"type", "offer"}, {"sdp", "v=0 b"}}, true,
       0);
  EXPECT_EQ(h_.Log().With("Answer received but not in expected state - ignoring").size(), 1u);
  EXPECT_EQ(pc->RemoteDescription()->sdp, "v=0 a");

  candidate["candidate"] = "candidate:2 1 UDP 1 127.0.0.1 5001 typ host";
  candidate["sdpMid"] = nullptr;
  Send("webrtc.session.ice", Json{{"webrtc_session_id", id}, {"candidate", candidate}}, true, 0);
  processed = h_.Log().With("ICE candidate processed");
  ASSERT_EQ(processed.size(), 2u);
  EXPECT_EQ(message::testing::LogRecorder::Field(processed[1], "status"), "added");
  ASSERT_EQ(pc->AddedCandidates().size(), 2u);
  EXPECT_EQ(pc->AddedCandidates()[1].sdp_mid, std::nullopt);

  // An index outside 0..65535 does not decode.
  candidate["sdpMLineIndex"] = 70000;
  Send("webrtc.session.ice", Json{{"webrtc_session_id", id}, {"candidate", candidate}}, true, 0);
  EXPECT_EQ(h_.Log().With("Invalid ICE candidate payload").size(), 1u);
  EXPECT_EQ(pc->AddedCandidates().size(), 2u);
}

TEST_F(WebRTCFamilyTest, RestartICESendsTheCurrentOfferAndStopsAtTheSixth) {
  ASSERT_NO_FATAL_FAILURE(Active());
  // Without data channels nothing is negotiated before the first restart.
  factory_->OnMake([](const std::shared_ptr<FakePeerConnection>& pc) {
    pc->FailNext(FakePeerConnection::Op::kCreateDataChannel, base::Error("no SCTP"));
  });
  auto [id, pc] = Create();
  ASSERT_NE(pc, nullptr);
  const Json args = {{"webrtc_session_id", id}};
  EXPECT_EQ(Send("webrtc.session.restart-ice", args, false),
            std::vector<Json>{Error("webrtc.session.restart-ice", "NO_LOCAL_DESCRIPTION",
                                    "No local description after ICE restart")});

  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    *now_ += 11s;
    auto sent = Send("webrtc.session.restart-ice", args, false, 2);
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_TRUE(pc->LocalDescription());
    EXPECT_EQ(sent[0], Event("webrtc.session.offer", {{"webrtc_session_id", id},
                                                      {"type", "offer"},
                                                      {"sdp", pc->LocalDescription()->sdp},
                                                      {"ice_restart", true}}));
    EXPECT_EQ(sent[1], Response("webrtc.session.restart-ice",
                                {{"webrtc_session_id", id}, {"status", "ice_restarted"}}));
    // Within 10 seconds: no restart, yet the current offer goes out again.
    const int offers = pc->OffersCreated();
    sent = Send("webrtc.session.restart-ice", args, false, 2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["payload"]["status"], "ice_restarted");
    EXPECT_EQ(pc->OffersCreated(), offers);
    if (attempt < 5) {
      // The browser answers, so the next restart starts from stable.
      Send("webrtc.session.answer", Json{{"webrtc_session_id", id}, {"type", "answer"}, {"sdp", "v=0 a"}},
           true, 0);
    }
  }
  *now_ += 11s;
  EXPECT_EQ(Send("webrtc.session.restart-ice", args, false),
            std::vector<Json>{Error("webrtc.session.restart-ice", "ICE_RESTART_FAILED",
                                    "max ICE restart attempts reached")});
  EXPECT_EQ(Send("webrtc.session.restart-ice", Json{{"webrtc_session_id", "webrtc-none"}}, false),
            std::vector<Json>{
                Error("webrtc.session.restart-ice", "WEBRTC_SESSION_NOT_FOUND", "session not found")});
}

// The stack cannot roll a description back. A device offer that did not reach the browser, or
// got no answer within the bound, is lost: the session offers again over it, and a join (which
// asks for that) is refused while even that cannot be sent. A browser offer whose answer fails is
// told to the browser; no restart offer is sent that nobody could answer, and a later offer is
// taken, not dropped.
TEST_F(WebRTCFamilyTest, LostOffersAreMadeAgainAndFailedAnswersAreTold) {
  enum class Fault { kOfferNotSent, kOfferNotAnswered, kRemoteOfferRefused, kAnswerNotMade, kAnswerNotSet };
  struct Case {
    const char* name;
    Fault fault;
  };
  const Case cases[] = {
      {"an offer the device could not send", Fault::kOfferNotSent},
      {"an offer the browser did not answer", Fault::kOfferNotAnswered},
      {"a browser offer the stack refuses", Fault::kRemoteOfferRefused},
      {"a browser offer that cannot be answered", Fault::kAnswerNotMade},
      {"a browser offer whose answer the stack refuses", Fault::kAnswerNotSet},
  };
  ASSERT_NO_FATAL_FAILURE(Active());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [id, pc] = Create();
    ASSERT_NE(pc, nullptr);
    auto session = *manager_->GetExistingSession("web-1")->GetWebRTCSession(id);
    const std::size_t sent_logged = h_.Log().With("Offer sent to client").size();
    const Json answer = {{"webrtc_session_id", id}, {"type", "answer"}, {"sdp", "v=0 browser"}};
    switch (c.fault) {
      case Fault::kOfferNotSent: {
        h_.StopLink();
        pc->EmitNegotiationNeeded();
        pc->Flush();
        EXPECT_EQ(pc->GetSignalingState(), SignalingState::kHaveLocalOffer);
        EXPECT_EQ(h_.Log().With("Offer sent to client").size(), sent_logged);
        EXPECT_TRUE(session->OfferLost());
        // Still no link: what a join asks for fails.
        EXPECT_FALSE(session->OfferAgainIfLost());
        h_.StartLink();
        ASSERT_TRUE(session->OfferAgainIfLost());
        auto offers = Events(0);
        ASSERT_EQ(offers.size(), 1u);
        EXPECT_EQ(offers[0], Event("webrtc.session.offer", {{"webrtc_session_id", id},
                                                            {"type", "offer"},
                                                            {"sdp", pc->LocalDescription()->sdp}}));
        EXPECT_FALSE(session->OfferLost());
        Send("webrtc.session.answer", answer, true, 0);
        EXPECT_EQ(pc->GetSignalingState(), SignalingState::kStable);
        EXPECT_EQ(h_.Log().With("Offer sent to client").size(), sent_logged + 1);
        break;
      }
      case Fault::kOfferNotAnswered: {
        const std::size_t from = h_.Connection().Sent().size();
        pc->EmitNegotiationNeeded();
        ASSERT_TRUE(AwaitSent(from + 1));
        pc->Flush();
        const int offers = pc->OffersCreated();
        *now_ += session::kOfferAnswerLimit - 1s;
        EXPECT_FALSE(session->OfferLost());
        ASSERT_TRUE(session->OfferAgainIfLost());
        EXPECT_EQ(pc->OffersCreated(), offers);
        *now_ += 1s;
        EXPECT_TRUE(session->OfferLost());
        ASSERT_TRUE(session->OfferAgainIfLost());
        EXPECT_EQ(pc->OffersCreated(), offers + 1);
        EXPECT_EQ(Events(from).size(), 2u);
        Send("webrtc.session.answer", answer, true, 0);
        EXPECT_EQ(pc->GetSignalingState(), SignalingState::kStable);
        EXPECT_FALSE(session->OfferLost());
        break;
      }
      case Fault::kRemoteOfferRefused:
      case Fault::kAnswerNotMade:
      case Fault::kAnswerNotSet: {
        const auto op = c.fault == Fault::kRemoteOfferRefused ? FakePeerConnection::Op::kSetRemote
                        : c.fault == Fault::kAnswerNotMade    ? FakePeerConnection::Op::kCreateAnswer
                                                              : FakePeerConnection::Op::kSetLocal;
        pc->FailNext(op, base::Error("Fingerprint in media 1 differs from previous fingerprint"));
        auto sent = Send("webrtc.session.offer", Json{{"webrtc_session_id", id}, {"sdp", "v=0 offer"}}, true);
        EXPECT_EQ(sent, std::vector<Json>{
                            Event("webrtc.session.error", {{"webrtc_session_id", id},
                                                           {"error", "answer_failed"},
                                                           {"message",
                                                            "Fingerprint in media 1 differs from previous "
                                                            "fingerprint"}})});
        const auto left = c.fault == Fault::kRemoteOfferRefused ? SignalingState::kStable
                                                                : SignalingState::kHaveRemoteOffer;
        EXPECT_EQ(pc->GetSignalingState(), left);
        // Nothing the browser could answer: no restart offer, and no "ice_restarted".
        if (left == SignalingState::kHaveRemoteOffer) {
          // Too soon for a restart: the current local description (an answer) is not sent.
          EXPECT_EQ(Send("webrtc.session.restart-ice", Json{{"webrtc_session_id", id}}, false),
                    std::vector<Json>{Error("webrtc.session.restart-ice", "ICE_RESTART_FAILED",
                                            "no offer can be sent in signaling state have-remote-offer")});
          *now_ += 11s;
          auto restarted = Send("webrtc.session.restart-ice", Json{{"webrtc_session_id", id}}, false);
          ASSERT_EQ(restarted.size(), 1u);
          EXPECT_EQ(restarted[0]["error"].value("code", ""), "ICE_RESTART_FAILED") << restarted[0];
        }
        // The browser's next offer is answered.
        sent = Send("webrtc.session.offer", Json{{"webrtc_session_id", id}, {"sdp", "v=0 again"}}, true);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]["action"], "webrtc.session.answer");
        EXPECT_EQ(pc->GetSignalingState(), SignalingState::kStable);
        break;
      }
    }
    Send("webrtc.session.close", Json{{"webrtc_session_id", id}}, false);
  }
}

// A web session holds at most 4 WebRTC sessions and all of them together 16: each create past a
// bound gets the one refusal and makes no peer connection; a close makes room again.
TEST_F(WebRTCFamilyTest, CreatesPastTheBoundsAreRefused) {
  const std::vector<Json> refused{
      Error("webrtc.session.create", "WEBRTC_SESSION_LIMIT", "Too many WebRTC sessions", "web-0")};
  std::vector<std::string> first_ids;
  for (int web = 0; web < 4; ++web) {
    const std::string session = "web-" + std::to_string(web);
    ASSERT_NO_FATAL_FAILURE(Active(session));
    for (int i = 0; i < 4; ++i) {
      auto [id, pc] = Create(session, false);
      if (web == 0) first_ids.push_back(id);
    }
  }
  ASSERT_EQ(factory_->Made().size(), 16u);
  ASSERT_NO_FATAL_FAILURE(Active("web-4"));
  const struct {
    const char* name;
    const char* session;
  } cases[] = {{"the web session's own bound", "web-0"}, {"the bound of all web sessions", "web-4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = refused;
    want[0]["session_id"] = c.session;
    EXPECT_EQ(Send("webrtc.session.create", std::nullopt, false, 1, c.session), want);
  }
  EXPECT_EQ(factory_->Made().size(), 16u);

  auto closed = Send("webrtc.session.close", Json{{"webrtc_session_id", first_ids[0]}}, false, 1, "web-0");
  ASSERT_EQ(closed.at(0).value("type", ""), "response") << closed.at(0).dump();
  auto [id, pc] = Create("web-4", false);
  EXPECT_NE(pc, nullptr);
  EXPECT_EQ(Send("webrtc.session.create", std::nullopt, false, 1, "web-0"), refused);
}

// A replayed create (the same request id from the same web session) makes no second session: it
// is answered as the first was while that session lives, then refused; another web session's
// request of that id is its own.
TEST_F(WebRTCFamilyTest, AReplayedCreateMakesNoSecondSession) {
  ASSERT_NO_FATAL_FAILURE(Active());
  ASSERT_NO_FATAL_FAILURE(Active("web-2"));
  // The answer to one copy (the first also sends the device's offer, an event).
  auto create = [&](const std::string& session) {
    Json reply;
    for (const Json& m : Send("webrtc.session.create", std::nullopt, false, 1, session, "again"))
      if (m.value("type", "") != "event") reply = m;
    return reply;
  };
  const Json first = create("web-1");
  const std::string id = first["payload"].value("webrtc_session_id", "");
  ASSERT_FALSE(id.empty()) << first.dump();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(create("web-1"), first);
  EXPECT_EQ(factory_->Made().size(), 1u);
  EXPECT_EQ(create("web-2").value("type", ""), "response");
  EXPECT_EQ(factory_->Made().size(), 2u);

  ASSERT_EQ(Send("webrtc.session.close", Json{{"webrtc_session_id", id}}, false).at(0).value("type", ""),
            "response");
  EXPECT_EQ(create("web-1").value("type", ""), "error");
  EXPECT_EQ(factory_->Made().size(), 2u);
}

TEST_F(WebRTCFamilyTest, PeerConnectionCallbacksSendTheirEventsToTheWebSession) {
  ASSERT_NO_FATAL_FAILURE(Active());
  auto [id, pc] = Create();
  ASSERT_NE(pc, nullptr);
  std::size_t from = h_.Connection().Sent().size();

  ICECandidateInit local{"candidate:9 1 UDP 1 127.0.0.1 6000 typ host", "0", 0, "ufrag"};
  pc->EmitLocalCandidate(local);
  pc->EmitLocalCandidate(std::nullopt);
  pc->SetICEConnectionState(ICEConnectionState::kFailed);
  pc->SetConnectionState(PeerConnectionState::kFailed);
  ASSERT_TRUE(AwaitSent(from + 4));
  EXPECT_EQ(Events(from),
            (std::vector<Json>{
                Event("webrtc.session.ice", {{"webrtc_session_id", id},
                                             {"candidate",
                                              {{"candidate", local.candidate},
                                               {"sdpMid", "0"},
                                               {"sdpMLineIndex", 0},
                                               {"usernameFragment", "ufrag"}}}}),
                Event("webrtc.session.ice", {{"webrtc_session_id", id}, {"candidate", nullptr}}),
                Event("webrtc.session.ice.failed", {{"webrtc_session_id", id}, {"reason", "ice_failed"}}),
                Event("webrtc.session.error", {{"webrtc_session_id", id}, {"error", "connection_failed"}}),
            }));

  // Negotiation: an offer from stable, nothing while the device's offer waits for its answer.
  from = h_.Connection().Sent().size();
  pc->EmitNegotiationNeeded();
  ASSERT_TRUE(AwaitSent(from + 1));
  pc->Flush();
  auto offer = Events(from);
  ASSERT_EQ(offer.size(), 1u);
  ASSERT_TRUE(pc->LocalDescription());
  EXPECT_EQ(offer[0],
            Event("webrtc.session.offer",
                  {{"webrtc_session_id", id}, {"type", "offer"}, {"sdp", pc->LocalDescription()->sdp}}));
  pc->EmitNegotiationNeeded();
  pc->Flush();
  EXPECT_EQ(h_.Connection().Sent().size(), from + 1);
  EXPECT_EQ(h_.Log().With("Negotiation needed but not in stable state").size(), 1u);
}

TEST_F(WebRTCFamilyTest, SessionsMadeBeforeARelinkSendThroughTheNewLink) {
  ASSERT_NO_FATAL_FAILURE(Active());
  auto [id, pc] = Create();
  ASSERT_NE(pc, nullptr);
  const ICECandidateInit local{"candidate:9 1 UDP 1 127.0.0.1 6000 typ host", "0", 0, "ufrag"};

  // Between the stop and the start no link is up: the send fails and is logged.
  h_.StopLink();
  pc->EmitLocalCandidate(local);
  pc->Flush();
  const auto failed = h_.Log().With("Failed to send webrtc.session.ice event");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(message::testing::LogRecorder::Field(failed[0], "error"), "client connection is closed");

  // After the start the same callbacks reach the browser over the new link, and the renegotiation
  // (a stream joined later, a camera restart) completes through the new router.
  auto old_link = h_.StartLink();
  const std::size_t old_sent = old_link->Sent().size();
  pc->EmitNegotiationNeeded();
  ASSERT_TRUE(AwaitSent(1));
  pc->Flush();
  ASSERT_TRUE(pc->LocalDescription());
  EXPECT_EQ(Events(0),
            (std::vector<Json>{Event(
                "webrtc.session.offer",
                {{"webrtc_session_id", id}, {"type", "offer"}, {"sdp", pc->LocalDescription()->sdp}})}));
  Send("webrtc.session.answer", Json{{"webrtc_session_id", id}, {"type", "answer"}, {"sdp", "v=0 browser"}},
       true, 0);
  EXPECT_EQ(pc->GetSignalingState(), SignalingState::kStable);

  pc->EmitLocalCandidate(std::nullopt);
  pc->SetICEConnectionState(ICEConnectionState::kFailed);
  pc->SetConnectionState(PeerConnectionState::kFailed);
  ASSERT_TRUE(AwaitSent(4));
  EXPECT_EQ(Events(1),
            (std::vector<Json>{
                Event("webrtc.session.ice", {{"webrtc_session_id", id}, {"candidate", nullptr}}),
                Event("webrtc.session.ice.failed", {{"webrtc_session_id", id}, {"reason", "ice_failed"}}),
                Event("webrtc.session.error", {{"webrtc_session_id", id}, {"error", "connection_failed"}}),
            }));
  EXPECT_EQ(old_link->Sent().size(), old_sent);
}

TEST_F(WebRTCFamilyTest, NewSessionsGetTheRTTChannelAndOneMAVLinkChannelPerLink) {
  ASSERT_NO_FATAL_FAILURE(Active("web-1", Json{{"user_role", "viewer"}}));
  auto a = links_->Add("mavlink-a");
  auto b = links_->Add("mavlink-b");
  auto [id, pc] = Create();
  ASSERT_NE(pc, nullptr);
  EXPECT_EQ(Labels(pc), (std::vector<std::string>{"corvane-rtt", "mavlink/mavlink-a", "mavlink/mavlink-b"}));
  EXPECT_EQ(a->Attached(),
            (std::vector<std::pair<std::string, std::string>>{{"mavlink/mavlink-a", "viewer"}}));
  EXPECT_EQ(links_->Listeners(), 1u);

  // A listed link reconnecting, and one opened later (twice), each have one channel.
  links_->Opened(a);
  auto c = links_->Add("mavlink-c");
  links_->Opened(c);
  links_->Opened(c);
  EXPECT_EQ(Labels(pc), (std::vector<std::string>{"corvane-rtt", "mavlink/mavlink-a", "mavlink/mavlink-b",
                                                  "mavlink/mavlink-c"}));
  EXPECT_EQ(c->Attached().size(), 1u);

  // Closed: the listener and this session's channels go, once, though close and the state
  // callback both clean up.
  Send("webrtc.session.close", Json{{"webrtc_session_id", id}}, false);
  pc->Flush();
  EXPECT_EQ(links_->Listeners(), 0u);
  EXPECT_EQ(links_->Removed(), 1);
  EXPECT_TRUE(a->Attached().empty());
  EXPECT_TRUE(c->Attached().empty());
  auto d = links_->Add("mavlink-d");
  links_->Opened(d);
  EXPECT_TRUE(d->Attached().empty());
}

TEST_F(WebRTCFamilyTest, ClosingOneBrowsersSessionLeavesTheOthersChannel) {
  auto link = links_->Add("mavlink-a");
  ASSERT_NO_FATAL_FAILURE(Active("web-1"));
  auto [first, first_pc] = Create();
  ASSERT_NE(first_pc, nullptr);
  ASSERT_NO_FATAL_FAILURE(Active("web-2"));
  auto [second, second_pc] = Create("web-2");
  ASSERT_NE(second_pc, nullptr);
  EXPECT_EQ(link->Attached().size(), 2u);

  // The first one fails: its channel goes and the browser is told; the second keeps its channel.
  first_pc->SetConnectionState(PeerConnectionState::kFailed);
  first_pc->Flush();
  EXPECT_EQ(link->Attached(),
            (std::vector<std::pair<std::string, std::string>>{{"mavlink/mavlink-a", "operator"}}));
  EXPECT_EQ(links_->Listeners(), 1u);
  // A later close of the failed one finds nothing left to clean.
  Send("webrtc.session.close", Json{{"webrtc_session_id", first}}, false);
  EXPECT_EQ(links_->Removed(), 1);
  EXPECT_EQ(link->Attached().size(), 1u);
  EXPECT_EQ(second_pc->Channels().size(), 2u);
}

TEST_F(WebRTCFamilyTest, DataChannelFailuresLeaveTheSessionCreated) {
  ASSERT_NO_FATAL_FAILURE(Active());
  auto link = links_->Add("mavlink-a");
  factory_->OnMake([](const std::shared_ptr<FakePeerConnection>& pc) {
    pc->FailNext(FakePeerConnection::Op::kCreateDataChannel, base::Error("no SCTP"));
  });
  auto [id, pc] = Create();
  ASSERT_NE(pc, nullptr);
  EXPECT_TRUE(pc->Channels().empty());
  EXPECT_TRUE(link->Attached().empty());
  EXPECT_EQ(links_->Listeners(), 0u);
  auto warned = h_.Log().With("Failed to set up data channels (non-fatal)");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(message::testing::LogRecorder::Field(warned[0], "error"),
            "failed to create RTT data channel: no SCTP");
}

media::webrtc::PeerConnectionConfig LoopbackOnly() {
  media::webrtc::PeerConnectionConfig config;
  config.local_addresses = {"127.0.0.1"};
  return config;
}

// A browser's offer with `data_sections` data sections: a real webrtcbin peer's offer (a video
// track and a channel, the data section last) with copies of its data section under new mids.
std::string BrowserOffer(int data_sections) {
  auto browser = media::webrtc::NewGstPeerConnection(LoopbackOnly(), logging::StandardLogger());
  EXPECT_TRUE(browser);
  if (!browser) return {};
  EXPECT_TRUE((*browser)->CreateDataChannel("browser"));
  EXPECT_TRUE((*browser)->AddTrack({{"video/VP8", 90000, 0, ""}, "video", "browser"}));
  auto offer = (*browser)->CreateOffer();
  (void)(*browser)->Close();
  EXPECT_TRUE(offer);
  if (!offer) return {};
  std::string sdp = offer->sdp;
  const std::size_t data = sdp.find("m=application");
  const std::string section = sdp.substr(data);
  const std::size_t mid_at = section.find("a=mid:") + 6;
  const std::string mid = section.substr(mid_at, section.find("\r\n", mid_at) - mid_at);
  std::string group = "a=group:BUNDLE";
  for (int i = 1; i < data_sections; ++i) {
    std::string copy = section;
    copy.replace(mid_at, mid.size(), "more" + std::to_string(i));
    sdp += copy;
    group += " more" + std::to_string(i);
  }
  const std::size_t group_end = sdp.find("\r\n", sdp.find("a=group:BUNDLE"));
  sdp.insert(group_end, group.substr(14));
  return sdp;
}

// The family over real webrtcbin peer connections with loopback candidates only.
class WebRTCFamilyOnTheStackTest : public WebRTCFamilyTest {
 protected:
  WebRTCFamilyOnTheStackTest() {
    stack_ = std::make_shared<media::webrtc::GstPeerConnectionFactory>();
    stack_config_ = LoopbackOnly();
  }
  static constexpr const char* kDropped = "peer connection not in stable state, current: have-local-offer";
  std::size_t Logged(const char* line) { return h_.Log().With(line).size(); }
  // A request's reply, waited for (bounded) among the candidate events that go out meanwhile.
  Json Reply(const std::string& action, std::optional<Json> payload) {
    const std::size_t from = h_.Connection().Sent().size();
    Send(action, std::move(payload), false, 0);
    return AwaitReply(from);
  }
  Json AwaitReply(std::size_t from) {
    Json reply = nullptr;
    ::corvane::testing::WaitUntil([&] {
      for (const Json& e : Events(from)) {
        if (e.value("type", "") != "event") {
          reply = e;
          return true;
        }
      }
      return false;
    });
    return reply;
  }
  std::size_t Sent(const std::string& action, std::size_t from) {
    std::size_t n = 0;
    for (const Json& e : Events(from)) n += e.value("action", "") == action ? 1 : 0;
    return n;
  }
};

// A browser's offer sent as soon as its WebRTC session exists races the device's first offer
// (for the round-trip-time channel). Whichever comes first, one negotiation step runs at a time:
// the device's offer made first leaves the browser's dropped as the signalling state says, the
// browser's applied first is answered before the device offers. An offer the stack would abort
// on is refused either way; the ICE restart at the end is an offer of the device's own, where
// the stack aborted after such an offer.
TEST_F(WebRTCFamilyOnTheStackTest, BrowserOffersRacingTheDevicesFirstOfferNeverReachTheStackTogether) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "GLib and GStreamer are not built for ThreadSanitizer";
#endif
  ASSERT_NO_FATAL_FAILURE(Active());
  struct Case {
    const char* name;
    int data_sections;
    bool may_be_answered;
  };
  const std::vector<Case> cases = {
      {"a browser's offer", 1, true},
      {"an offer with twenty data sections", 20, false},
  };
  constexpr int kRounds = 16;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sdp = BrowserOffer(c.data_sections);
    ASSERT_FALSE(sdp.empty());
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      const std::size_t from = h_.Connection().Sent().size();
      const std::size_t dropped = Logged(kDropped);
      const std::size_t refused = Logged("Failed to set remote description");
      const std::size_t answers = Sent("webrtc.session.answer", 0);
      // The offer goes as soon as the new session is listed, while its creation still wires it,
      // or (every other round) as soon as the creation is answered.
      const bool while_wiring = round % 2 == 0;
      auto web_session = manager_->GetExistingSession("web-1");
      ASSERT_TRUE(web_session);
      const std::string request_id = NextCreateID();
      Send("webrtc.session.create", std::nullopt, false, 0, "web-1", request_id);
      std::string id;
      for (const auto end = std::chrono::steady_clock::now() + 10s; id.empty();) {
        auto listed = web_session->ListWebRTCSessions();
        if (listed && !listed->empty()) id = listed->front()->GetID();
        if (std::chrono::steady_clock::now() > end) break;
      }
      ASSERT_FALSE(id.empty());
      const Json created = Response("webrtc.session.create",
                                    {{"webrtc_session_id", id}, {"status", "created"}}, "web-1", request_id);
      if (!while_wiring) {
        EXPECT_EQ(AwaitReply(from), created);
      }
      Send("webrtc.session.offer", Json{{"webrtc_session_id", id}, {"sdp", sdp}}, true, 0);
      if (while_wiring) {
        EXPECT_EQ(AwaitReply(from), created);
      }

      // The browser's offer met exactly one fate.
      EXPECT_EQ((Logged(kDropped) - dropped) + (Logged("Failed to set remote description") - refused) +
                    (Sent("webrtc.session.answer", 0) - answers),
                1u);
      if (!c.may_be_answered) {
        EXPECT_EQ(Sent("webrtc.session.answer", 0), answers);
      }

      auto webrtc_session = web_session->GetWebRTCSession(id);
      ASSERT_TRUE(webrtc_session);
      auto pc = (*webrtc_session)->PeerConnection();
      // The device's first offer goes out, unless the browser's answered offer already carried
      // its channel.
      ::corvane::testing::WaitUntil([&] {
        return Sent("webrtc.session.offer", from) != 0 || pc->GetSignalingState() == SignalingState::kStable;
      });
      *now_ += 11s;
      EXPECT_EQ(
          Reply("webrtc.session.restart-ice", Json{{"webrtc_session_id", id}}),
          Response("webrtc.session.restart-ice", {{"webrtc_session_id", id}, {"status", "ice_restarted"}}));
      EXPECT_EQ(pc->GetSignalingState(), SignalingState::kHaveLocalOffer);
      EXPECT_EQ(Reply("webrtc.session.close", Json{{"webrtc_session_id", id}}),
                Response("webrtc.session.close", {{"webrtc_session_id", id}, {"status", "closed"}}));
    }
  }
}

// On the stack, against a webrtcbin peer as the browser: a track's offer that could not be sent
// is not said to be sent, cannot be made again while no link is up, and is made again over the
// pending one once the link is back; its answer carries the track.
TEST_F(WebRTCFamilyOnTheStackTest, AnOfferThatCouldNotBeSentIsMadeAgainOverThePendingOne) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "GLib and GStreamer are not built for ThreadSanitizer";
#endif
  ASSERT_NO_FATAL_FAILURE(Active());
  auto browser = media::webrtc::NewGstPeerConnection(LoopbackOnly(), logging::StandardLogger());
  ASSERT_TRUE(browser);
  // The browser answers the device's latest offer sent from `from` on.
  auto answer_offer = [&](std::size_t from, const std::string& id) {
    Json offer = nullptr;
    ::corvane::testing::WaitUntil([&] {
      for (const Json& e : Events(from)) {
        if (e.value("action", "") == "webrtc.session.offer") offer = e;
      }
      return offer.is_object();
    });
    ASSERT_TRUE(offer.is_object()) << "no offer";
    ASSERT_TRUE((*browser)->SetRemoteDescription({SDPType::kOffer, offer["payload"].value("sdp", "")}));
    auto answer = (*browser)->CreateAnswer();
    ASSERT_TRUE(answer);
    ASSERT_TRUE((*browser)->SetLocalDescription(*answer));
    Send("webrtc.session.answer", Json{{"webrtc_session_id", id}, {"type", "answer"}, {"sdp", answer->sdp}},
         true, 0);
  };
  Send("webrtc.session.create", std::nullopt, false, 0);
  std::string id;
  ASSERT_TRUE(::corvane::testing::WaitUntil([&] {
    for (const Json& e : Events(0)) {
      if (e.value("action", "") == "webrtc.session.create") id = e["payload"].value("webrtc_session_id", "");
    }
    return !id.empty();
  }));
  ASSERT_NO_FATAL_FAILURE(answer_offer(0, id));
  auto session = *manager_->GetExistingSession("web-1")->GetWebRTCSession(id);
  auto pc = session->PeerConnection();
  ASSERT_EQ(pc->GetSignalingState(), SignalingState::kStable);

  // A track (a join's) while no link is up: its offer is not sent, and not said to be.
  const std::size_t sent_logged = Logged("Offer sent to client");
  h_.StopLink();
  ASSERT_TRUE(pc->AddTrack(
      {{"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
       "video",
       "corvane-one"}));
  ASSERT_TRUE(::corvane::testing::WaitUntil([&] { return session->OfferLost(); }));
  EXPECT_EQ(Logged("Offer sent to client"), sent_logged);
  EXPECT_FALSE(session->OfferAgainIfLost());
  h_.StartLink();
  ASSERT_TRUE(session->OfferAgainIfLost());
  ASSERT_NO_FATAL_FAILURE(answer_offer(0, id));
  EXPECT_EQ(pc->GetSignalingState(), SignalingState::kStable);
  EXPECT_NE(pc->RemoteDescription()->sdp.find("m=video"), std::string::npos);

  (void)(*browser)->Close();
}

}  // namespace
}  // namespace corvane::handlers
