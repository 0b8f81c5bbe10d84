#include "domain/media/stream/media_stream.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "domain/media/codec/h264.h"
#include "domain/media/stream/test_support.h"

namespace corvane::media::stream {
namespace {

using testing::RecordingReader;

struct Description {
  std::shared_ptr<description::Session> session = std::make_shared<description::Session>();
  std::shared_ptr<format::H264> h264 = std::make_shared<format::H264>();
  std::shared_ptr<format::G711> pcmu = std::make_shared<format::G711>();
  std::shared_ptr<const description::Media> video, audio;

  Description() {
    h264->payload_type = 96;
    h264->packetization_mode = 1;
    pcmu->payload_type = 0;
    auto v = std::make_shared<description::Media>();
    v->type = "video";
    v->formats = {h264};
    auto a = std::make_shared<description::Media>();
    a->type = "audio";
    a->formats = {pcmu};
    video = v;
    audio = a;
    session->medias = {video, audio};
  }
};

rtp::Packet Audio(std::uint16_t seq, std::size_t payload) {
  rtp::Packet p;
  p.header.payload_type = 0;
  p.header.sequence_number = seq;
  p.payload = Bytes(std::vector<std::uint8_t>(payload, 0x7F));
  return p;
}

rtp::Packet Video(std::uint16_t seq, bool marker, std::vector<std::uint8_t> payload) {
  rtp::Packet p;
  p.header.payload_type = 96;
  p.header.sequence_number = seq;
  p.header.marker = marker;
  p.payload = Bytes(std::move(payload));
  return p;
}

class Stream : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NewMediaStream(log.logger, d.session);
    ASSERT_TRUE(s) << s.error().Message();
    stream = *s;
  }
  void Feed(std::uint16_t seq, std::size_t payload = 100) {
    stream->ProcessRTPPacket(d.audio.get(), d.pcmu.get(), Audio(seq, payload), unit::Time{}, seq);
  }

  testing::TestLog log;
  Description d;
  std::shared_ptr<DefaultMediaStream> stream;
};

TEST(StreamConstruction, RefusesWhatItCannotHandle) {
  testing::TestLog log;
  Description d;
  EXPECT_EQ(NewMediaStream(log.logger, nullptr).error().Message(), "session description cannot be nil");

  auto empty = std::make_shared<description::Session>();
  EXPECT_EQ(NewMediaStream(log.logger, empty).error().Message(),
            "failed to initialize stream: session description contains no media");
  auto holey = std::make_shared<description::Session>();
  holey->medias = {d.video, nullptr};
  EXPECT_EQ(NewMediaStream(log.logger, holey).error().Message(),
            "failed to initialize stream: media at index 1 is nil");
}

std::shared_ptr<const description::Media> MediaOf(const std::string& type, const std::string& rtpmap,
                                                  int pt) {
  auto m = std::make_shared<description::Media>();
  m->type = type;
  auto f = description::MakeFormat(type, pt, rtpmap, "");
  if (f) m->formats = {*f};
  return m;
}

