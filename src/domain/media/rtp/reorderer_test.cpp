// Reordering by count (a plain socket) and by time (a session's media): order restored, repeats
// and late packets dropped, gaps given up when too many are held, when they were waited on long
// enough or when a packet falls far ahead, and senders that started over followed. Time is passed
// in, so no test sleeps.
#include "domain/media/rtp/reorderer.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::media::rtp {
namespace {

using namespace std::chrono_literals;
using Time = Reorderer::Time;

struct Step {
  int seq;  // -1: Expire instead of a packet
  std::uint32_t ssrc = 1;
  int at_ms = 0;
};

// A packet that arrives at `ms`, and an Expire at `ms`.
Step At(int seq, int ms) { return {seq, 1, ms}; }
Step ExpireAt(int ms) { return {-1, 1, ms}; }

std::vector<Step> Range(int from, int to) {  // inclusive
  std::vector<Step> out;
  for (int s = from; s <= to; ++s) out.push_back({s});
  return out;
}

std::vector<std::uint16_t> Seqs(int from, int to) {
  std::vector<std::uint16_t> out;
  for (int s = from; s <= to; ++s) out.push_back(static_cast<std::uint16_t>(s));
  return out;
}

// Packets 0..n-1 sent every `interval_ms` and each delayed by 0 to `jitter_ms` (a fixed sequence),
// in the order they arrive.
std::vector<Step> Jittered(int n, int interval_ms, int jitter_ms) {
  std::vector<Step> out;
  std::uint32_t random = 12345;
  for (int s = 0; s < n; ++s) {
    random = random * 1103515245u + 12345u;
    // The first comes first, so that it starts the order.
    const int delay =
        s == 0 ? 0 : static_cast<int>((random >> 8) % static_cast<std::uint32_t>(jitter_ms + 1));
    out.push_back(At(s, s * interval_ms + delay));
  }
  std::stable_sort(out.begin(), out.end(), [](const Step& a, const Step& b) { return a.at_ms < b.at_ms; });
  return out;
}

template <typename T>
std::vector<T> Join(std::initializer_list<std::vector<T>> parts) {
  std::vector<T> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct ReorderCase {
  std::string name;
  ReorderOptions options;
  std::vector<Step> steps;
  std::vector<std::uint16_t> delivered;
  std::uint64_t skipped;
  std::uint64_t late;  // dropped as late, net of those delivered after all
  std::size_t held;
  std::vector<std::uint16_t> restarts = {};  // delivered as the first of a new order (checked when given)
  std::optional<int> deadline_ms = {};       // after the last step
};

std::vector<ReorderCase> Cases() {
  const ReorderOptions count = Reorderer::ByCount();
  const ReorderOptions time = Reorderer::ByTime(50ms);
  const ReorderOptions adaptive = Reorderer::ByTime();
  ReorderOptions renewing = Reorderer::ByTime();
  renewing.restart_on_new_ssrc = true;
  constexpr int kW = Reorderer::kWindow;
  // A link known for two periods without lateness: the shortest wait, 50 ms. Packet 3 is late.
  const std::vector<Step> settled = {At(1, 0), At(2, 20000), At(4, 20000)};
  const std::vector<Step> wrap = {{65534}, {0}, {65535}, {1}, {1}, {65533}};
  return {
      // By count.
      {"in order from 0", count, {{0}, {1}, {2}}, {0, 1, 2}, 0, 0, 0},
      {"0 2 1", count, {{0}, {2}, {1}}, {0, 1, 2}, 0, 0, 0},
      // The first packet sets the order: a random first number delivers at once.
      {"first number above 0", count, {{4000}, {4001}, {4002}}, {4000, 4001, 4002}, 0, 0, 0},
      {"packet 5 lost: given up when eleven are held", count, Join<Step>({Range(0, 4), Range(6, 16)}),
       Join<std::uint16_t>({Seqs(0, 4), Seqs(6, 16)}), 1, 0, 0},
      {"ten held wait for the missing one", count, Join<Step>({Range(0, 4), Range(6, 15)}), Seqs(0, 4), 0, 0,
       10},
      {"wrap from 65535 to 0", count, {{65534}, {65535}, {0}, {1}}, {65534, 65535, 0, 1}, 0, 0, 0},
      {"reordered across the wrap", count, {{65534}, {0}, {65535}, {1}}, {65534, 65535, 0, 1}, 0, 0, 0},
      {"a packet behind the order is late and dropped", count, Join<Step>({Range(0, 4), Range(6, 16), {{5}}}),
       Join<std::uint16_t>({Seqs(0, 4), Seqs(6, 16)}), 1, 1, 0},
      {"a duplicate of a delivered packet is late", count, {{7}, {8}, {7}}, {7, 8}, 0, 1, 0},
      {"a duplicate of a held packet replaces it", count, {{7}, {9}, {9}, {8}}, {7, 8, 9}, 0, 0, 0},
      // A jump far ahead gives up the whole distance in one step.
      {"a jump ahead", count, Join<Step>({{{100}}, Range(30000, 30010)}),
       Join<std::uint16_t>({{100}, Seqs(30000, 30010)}), 29899, 0, 0},
      {"another sender starts the order afresh",
       count,
       {{100}, {101}, {5, 2}, {6, 2}},
       {100, 101, 5, 6},
       0,
       0,
       0},
      {"another sender: the held packets go out first",
       count,
       {{100}, {102}, {7, 2}, {8, 2}},
       {100, 102, 7, 8},
       0,
       0,
       0,
       {100, 7}},
      // A sender that restarted with the same SSRC: after a short run of late packets numbered one
      // after another the order follows it, and the run itself is delivered.
      {"a restarted sender whose numbers go back",
       count,
       Join<Step>({Range(5000, 5100), Range(100, 300)}),
       Join<std::uint16_t>({Seqs(5000, 5100), Seqs(100, 300)}),
       0,
       0,
       0,
       {5000, 100}},
      {"a restart while packets are held: they go out first",
       count,
       Join<Step>({Range(5000, 5004), Range(5006, 5008), Range(100, 110)}),
       Join<std::uint16_t>({Seqs(5000, 5004), Seqs(5006, 5008), Seqs(100, 110)}),
       0,
       0,
       0,
       {5000, 100}},
      {"a jump of more than half the number space",
       count,
       Join<Step>({Range(100, 200), Range(40000, 40100)}),
       Join<std::uint16_t>({Seqs(100, 200), Seqs(40000, 40100)}),
       0,
       0,
       0,
       {100, 40000}},
      {"a jump ahead by the limit starts afresh at once",
       count,
       Join<Step>({Range(0, 4), Range(1005, 1006)}),
       Join<std::uint16_t>({Seqs(0, 4), Seqs(1005, 1006)}),
       1000,
       0,
       0,
       {0, 1005}},
      {"just short of the limit waits for eleven", count, Join<Step>({Range(0, 4), Range(1003, 1004)}),
       Seqs(0, 4), 0, 0, 2},
      {"three late in a row are dropped", count, Join<Step>({Range(10, 30), Range(1, 3), {{31}}}),
       Seqs(10, 31), 0, 3, 0},
      {"late packets not one after another never take over", count,
       Join<Step>({Range(100, 120), {{5}, {7}, {9}, {11}, {13}}}), Seqs(100, 120), 0, 5, 0},
      {"no time limit: a gap waits however long", count, {At(1, 0), At(3, 0), ExpireAt(60000)}, {1}, 0, 0, 1},

      // By time, every packet arriving at once: only the window decides.
      {"repeats and packets behind the order are dropped", time, wrap, {65534, 65535, 0, 1}, 0, 2, 0},
      // 2 never comes: after a window's worth of later packets, all are released and 1 is lost.
      {"a packet beyond the window gives the gap up", time, Join<Step>({wrap, Range(3, kW + 2)}),
       Join<std::uint16_t>({{65534, 65535, 0, 1}, Seqs(3, kW + 2)}), 1, 2, 0},
      // A sender that starts over far behind is followed, not ignored.
      {"a packet far behind is a sender that started over",
       time,
       Join<Step>({wrap, Range(3, kW + 2), Range(0, 1)}),
       Join<std::uint16_t>({{65534, 65535, 0, 1}, Seqs(3, kW + 2), Seqs(0, 1)}),
       1,
       2,
       0,
       {65534, kW + 2, 0}},
      {"another SSRC keeps the order", time, {{100}, {102}, {101, 2}}, {100, 101, 102}, 0, 0, 0, {100}},

      // By time, measured from the oldest held packet.
      {"a gap is given up once its next packet has waited 50 ms",
       time,
       {At(1, 0), At(3, 10), At(4, 20), ExpireAt(59)},
       {1},
       0,
       0,
       2,
       {},
       60},
      {"and then released in order",
       time,
       {At(1, 0), At(3, 10), At(4, 20), ExpireAt(60)},
       {1, 3, 4},
       1,
       0,
       0},
      {"a late packet within the wait fills its gap",
       time,
       {At(1, 0), At(3, 10), At(2, 40)},
       {1, 2, 3},
       0,
       0,
       0},
      {"a packet after its gap was given up is dropped",
       time,
       {At(1, 0), At(3, 0), ExpireAt(50), At(2, 51), At(4, 52)},
       {1, 3, 4},
       1,
       1,
       0},
      {"each later gap waits from its own packet's arrival",
       time,
       {At(1, 0), At(3, 0), At(5, 30), ExpireAt(50)},
       {1, 3},
       1,
       0,
       1,
       {},
       80},
      {"the oldest packet beyond a later gap releases both gaps",
       time,
       {At(1, 0), At(5, 0), At(3, 30), ExpireAt(50)},
       {1, 3, 5},
       2,
       0,
       0},
      {"a repeat of a held packet keeps its wait",
       time,
       {At(1, 0), At(3, 0), At(3, 40), ExpireAt(50)},
       {1, 3},
       1,
       0,
       0},
      {"a packet arriving after the deadline gives the gap up without a timer",
       time,
       {At(1, 0), At(3, 0), At(4, 70)},
       {1, 3, 4},
       1,
       0,
       0},
      {"a packet beyond the window releases at once",
       time,
       {At(1, 0), At(3, 0), At(kW + 3, 1)},
       {1, 3, kW + 3},
       kW,
       0,
       0},
      {"the wait is configurable",
       Reorderer::ByTime(5ms),
       {At(1, 0), At(3, 0), ExpireAt(4), ExpireAt(5)},
       {1, 3},
       1,
       0,
       0},
      {"zero wait: no packet is held beyond its arrival",
       Reorderer::ByTime(0ms),
       {At(1, 0), At(3, 0), ExpireAt(0)},
       {1, 3},
       1,
       0,
       0},

      // By time, the wait adapting to the link.
      {"a clean link: no packet is held", adaptive, {At(1, 0), At(2, 1), At(3, 2)}, {1, 2, 3}, 0, 0, 0},
      // A new order waits 200 ms at first, falling to the shortest wait over 2 s, unless lateness
      // is measured meanwhile.
      {"a new order waits 200 ms at first", adaptive, {At(1, 0), At(3, 0)}, {1}, 0, 0, 1, {}, 200},
      {"less as time passes", adaptive, {At(1, 0), At(3, 0), ExpireAt(100)}, {1}, 0, 0, 1, {}, 190},
      {"its gap is given up then", adaptive, {At(1, 0), At(3, 0), ExpireAt(200)}, {1, 3}, 1, 0, 0},
      {"after 1 s of a clean link 100 ms",
       adaptive,
       {At(1, 0), At(2, 1000), At(4, 1000)},
       {1, 2},
       0,
       0,
       1,
       {},
       1100},
      {"after 2 s the shortest", adaptive, {At(1, 0), At(2, 2000), At(4, 2000)}, {1, 2}, 0, 0, 1, {}, 2050},
      {"a lateness at the start raises the wait at once",
       adaptive,
       {At(1, 0), At(3, 0), At(2, 150), At(5, 160)},
       {1, 2, 3},
       0,
       0,
       1,
       {},
       385},
      {"another sender starts low again",
       renewing,
       {At(1, 0), At(3, 0), At(2, 300), {100, 2, 5000}, {102, 2, 5000}},
       {1, 3, 100},
       1,
       1,
       1,
       {},
       5200},
      {"after two periods without lateness the shortest", adaptive, settled, {1, 2}, 0, 0, 1, {}, 20050},
      {"a packet that fills its gap in time is measured",
       adaptive,
       Join<Step>({settled, {At(3, 20048), At(6, 20100)}}),
       {1, 2, 3, 4},
       0,
       0,
       1,
       {},
       20172},
      {"a packet after its gap was given up raises the wait",
       adaptive,
       Join<Step>({settled, {ExpireAt(20050), At(3, 20160), At(6, 20200)}}),
       {1, 2, 4},
       1,
       1,
       1,
       {},
       20440},
      {"the wait stays within the longest",
       adaptive,
       Join<Step>({settled, {ExpireAt(20050), At(3, 21000), At(6, 21000)}}),
       {1, 2, 4},
       1,
       1,
       1,
       {},
       21400},
      {"a lateness counts through the next period",
       adaptive,
       Join<Step>({settled, {ExpireAt(20050), At(3, 20160), At(5, 39000), At(7, 39000)}}),
       {1, 2, 4, 5},
       1,
       1,
       1,
       {},
       39240},
      {"and is forgotten after it",
       adaptive,
       Join<Step>({settled, {ExpireAt(20050), At(3, 20160), At(5, 40000), At(7, 40000)}}),
       {1, 2, 4, 5},
       1,
       1,
       1,
       {},
       40050},

      // A plain socket: waits by time like a session's media, and follows a sender that started over.
      {"a socket's gap waits the start's wait",
       Reorderer::ForSocket(),
       {At(1, 0), At(3, 0), ExpireAt(200)},
       {1, 3},
       1,
       0,
       0},
      {"a socket's other sender starts afresh",
       Reorderer::ForSocket(),
       {{100}, {102}, {7, 2}, {8, 2}},
       {100, 102, 7, 8},
       0,
       0,
       0,
       {100, 7}},
      {"a socket's sender whose numbers go back is followed after a run",
       Reorderer::ForSocket(),
       Join<Step>({Range(5000, 5100), Range(100, 300)}),
       Join<std::uint16_t>({Seqs(5000, 5100), Seqs(100, 300)}),
       0,
       0,
       0,
       {5000, 100}},
  };
}

TEST(Reorderer, Table) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    Reorderer r(c.options);
    const Time t0 = std::chrono::steady_clock::now();
    std::vector<std::uint16_t> got, restarts;
    std::uint64_t skipped = 0, late = 0;
    const Reorderer::Deliver deliver = [&](Packet&& d, bool restarted) {
      got.push_back(d.header.sequence_number);
      if (restarted) restarts.push_back(d.header.sequence_number);
    };
    for (const auto& step : c.steps) {
      const Time at = t0 + std::chrono::milliseconds(step.at_ms);
      Reorderer::Outcome out;
      if (step.seq < 0) {
        out = r.Expire(at, deliver);
      } else {
        Packet p;
        p.header.sequence_number = static_cast<std::uint16_t>(step.seq);
        p.header.ssrc = step.ssrc;
        out = r.Push(std::move(p), at, deliver);
      }
      skipped += out.skipped;
      late += out.late;
      late -= out.recovered;
      EXPECT_LE(r.Held(), c.options.max_held);
    }
    EXPECT_EQ(got, c.delivered);
    EXPECT_EQ(skipped, c.skipped);
    EXPECT_EQ(late, c.late);
    EXPECT_EQ(r.Held(), c.held);
    if (!c.restarts.empty()) {
      EXPECT_EQ(restarts, c.restarts);
    }
    if (c.deadline_ms) {
      EXPECT_EQ(r.Deadline(), t0 + std::chrono::milliseconds(*c.deadline_ms));
    } else {
      EXPECT_FALSE(r.Deadline());
    }
  }
}

