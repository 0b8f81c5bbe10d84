#include <gtest/gtest.h>

#include "domain/media/rtp/packet.h"
#include "domain/media/rtp/rtcp.h"

namespace corvane::media {
namespace {

TEST(RTPPacket, RoundTripKeepsEveryField) {
  rtp::Packet p;
  p.header.marker = true;
  p.header.payload_type = 96;
  p.header.sequence_number = 65535;
  p.header.timestamp = 0xDEADBEEF;
  p.header.ssrc = 0x01020304;
  p.header.csrc = {7, 8};
  p.header.extension = true;
  p.header.extension_profile = 0xBEDE;
  p.header.extension_data = Bytes::Of({1, 2, 3, 4});
  p.header.padding = true;
  p.padding_size = 3;
  p.payload = Bytes::Of({9, 9, 9, 9, 9});

  const auto wire = p.Marshal();
  ASSERT_EQ(wire.size(), p.MarshalSize());
  ASSERT_EQ(wire.size(), 12u + 8 + 8 + 5 + 3);
  auto back = rtp::Packet::Unmarshal(Bytes(wire));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(back->header.marker);
  EXPECT_EQ(back->header.payload_type, 96);
  EXPECT_EQ(back->header.sequence_number, 65535);
  EXPECT_EQ(back->header.timestamp, 0xDEADBEEFu);
  EXPECT_EQ(back->header.ssrc, 0x01020304u);
  EXPECT_EQ(back->header.csrc, (std::vector<std::uint32_t>{7, 8}));
  EXPECT_EQ(back->header.extension_profile, 0xBEDE);
  EXPECT_EQ(back->header.extension_data, Bytes::Of({1, 2, 3, 4}));
  EXPECT_EQ(back->padding_size, 3);
  EXPECT_EQ(back->payload, p.payload);
  EXPECT_EQ(back->Marshal(), wire);
}

TEST(RTPPacket, MalformedInputIsRefused) {
  const std::vector<std::vector<std::uint8_t>> cases = {
      {},
      {0x80, 96, 0, 1},                                               // short header
      {0x40, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},                       // version 1
      {0x82, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},           // two CSRCs announced, one there
      {0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 2, 1},  // extension longer than data
      {0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 9},              // padding count beyond payload
      {0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0},              // padding count 0
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(rtp::Packet::Unmarshal(Bytes(c))) << c.size();
  }
}

TEST(RTCP, CompoundRoundTrip) {
  auto sr = std::make_shared<rtcp::SenderReport>();
  sr->ssrc = 1;
  sr->ntp_time = 0x0102030405060708ULL;
  sr->rtp_time = 90000;
  sr->packet_count = 10;
  sr->octet_count = 1000;
  sr->reports.push_back({.ssrc = 2,
                         .fraction_lost = 3,
                         .total_lost = 0x010203,
                         .last_sequence_number = 4,
                         .jitter = 5,
                         .last_sender_report = 6,
                         .delay = 7});
  auto sdes = std::make_shared<rtcp::SourceDescription>();
  sdes->chunks.push_back({1, {{1, "camera"}, {2, "x"}}});
  auto bye = std::make_shared<rtcp::Goodbye>();
  bye->sources = {1, 2};
  bye->reason = "done";
  std::vector<std::shared_ptr<rtcp::Packet>> in = {sr, sdes, bye};

  auto wire = rtcp::MarshalCompound(in);
  ASSERT_TRUE(wire);
  auto out = rtcp::Unmarshal(*wire);
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->size(), 3u);
  auto* sr2 = dynamic_cast<rtcp::SenderReport*>((*out)[0].get());
  ASSERT_NE(sr2, nullptr);
  EXPECT_EQ(sr2->ntp_time, sr->ntp_time);
  ASSERT_EQ(sr2->reports.size(), 1u);
  EXPECT_EQ(sr2->reports[0].total_lost, 0x010203u);
  auto* sdes2 = dynamic_cast<rtcp::SourceDescription*>((*out)[1].get());
  ASSERT_NE(sdes2, nullptr);
  ASSERT_EQ(sdes2->chunks.size(), 1u);
  EXPECT_EQ(sdes2->chunks[0].items[0].text, "camera");
  EXPECT_EQ(sdes2->chunks[0].items[1].text, "x");
  auto* bye2 = dynamic_cast<rtcp::Goodbye*>((*out)[2].get());
  ASSERT_NE(bye2, nullptr);
  EXPECT_EQ(bye2->sources, bye->sources);
  EXPECT_EQ(bye2->reason, "done");
  EXPECT_EQ(*rtcp::MarshalCompound(*out), *wire);
}

TEST(RTCP, UnknownTypesStayRawAndBadLengthsFail) {
  const std::vector<std::uint8_t> pli = {0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2};
  auto out = rtcp::Unmarshal(pli);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0]->TypeName(), "rtcp.RawPacket");
  EXPECT_EQ(*(*out)[0]->Marshal(), pli);

  EXPECT_FALSE(
      rtcp::Unmarshal(std::vector<std::uint8_t>{0x80, 200, 0, 9, 0, 0, 0, 1}));  // length past the end
  EXPECT_FALSE(rtcp::Unmarshal(std::vector<std::uint8_t>{0x81, 201, 0, 1, 0, 0, 0, 1}));  // a block announced
  EXPECT_FALSE(rtcp::Unmarshal(std::vector<std::uint8_t>{0x81, 202, 0, 1, 0, 0, 0, 1}));  // chunk not ended
}