// What a camera's description holds, and what the stream makes of it: the media it streams (by
// position), the codecs it leaves out, or the error when nothing can be streamed.
TEST(StreamConstruction, MediaWithoutAProcessorAreLeftOutUnlessNothingRemains) {
  Description d;
  auto g726 = MediaOf("audio", "G726-32/8000", 97);
  auto g722 = MediaOf("audio", "G722/8000", 9);
  auto mp2t = MediaOf("video", "MP2T/90000", 33);
  auto mode2 = std::make_shared<description::Media>();
  mode2->type = "video";
  auto h264_mode2 = std::make_shared<format::H264>();
  h264_mode2->packetization_mode = 2;
  mode2->formats = {h264_mode2};
  // An audio media offering an unknown codec before PCMU keeps PCMU.
  auto mixed = std::make_shared<description::Media>();
  mixed->type = "audio";
  mixed->formats = {(*description::MakeFormat("audio", 97, "G726-32/8000", "")), d.pcmu};

  struct Case {
    std::string name;
    std::vector<std::shared_ptr<const description::Media>> medias;
    std::vector<std::size_t> streamed;
    std::vector<std::string> skipped_codecs;  // in the warnings about media or formats left out
    std::string error;
  } cases[] = {
      {"video and G.726", {d.video, g726}, {0}, {"G726-32"}, ""},
      {"video and G.722", {d.video, g722}, {0, 1}, {}, ""},
      {"G.726 and video", {g726, d.video}, {1}, {"G726-32"}, ""},
      {"unknown format in a media", {d.video, mixed}, {0, 1}, {"G726-32"}, ""},
      {"packetization mode 2 and audio", {mode2, d.audio}, {1}, {"H264"}, ""},
      {"nothing usable",
       {g726, mp2t},
       {},
       {"G726-32", "MP2T"},
       "failed to initialize stream: session description contains no usable media: G726-32 (audio), MP2T "
       "(video) cannot be processed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestLog log;
    auto session = std::make_shared<description::Session>();
    session->base_url = "rtsp://192.0.2.7:554/live/";
    session->medias = c.medias;
    auto s = NewMediaStream(log.logger, session);
    std::vector<std::string> skipped;
    for (const auto& e : log.hook->Entries()) {
      if (e.message != "Skipping media that cannot be processed" &&
          e.message != "Skipping format that cannot be processed")
        continue;
      EXPECT_EQ(e.level, logging::Level::kWarning);
      EXPECT_EQ(e.fields.at("camera").Text(), "rtsp://192.0.2.7:554/live/");
      skipped.push_back(e.fields.at("codec").Text());
    }
    EXPECT_EQ(skipped, c.skipped_codecs);
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
      // The first processor's error stays reachable.
      ASSERT_TRUE(s.error().Cause() && s.error().Cause()->HasCause());
      continue;
    }
    ASSERT_TRUE(s) << s.error().Message();
    const auto streamed = (*s)->GetDescription();
    ASSERT_EQ(streamed->medias.size(), c.streamed.size());
    for (std::size_t i = 0; i < c.streamed.size(); ++i) {
      EXPECT_EQ(streamed->medias[i], c.medias[c.streamed[i]]);
    }
    EXPECT_EQ(streamed->base_url, session->base_url);
    if (c.streamed.size() == c.medias.size()) {
      EXPECT_EQ(streamed, session);
    }

    // Packets of what was left out are dropped without a word; the rest flows.
    auto reader = std::make_shared<RecordingReader>(streamed->medias[0], streamed->medias[0]->formats.back());
    (*s)->AddConsumer(reader);
    (*s)->StartConsumer(base::Context::Background(), reader);
    for (const auto& m : c.medias) {
      for (const auto& f : m->formats) {
        (*s)->ProcessRTPPacket(m.get(), f.get(),
                               m->type == "video" ? Video(1, true, {0x65, 1}) : Audio(1, 160), unit::Time{},
                               0);
      }
    }
    EXPECT_TRUE(reader->WaitForCount(1));
    for (const auto& e : log.hook->Entries()) {
      EXPECT_NE(e.message.rfind("No ", 0), 0u) << e.message;
      EXPECT_NE(e.message, "Failed to process RTP packet");
    }
    (*s)->Close();
  }
}

TEST(StreamConstruction, IdsAreUniqueAndShaped) {
  testing::TestLog log;
  Description d;
  auto a = NewMediaStream(log.logger, d.session);
  auto b = NewMediaStream(log.logger, d.session);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->GetID().rfind("stream-", 0), 0u);
  EXPECT_EQ((*a)->GetID().size(), 7u + 36);
  EXPECT_NE((*a)->GetID(), (*b)->GetID());
  EXPECT_EQ((*a)->GetDescription(), d.session);
  EXPECT_EQ(log.hook->With("all media handlers initialized").at(0).fields.at("media_count").Text(), "2");
}

TEST_F(Stream, WithoutReadersUnitsAreCountedButIncompleteOnesAreNot) {
  Feed(1, 188);  // 200 bytes with the header
  EXPECT_EQ(stream->BytesReceived(), 200u);
  // The first fragment of an access unit makes a unit without packets.
  stream->ProcessRTPPacket(d.video.get(), d.h264.get(), Video(1, false, {0x7C, 0x85, 1, 2}), unit::Time{}, 0);
  EXPECT_EQ(stream->BytesReceived(), 200u);
  stream->ProcessRTPPacket(d.video.get(), d.h264.get(), Video(2, true, {0x7C, 0x45, 3}), unit::Time{}, 0);
  EXPECT_GT(stream->BytesReceived(), 200u);
}