// 40 s of 100 packets a second through a link that delays each by up to the jitter: with the
// adapted wait every packet goes out in order and none is lost; the wait stays within its bounds
// and a clean link holds nothing. A fixed 50 ms wait gives packets up that came.
TEST(Reorderer, JitterAloneLosesNothing) {
  struct Case {
    std::string name;
    ReorderOptions options;
    int jitter_ms;
    bool loses;
    int longest_wait_ms;  // the wait at the end, at most
  };
  const std::vector<Case> cases = {
      {"no jitter", Reorderer::ByTime(), 0, false, 50},
      {"0-50 ms", Reorderer::ByTime(), 50, false, 75},
      {"0-200 ms", Reorderer::ByTime(), 200, false, 300},
      {"0-200 ms with a fixed 50 ms wait", Reorderer::ByTime(50ms), 200, true, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reorderer r(c.options);
    const Time t0 = std::chrono::steady_clock::now();
    std::vector<std::uint16_t> got;
    std::uint64_t skipped = 0;
    std::size_t held = 0;
    const Reorderer::Deliver deliver = [&](Packet&& d, bool) { got.push_back(d.header.sequence_number); };
    for (const auto& step : Jittered(4000, 10, c.jitter_ms)) {
      Packet p;
      p.header.sequence_number = static_cast<std::uint16_t>(step.seq);
      skipped += r.Push(std::move(p), t0 + std::chrono::milliseconds(step.at_ms), deliver).skipped;
      held = std::max(held, r.Held());
    }
    EXPECT_EQ(skipped > 0, c.loses) << skipped;
    if (!c.loses) {
      EXPECT_EQ(got, Seqs(0, 3999));
    }
    EXPECT_LE(r.Wait(), std::chrono::milliseconds(c.longest_wait_ms));
    EXPECT_GE(r.Wait(), Reorderer::kMinWait);
    if (c.jitter_ms == 0) {
      EXPECT_EQ(held, 0u);
    }
  }
}

TEST(Reorderer, ResetForgetsHeldPacketsAndTheOrder) {
  Reorderer b(Reorderer::ByCount());
  std::vector<std::uint16_t> got;
  auto deliver = [&](Packet&& d, bool) { got.push_back(d.header.sequence_number); };
  for (std::uint16_t s : {10, 12, 13}) {
    Packet p;
    p.header.sequence_number = s;
    b.Push(std::move(p), Time{}, deliver);
  }
  EXPECT_EQ(b.Held(), 2u);
  b.Reset();
  EXPECT_EQ(b.Held(), 0u);
  EXPECT_FALSE(b.Expected());
  Packet p;
  p.header.sequence_number = 3;
  b.Push(std::move(p), Time{}, deliver);
  EXPECT_EQ(got, (std::vector<std::uint16_t>{10, 3}));
}

// What a receiver may ask the sender for again: the numbers not come before held packets, nearest
// first, each with the arrival of the packet after it; none once they came or were given up.
TEST(Reorderer, MissingNumbersAreThoseBeforeHeldPacketsWithTheArrivalAfterThem) {
  Reorderer r(Reorderer::ByTime(100ms));
  auto none = [](Packet&&, bool) {};
  auto push = [&](int seq, int ms) {
    Packet p;
    p.header.sequence_number = static_cast<std::uint16_t>(seq);
    r.Push(std::move(p), Time{} + std::chrono::milliseconds(ms), none);
  };
  using Pairs = std::vector<std::pair<int, int>>;  // (number, since ms)
  auto missing = [&](std::size_t max) {
    std::vector<Reorderer::Missing> out;
    r.MissingNumbers(max, out);
    Pairs got;
    for (const auto& m : out)
      got.emplace_back(m.seq,
                       std::chrono::duration_cast<std::chrono::milliseconds>(m.since - Time{}).count());
    return got;
  };
  push(65533, 0);
  EXPECT_EQ(missing(8), Pairs{});
  push(65536 + 1, 10);  // 65534, 65535 and 0 missing, across the wrap
  push(65536 + 4, 20);  // 2, 3 missing
  EXPECT_EQ(missing(8), (Pairs{{65534, 10}, {65535, 10}, {0, 10}, {2, 20}, {3, 20}}));
  EXPECT_EQ(missing(2), (Pairs{{65534, 10}, {65535, 10}}));
  push(0, 30);
  push(65534, 31);
  EXPECT_EQ(missing(8), (Pairs{{65535, 30}, {2, 20}, {3, 20}}));
  r.Expire(Time{} + 115ms, none);  // 65535 given up; 2 and 3 wait on
  EXPECT_EQ(missing(8), (Pairs{{2, 20}, {3, 20}}));
  r.Expire(Time{} + 125ms, none);
  EXPECT_EQ(missing(8), Pairs{});
}

// The first skipped number and the restart point that the UDP source logs.
TEST(Reorderer, OutcomeNamesWhereNumbersWereGivenUpAndWhereTheOrderRestarted) {
  Reorderer r(Reorderer::ByCount());
  auto none = [](Packet&&, bool) {};
  auto push = [&](int seq) {
    Packet p;
    p.header.sequence_number = static_cast<std::uint16_t>(seq);
    return r.Push(std::move(p), Time{}, none);
  };
  for (int s = 0; s <= 4; ++s) push(s);
  for (int s = 7; s <= 16; ++s) push(s);  // 5 and 6 missing, ten held
  auto out = push(17);
  EXPECT_EQ(out.skipped, 2u);
  EXPECT_EQ(out.first_skipped, 5);
  EXPECT_FALSE(out.resynced);
  out = push(2000);
  EXPECT_TRUE(out.resynced);
  EXPECT_EQ(out.resynced_at, 2000);
  EXPECT_EQ(out.skipped, 2000u - 18u);
  EXPECT_EQ(out.first_skipped, 18);
}

}  // namespace
}  // namespace corvane::media::rtp
