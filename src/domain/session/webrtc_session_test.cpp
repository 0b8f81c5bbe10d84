#include "domain/session/webrtc_session.h"

#include <gtest/gtest.h>

#include "domain/media/webrtc/fake_peer_connection.h"
#include "domain/session/webrtc_test_support.h"

namespace corvane::session {
namespace {

namespace webrtc = media::webrtc;
using testing::FakeTime;
using testing::RecordingStream;
using testing::TestLog;

webrtc::ICECandidateInit Candidate(std::string line) {
  webrtc::ICECandidateInit c;
  c.candidate = std::move(line);
  c.sdp_mline_index = 0;
  return c;
}

std::vector<std::string> Lines(const std::vector<webrtc::ICECandidateInit>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.candidate);
  return out;
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    WebRTCSessionOptions options;
    options.peer_connection_factory = factory;
    options.clock = time.Clock();
    auto s = newWebRTCSession(log.logger, options);
    ASSERT_TRUE(s) << s.error().Message();
    session = *s;
    pc = factory->Made().back();
  }

  void SetRemoteOffer() { ASSERT_TRUE(pc->SetRemoteDescription({webrtc::SDPType::kOffer, "v=0\r\n"})); }
  // A remote description applied and reported to the session.
  void Negotiate() {
    ASSERT_NO_FATAL_FAILURE(SetRemoteOffer());
    ASSERT_TRUE(session->OnRemoteDescriptionSet());
  }
  std::shared_ptr<RecordingStream> Stream(
      std::shared_ptr<const media::description::Session> override = nullptr) {
    auto s = media::stream::NewMediaStream(log.logger, testing::VideoAndAudio());
    EXPECT_TRUE(s);
    return std::make_shared<RecordingStream>(*s, std::move(override));
  }
  std::size_t LiveSenders() const {
    std::size_t n = 0;
    for (const auto& s : pc->Senders()) n += s->Removed() ? 0 : 1;
    return n;
  }

  TestLog log;
  FakeTime time;
  std::shared_ptr<webrtc::FakePeerConnectionFactory> factory =
      std::make_shared<webrtc::FakePeerConnectionFactory>();
  std::shared_ptr<webRTCSession> session;
  std::shared_ptr<webrtc::FakePeerConnection> pc;
};

TEST(SessionCreation, IdLoggerAndFailures) {
  TestLog log;
  auto factory = std::make_shared<webrtc::FakePeerConnectionFactory>();
  WebRTCSessionOptions options;
  options.peer_connection_factory = factory;
  options.peer_connection_config.ice_servers = {{{"stun:stun.example.org:3478"}, "", "", "password"}};
  auto a = newWebRTCSession(log.logger, options);
  auto b = newWebRTCSession(log.logger, options);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->GetID().rfind("webrtc-", 0), 0u);
  EXPECT_EQ((*a)->GetID().size(), 7u + 36);
  EXPECT_NE((*a)->GetID(), (*b)->GetID());
  EXPECT_EQ((*a)->PeerConnection(), factory->Made().at(0));
  EXPECT_EQ(factory->Made().at(0)->Config().ice_servers.at(0).urls.at(0), "stun:stun.example.org:3478");
  auto created = log.hook->With("Created new WebRTC session");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].fields.at("component").Text(), "webrtc_session");
  EXPECT_EQ(created[0].fields.at("webrtc_session_id").Text(), (*a)->GetID());

  static const base::Error kBoom = base::Error::Sentinel("boom");
  factory->FailNext(kBoom);
  auto failed = newWebRTCSession(log.logger, options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to create PeerConnection: boom");
  EXPECT_TRUE(base::Is(failed.error(), kBoom));

  options.peer_connection_factory = nullptr;
  auto no_api = newWebRTCSession(log.logger, options);
  ASSERT_FALSE(no_api);
  EXPECT_EQ(no_api.error().Message().rfind("failed to init WebRTC API: ", 0), 0u);
}