TEST_F(Stream, PendingReadersGetNothingAndStartedOnesGetOnlyTheirFormat) {
  auto audio = std::make_shared<RecordingReader>(d.audio, d.pcmu);
  auto video = std::make_shared<RecordingReader>(d.video, d.h264);
  stream->AddConsumer(audio);
  stream->AddConsumer(video);
  Feed(1);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  stream->StartConsumer(ctx, audio);
  stream->StartConsumer(ctx, video);
  Feed(2);
  Feed(3);
  ASSERT_TRUE(audio->WaitForCount(2));
  const auto got = audio->Units();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->GetPTS(), 2);
  EXPECT_EQ(got[1]->GetPTS(), 3);
  // The pending reader made the processor decode, so the payload is there.
  EXPECT_FALSE(dynamic_cast<const unit::G711&>(*got[0]).Samples.empty());
  EXPECT_TRUE(video->Units().empty());
  EXPECT_EQ(stream->ConsumerFormats(audio), std::vector<std::shared_ptr<format::Format>>{d.pcmu});
  cancel();
}

TEST_F(Stream, OneUnitIsSharedAndCountedPerDelivery) {
  auto r1 = std::make_shared<RecordingReader>(d.audio, d.pcmu);
  auto r2 = std::make_shared<RecordingReader>(d.audio, d.pcmu);
  for (auto& r : {r1, r2}) {
    stream->AddConsumer(r);
    stream->StartConsumer(base::Context::Background(), r);
  }
  // 1476 samples leave as packets of 1460 and 16 samples: 1472 + 28 bytes.
  auto u = std::make_shared<unit::G711>();
  u->Samples = Bytes(std::vector<std::uint8_t>(1476, 0x7F));
  stream->ProcessMediaUnit(d.audio.get(), d.pcmu.get(), u);
  ASSERT_TRUE(r1->WaitForCount(1));
  ASSERT_TRUE(r2->WaitForCount(1));
  EXPECT_EQ(r1->Units()[0].get(), r2->Units()[0].get());
  EXPECT_EQ(stream->BytesReceived(), 1500u);
  EXPECT_EQ(stream->BytesSent(), 3000u);
}

TEST_F(Stream, UnknownReadersAndFormats) {
  auto stranger = std::make_shared<RecordingReader>(d.audio, d.pcmu);
  stream->StartConsumer(base::Context::Background(), stranger);
  auto logged = log.hook->With("StartConsumer called for unregistered consumer");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].fields.at("consumer").Text(), "corvane::media::testing::RecordingReader");
  stream->RemoveConsumer(stranger);
  EXPECT_FALSE(stream->ConsumerError(stranger)->Receive());  // closed and empty: returns at once
  EXPECT_TRUE(stream->ConsumerFormats(stranger).empty());

  // A reader of a format outside the description stays registered and receives nothing.
  auto foreign = std::make_shared<RecordingReader>(d.audio, std::make_shared<format::G711>());
  stream->AddConsumer(foreign);
  EXPECT_EQ(log.hook->With("attempted to add consumer to unknown format").size(), 1u);
  stream->StartConsumer(base::Context::Background(), foreign);
  Feed(1);
  EXPECT_TRUE(stream->ConsumerFormats(foreign).empty());
  EXPECT_TRUE(foreign->Units().empty());

  stream->ProcessRTPPacket(d.audio.get(), d.h264.get(), Audio(1, 10), unit::Time{}, 0);
  EXPECT_EQ(log.hook->With("No format handler for format format.H264 in media audio").size(), 1u);
  description::Media other;
  other.type = "video";
  stream->ProcessRTPPacket(&other, d.h264.get(), Audio(1, 10), unit::Time{}, 0);
  EXPECT_EQ(log.hook->With("No media handler for media type video").size(), 1u);

  Feed(7, 1600);
  auto failed = log.hook->With("Failed to process RTP packet");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields.at("sequence").Text(), "7");
}

