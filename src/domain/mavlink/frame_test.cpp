#include "domain/mavlink/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::mavlink {
namespace {

std::vector<std::uint8_t> Hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Frames encoded by node-mavlink 2.3.0 (tests/peers/mavlink/frames.js).
constexpr std::string_view kHeartbeatV1 = "fe09000101000000000002035104037ddd";
constexpr std::string_view kHeartbeatV2 = "fd090000000101000000000000000203510403e71e";
constexpr std::string_view kAttitudeV2 =
    "fd1800000701011e0000e8030000cdcccc3dcdcc4cbe0000c03f000000000ad7233c31e3";
constexpr std::string_view kAttitudeV1 =
    "fe1c0801011ee8030000cdcccc3dcdcc4cbe0000c03f000000000ad7233c000000006ba5";
constexpr std::string_view kHeartbeatSigned =
    "fd090100090101000000000000000203510403d4380108e2010000000e2d3ab51306";
constexpr std::string_view kAhrsV2 =  // ardupilotmega only (id 163)
    "fd1c00000a0101a300000000003f000000000000000000000000000000000000803f00000040ba89";

struct Collect : FrameParser::Sink {
  std::vector<Frame> frames;
  std::vector<ParseError> errors;
  void OnFrame(const Frame& f) override { frames.push_back(f); }
  void OnParseError(const ParseError& e) override { errors.push_back(e); }
};

std::vector<std::uint8_t> Bytes(const Frame& f) { return {f.Bytes().begin(), f.Bytes().end()}; }

TEST(Frame, CrcAndTables) {
  // CRC-16/MCRF4XX check value.
  const std::string check = "123456789";
  EXPECT_EQ(Crc16(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())), 0x6F91);
  struct {
    Dialect dialect;
    std::uint32_t id;
    int crc_extra;  // -1: not defined
    const char* name;
  } cases[] = {
      {Dialect::kCommon, 0, 50, "HEARTBEAT"},
      {Dialect::kCommon, 1, 124, "SYS_STATUS"},
      {Dialect::kCommon, 30, 39, "ATTITUDE"},
      {Dialect::kMinimal, 0, 50, "HEARTBEAT"},
      {Dialect::kMinimal, 30, -1, ""},
      {Dialect::kStandard, 0, 50, "HEARTBEAT"},
      {Dialect::kCommon, 163, -1, ""},
      {Dialect::kArdupilotmega, 163, 127, "AHRS"},
      {Dialect::kArdupilotmega, 30, 39, "ATTITUDE"},
      {Dialect::kAsluav, 30, 39, "ATTITUDE"},
      {Dialect::kIcarous, 0, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(DialectName(c.dialect)) + " " + std::to_string(c.id));
    const MessageInfo* m = FindMessage(c.dialect, c.id);
    if (c.crc_extra < 0) {
      EXPECT_EQ(m, nullptr);
      continue;
    }
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->crc_extra, c.crc_extra);
    EXPECT_STREQ(m->name, c.name);
  }
  EXPECT_NE(DefinitionsVersion().find("mavlink-mappings 1.0.21"), std::string_view::npos);
}

TEST(Frame, DialectNamesAreExact) {
  struct {
    const char* text;
    Dialect want;
  } cases[] = {{"ardupilotmega", Dialect::kArdupilotmega},
               {"ArduPilotMega", Dialect::kCommon},
               {"asluav", Dialect::kAsluav},
               {"icarous", Dialect::kIcarous},
               {"minimal", Dialect::kMinimal},
               {"standard", Dialect::kStandard},
               {"", Dialect::kCommon},
               {"common", Dialect::kCommon},
               {"Minimal", Dialect::kCommon}};
  for (const auto& c : cases) EXPECT_EQ(parseDialect(c.text), c.want) << c.text;
}