TEST_F(Session, EmptyAndDuplicateCandidatesAreIgnored) {
  // The empty end-of-candidates marker, before and after the remote description.
  EXPECT_TRUE(session->AddICECandidate(Candidate("")));
  EXPECT_EQ(session->GetPendingICECandidateCount(), 0u);
  ASSERT_NO_FATAL_FAILURE(Negotiate());
  EXPECT_TRUE(session->AddICECandidate(Candidate("")));
  EXPECT_TRUE(pc->AddedCandidates().empty());
  EXPECT_EQ(log.hook->With("Ignoring empty ICE candidate").size(), 2u);

  // A line refused by the stack is still taken: sent again, it is ignored.
  pc->SetCandidateHandler([](const webrtc::ICECandidateInit& c) -> base::Status {
    if (c.candidate == "candidate:bad") return base::Fail("malformed candidate");
    return base::Ok();
  });
  auto refused = session->AddICECandidate(Candidate("candidate:bad"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "malformed candidate");
  EXPECT_TRUE(session->AddICECandidate(Candidate("candidate:bad")));
  EXPECT_TRUE(session->AddICECandidate(Candidate("candidate:good")));
  EXPECT_TRUE(session->AddICECandidate(Candidate("candidate:good")));
  EXPECT_EQ(Lines(pc->AddedCandidates()), (std::vector<std::string>{"candidate:bad", "candidate:good"}));
  EXPECT_EQ(log.hook->With("Ignoring duplicate ICE candidate").size(), 2u);
}

TEST_F(Session, QueuedCandidatesAreDrainedInOrderThenAddedAtOnce) {
  for (auto line : {"candidate:1", "candidate:2", "candidate:3"})
    ASSERT_TRUE(session->AddICECandidate(Candidate(line)));
  auto state = session->GetICEState();
  EXPECT_FALSE(state.remote_description_set);
  EXPECT_FALSE(state.candidates_drained);
  EXPECT_EQ(state.pending_count, 3u);
  EXPECT_EQ(log.hook->With("ICE candidate queued").back().fields.at("pending_count").Text(), "3");
  EXPECT_TRUE(pc->AddedCandidates().empty());

  ASSERT_NO_FATAL_FAILURE(Negotiate());
  EXPECT_EQ(Lines(pc->AddedCandidates()),
            (std::vector<std::string>{"candidate:1", "candidate:2", "candidate:3"}));
  state = session->GetICEState();
  EXPECT_TRUE(state.remote_description_set);
  EXPECT_TRUE(state.candidates_drained);
  EXPECT_EQ(state.pending_count, 0u);
  auto done = log.hook->With("Completed draining pending ICE candidates").at(0);
  EXPECT_EQ(done.fields.at("total_candidates").Text(), "3");
  EXPECT_EQ(done.fields.at("successful").Text(), "3");
  EXPECT_EQ(done.fields.at("failed").Text(), "0");

  ASSERT_TRUE(session->AddICECandidate(Candidate("candidate:4")));
  EXPECT_EQ(pc->AddedCandidates().size(), 4u);
  EXPECT_EQ(session->GetPendingICECandidateCount(), 0u);

  // A second remote description (renegotiation) does not drain again.
  ASSERT_TRUE(session->OnRemoteDescriptionSet());
  EXPECT_EQ(log.hook->With("ICE candidates already drained").size(), 1u);
}

TEST_F(Session, DrainFailsOnlyWhenEveryCandidateIsRefused) {
  auto stream = Stream();
  ASSERT_TRUE(session->AttachMediaStream(stream));
  pc->SetCandidateHandler(
      [](const webrtc::ICECandidateInit& c) -> base::Status { return base::Fail("refused " + c.candidate); });
  for (auto line : {"a", "b"}) ASSERT_TRUE(session->AddICECandidate(Candidate(line)));
  ASSERT_NO_FATAL_FAILURE(SetRemoteOffer());

  auto st = session->OnRemoteDescriptionSet();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to drain pending candidates: refused b");
  EXPECT_FALSE(session->IsMediaStarted());
  EXPECT_EQ(pc->Senders().size(), 0u);
  auto failures = log.hook->With("Failed to add pending ICE candidate");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[1].fields.at("candidate_index").Text(), "1");
  EXPECT_EQ(failures[1].fields.at("candidate").Text(), "b");

  // The queue is gone; the next call skips the drain and starts the media.
  ASSERT_TRUE(session->OnRemoteDescriptionSet());
  EXPECT_EQ(log.hook->With("ICE candidates already drained").size(), 1u);
  EXPECT_TRUE(session->IsMediaStarted());
  EXPECT_EQ(pc->Senders().size(), 2u);
}

