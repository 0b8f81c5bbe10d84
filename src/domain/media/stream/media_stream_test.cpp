#include "domain/media/stream/media_stream.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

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

  auto g722 = std::make_shared<description::Media>();
  g722->type = "audio";
  g722->formats = {std::make_shared<format::G722>()};
  auto unknown = std::make_shared<description::Session>();
  unknown->medias = {d.audio, g722};
  auto s = NewMediaStream(log.logger, unknown);
  ASSERT_FALSE(s);
  EXPECT_EQ(
      s.error().Message(),
      "failed to initialize stream: failed to initialize media type audio at index 1: we don't know how to "
      "generate RTP packets of format format.G722");
  EXPECT_TRUE(s.error().Cause() && s.error().Cause()->HasCause());
  ASSERT_EQ(log.hook->With("Failed to initialize format handler").size(), 1u);
  EXPECT_EQ(log.hook->With("Failed to initialize format handler")[0].fields.at("format").Text(),
            "G722/pt=9/clock=8000");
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
