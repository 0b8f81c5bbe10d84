#include "domain/media/udp/elementary_stream.h"

#include <gtest/gtest.h>

#include "domain/media/codec/common.h"
#include "domain/media/stream/test_support.h"

namespace corvane::media {
namespace {

using Raw = std::vector<std::uint8_t>;

std::vector<Raw> ToRaw(const std::vector<Bytes>& nals) {
  std::vector<Raw> out;
  for (const auto& n : nals) out.push_back(n.ToVector());
  return out;
}

Raw Cat(std::initializer_list<Raw> parts) {
  Raw out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Raw k4 = {0, 0, 0, 1};
const Raw k3 = {0, 0, 1};

struct SplitCase {
  const char* name;
  std::vector<Raw> datagrams;
  std::vector<Raw> nals;  // all units out of all datagrams
  std::size_t held;
};

TEST(AnnexBSplitter, Table) {
  const std::vector<SplitCase> cases = {
      {"four-byte code before three-byte one",
       {Cat({{0xAA}, k4, {0xBB}, k4, {0xCC}, k3})},
       {{0xBB}, {0xCC}},
       3},
      {"extra zero stays with the preceding unit",
       {Cat({k3, {0xAA, 0x00}, k4, {0xBB}, k3})},
       {{0xAA, 0x00}, {0xBB}},
       3},
      {"back-to-back codes give no empty unit", {Cat({k3, k3, {0xAA}, k3})}, {{0xAA}}, 3},
      {"a unit cut across datagrams",
       {Cat({k4, {0x65, 1, 2}}), {3, 4}, Cat({{5}, k4, {0x41}})},
       {{0x65, 1, 2, 3, 4, 5}},
       5},
      {"fewer than four bytes wait", {{0, 0, 1}}, {}, 3},
      {"one code only waits", {Cat({k4, {0x67, 1, 2, 3}})}, {}, 8},
      {"code cut in the middle", {Cat({k4, {0x41, 9}, {0, 0}}), Cat({{0, 1}, {0x41}})}, {{0x41, 9}}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnnexBSplitter s(logging::Logger{});
    std::vector<Bytes> got;
    for (const auto& d : c.datagrams) {
      auto nals = s.Push(d);
      got.insert(got.end(), nals.begin(), nals.end());
    }
    EXPECT_EQ(ToRaw(got), c.nals);
    EXPECT_EQ(s.Held(), c.held);
  }
}

TEST(AnnexBSplitter, BytesWithoutStartCodesAreCutBackOnlyPastTheLimit) {
  testing::TestLog log;
  AnnexBSplitter s(log.logger);
  const Raw chunk(65536, 0xFF);
  for (int i = 0; i < 32; ++i) s.Push(chunk);  // exactly 2 MiB: kept whole
  EXPECT_EQ(s.Held(), AnnexBSplitter::kMaxHeld);
  EXPECT_TRUE(log.hook->With("H264 buffer too large, resetting").empty());
  s.Push(Raw{0xFF});
  EXPECT_EQ(s.Held(), AnnexBSplitter::kKeptAfterOverflow);
  EXPECT_EQ(log.hook->With("H264 buffer too large, resetting").size(), 1u);
}

TEST(AnnexBSplitter, CutBackStartsAtAStartCodeInTheKeptTail) {
  AnnexBSplitter s(logging::Logger{});
  Raw big(AnnexBSplitter::kMaxHeld, 0xFF);
  const std::size_t code_at = big.size() - 1000;
  big[code_at] = 0;
  big[code_at + 1] = 0;
  big[code_at + 2] = 1;
  s.Push(Raw{0xFF});
  s.Push(big);
  EXPECT_EQ(s.Held(), 1000u);
}

TEST(AnnexBSplitter, FoundUnitsAreLoggedWithTheirSize) {
  testing::TestLog log;
  AnnexBSplitter s(log.logger);
  Raw idr(1500, 0x11);
  idr[0] = 0x65;
  s.Push(Cat({k4, {0x67, 1}, k4, {0x68, 2}, k4, idr, k4}));
  auto found = log.hook->With("Found IDR frame");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].level, logging::Level::kInfo);
  EXPECT_EQ(found[0].fields.at("size").Text(), "1500");
  EXPECT_EQ(log.hook->With("Found SPS NAL unit").size(), 1u);
  EXPECT_EQ(log.hook->With("Found PPS NAL unit").size(), 1u);
}

const Raw kSPS = {0x67, 0x42, 0x00, 0x1f};
const Raw kPPS = {0x68, 0xce, 0x3c, 0x80};
const Raw kIDR = {0x65, 0x88, 0x84};
const Raw kSlice = {0x41, 0x9a, 0x02};
const Raw kSEI = {0x06, 0x05, 0x01};
const Raw kAUD = {0x09, 0xf0};

// An H.264 slice whose header begins with first_mb_in_slice = `first_mb` (ue(v)).
Raw Slice(std::uint8_t header, std::uint32_t first_mb) {
  const std::uint64_t v = std::uint64_t{first_mb} + 1;
  int n = 0;
  while ((v >> (n + 1)) != 0) ++n;
  Raw out(1 + (2 * n + 1 + 8) / 8 + 2, 0);
  out[0] = header;
  codec::BitWriter w(std::span<std::uint8_t>(out).subspan(1));
  w.Write(0, n);
  w.Write(static_cast<std::uint32_t>(v), n + 1);
  w.Write(1, 1);  // the rest of the header, then a stop bit
  out.back() = 0x5a;
  return out;
}

struct GatherCase {
  const char* name;
  format::Kind kind;
  std::vector<Raw> datagrams;
  std::vector<std::vector<Raw>> units;
  bool params_set;
  bool flush = false;  // the stream ends after the datagrams
};

std::vector<GatherCase> GatherCases() {
  const Raw vps = {0x40, 0x01, 0x0c}, sps = {0x42, 0x01, 0x01}, pps = {0x44, 0x01, 0xc1};
  const Raw irap = {0x26, 0x01, 0xaf}, trail = {0x02, 0x01, 0xd0}, sei = {0x4e, 0x01, 0x05},
            aud = {0x46, 0x01};
  const Raw irap_more = {0x26, 0x01, 0x2f}, trail_more = {0x02, 0x01, 0x50};  // not the first segment
  const Raw idr0 = Slice(0x65, 0), idr40 = Slice(0x65, 40), idr80 = Slice(0x65, 80);
  const Raw p0 = Slice(0x41, 0), p40 = Slice(0x41, 40), p80 = Slice(0x41, 80);
  return {
      {"a picture of three slices is one access unit",
       format::Kind::kH264,
       {Cat({k4, kAUD, k4, kSPS, k4, kPPS, k4, idr0, k4, idr40, k4, idr80, k4, kAUD}),
        Cat({k4, p0, k3, p40, k4, p80, k4, kAUD})},
       {{kSPS, kPPS, idr0, idr40, idr80}, {p0, p40, p80}},
       true},
      {"without delimiters a picture ends at the next first slice",
       format::Kind::kH264,
       {Cat({k4, kSPS, k4, kPPS, k4, idr0, k4, idr40, k4, p0, k4, p40, k4, p0})},
       {{kSPS, kPPS, idr0, idr40}, {p0, p40}},
       true},
      {"a picture is complete once the next one's first bytes tell",
       format::Kind::kH264,
       {Cat({k4, p0, k4, p40}), Cat({k4, {0x41}}), {p0.begin() + 1, p0.end()}},
       {{p0, p40}},
       false},
      {"a slice not after the previous one begins a picture (its first slice was lost)",
       format::Kind::kH264,
       {Cat({k4, p0, k4, p40, k4, p40, k4, kAUD})},
       {{p0, p40}, {p40}},
       false},
      {"an IDR slice after non-IDR ones begins a picture",
       format::Kind::kH264,
       {Cat({k4, p0, k4, idr40, k4, kSEI})},
       {{p0}, {idr40}},
       false},
      {"a slice cut too short to read goes with its picture",
       format::Kind::kH264,
       {Cat({k4, p0, k4, {0x41}, k4, kAUD})},
       {{p0, {0x41}}},
       false},
      {"the end of the stream hands on the last picture with its waiting unit",
       format::Kind::kH264,
       {Cat({k4, kSPS, k4, kPPS, k4, idr0, k4, idr40, {0x00, 0x00}})},
       {{kSPS, kPPS, idr0, idr40}},
       true,
       true},
      {"H.265: slice segments of one picture are one access unit",
       format::Kind::kH265,
       {Cat({k4, aud, k4, vps, k4, sps, k4, pps, k4, irap, k4, irap_more, k4, aud}),
        Cat({k4, trail, k4, trail_more, k4, trail})},
       {{vps, sps, pps, irap, irap_more}, {trail, trail_more}},
       true},
      {"parameter sets and the start of a key frame: the unit waits for the next code",
       format::Kind::kH264,
       {Cat({k4, kSPS, k4, kPPS, k4, kIDR})},
       {},
       true},
      {"key frame gets the parameter sets in front",
       format::Kind::kH264,
       {Cat({k4, kSPS, k4, kPPS, k4, kIDR}), Cat({k4, kSlice, k4, kAUD})},
       {{kSPS, kPPS, kIDR}, {kSlice}},
       true},
      {"key frame before any parameter set",
       format::Kind::kH264,
       {Cat({k4, kIDR, k4, kAUD})},
       {{kIDR}},
       false},
      {"SEI and delimiters never reach the stream",
       format::Kind::kH264,
       {Cat({k4, kAUD, k4, kSEI, k4, kSlice, k3, kAUD})},
       {{kSlice}},
       false},
      {"an SPS alone leaves the format as it was", format::Kind::kH264, {Cat({k4, kSPS, k4})}, {}, false},
      {"H.265 cut at arbitrary places is gathered like H.264",
       format::Kind::kH265,
       {Cat({k4, aud, k4, vps, k4, sps, k4}), Cat({pps, k4, sei, k4, {0x26}}),
        Cat({{0x01, 0xaf}, k4, trail, k4, aud})},
       {{vps, sps, pps, irap}, {trail}},
       true},
  };
}

TEST(AccessUnitGatherer, Table) {
  for (const auto& c : GatherCases()) {
    SCOPED_TRACE(c.name);
    AccessUnitGatherer g(logging::Logger{}, c.kind);
    std::shared_ptr<format::Format> f;
    if (c.kind == format::Kind::kH264) {
      f = std::make_shared<format::H264>();
    } else {
      f = std::make_shared<format::H265>();
    }
    std::vector<std::vector<Raw>> got;
    for (const auto& d : c.datagrams) {
      for (const auto& au : g.Push(d, f.get())) got.push_back(ToRaw(au));
    }
    if (c.flush) {
      for (const auto& au : g.Flush(f.get())) got.push_back(ToRaw(au));
      EXPECT_FALSE(g.Pending());
    }
    EXPECT_EQ(got, c.units);
    if (auto* h = dynamic_cast<format::H264*>(f.get())) {
      const auto p = h->SafeParams();
      EXPECT_EQ(!p.sps.empty(), c.params_set);
      if (c.params_set) {
        EXPECT_EQ(p.sps.ToVector(), kSPS);
        EXPECT_EQ(p.pps.ToVector(), kPPS);
      }
    } else {
      auto* h5 = dynamic_cast<format::H265*>(f.get());
      EXPECT_EQ(!h5->SafeParams().vps.empty(), c.params_set);
    }
  }
}

TEST(AccessUnitGatherer, APictureBeyondTheBoundIsHandedOnInPieces) {
  AccessUnitGatherer g(logging::Logger{}, format::Kind::kH264);
  std::vector<std::size_t> sizes;
  for (std::uint32_t mb = 0; mb < AccessUnitGatherer::kMaxUnits + 44; ++mb) {
    for (const auto& au : g.Push(Cat({k4, Slice(0x41, mb)}), nullptr)) sizes.push_back(au.size());
  }
  for (const auto& au : g.Flush(nullptr)) sizes.push_back(au.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{AccessUnitGatherer::kMaxUnits, 44}));
}

TEST(AccessUnitGatherer, FlushDropsBytesWithoutAStartCode) {
  AccessUnitGatherer g(logging::Logger{}, format::Kind::kH264);
  EXPECT_TRUE(g.Push(Raw{1, 2, 3, 4, 5}, nullptr).empty());
  EXPECT_TRUE(g.Pending());
  EXPECT_TRUE(g.Flush(nullptr).empty());
  EXPECT_FALSE(g.Pending());
  EXPECT_EQ(g.Held(), 0u);
}

TEST(ArrivalTime, NinetyKilohertzSinceTheEpochWithoutOverflow) {
  // Today's nanoseconds times 9 no longer fit in 64 bits; the result must still be exact.
  const base::SystemTime now{std::chrono::nanoseconds(1'797'000'000'123'456'789)};
  __extension__ typedef __int128 Wide;
  const Wide ns = 1'797'000'000'123'456'789;
  const ArrivalTime t = ArrivalTimeAt(now);
  EXPECT_EQ(t.pts, static_cast<std::int64_t>(ns * 9 / 100'000));
  EXPECT_EQ(t.ntp, now);
  EXPECT_EQ(ArrivalTimeAt(now + std::chrono::seconds(1)).pts - t.pts, 90'000);
  EXPECT_EQ(ArrivalTimeAt(base::SystemTime{}).pts, 0);
}

TEST(StartCodes, StripOneLeadingCode) {
  const Raw four = Cat({k4, {7}});
  auto f = StripStartCode(four);
  EXPECT_EQ(Raw(f.begin(), f.end()), Raw{7});
  const Raw three = Cat({k3, {7, 0, 0, 1}});
  auto s = StripStartCode(three);
  EXPECT_EQ(Raw(s.begin(), s.end()), (Raw{7, 0, 0, 1}));
  const Raw none = {1, 2, 3};
  EXPECT_EQ(StripStartCode(none).size(), 3u);
  EXPECT_TRUE(BeginsWithStartCode(k3));
  EXPECT_FALSE(BeginsWithStartCode(none));
}

}  // namespace
}  // namespace corvane::media