TEST_F(Session, OneAcceptedCandidateMakesTheDrainSucceed) {
  pc->SetCandidateHandler([](const webrtc::ICECandidateInit& c) -> base::Status {
    if (c.candidate == "a") return base::Fail("refused");
    return base::Ok();
  });
  for (auto line : {"a", "b"}) ASSERT_TRUE(session->AddICECandidate(Candidate(line)));
  ASSERT_NO_FATAL_FAILURE(Negotiate());
  auto done = log.hook->With("Completed draining pending ICE candidates").at(0);
  EXPECT_EQ(done.fields.at("successful").Text(), "1");
  EXPECT_EQ(done.fields.at("failed").Text(), "1");
}

TEST_F(Session, TransientRefusalRequeuesForTheNextRemoteDescription) {
  struct Case {
    const char* name;
    base::Error refusal;
  };
  for (const Case& c : {Case{"sentinel invalid state", webrtc::ErrInvalidState()},
                        Case{"text no remoteDescription set", base::Error("no remoteDescription set")}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_NO_FATAL_FAILURE(Negotiate());
    int calls = 0;
    pc->SetCandidateHandler([&](const webrtc::ICECandidateInit&) -> base::Status {
      if (++calls == 1) return base::Fail(c.refusal);
      return base::Ok();
    });
    ASSERT_TRUE(session->AddICECandidate(Candidate("candidate:late")));
    auto state = session->GetICEState();
    EXPECT_EQ(state.pending_count, 1u);
    EXPECT_FALSE(state.candidates_drained);
    EXPECT_EQ(
        log.hook->With("Re-queuing ICE candidate due to transient error").back().fields.at("error").Text(),
        c.refusal.Message());

    // Until then, further candidates wait in the queue behind it, in order.
    ASSERT_TRUE(session->AddICECandidate(Candidate("candidate:next")));
    EXPECT_EQ(session->GetPendingICECandidateCount(), 2u);

    ASSERT_TRUE(session->OnRemoteDescriptionSet());
    EXPECT_EQ(Lines(pc->AddedCandidates()),
              (std::vector<std::string>{"candidate:late", "candidate:late", "candidate:next"}));
    EXPECT_EQ(session->GetPendingICECandidateCount(), 0u);
    EXPECT_TRUE(session->GetICEState().candidates_drained);
  }
}

TEST_F(Session, ICERestartRateAndCountLimits) {
  // The first 10 seconds after creation: success without an offer, and no attempt used.
  time.Advance(std::chrono::seconds(9));
  ASSERT_TRUE(session->HandleICERestart());
  EXPECT_EQ(pc->OffersCreated(), 0);
  EXPECT_EQ(log.hook->With("Skipping ICE restart - too soon").size(), 1u);

  time.Advance(std::chrono::seconds(1));
  for (int attempt = 1; attempt <= kMaxICERestartAttempts; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(session->HandleICERestart());
    EXPECT_EQ(pc->OffersCreated(), attempt);
    EXPECT_TRUE(pc->OfferOptionsSeen().back().ice_restart);
    ASSERT_TRUE(pc->LocalDescription());
    EXPECT_EQ(pc->LocalDescription()->type, webrtc::SDPType::kOffer);
    // Within 10 seconds of this restart the next one is skipped.
    time.Advance(std::chrono::seconds(9));
    ASSERT_TRUE(session->HandleICERestart());
    EXPECT_EQ(pc->OffersCreated(), attempt);
    time.Advance(std::chrono::seconds(1));
  }
  for (int later = 0; later < 2; ++later) {
    auto st = session->HandleICERestart();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "max ICE restart attempts reached");
    time.Advance(std::chrono::seconds(30));
  }
  EXPECT_EQ(pc->OffersCreated(), kMaxICERestartAttempts);
  EXPECT_EQ(log.hook->With("Initiating ICE restart").back().fields.at("attempt").Text(), "5");
}