TEST(RTCP, PictureLossIndicationIsPayloadSpecificFeedbackOfFormatOne) {
  rtcp::PictureLossIndication pli;
  pli.sender_ssrc = 0x01020304;
  pli.media_ssrc = 0xA1B2C3D4;
  const std::vector<std::uint8_t> wire = {0x81, 206, 0, 2, 1, 2, 3, 4, 0xA1, 0xB2, 0xC3, 0xD4};
  ASSERT_TRUE(pli.Marshal());
  EXPECT_EQ(*pli.Marshal(), wire);
  EXPECT_EQ(pli.MarshalSize(), wire.size());
  EXPECT_EQ(pli.PacketType(), 206);
  auto back = rtcp::Unmarshal(wire);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(*(*back)[0]->Marshal(), wire);
}

// Numbers within 16 after an entry's own share it as bits of its mask; others start an entry.
TEST(RTCP, GenericNackCoversNumbersCloseTogetherWithOneEntry) {
  struct Case {
    std::vector<std::uint16_t> lost;
    std::vector<std::uint32_t> entries;  // packet ID << 16 | bitmask
  };
  const std::vector<Case> cases = {
      {{100}, {100u << 16}},
      {{100, 101, 116}, {100u << 16 | 0x8001}},
      {{100, 117}, {100u << 16, 117u << 16}},
      {{100, 100, 102}, {100u << 16 | 0x0002}},
      {{65535, 0, 3}, {65535u << 16 | 0x0009}},  // across the wrap
      {{110, 100}, {110u << 16, 100u << 16}},    // in the order asked
  };
  for (const auto& c : cases) {
    rtcp::GenericNack nack;
    nack.sender_ssrc = 0x01020304;
    nack.media_ssrc = 0xA1B2C3D4;
    nack.lost = c.lost;
    auto wire = nack.Marshal();
    ASSERT_TRUE(wire);
    ASSERT_EQ(wire->size(), 12 + 4 * c.entries.size());
    EXPECT_EQ(nack.MarshalSize(), wire->size());
    const std::vector<std::uint8_t> head = {static_cast<std::uint8_t>(0x81),
                                            205,
                                            0,
                                            static_cast<std::uint8_t>(2 + c.entries.size()),
                                            1,
                                            2,
                                            3,
                                            4,
                                            0xA1,
                                            0xB2,
                                            0xC3,
                                            0xD4};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), wire->begin()));
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      const std::uint8_t* e = wire->data() + 12 + 4 * i;
      EXPECT_EQ(static_cast<std::uint32_t>(e[0] << 24 | e[1] << 16 | e[2] << 8 | e[3]), c.entries[i]) << i;
    }
    auto back = rtcp::Unmarshal(*wire);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)[0]->PacketType(), 205);
  }
  EXPECT_FALSE(rtcp::GenericNack{}.Marshal());
}

}  // namespace
}  // namespace corvane::media
