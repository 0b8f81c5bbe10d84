// A short, deterministic run of the fuzzing entry over mutated fixtures, under the sanitizers.
#include <gtest/gtest.h>

#include "domain/media/codec/depacketiser_fuzz.h"
#include "domain/media/codec/payload_test_support.h"

namespace corvane::media::codec {
namespace {

std::vector<std::uint8_t> Records(const std::vector<rtp::Packet>& packets) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    out.push_back(static_cast<std::uint8_t>((packets[i].header.marker ? 1 : 0) | (i == 0 ? 0 : 2)));
    out.push_back(static_cast<std::uint8_t>(packets[i].payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(packets[i].payload.size()));
    out.insert(out.end(), packets[i].payload.begin(), packets[i].payload.end());
  }
  return out;
}

TEST(PayloadFormatFuzz, MutatedFixturesAreHandled) {
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const char* name :
       {"vp8.rtp", "vp9.rtp", "mpeg4video.rtp", "mjpeg.rtp", "mpeg2video.rtp", "mpeg1audio.rtp", "ac3.rtp"}) {
    seeds.push_back(Records(testing::ReadPacketFixture(name)));
  }
  std::mt19937 rng(13);
  for (int round = 0; round < 1500; ++round) {
    std::vector<std::uint8_t> input = seeds[static_cast<std::size_t>(round) % seeds.size()];
    const int edits = 1 + round % 8;
    for (int e = 0; e < edits && !input.empty(); ++e) {
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, input.size() - 1)(rng);
      switch (rng() % 4) {
        case 0:
          input[at] = static_cast<std::uint8_t>(rng());
          break;
        case 1:
          input[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          break;
        case 2:
          input.resize(at);
          break;
        default:
          input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
          break;
      }
    }
    FuzzPayloadFormats(input);
  }
  for (int round = 0; round < 300; ++round) {
    const Bytes noise = testing::RandomBytes(rng, rng() % 4000);
    FuzzPayloadFormats(noise.span());
  }
}

}  // namespace
}  // namespace corvane::media::codec