TEST_F(Session, ICERestartFailuresUseUpAttempts) {
  time.Advance(std::chrono::seconds(10));
  pc->FailNext(webrtc::FakePeerConnection::Op::kCreateOffer, base::Error("no offer"));
  auto st = session->HandleICERestart();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to create ICE restart offer: no offer");
  // The restart time did not move, so the next try is not "too soon"; it counts as attempt 2.
  pc->FailNext(webrtc::FakePeerConnection::Op::kSetLocal, base::Error("refused"));
  st = session->HandleICERestart();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to set local description for ICE restart: refused");
  for (int i = 3; i <= kMaxICERestartAttempts; ++i) {
    ASSERT_TRUE(session->HandleICERestart());
    time.Advance(std::chrono::seconds(10));
  }
  EXPECT_EQ(session->HandleICERestart().error().Message(), "max ICE restart attempts reached");
}

// The signalling state the restart meets decides whether the offer can be applied.
TEST_F(Session, ICERestartAcrossSignalingStates) {
  struct Case {
    const char* name;
    std::function<void(webrtc::FakePeerConnection&)> prepare;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"stable", [](webrtc::FakePeerConnection&) {}, ""},
      {"have-local-offer",
       [](webrtc::FakePeerConnection& p) {
         auto offer = p.CreateOffer();
         ASSERT_TRUE(offer && p.SetLocalDescription(*offer));
       },
       ""},
      {"have-remote-offer",
       [](webrtc::FakePeerConnection& p) {
         ASSERT_TRUE(p.SetRemoteDescription({webrtc::SDPType::kOffer, "v=0\r\n"}));
       },
       "failed to set local description for ICE restart: failed to set local description: wrong signaling "
       "state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.prepare(*pc);
    EXPECT_EQ(webrtc::ToString(pc->GetSignalingState()), c.name);
    time.Advance(std::chrono::seconds(10));
    auto st = session->HandleICERestart();
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
  }
}

// StartMediaStream needs a remote description, pending or current.
TEST_F(Session, StartNeedsARemoteDescription) {
  struct Case {
    const char* name;
    std::function<void(webrtc::FakePeerConnection&)> prepare;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"new", [](webrtc::FakePeerConnection&) {}, false},
      {"local offer only",
       [](webrtc::FakePeerConnection& p) {
         auto offer = p.CreateOffer();
         ASSERT_TRUE(offer && p.SetLocalDescription(*offer));
       },
       false},
      {"remote offer pending",
       [](webrtc::FakePeerConnection& p) {
         ASSERT_TRUE(p.SetRemoteDescription({webrtc::SDPType::kOffer, "v=0\r\n"}));
       },
       true},
      {"answered",
       [](webrtc::FakePeerConnection& p) {
         auto offer = p.CreateOffer();
         ASSERT_TRUE(offer && p.SetLocalDescription(*offer));
         ASSERT_TRUE(p.SetRemoteDescription({webrtc::SDPType::kAnswer, "v=0\r\n"}));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto stream = Stream();
    ASSERT_TRUE(session->AttachMediaStream(stream));
    c.prepare(*pc);
    auto st = session->StartMediaStream(base::Context::Background());
    if (c.starts) {
      EXPECT_TRUE(st) << st.error().Message();
      EXPECT_TRUE(session->IsMediaStarted());
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "remote description must be set before starting media stream");
      EXPECT_FALSE(session->IsMediaStarted());
      EXPECT_TRUE(pc->Senders().empty());
    }
  }
}