TEST(Frame, GoldenFramesParseByteForByte) {
  struct {
    std::string_view hex;
    Dialect dialect;
    int version;
    bool is_signed;
    std::uint8_t seq;
    std::uint32_t id;
    const char* name;
  } cases[] = {
      {kHeartbeatV1, Dialect::kCommon, 1, false, 0, 0, "HEARTBEAT"},
      {kHeartbeatV2, Dialect::kCommon, 2, false, 0, 0, "HEARTBEAT"},
      {kAttitudeV2, Dialect::kCommon, 2, false, 7, 30, "ATTITUDE"},
      {kAttitudeV1, Dialect::kCommon, 1, false, 8, 30, "ATTITUDE"},
      {kHeartbeatSigned, Dialect::kCommon, 2, true, 9, 0, "HEARTBEAT"},
      {kAhrsV2, Dialect::kArdupilotmega, 2, false, 10, 163, "AHRS"},
      {kAhrsV2, Dialect::kCommon, 2, false, 10, 163, "UNKNOWN(163)"},
      {kAttitudeV2, Dialect::kMinimal, 2, false, 7, 30, "UNKNOWN(30)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hex));
    const auto bytes = Hex(c.hex);
    FrameParser parser(c.dialect);
    Collect got;
    parser.Push(bytes, got);
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_TRUE(got.errors.empty());
    const Frame& f = got.frames[0];
    EXPECT_EQ(Bytes(f), bytes);
    EXPECT_EQ(f.version, c.version);
    EXPECT_EQ(f.is_signed, c.is_signed);
    EXPECT_EQ(f.sequence, c.seq);
    EXPECT_EQ(f.system_id, 1);
    EXPECT_EQ(f.component_id, 1);
    EXPECT_EQ(f.message_id, c.id);
    EXPECT_EQ(f.MessageName(), c.name);
    EXPECT_EQ(parser.Pending(), 0u);
  }
}

// One stream with good frames around a corrupted one, junk, and a frame with an unknown
// incompatibility flag; fed whole and byte by byte.
TEST(Frame, StreamResyncsAfterRefusedFrames) {
  auto corrupt = Hex(kAttitudeV2);
  corrupt[12] ^= 0x01;  // payload byte: checksum no longer matches
  auto flagged = Hex(kHeartbeatV2);
  flagged[2] = 0x02;  // unknown incompatibility flag
  auto unknown_bad = Hex(kAhrsV2);
  unknown_bad[12] ^= 0x01;  // not defined in common: passes unchecked
  std::vector<std::uint8_t> stream;
  auto add = [&](const std::vector<std::uint8_t>& b) { stream.insert(stream.end(), b.begin(), b.end()); };
  add({0x00, 0x55, 0xAA});
  add(Hex(kHeartbeatV1));
  add(corrupt);
  add(Hex(kHeartbeatV2));
  add({0xFD});  // a lone start byte
  add(flagged);
  add(Hex(kHeartbeatSigned));
  add(unknown_bad);
  add(Hex(kAttitudeV1));

  for (bool byte_by_byte : {false, true}) {
    SCOPED_TRACE(byte_by_byte ? "byte by byte" : "whole");
    FrameParser parser(Dialect::kCommon);
    Collect got;
    if (byte_by_byte) {
      for (auto b : stream) parser.Push(std::span(&b, 1), got);
    } else {
      parser.Push(stream, got);
    }
    std::vector<std::vector<std::uint8_t>> want = {Hex(kHeartbeatV1), Hex(kHeartbeatV2),
                                                   Hex(kHeartbeatSigned), unknown_bad, Hex(kAttitudeV1)};
    std::vector<std::vector<std::uint8_t>> frames;
    for (const auto& f : got.frames) frames.push_back(Bytes(f));
    // The lone start byte reads the flagged frame's first bytes as a header with unknown flags
    // and is refused; so is the flagged frame at its own start byte. The good frames come
    // through in order.
    EXPECT_EQ(frames, want);
    bool saw_checksum = false, saw_flags = false;
    for (const auto& e : got.errors) {
      saw_checksum |= e.kind == ParseError::Kind::kChecksum && e.message_id == 30;
      saw_flags |= e.kind == ParseError::Kind::kIncompatFlags && e.flags == 0x02;
    }
    EXPECT_TRUE(saw_checksum);
    EXPECT_TRUE(saw_flags);
    EXPECT_EQ(parser.Pending(), 0u);
  }
}

TEST(Frame, IncompleteFrameWaitsAndNeverReadsPast) {
  const auto hb = Hex(kHeartbeatV2);
  FrameParser parser(Dialect::kCommon);
  Collect got;
  parser.Push(std::span(hb).first(hb.size() - 1), got);
  EXPECT_TRUE(got.frames.empty());
  EXPECT_EQ(parser.Pending(), hb.size() - 1);
  parser.Push(std::span(hb).last(1), got);
  ASSERT_EQ(got.frames.size(), 1u);
  // A start byte claiming 255 bytes at the end keeps at most one frame's worth pending.
  std::vector<std::uint8_t> tail(300, 0x11);
  tail.push_back(0xFD);
  tail.push_back(0xFF);
  parser.Push(tail, got);
  EXPECT_EQ(parser.Pending(), 2u);
  EXPECT_LE(parser.Pending(), kMaxFrameLen);
}

}  // namespace
}  // namespace corvane::mavlink
