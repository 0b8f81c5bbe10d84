#include <gtest/gtest.h>

#include "domain/media/track/track_factory.h"
#include "domain/media/webrtc/fake_peer_connection.h"

namespace corvane::media::track {
namespace {

void ExpectCaps(const std::shared_ptr<OutgoingTrack>& t, const std::string& mime, std::uint32_t rate,
                std::uint16_t channels, const std::string& fmtp) {
  ASSERT_TRUE(t);
  EXPECT_EQ(t->GetCodecCapability().mime_type, mime);
  EXPECT_EQ(t->GetCodecCapability().clock_rate, rate) << mime;
  EXPECT_EQ(t->GetCodecCapability().channels, channels) << mime;
  EXPECT_EQ(t->GetCodecCapability().sdp_fmtp_line, fmtp) << mime;
}

TEST(TrackFactory, H264ProfileComesFromTheSps) {
  TrackFactory f;
  auto h264 = std::make_shared<format::H264>();
  h264->SafeSetParams(Bytes::Of({0x67, 0x64, 0x00, 0x28, 0xAC}), Bytes::Of({0x68}));
  ExpectCaps(f.CreateH264TrackWithFormat(h264), "video/H264", 90000, 0,
             "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640028");
  auto short_sps = std::make_shared<format::H264>();
  short_sps->SafeSetParams(Bytes::Of({0x67, 0x64, 0x00}), Bytes());
  const std::string fallback = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f";
  ExpectCaps(f.CreateH264TrackWithFormat(short_sps), "video/H264", 90000, 0, fallback);
  ExpectCaps(f.CreateH264TrackWithFormat(std::make_shared<format::H264>()), "video/H264", 90000, 0, fallback);
  ExpectCaps(f.CreateH264TrackWithFormat(nullptr), "video/H264", 90000, 0, fallback);
  ExpectCaps(f.CreateH264Track(), "video/H264", 90000, 0, fallback);
  ExpectCaps(f.CreateH265Track(), "video/H265", 90000, 0,
             "level-id=93;profile-id=1;tier-flag=0;tx-mode=SRST");
  ExpectCaps(f.CreateVP8Track(), "video/VP8", 90000, 0, "");
  ExpectCaps(f.CreateVP9Track(), "video/VP9", 90000, 0, "profile-id=0");
  ExpectCaps(f.CreateAV1Track(), "video/AV1", 90000, 0, "");
  ExpectCaps(f.CreateG722Track(), "audio/G722", 8000, 0, "");
}

TEST(TrackFactory, OpusRows) {
  TrackFactory f;
  auto opus = [](int channels) {
    auto o = std::make_shared<format::Opus>();
    o->channel_count = channels;
    return o;
  };
  ExpectCaps(*f.CreateOpusTrack(opus(1)), "audio/opus", 48000, 2, "minptime=10;useinbandfec=1");
  ExpectCaps(*f.CreateOpusTrack(opus(2)), "audio/opus", 48000, 2,
             "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1");
  ExpectCaps(*f.CreateOpusTrack(opus(6)), "audio/multiopus", 48000, 6,
             "minptime=10;useinbandfec=1;channel_mapping=0,1,2,3,4,5;num_streams=4;coupled_streams=2");
  ExpectCaps(*f.CreateOpusTrack(opus(3)), "audio/multiopus", 48000, 3,
             "minptime=10;useinbandfec=1;channel_mapping=0,1,2;num_streams=2;coupled_streams=1");
  ExpectCaps(*f.CreateOpusTrack(opus(8)), "audio/multiopus", 48000, 8,
             "minptime=10;useinbandfec=1;channel_mapping=0,1,2,3,4,5,6,7;num_streams=5;coupled_streams=3");
  EXPECT_EQ(f.CreateOpusTrack(opus(0)).error().Message(), "unsupported opus channel count: 0");
  EXPECT_EQ(f.CreateOpusTrack(opus(9)).error().Message(), "unsupported opus channel count: 9");
  EXPECT_EQ(f.CreateOpusTrack(nullptr).error().Message(), "opus format cannot be nil");
}

TEST(TrackFactory, G711AndLpcmRowsAndTheirChecksInOrder) {
  TrackFactory f;
  auto g711 = [](bool mulaw, int rate, int channels) {
    auto g = std::make_shared<format::G711>();
    g->mulaw = mulaw;
    g->sample_rate = rate;
    g->channel_count = channels;
    return g;
  };
  ExpectCaps(*f.CreateG711Track(g711(true, 8000, 1)), "audio/PCMU", 8000, 0, "");
  ExpectCaps(*f.CreateG711Track(g711(true, 8000, 2)), "audio/PCMU", 8000, 2, "");
  ExpectCaps(*f.CreateG711Track(g711(false, 8000, 1)), "audio/PCMA", 8000, 0, "");
  ExpectCaps(*f.CreateG711Track(g711(false, 16000, 2)), "audio/L16", 16000, 2, "");
  EXPECT_EQ(f.CreateG711Track(g711(true, 44100, 5)).error().Message(), "unsupported G.711 clock rate: 44100");
  EXPECT_EQ(f.CreateG711Track(g711(true, 8000, 3)).error().Message(), "unsupported G.711 channel count: 3");
  EXPECT_EQ(f.CreateG711Track(nullptr).error().Message(), "G.711 format cannot be nil");

  auto lpcm = [](int depth, int rate, int channels) {
    auto l = std::make_shared<format::LPCM>();
    l->bit_depth = depth;
    l->sample_rate = rate;
    l->channel_count = channels;
    return l;
  };
  ExpectCaps(*f.CreateLPCMTrack(lpcm(16, 48000, 2)), "audio/L16", 48000, 2, "");
  EXPECT_EQ(f.CreateLPCMTrack(lpcm(24, 48000, 2)).error().Message(),
            "unsupported LPCM bit depth: 24 (only 16-bit supported)");
  EXPECT_EQ(f.CreateLPCMTrack(lpcm(16, 44100, 2)).error().Message(), "unsupported LPCM clock rate: 44100");
  EXPECT_EQ(f.CreateLPCMTrack(lpcm(16, 48000, 6)).error().Message(), "unsupported LPCM channel count: 6");
  EXPECT_EQ(f.CreateLPCMTrack(nullptr).error().Message(), "LPCM format cannot be nil");
}

rtp::Packet MakePacket(std::uint16_t seq) {
  rtp::Packet p;
  p.header.payload_type = 96;
  p.header.sequence_number = seq;
  p.header.timestamp = 1000;
  p.header.ssrc = 0x11111111;
  p.payload = Bytes::Of({1, 2, 3});
  return p;
}

TEST(OutgoingTrack, SendsOnlyOnceSetUpWithItsSendersSsrc) {
  auto pc = webrtc::FakePeerConnection::Make();
  TrackFactory f;
  auto video = f.CreateH264Track();
  auto audio = f.CreateG722Track();
  rtp::Packet early = MakePacket(1);
  EXPECT_TRUE(video->WriteRTPWithNTP(early, {}));
  EXPECT_FALSE(video->IsSetup());
  EXPECT_EQ(video->Sender(), nullptr);
  video->Close();  // before Setup: nothing happens

  ASSERT_TRUE(video->Setup(*pc));
  ASSERT_TRUE(video->Setup(*pc));  // bound once
  ASSERT_TRUE(audio->Setup(*pc));
  const auto senders = pc->Senders();
  ASSERT_EQ(senders.size(), 2u);
  EXPECT_EQ(senders[0]->Track().track_id, "video");
  EXPECT_EQ(senders[0]->Track().stream_id, "corvane-one");
  EXPECT_EQ(senders[1]->Track().track_id, "audio");
  EXPECT_EQ(senders[1]->Track().stream_id, "corvane-one");
  EXPECT_EQ(video->Sender(), senders[0]);

  rtp::Packet p = MakePacket(7);
  ASSERT_TRUE(video->WriteRTPWithNTP(p, {}));
  EXPECT_EQ(p.header.ssrc, senders[0]->SSRC());
  const auto written = senders[0]->Packets();
  ASSERT_EQ(written.size(), 1u);
  auto parsed = rtp::Packet::Unmarshal(Bytes(written[0]));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header.ssrc, senders[0]->SSRC());
  EXPECT_EQ(parsed->header.sequence_number, 7);
  EXPECT_EQ(parsed->header.timestamp, 1000u);
  video->Close();
  video->Close();
  rtp::Packet after = MakePacket(8);
  EXPECT_TRUE(video->WriteRTPWithNTP(after, {}));  // closed tracks still pass writes on
  EXPECT_EQ(senders[0]->Packets().size(), 2u);
}

TEST(OutgoingTrack, SetupFailureIsReturned) {
  auto pc = webrtc::FakePeerConnection::Make();
  pc->FailNext(webrtc::FakePeerConnection::Op::kAddTrack, base::Error("no more media lines"));
  auto t = TrackFactory().CreateVP8Track();
  auto ok = t->Setup(*pc);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Message(), "no more media lines");
  EXPECT_FALSE(t->IsSetup());
}

}  // namespace
}  // namespace corvane::media::track
