// Runs the fuzzing entries over seeded random and mutated inputs in every test run, so the
// sanitizer builds exercise them even where libFuzzer is not available.
#include "domain/media/fuzz/media_fuzz.h"

#include <gtest/gtest.h>

#include <random>

#include "domain/media/testdata/captures.h"

namespace corvane::media::fuzz {
namespace {

// Frames a capture's payloads in the fuzzing input's packet form.
std::vector<std::uint8_t> AsInput(const std::vector<rtp::Packet>& packets) {
  std::vector<std::uint8_t> out;
  for (const auto& p : packets) {
    out.push_back(static_cast<std::uint8_t>((p.header.marker ? 1 : 0) | 2));
    out.push_back(static_cast<std::uint8_t>(p.payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(p.payload.size()));
    out.insert(out.end(), p.payload.begin(), p.payload.end());
  }
  return out;
}

TEST(MediaFuzz, MutatedCapturesAndRandomInputs) {
  std::mt19937 rng(42);
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const char* name : {"h264.rtp", "h265.rtp", "aac-generic.rtp", "aac-latm.rtp", "l16.rtp"}) {
    auto packets = testdata::ReadCapture(name);
    packets.resize(std::min<std::size_t>(packets.size(), 40));
    seeds.push_back(AsInput(packets));
  }
  seeds.push_back(testdata::ReadFile("captures.sdp"));
  for (int round = 0; round < 300; ++round) {
    auto input = seeds[static_cast<std::size_t>(round) % seeds.size()];
    const int flips = 1 + static_cast<int>(rng() % 16);
    for (int i = 0; i < flips && !input.empty(); ++i)
      input[rng() % input.size()] ^= static_cast<std::uint8_t>(1 << (rng() % 8));
    if (rng() % 4 == 0 && !input.empty()) input.resize(rng() % input.size());
    FuzzDepacketisers(input);
    FuzzRTPAndRTCP(input);
    FuzzSDP(input);
    std::vector<std::uint8_t> noise(rng() % 2048);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    FuzzDepacketisers(noise);
    FuzzRTPAndRTCP(noise);
    FuzzSDP(noise);
  }
  SUCCEED();
}

}  // namespace
}  // namespace corvane::media::fuzz
