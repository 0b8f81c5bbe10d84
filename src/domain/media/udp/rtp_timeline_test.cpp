#include "domain/media/udp/rtp_timeline.h"

#include <gtest/gtest.h>

namespace corvane::media {
namespace {

using namespace std::chrono_literals;

struct Step {
  std::uint32_t ts;
  std::uint32_t ssrc = 1;
  std::chrono::milliseconds at{};  // arrival, from the start
  bool restarted = false;
};

TEST(RtpTimeline, Table) {
  constexpr std::uint32_t kWrap = 0xFFFFFFFFu;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::int64_t> pts;
  } cases[] = {
      {"the first time stamp as it is, then followed",
       {{1000}, {4000, 1, 33ms}, {7000, 1, 66ms}},
       {1000, 4000, 7000}},
      {"B-frames keep their order", {{9000}, {3000, 1, 33ms}, {6000, 1, 66ms}}, {9000, 3000, 6000}},
      {"unwrapped at 2^32", {{kWrap - 999}, {2000, 1, 33ms}}, {kWrap - 999, std::int64_t{kWrap} + 2001}},
      {"another SSRC with a lower base continues from the latest time",
       {{900000}, {903000, 1, 33ms}, {5, 2, 533ms}, {3005, 2, 566ms}},
       {900000, 903000, 903000 + 45000, 903000 + 45000 + 3000}},
      {"a restarted sender (same SSRC) continues likewise",
       {{900000}, {903000, 1, 33ms}, {903000, 1, 133ms, true}, {906000, 1, 166ms}},
       {900000, 903000, 912000, 915000}},
      {"a jump back of more than a second",
       {{900000}, {900000 - 90001, 1, 10ms}, {900000 - 87001, 1, 43ms}},
       {900000, 900900, 903900}},
      {"a jump ahead beyond the time passed",
       {{1000}, {1000 + 5 * 90000 + 9001, 1, 100ms}, {1000 + 5 * 90000 + 12001, 1, 133ms}},
       {1000, 10000, 13000}},
      {"a pause whose time stamps follow the clock is kept",
       {{1000}, {1000 + 60 * 90000, 1, 60000ms}},
       {1000, 1000 + 60 * 90000}},
      {"the same arrival instant still moves on", {{1000}, {77, 2, 0ms}}, {1000, 1001}},
  };
  const base::SystemTime start{std::chrono::seconds(1750000000)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RtpTimeline t;
    std::vector<std::int64_t> got;
    for (const auto& s : c.steps) got.push_back(t.Next(s.ts, s.ssrc, start + s.at, s.restarted));
    EXPECT_EQ(got, c.pts);
  }
}

// Half of all restarts of a sender with a random base go back: none may reach a consumer.
TEST(RtpTimeline, NeverGoesBackAcrossManySenders) {
  RtpTimeline t;
  base::SystemTime now{std::chrono::seconds(1750000000)};
  std::int64_t last = -1;
  std::uint32_t base = 3'000'000'000u;
  for (std::uint32_t sender = 1; sender <= 50; ++sender) {
    base = base * 2654435761u + 12345u;
    for (std::uint32_t frame = 0; frame < 10; ++frame) {
      now += 33ms;
      const std::int64_t pts = t.Next(base + frame * 3000, sender, now, frame == 0);
      EXPECT_GT(pts, last) << "sender " << sender << " frame " << frame;
      last = pts;
    }
  }
}

}  // namespace
}  // namespace corvane::media