TEST_F(Session, AttachStartAndRestartAddNoSecondSender) {
  auto stream = Stream();
  // Attaching needs no remote description and touches nothing on the peer connection.
  ASSERT_TRUE(session->AttachMediaStream(stream));
  EXPECT_EQ(session->GetAttachedStreamsCount(), 1u);
  EXPECT_EQ(stream->Readers(), 2u);
  EXPECT_TRUE(pc->Senders().empty());
  EXPECT_FALSE(session->IsMediaStarted());
  auto attached = log.hook->With("Attached media stream").at(0);
  EXPECT_EQ(attached.fields.at("consumers_count").Text(), "2");
  EXPECT_EQ(attached.fields.at("tracks_count").Text(), "2");

  // Attaching it again is a no-op: no second set of readers.
  ASSERT_TRUE(session->AttachMediaStream(stream));
  EXPECT_EQ(stream->AddCalls(), 2u);
  EXPECT_EQ(session->GetAttachedStreamsCount(), 1u);

  // The remote description starts the media: both tracks added, both consumers started.
  ASSERT_NO_FATAL_FAILURE(Negotiate());
  EXPECT_TRUE(session->IsMediaStarted());
  ASSERT_EQ(pc->Senders().size(), 2u);
  EXPECT_EQ(pc->Senders()[0]->Track().codec.mime_type, "video/H264");
  EXPECT_EQ(pc->Senders()[1]->Track().codec.mime_type, "audio/PCMU");
  ASSERT_TRUE(stream->WaitForStarts(2));
  auto started = log.hook->With("Starting consumer");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].fields.at("consumer_index").Text(), "0");
  EXPECT_EQ(started[0].fields.at("stream_id").Text(), stream->GetID());
  EXPECT_FALSE(started[0].fields.at("consumer_type").Text().empty());
  EXPECT_EQ(log.hook->With("Adding track").at(0).fields.at("track_type").Text(), "video/H264");

  // A second start sets nothing up again and starts nothing again.
  ASSERT_TRUE(session->StartMediaStream(base::Context::Background()));
  EXPECT_EQ(pc->Senders().size(), 2u);
  EXPECT_EQ(log.hook->With("Starting consumer").size(), 2u);

  // A second stream: only its own tracks and consumers are added and started.
  auto second = Stream();
  ASSERT_TRUE(session->AttachMediaStream(second));
  EXPECT_FALSE(session->IsMediaStarted());
  ASSERT_TRUE(session->StartMediaStream(base::Context::Background()));
  EXPECT_EQ(pc->Senders().size(), 4u);
  ASSERT_TRUE(second->WaitForStarts(2));
  EXPECT_EQ(log.hook->With("Starting consumer").size(), 4u);
  EXPECT_EQ(log.hook->With("Media streams started successfully").back().fields.at("streams_count").Text(),
            "2");
}

// A viewer's key-frame request on a sender reaches the stream as a request for that sender's media.
TEST_F(Session, KeyFrameRequestsOfASenderReachTheStreamForItsMedia) {
  std::mutex mu;
  std::vector<const media::description::Media*> asked;
  auto made = media::stream::NewMediaStream(log.logger, testing::VideoAndAudio(),
                                            {[&](media::stream::DefaultMediaStream& s) {
                                              s.SetKeyFrameRequester([&](const media::description::Media* m) {
                                                std::lock_guard lock(mu);
                                                asked.push_back(m);
                                              });
                                            }});
  ASSERT_TRUE(made);
  auto stream = std::make_shared<RecordingStream>(*made);
  ASSERT_TRUE(session->AttachMediaStream(stream));
  ASSERT_NO_FATAL_FAILURE(Negotiate());
  ASSERT_EQ(pc->Senders().size(), 2u);
  pc->Senders()[0]->RemoteRequestsKeyFrame();
  pc->Senders()[1]->RemoteRequestsKeyFrame();
  const auto& medias = stream->GetDescription()->medias;
  std::lock_guard lock(mu);
  EXPECT_EQ(asked, (std::vector<const media::description::Media*>{medias[0].get(), medias[1].get()}));
}

