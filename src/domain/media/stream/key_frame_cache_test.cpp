// The key-frame cache: which units a starting reader is handed, and when it is handed nothing.
// Time is passed in, so no test sleeps.
#include "domain/media/stream/key_frame_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::media::stream {
namespace {

using namespace std::chrono_literals;
using Time = KeyFrameCache::Time;

// A unit named by its PTS.
std::shared_ptr<const unit::Unit> Named(int id) {
  auto u = std::make_shared<unit::H264>();
  u->PTS = id;
  return u;
}

std::vector<int> Names(const std::vector<KeyFrameCache::Entry>& entries) {
  std::vector<int> out;
  for (const auto& e : entries) out.push_back(static_cast<int>(e.unit->GetPTS()));
  return out;
}

const std::vector<Bytes> kParamsA = {Bytes::Of({0x67, 0x42}), Bytes::Of({0x68, 0xce})};
const std::vector<Bytes> kParamsB = {Bytes::Of({0x67, 0x64}), Bytes::Of({0x68, 0xce})};

struct Step {
  enum Op { kKey, kDelta, kHandover, kReset } op;
  int id = 0;      // the unit's name, or the names expected from a handover (see `want`)
  int at_ms = 0;   // when a unit comes
  int size = 100;  // bytes of the unit
  const std::vector<Bytes>* params = &kParamsA;
  std::vector<int> want = {};  // a handover's units
};

struct Case {
  std::string name;
  KeyFrameCache::Limits limits;
  std::vector<Step> steps;
};

KeyFrameCache::Limits Limits(std::size_t units, std::uint64_t bytes, std::chrono::milliseconds span = 8s) {
  return {.max_units = units, .max_bytes = bytes, .max_span = span};
}

TEST(KeyFrameCacheTest, HandsOverTheLatestGroupOrNothing) {
  using S = Step;
  const std::vector<Case> cases = {
      {"nothing before the first key frame",
       Limits(8, 10000),
       {{S::kHandover},
        {S::kDelta, 1},
        {S::kDelta, 2},
        {S::kHandover},
        {S::kKey, 3},
        {S::kDelta, 4},
        {S::kHandover, 0, 0, 0, &kParamsA, {3, 4}}}},
      {"a key frame starts a new group",
       Limits(8, 10000),
       {{S::kKey, 1},
        {S::kDelta, 2},
        {S::kKey, 3},
        {S::kDelta, 4},
        {S::kDelta, 5},
        {S::kHandover, 0, 0, 0, &kParamsA, {3, 4, 5}},
        // Handing over keeps the group for the next reader, and it grows on.
        {S::kDelta, 6},
        {S::kHandover, 0, 0, 0, &kParamsA, {3, 4, 5, 6}}}},
      {"a group beyond the unit limit is dropped whole until the next key frame",
       Limits(3, 10000),
       {{S::kKey, 1},
        {S::kDelta, 2},
        {S::kDelta, 3},
        {S::kHandover, 0, 0, 0, &kParamsA, {1, 2, 3}},
        {S::kDelta, 4},
        {S::kHandover},
        {S::kDelta, 5},
        {S::kHandover},
        {S::kKey, 6},
        {S::kHandover, 0, 0, 0, &kParamsA, {6}}}},
      {"a group beyond the byte limit is dropped whole",
       Limits(100, 250),
       {{S::kKey, 1, 0, 100},
        {S::kDelta, 2, 0, 150},
        {S::kHandover, 0, 0, 0, &kParamsA, {1, 2}},
        {S::kDelta, 3, 0, 1},
        {S::kHandover},
        {S::kKey, 4, 0, 300},
        {S::kHandover},
        {S::kDelta, 5},
        {S::kHandover}}},
      {"a group spanning more than its time limit is dropped whole",
       Limits(8, 10000, 3000ms),
       {{S::kKey, 1, 0},
        {S::kDelta, 2, 1000},
        {S::kDelta, 3, 3000},
        {S::kHandover, 0, 0, 0, &kParamsA, {1, 2, 3}},
        {S::kDelta, 4, 3001},
        {S::kHandover},
        {S::kDelta, 5, 3002},
        {S::kHandover},
        {S::kKey, 6, 9000},
        {S::kDelta, 7, 11999},
        {S::kHandover, 0, 0, 0, &kParamsA, {6, 7}}}},
      {"changed codec parameters drop the group",
       Limits(8, 10000),
       {{S::kKey, 1},
        {S::kDelta, 2},
        {S::kHandover, 0, 0, 0, &kParamsB},
        {S::kDelta, 3},
        {S::kHandover},
        {S::kKey, 4, 0, 100, &kParamsB},
        {S::kHandover, 0, 0, 0, &kParamsB, {4}},
        {S::kHandover, 0, 0, 0, &kParamsA}}},
      {"a reset drops the group",
       Limits(8, 10000),
       {{S::kKey, 1},
        {S::kDelta, 2},
        {S::kReset},
        {S::kHandover},
        {S::kDelta, 3},
        {S::kHandover},
        {S::kKey, 4},
        {S::kHandover, 0, 0, 0, &kParamsA, {4}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyFrameCache cache(c.limits);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const Time at = Time{} + std::chrono::milliseconds(s.at_ms);
      switch (s.op) {
        case Step::kKey:
        case Step::kDelta:
          cache.Add(Named(s.id), static_cast<std::uint64_t>(s.size), s.op == Step::kKey, *s.params, at);
          break;
        case Step::kHandover:
          EXPECT_EQ(Names(cache.Handover(*s.params)), s.want) << "step " << i;
          break;
        case Step::kReset:
          cache.Reset();
          break;
      }
      EXPECT_LE(cache.Units(), c.limits.max_units) << "step " << i;
      EXPECT_LE(cache.Bytes(), c.limits.max_bytes) << "step " << i;
    }
  }
}

TEST(KeyFrameCacheTest, HandedUnitsAreTheSourcesOwnWithTheirSizes) {
  KeyFrameCache cache;
  auto key = Named(1), delta = Named(2);
  cache.Add(key, 700, true, kParamsA, Time{});
  cache.Add(delta, 30, false, kParamsA, Time{});
  const auto handed = cache.Handover(kParamsA);
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[0].unit, key);  // shared, not copied: one unit for every reader
  EXPECT_EQ(handed[0].size, 700u);
  EXPECT_EQ(handed[1].unit, delta);
  EXPECT_EQ(cache.Bytes(), 730u);
}

std::shared_ptr<unit::Unit> H264Of(std::initializer_list<std::uint8_t> nal_headers) {
  auto u = std::make_shared<unit::H264>();
  for (auto h : nal_headers) u->AU.push_back(Bytes::Of({h, 0x00}));
  return u;
}
template <typename U>
std::shared_ptr<unit::Unit> FrameOf(std::initializer_list<std::uint8_t> bytes) {
  auto u = std::make_shared<U>();
  if (bytes.size() > 0) u->Frame = Bytes::Of(bytes);
  return u;
}
std::shared_ptr<unit::Unit> H265Of(std::uint8_t type) {
  auto u = std::make_shared<unit::H265>();
  u->AU.push_back(Bytes::Of({static_cast<std::uint8_t>(type << 1), 0x01, 0x00}));
  return u;
}

TEST(KeyFrameCacheTest, TellsKeyFramesByCodec) {
  struct KeyCase {
    std::string name;
    std::shared_ptr<unit::Unit> unit;
    bool key;
  };
  const std::vector<KeyCase> cases = {
      {"H.264 SPS, PPS and IDR slice", H264Of({0x67, 0x68, 0x65}), true},
      {"H.264 IDR slice alone", H264Of({0x65}), true},
      {"H.264 non-IDR slice", H264Of({0x41}), false},
      {"H.264 parameter sets alone", H264Of({0x67, 0x68}), false},
      {"H.264 not decoded", H264Of({}), false},
      {"H.265 IDR_W_RADL", H265Of(19), true},
      {"H.265 IDR_N_LP", H265Of(20), true},
      {"H.265 CRA", H265Of(21), true},
      {"H.265 trailing picture", H265Of(1), false},
      {"VP8 key frame", FrameOf<unit::VP8>({0x10, 0x02, 0x00}), true},
      {"VP8 inter frame", FrameOf<unit::VP8>({0x11, 0x02, 0x00}), false},
      {"VP8 not decoded", FrameOf<unit::VP8>({}), false},
      {"VP9 key frame", FrameOf<unit::VP9>({0x80, 0x49, 0x83}), true},
      {"VP9 inter frame", FrameOf<unit::VP9>({0x84, 0x00}), false},
      {"Opus", std::make_shared<unit::Opus>(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsKeyFrame(*c.unit), c.key) << c.name;

  EXPECT_TRUE(HasKeyFrames(format::H264()));
  EXPECT_TRUE(HasKeyFrames(format::H265()));
  EXPECT_TRUE(HasKeyFrames(format::VP8()));
  EXPECT_TRUE(HasKeyFrames(format::VP9()));
  EXPECT_FALSE(HasKeyFrames(format::Opus()));
  EXPECT_FALSE(HasKeyFrames(format::MJPEG()));
}

TEST(KeyFrameCacheTest, CodecParametersAreTheFormatsSets) {
  format::H264 h264;
  EXPECT_EQ(CodecParameters(h264), (std::vector<Bytes>{Bytes(), Bytes()}));
  h264.SafeSetParams(kParamsA[0], kParamsA[1]);
  EXPECT_EQ(CodecParameters(h264), kParamsA);
  h264.SafeSetParams(kParamsB[0], kParamsB[1]);
  EXPECT_EQ(CodecParameters(h264), kParamsB);
  EXPECT_TRUE(CodecParameters(format::VP8()).empty());
}

}  // namespace
}  // namespace corvane::media::stream
