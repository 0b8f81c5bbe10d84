#include "domain/media/stream/no_key_frame_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::media::stream {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

TEST(HasRecoveryPoint, FindsTheMessageAmongOthersInAnSEIUnitOnly) {
  struct Case {
    const char* name;
    Bytes nalu;
    bool found;
  };
  const std::vector<Case> cases = {
      {"recovery point alone", Bytes::Of({0x06, 0x06, 0x01, 0x84, 0x80}), true},
      {"after user data", Bytes::Of({0x06, 0x05, 0x03, 0xAA, 0xBB, 0xCC, 0x06, 0x01, 0x84, 0x80}), true},
      {"after user data with an emulation prevention byte",
       Bytes::Of({0x06, 0x05, 0x04, 0x00, 0x00, 0x03, 0x01, 0x02, 0x06, 0x01, 0x84, 0x80}), true},
      {"buffering period only", Bytes::Of({0x06, 0x00, 0x02, 0x11, 0x22, 0x80}), false},
      {"payload type 255 + 6", Bytes::Of({0x06, 0xFF, 0x06, 0x01, 0x84, 0x80}), false},
      {"a cut message", Bytes::Of({0x06, 0x05, 0x09, 0xAA}), false},
      {"not an SEI unit", Bytes::Of({0x05, 0x06, 0x01, 0x84, 0x80}), false},
      {"an empty unit", Bytes::Of({}), false},
      {"the header alone", Bytes::Of({0x06}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HasRecoveryPoint(c.nalu), c.found);
  }
  const std::vector<Bytes> au = {Bytes::Of({0x09, 0xF0}), Bytes::Of({0x06, 0x06, 0x01, 0x84, 0x80}),
                                 Bytes::Of({0x01, 0x9A})};
  EXPECT_TRUE(HasRecoveryPoint(au));
  EXPECT_FALSE(HasRecoveryPoint(std::span<const Bytes>(au).subspan(2)));
}

// A camera's units every 250 ms for 90 s; viewers ask for a key frame every 250 ms in their window.
TEST(NoKeyFrameWatch, ToldOnceWhenRequestsGoUnansweredByACameraWithoutKeyFrames) {
  struct Case {
    const char* name;
    std::vector<Ms> key_frames;  // the other units mark recovery points when `recovery` is set
    bool recovery;
    Ms asked_from, asked_until;
    std::optional<Ms> told_at;
  };
  const std::vector<Case> cases = {
      {"intra refresh: one IDR, then recovery points", {0ms}, true, 20s, 90s, 30s},
      {"intra refresh with no viewer asking", {0ms}, true, 90s, 90s, std::nullopt},
      {"requests that stop before the bound", {0ms}, true, 20s, 29s, std::nullopt},
      {"a key frame restarts the wait", {0ms, 25s}, true, 20s, 90s, 35s},
      {"a camera that answers with key frames",
       {0ms, 22s, 24s, 26s, 28s, 30s, 32s, 34s, 36s, 38s, 40s},
       true,
       20s,
       40s,
       std::nullopt},
      {"key frames every 30 s, marking nothing", {0ms, 30s, 60s}, false, 5s, 90s, std::nullopt},
      {"no key frame for 60 s, marking nothing", {0ms}, false, 5s, 90s, 60s},
      {"never a key frame, marking nothing", {}, false, 5s, 90s, 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NoKeyFrameWatch watch;
    const NoKeyFrameWatch::TimePoint start{std::chrono::hours(1)};
    std::vector<Ms> told;
    for (Ms t = 0ms; t < 90s; t += 250ms) {
      const bool key = std::find(c.key_frames.begin(), c.key_frames.end(), t) != c.key_frames.end();
      watch.OnUnit(key, c.recovery && !key, start + t);
      if (t >= c.asked_from && t < c.asked_until && watch.OnKeyFrameRequest(start + t)) told.push_back(t);
    }
    if (c.told_at) {
      EXPECT_EQ(told, std::vector<Ms>{*c.told_at});
    } else {
      EXPECT_TRUE(told.empty()) << told.front().count();
    }
  }
}

TEST(NoKeyFrameWatch, RequestsBeforeAnyUnitDecideNothing) {
  NoKeyFrameWatch watch;
  const NoKeyFrameWatch::TimePoint start{std::chrono::hours(1)};
  for (auto t = 0s; t < 120s; t += 1s) EXPECT_FALSE(watch.OnKeyFrameRequest(start + t));
}

}  // namespace
}  // namespace corvane::media::stream
