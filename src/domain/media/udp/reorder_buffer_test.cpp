#include "domain/media/udp/reorder_buffer.h"

#include <gtest/gtest.h>

#include <numeric>

namespace corvane::media {
namespace {

struct In {
  std::uint16_t seq;
  std::uint32_t ssrc = 1;
};

struct ReorderCase {
  const char* name;
  std::vector<In> arrivals;
  std::vector<std::uint16_t> delivered;
  std::uint64_t skipped;
  std::uint64_t late;  // dropped as late, net of those delivered after all
  std::size_t held;
  std::vector<std::uint16_t> restarts = {};  // delivered as the first of a new order (checked when given)
};

std::vector<In> Range(std::uint16_t from, std::uint16_t to) {  // inclusive
  std::vector<In> out;
  for (std::uint32_t s = from; s <= to; ++s) out.push_back({static_cast<std::uint16_t>(s)});
  return out;
}

std::vector<std::uint16_t> Seqs(std::uint16_t from, std::uint16_t to) {
  std::vector<std::uint16_t> out;
  for (std::uint32_t s = from; s <= to; ++s) out.push_back(static_cast<std::uint16_t>(s));
  return out;
}

template <typename T>
std::vector<T> Join(std::initializer_list<std::vector<T>> parts) {
  std::vector<T> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<ReorderCase> Cases() {
  return {
      {"in order from 0", {{0}, {1}, {2}}, {0, 1, 2}, 0, 0, 0},
      {"0 2 1", {{0}, {2}, {1}}, {0, 1, 2}, 0, 0, 0},
      // The first packet sets the order: a random first number delivers at once.
      {"first number above 0", {{4000}, {4001}, {4002}}, {4000, 4001, 4002}, 0, 0, 0},
      {"packet 5 lost: given up when eleven are held", Join<In>({Range(0, 4), Range(6, 16)}),
       Join<std::uint16_t>({Seqs(0, 4), Seqs(6, 16)}), 1, 0, 0},
      {"ten held wait for the missing one", Join<In>({Range(0, 4), Range(6, 15)}), Seqs(0, 4), 0, 0, 10},
      {"wrap from 65535 to 0", {{65534}, {65535}, {0}, {1}}, {65534, 65535, 0, 1}, 0, 0, 0},
      {"reordered across the wrap", {{65534}, {0}, {65535}, {1}}, {65534, 65535, 0, 1}, 0, 0, 0},
      {"a packet behind the order is late and dropped", Join<In>({Range(0, 4), Range(6, 16), {{5}}}),
       Join<std::uint16_t>({Seqs(0, 4), Seqs(6, 16)}), 1, 1, 0},
      {"a duplicate of a delivered packet is late", {{7}, {8}, {7}}, {7, 8}, 0, 1, 0},
      {"a duplicate of a held packet replaces it", {{7}, {9}, {9}, {8}}, {7, 8, 9}, 0, 0, 0},
      // A jump far ahead gives up the whole distance in one step.
      {"a jump ahead", Join<In>({{{100}}, Range(30000, 30010)}),
       Join<std::uint16_t>({{100}, Seqs(30000, 30010)}), 29899, 0, 0},
      {"another sender starts the order afresh", {{100}, {101}, {5, 2}, {6, 2}}, {100, 101, 5, 6}, 0, 0, 0},
      {"another sender: the held packets go out first",
       {{100}, {102}, {7, 2}, {8, 2}},
       {100, 102, 7, 8},
       0,
       0,
       0,
       {100, 7}},
      // A sender that restarted with the same SSRC: after a short run of late packets numbered one
      // after another the order follows it, and the run itself is delivered.
      {"a restarted sender whose numbers go back",
       Join<In>({Range(5000, 5100), Range(100, 300)}),
       Join<std::uint16_t>({Seqs(5000, 5100), Seqs(100, 300)}),
       0,
       0,
       0,
       {5000, 100}},
      {"a restart while packets are held: they go out first",
       Join<In>({Range(5000, 5004), Range(5006, 5008), Range(100, 110)}),
       Join<std::uint16_t>({Seqs(5000, 5004), Seqs(5006, 5008), Seqs(100, 110)}),
       0,
       0,
       0,
       {5000, 100}},
      {"a jump of more than half the number space",
       Join<In>({Range(100, 200), Range(40000, 40100)}),
       Join<std::uint16_t>({Seqs(100, 200), Seqs(40000, 40100)}),
       0,
       0,
       0,
       {100, 40000}},
      {"a jump ahead by the limit starts afresh at once",
       Join<In>({Range(0, 4), Range(1005, 1006)}),
       Join<std::uint16_t>({Seqs(0, 4), Seqs(1005, 1006)}),
       1000,
       0,
       0,
       {0, 1005}},
      {"just short of the limit waits for eleven", Join<In>({Range(0, 4), Range(1003, 1004)}), Seqs(0, 4), 0,
       0, 2},
      {"three late in a row are dropped", Join<In>({Range(10, 30), Range(1, 3), {{31}}}), Seqs(10, 31), 0, 3,
       0},
      {"late packets not one after another never take over",
       Join<In>({Range(100, 120), {{5}, {7}, {9}, {11}, {13}}}), Seqs(100, 120), 0, 5, 0},
  };
}

TEST(ReorderBuffer, Table) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    ReorderBuffer b;
    std::vector<std::uint16_t> got, restarts;
    std::uint64_t skipped = 0, late = 0;
    for (const auto& in : c.arrivals) {
      rtp::Packet p;
      p.header.sequence_number = in.seq;
      p.header.ssrc = in.ssrc;
      auto out = b.Push(std::move(p), [&](rtp::Packet&& d, bool restarted) {
        got.push_back(d.header.sequence_number);
        if (restarted) restarts.push_back(d.header.sequence_number);
      });
      skipped += out.skipped;
      late += out.late;
      late -= out.recovered;
      EXPECT_LE(b.Held(), ReorderBuffer::kMaxHeld);
    }
    EXPECT_EQ(got, c.delivered);
    EXPECT_EQ(skipped, c.skipped);
    EXPECT_EQ(late, c.late);
    EXPECT_EQ(b.Held(), c.held);
    if (!c.restarts.empty()) {
      EXPECT_EQ(restarts, c.restarts);
    }
  }
}

TEST(ReorderBuffer, ResetForgetsHeldPacketsAndTheOrder) {
  ReorderBuffer b;
  std::vector<std::uint16_t> got;
  auto deliver = [&](rtp::Packet&& d, bool) { got.push_back(d.header.sequence_number); };
  for (std::uint16_t s : {10, 12, 13}) {
    rtp::Packet p;
    p.header.sequence_number = s;
    b.Push(std::move(p), deliver);
  }
  EXPECT_EQ(b.Held(), 2u);
  b.Reset();
  EXPECT_EQ(b.Held(), 0u);
  EXPECT_FALSE(b.Expected());
  rtp::Packet p;
  p.header.sequence_number = 3;
  b.Push(std::move(p), deliver);
  EXPECT_EQ(got, (std::vector<std::uint16_t>{10, 3}));
}

}  // namespace
}  // namespace corvane::media
