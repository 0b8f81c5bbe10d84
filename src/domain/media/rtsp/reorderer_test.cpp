// Reordering of packets from a lossy link: order restored, repeats dropped, gaps given up after
// the wait or when the window overflows. Time is passed in, so no test sleeps.
#include "domain/media/rtsp/reorderer.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::media::rtsp {
namespace {

using namespace std::chrono_literals;
using Time = Reorderer::Time;

rtp::Packet Seq(std::uint16_t seq) {
  rtp::Packet p;
  p.header.sequence_number = seq;
  p.header.ssrc = 7;
  return p;
}

std::vector<int> Numbers(const std::vector<rtp::Packet>& packets) {
  std::vector<int> out;
  for (const auto& p : packets) out.push_back(p.header.sequence_number);
  return out;
}

// Every packet arrives at the same time: only the window decides.
std::vector<int> Drain(Reorderer& r, std::initializer_list<int> seqs, std::uint64_t& lost_total) {
  std::vector<rtp::Packet> out;
  for (int s : seqs) lost_total += r.Push(Seq(static_cast<std::uint16_t>(s)), Time{}, out);
  return Numbers(out);
}

TEST(ReordererTest, RestoresOrderDropsRepeatsAndCountsHolesWhenTheWindowOverflows) {
  Reorderer r;
  std::uint64_t lost = 0;
  EXPECT_EQ(Drain(r, {65534, 0, 65535, 1, 1, 65533}, lost), (std::vector<int>{65534, 65535, 0, 1}));
  EXPECT_EQ(lost, 0u);
  // 2 never comes: after a window's worth of later packets, all are released and 1 is lost.
  std::vector<rtp::Packet> released;
  for (int s = 3; s < 3 + 64; ++s) lost += r.Push(Seq(static_cast<std::uint16_t>(s)), Time{}, released);
  const auto expected = Numbers(released);
  ASSERT_EQ(expected.size(), 64u);
  EXPECT_EQ(expected.front(), 3);
  EXPECT_EQ(expected.back(), 66);
  EXPECT_EQ(lost, 1u);
  // A sender that starts over far behind is followed, not ignored.
  EXPECT_EQ(Drain(r, {0, 1}, lost), (std::vector<int>{0, 1}));
  EXPECT_EQ(lost, 1u);
}

struct Step {
  int seq;  // -1: Expire instead of a packet
  int at_ms;
};

struct TimedCase {
  std::string name;
  std::chrono::milliseconds max_wait;
  std::vector<Step> steps;
  std::vector<int> released;
  std::uint64_t lost;
  std::optional<int> deadline_ms;  // after the last step
};

TEST(ReordererTest, GivesUpAGapAfterTheWaitMeasuredFromTheOldestHeldPacket) {
  const std::vector<TimedCase> cases = {
      {"a gap is given up once its next packet has waited 50 ms",
       50ms,
       {{1, 0}, {3, 10}, {4, 20}, {-1, 59}},
       {1},
       0,
       60},
      {"and then released in order", 50ms, {{1, 0}, {3, 10}, {4, 20}, {-1, 60}}, {1, 3, 4}, 1, std::nullopt},
      {"a late packet within the wait fills its gap",
       50ms,
       {{1, 0}, {3, 10}, {2, 40}},
       {1, 2, 3},
       0,
       std::nullopt},
      {"a packet after its gap was given up is dropped",
       50ms,
       {{1, 0}, {3, 0}, {-1, 50}, {2, 51}, {4, 52}},
       {1, 3, 4},
       1,
       std::nullopt},
      {"each later gap waits from its own packet's arrival",
       50ms,
       {{1, 0}, {3, 0}, {5, 30}, {-1, 50}},
       {1, 3},
       1,
       80},
      {"the oldest packet beyond a later gap releases both gaps",
       50ms,
       {{1, 0}, {5, 0}, {3, 30}, {-1, 50}},
       {1, 3, 5},
       2,
       std::nullopt},
      {"a packet arriving after the deadline gives the gap up without a timer",
       50ms,
       {{1, 0}, {3, 0}, {4, 70}},
       {1, 3, 4},
       1,
       std::nullopt},
      {"a packet beyond the window releases at once",
       50ms,
       {{1, 0}, {3, 0}, {67, 1}},
       {1, 3, 67},
       64,
       std::nullopt},
      {"the wait is configurable", 5ms, {{1, 0}, {3, 0}, {-1, 4}, {-1, 5}}, {1, 3}, 1, std::nullopt},
      {"zero wait: no packet is held beyond its arrival",
       0ms,
       {{1, 0}, {3, 0}, {-1, 0}},
       {1, 3},
       1,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reorderer r(c.max_wait);
    const Time t0 = std::chrono::steady_clock::now();
    std::vector<rtp::Packet> out;
    std::uint64_t lost = 0;
    for (const auto& step : c.steps) {
      const Time at = t0 + std::chrono::milliseconds(step.at_ms);
      if (step.seq < 0) {
        lost += r.Expire(at, out);
      } else {
        lost += r.Push(Seq(static_cast<std::uint16_t>(step.seq)), at, out);
      }
    }
    EXPECT_EQ(Numbers(out), c.released);
    EXPECT_EQ(lost, c.lost);
    if (c.deadline_ms) {
      EXPECT_EQ(r.Deadline(), t0 + std::chrono::milliseconds(*c.deadline_ms));
    } else {
      EXPECT_FALSE(r.Deadline());
      EXPECT_EQ(r.Held(), 0u);
    }
  }
}

}  // namespace
}  // namespace corvane::media::rtsp