// A media whose every track the browser's answer refused is told once per stream and media, with
// the codec, the camera and why; the session sends nothing of a stream only when that holds for
// every media.
TEST_F(Session, RefusedMediaAreToldOnceAndDecideWhetherAStreamIsSent) {
  auto desc = testing::VideoAndAudio();
  desc->base_url = "rtsp://127.0.0.1:8554/cam";
  auto stream = Stream(desc);
  EXPECT_FALSE(session->SendsNothingOf(stream));  // not attached
  ASSERT_TRUE(session->AttachMediaStream(stream));
  ASSERT_NO_FATAL_FAILURE(Negotiate());
  ASSERT_EQ(pc->Senders().size(), 2u);
  const auto video = pc->Senders()[0];
  const auto audio = pc->Senders()[1];
  const auto told = [&] { return log.hook->With("Track cannot be sent to the browser"); };
  EXPECT_TRUE(told().empty());
  EXPECT_FALSE(session->SendsNothingOf(stream));

  struct Step {
    const char* why;
    std::optional<std::string> video_refusal, audio_refusal;
    std::size_t told;  // warnings so far
    bool sends_nothing;
  };
  const std::vector<Step> steps = {
      {"video refused", "media line refused (port 0)", std::nullopt, 1, false},
      {"the same answer again", "media line refused (port 0)", std::nullopt, 1, false},
      {"audio refused too", "media line refused (port 0)", "media line inactive", 2, true},
      {"video accepted again", std::nullopt, "media line inactive", 2, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.why);
    video->SetRefusal(step.video_refusal);
    audio->SetRefusal(step.audio_refusal);
    ASSERT_TRUE(session->OnRemoteDescriptionSet());
    EXPECT_EQ(told().size(), step.told);
    EXPECT_EQ(session->SendsNothingOf(stream), step.sends_nothing);
  }
  const auto lines = told();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, logging::Level::kWarning);
  EXPECT_EQ(lines[0].fields.at("codec").Text(), "video/H264");
  EXPECT_EQ(lines[0].fields.at("camera").Text(), "rtsp://127.0.0.1:8554/cam");
  EXPECT_EQ(lines[0].fields.at("reason").Text(),
            "the browser does not receive this codec or profile (profile-level-id=42001f): media line "
            "refused (port 0)");
  EXPECT_EQ(lines[1].fields.at("codec").Text(), "audio/PCMU");
  EXPECT_EQ(lines[1].fields.at("reason").Text(),
            "the browser does not receive this codec or profile: media line inactive");

  // Detached, the stream is not this session's any more.
  ASSERT_TRUE(session->DetachMediaStream(stream));
  EXPECT_FALSE(session->SendsNothingOf(stream));
}

TEST_F(Session, StartFailures) {
  ASSERT_NO_FATAL_FAILURE(SetRemoteOffer());
  EXPECT_EQ(session->StartMediaStream(base::Context::Background()).error().Message(), "no compatible tracks");

  auto stream = Stream();
  ASSERT_TRUE(session->AttachMediaStream(stream));
  pc->FailNext(webrtc::FakePeerConnection::Op::kAddTrack, base::Error("no media line"));
  auto st = session->StartMediaStream(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "setup track 0: no media line");
  EXPECT_FALSE(session->IsMediaStarted());
  EXPECT_EQ(stream->StartCalls(), 0u);
  EXPECT_TRUE(log.hook->With("Starting consumer").empty());

  // Through OnRemoteDescriptionSet the failure is wrapped once more.
  pc->FailNext(webrtc::FakePeerConnection::Op::kAddTrack, base::Error("no media line"));
  st = session->OnRemoteDescriptionSet();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to start media stream: setup track 0: no media line");
}