TEST_F(Stream, WaitForActiveConsumerReturnsOnStartOrClose) {
  auto waiter = std::async(std::launch::async, [&] { stream->WaitForActiveConsumer(); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  auto r = std::make_shared<RecordingReader>(d.audio, d.pcmu);
  stream->AddConsumer(r);
  stream->StartConsumer(base::Context::Background(), r);
  EXPECT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);

  testing::TestLog log2;
  auto other = *NewMediaStream(log2.logger, d.session);
  auto closed = std::async(std::launch::async, [&] { other->WaitForActiveConsumer(); });
  other->Close();
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(Stream, AfterCloseUnitsAreProcessedButReachNobody) {
  auto r = std::make_shared<RecordingReader>(d.audio, d.pcmu);
  stream->AddConsumer(r);
  stream->StartConsumer(base::Context::Background(), r);
  Feed(1);
  ASSERT_TRUE(r->WaitForCount(1));
  const auto sent = stream->BytesSent();
  stream->Close();
  EXPECT_EQ(log.hook->With("media stream closed").at(0).fields.at("consumers_closed").Text(), "1");
  Feed(2);
  Feed(3);
  EXPECT_EQ(r->Units().size(), 1u);
  EXPECT_EQ(stream->BytesSent(), sent);
  EXPECT_EQ(stream->BytesReceived(), 3 * 112u);
  stream->Close();  // a second close finds no readers
  EXPECT_EQ(log.hook->With("media stream closed").at(1).fields.at("consumers_closed").Text(), "0");
}

// A stream lets go of a reader that leaves, started or not, before or after the stream closed:
// whatever still holds the stream does not keep its readers (a viewer's track and sender).
TEST_F(Stream, LeftReadersAreReleasedAlsoAfterClose) {
  struct Case {
    const char* name;
    bool started, closed;
  };
  for (const auto& c : std::vector<Case>{{"pending, left", false, false},
                                         {"started, left", true, false},
                                         {"pending, stream closed, left", false, true},
                                         {"started, stream closed, left", true, true}}) {
    SCOPED_TRACE(c.name);
    auto s = NewMediaStream(log.logger, d.session);
    ASSERT_TRUE(s);
    auto r = std::make_shared<RecordingReader>(d.video, d.h264);
    const std::weak_ptr<RecordingReader> held = r;
    (*s)->AddConsumer(r);
    if (c.started) (*s)->StartConsumer(base::Context::Background(), r);
    if (c.closed) (*s)->Close();
    (*s)->RemoveConsumer(r);
    r.reset();
    EXPECT_TRUE(held.expired());
  }
}

// A reader that starts between key frames is handed the latest key frame and the units since,
// in order, before the live ones; never a group from before a change of parameter sets, nor one
// from before the stream closed.
TEST_F(Stream, AStartingVideoReaderBeginsAtTheLatestKeyFrame) {
  auto feed = [&](std::vector<std::uint8_t> nal, std::uint32_t ts, bool marker = true) {
    auto p = Video(static_cast<std::uint16_t>(ts / 100), marker, std::move(nal));
    p.header.timestamp = ts;
    stream->ProcessRTPPacket(d.video.get(), d.h264.get(), p, unit::Time{}, ts);
  };
  auto key = [&](std::uint32_t ts, std::uint8_t sps_level) {
    feed({0x67, 0x42, 0x00, sps_level}, ts, false);
    feed({0x68, 0xce, 0x3c, 0x80}, ts, false);
    feed({0x65, 0x88, 0x84}, ts);
  };
  auto delta = [&](std::uint32_t ts) { feed({0x41, 0x9a, 0x02}, ts); };
  auto start = [&] {
    auto r = std::make_shared<RecordingReader>(d.video, d.h264);
    stream->AddConsumer(r);
    stream->StartConsumer(base::Context::Background(), r);
    return r;
  };
  auto times = [](const RecordingReader& r) {
    std::vector<std::int64_t> out;
    for (const auto& u : r.Units()) out.push_back(u->GetPTS());
    return out;
  };

  auto watcher = start();
  delta(0);
  key(3000, 0x1f);
  delta(6000);
  delta(9000);
  auto late = start();
  delta(12000);
  ASSERT_TRUE(late->WaitForCount(4));
  EXPECT_EQ(times(*late), (std::vector<std::int64_t>{3000, 6000, 9000, 12000}));
  const auto& first = dynamic_cast<const unit::H264&>(*late->Units().front());
  ASSERT_EQ(first.AU.size(), 3u);
  EXPECT_EQ(codec::h264::Type(first.AU[0]), codec::h264::kSPS);
  EXPECT_EQ(codec::h264::Type(first.AU[2]), codec::h264::kIDR);
  // The handed units are the watcher's own, not copies.
  ASSERT_TRUE(watcher->WaitForCount(5));
  EXPECT_EQ(late->Units()[1], watcher->Units()[2]);

  // New parameter sets in the stream: the group before them is not handed over.
  feed({0x67, 0x42, 0x00, 0x28}, 15000, false);
  delta(15000);
  auto after_change = start();
  delta(18000);
  ASSERT_TRUE(after_change->WaitForCount(1));
  EXPECT_EQ(times(*after_change), (std::vector<std::int64_t>{18000}));

  // A new group, then the stream closes: nothing of it is handed to a reader that starts later.
  key(21000, 0x28);
  delta(24000);
  stream->Close();
  auto after_close = start();
  delta(27000);
  ASSERT_TRUE(after_close->WaitForCount(1));
  EXPECT_EQ(times(*after_close), (std::vector<std::int64_t>{27000}));
}

class RTCPReader : public RecordingReader, public RTCPConsumer {
 public:
  using RecordingReader::RecordingReader;
  base::Status ProcessRTCP(const description::Media*, const std::shared_ptr<const rtcp::Packet>&) override {
    ++received;
    return base::Ok();
  }
  std::atomic<int> received{0};
};

TEST_F(Stream, RTCPIsCountedAndForwarded) {
  auto r = std::make_shared<RTCPReader>(d.audio, d.pcmu);
  stream->AddConsumer(r);
  auto sr = std::make_shared<rtcp::SenderReport>();
  stream->ProcessRTCPPacket(d.audio.get(), sr);
  EXPECT_EQ(stream->RTCPBytesReceived(), 28u);
  EXPECT_EQ(r->received.load(), 1);
  EXPECT_EQ(log.hook->With("processing RTCP sender report").size(), 1u);

  ASSERT_TRUE(stream->SendRTCPPacket(d.audio.get(), sr));
  EXPECT_EQ(stream->RTCPBytesSent(), 28u);
  EXPECT_EQ(r->received.load(), 2);
  description::Media foreign;
  auto s = stream->SendRTCPPacket(&foreign, sr);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrMediaNotFound()));
  EXPECT_EQ(stream->SendRTCPPacket(nullptr, sr).error().Message(), "media and packet cannot be nil");
}

// Key-frame requests reach the source's requester for the stream's own media only; a stream whose
// source set none takes them and does nothing.
TEST(StreamKeyFrames, RequestsReachTheSourceForItsOwnMediaOnly) {
  testing::TestLog log;
  Description d;
  std::vector<const description::Media*> asked;
  auto s = NewMediaStream(
      log.logger, d.session, {[&](DefaultMediaStream& m) {
        m.SetKeyFrameRequester([&](const description::Media* media) { asked.push_back(media); });
      }});
  ASSERT_TRUE(s) << s.error().Message();
  description::Media foreign;
  (*s)->RequestKeyFrame(d.video.get());
  (*s)->RequestKeyFrame(&foreign);
  (*s)->RequestKeyFrame(nullptr);
  (*s)->RequestKeyFrame(d.audio.get());
  EXPECT_EQ(asked, (std::vector<const description::Media*>{d.video.get(), d.audio.get()}));

  auto plain = NewMediaStream(log.logger, d.session);
  ASSERT_TRUE(plain);
  (*plain)->RequestKeyFrame(d.video.get());
}

// Two source threads feed the stream while readers come, start, stall and go. Nothing may block
// the sources; shutdown must be clean (run under ThreadSanitizer too).
TEST_F(Stream, ReadersComeAndGoWhileUnitsFlow) {
  std::atomic<bool> stop{false};
  auto slow = std::make_shared<RecordingReader>(d.audio, d.pcmu);
  slow->gate = [](const unit::Unit&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return base::Ok();
  };
  stream->AddConsumer(slow);
  stream->StartConsumer(base::Context::Background(), slow);

  std::thread audio_source([&] {
    for (std::uint16_t i = 0; !stop; ++i) Feed(i, 160);
  });
  std::thread video_source([&] {
    for (std::uint16_t i = 0; !stop; ++i) {
      stream->ProcessRTPPacket(d.video.get(), d.h264.get(), Video(i, true, {0x41, 1, 2, 3}), unit::Time{}, i);
    }
  });
  std::thread churn([&] {
    for (int round = 0; round < 40; ++round) {
      auto a = std::make_shared<RecordingReader>(d.audio, d.pcmu);
      auto v = std::make_shared<RecordingReader>(d.video, d.h264);
      stream->AddConsumer(a);
      stream->AddConsumer(v);
      stream->StartConsumer(base::Context::Background(), a);
      if (round % 2 == 0) stream->StartConsumer(base::Context::Background(), v);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      (void)stream->BytesSent();
      (void)stream->ConsumerFormats(a);
      stream->RemoveConsumer(a);
      stream->RemoveConsumer(v);
    }
  });
  churn.join();
  stop = true;
  audio_source.join();
  video_source.join();
  EXPECT_GT(slow->Units().size(), 0u);
  EXPECT_GT(stream->BytesReceived(), 0u);
  stream.reset();  // stops the slow reader's worker
}

}  // namespace
}  // namespace corvane::media::stream