TEST_F(Session, AttachFailures) {
  auto mjpeg_only = std::make_shared<media::description::Session>();
  auto media = std::make_shared<media::description::Media>();
  media->type = "video";
  media->formats = {std::make_shared<media::format::MJPEG>()};
  mjpeg_only->medias = {media};
  auto stream = Stream(mjpeg_only);
  auto st = session->AttachMediaStream(stream);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no consumers for stream");
  EXPECT_EQ(stream->AddCalls(), 0u);
  EXPECT_EQ(session->GetAttachedStreamsCount(), 0u);
  EXPECT_FALSE(session->AttachMediaStream(nullptr));
}

TEST_F(Session, DetachRemovesReadersAndSenders) {
  auto a = Stream();
  auto b = Stream();
  EXPECT_EQ(session->DetachMediaStream(a).error().Message(), "stream not attached");
  ASSERT_TRUE(session->AttachMediaStream(a));
  ASSERT_TRUE(session->AttachMediaStream(b));
  ASSERT_NO_FATAL_FAILURE(Negotiate());
  ASSERT_TRUE(a->WaitForStarts(2) && b->WaitForStarts(2));
  EXPECT_EQ(LiveSenders(), 4u);

  // One sender cannot be removed: logged, and the detach goes on.
  pc->FailNext(webrtc::FakePeerConnection::Op::kRemoveTrack, base::Error("stack busy"));
  ASSERT_TRUE(session->DetachMediaStream(a));
  EXPECT_EQ(a->Readers(), 0u);
  for (const auto& c : a->Added()) EXPECT_TRUE(a->Inner().ConsumerFormats(c).empty());
  EXPECT_EQ(LiveSenders(), 3u);
  auto failed = log.hook->With("Failed to remove track");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields.at("track_index").Text(), "0");
  EXPECT_TRUE(session->IsMediaStarted());  // b is still attached
  EXPECT_EQ(session->GetAttachedStreamsCount(), 1u);

  ASSERT_TRUE(session->DetachMediaStream(b));
  EXPECT_EQ(b->Readers(), 0u);
  EXPECT_EQ(LiveSenders(), 1u);
  EXPECT_FALSE(session->IsMediaStarted());
  EXPECT_EQ(session->DetachMediaStream(b).error().Message(), "stream not attached");
}

TEST_F(Session, CloseRemovesReadersAndResetsTheICEState) {
  auto stream = Stream();
  ASSERT_TRUE(session->AttachMediaStream(stream));
  ASSERT_TRUE(session->AddICECandidate(Candidate("candidate:1")));
  ASSERT_NO_FATAL_FAILURE(Negotiate());
  ASSERT_TRUE(stream->WaitForStarts(2));
  ASSERT_TRUE(session->AddICECandidate(Candidate("candidate:2")));

  ASSERT_TRUE(session->Close());
  EXPECT_EQ(stream->Readers(), 0u);
  for (const auto& c : stream->Added()) EXPECT_TRUE(stream->Inner().ConsumerFormats(c).empty());
  EXPECT_EQ(pc->CloseCalls(), 1);
  EXPECT_EQ(pc->GetConnectionState(), webrtc::PeerConnectionState::kClosed);
  auto state = session->GetICEState();
  EXPECT_FALSE(state.remote_description_set);
  EXPECT_FALSE(state.candidates_drained);
  EXPECT_EQ(state.pending_count, 0u);
  auto closed = log.hook->With("WebRTC session closed successfully").at(0);
  EXPECT_EQ(closed.fields.at("closed_tracks").Text(), "2");
  EXPECT_EQ(closed.fields.at("closed_streams").Text(), "1");

  // The processed lines were forgotten too: the same line is queued again.
  ASSERT_TRUE(session->AddICECandidate(Candidate("candidate:1")));
  EXPECT_EQ(session->GetPendingICECandidateCount(), 1u);
}

TEST_F(Session, CloseReportsAPeerConnectionFailure) {
  pc->FailNext(webrtc::FakePeerConnection::Op::kClose, base::Error("stuck"));
  auto st = session->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stuck");
  EXPECT_EQ(log.hook->With("Failed to close peer connection").size(), 1u);
  EXPECT_TRUE(log.hook->With("WebRTC session closed successfully").empty());
}

}  // namespace
}  // namespace corvane::session
