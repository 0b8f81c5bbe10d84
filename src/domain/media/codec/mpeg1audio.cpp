#include "domain/media/codec/mpeg1audio.h"

#include <fmt/format.h>

namespace corvane::media::codec::mpeg1audio {
namespace {

constexpr std::size_t kHeaderSize = 4;

// Bit rates in kbit/s by [MPEG-1 ? 0 : 1][layer - 1][index].
constexpr int kBitRates[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
};
constexpr int kSampleRates[3] = {44100, 48000, 32000};

}  // namespace

base::Result<FrameHeader> ParseFrameHeader(std::span<const std::uint8_t> d) {
  if (d.size() < 4) return base::Fail("MPEG-1/2 audio frame header is truncated");
  if (d[0] != 0xFF || (d[1] & 0xE0) != 0xE0) return base::Fail("invalid MPEG-1/2 audio frame sync");
  const int version = (d[1] >> 3) & 3;  // 0: MPEG-2.5, 2: MPEG-2, 3: MPEG-1
  const int layer_bits = (d[1] >> 1) & 3;
  const int bitrate_index = d[2] >> 4;
  const int rate_index = (d[2] >> 2) & 3;
  const bool padding = (d[2] & 0x02) != 0;
  if (version == 1 || layer_bits == 0 || rate_index == 3 || bitrate_index == 15) {
    return base::Fail("invalid MPEG-1/2 audio frame header");
  }
  if (bitrate_index == 0) return base::Fail("free-format MPEG-1/2 audio is not supported");
  FrameHeader h;
  h.layer = 4 - layer_bits;
  const bool mpeg1 = version == 3;
  const int bitrate = kBitRates[mpeg1 ? 0 : 1][h.layer - 1][bitrate_index] * 1000;
  h.sample_rate = kSampleRates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  switch (h.layer) {
    case 1:
      h.samples = 384;
      h.frame_size = static_cast<std::size_t>((12 * bitrate / h.sample_rate + (padding ? 1 : 0)) * 4);
      break;
    case 2:
      h.samples = 1152;
      h.frame_size = static_cast<std::size_t>(144 * bitrate / h.sample_rate + (padding ? 1 : 0));
      break;
    default:
      h.samples = mpeg1 ? 1152 : 576;
      h.frame_size =
          static_cast<std::size_t>((mpeg1 ? 144 : 72) * bitrate / h.sample_rate + (padding ? 1 : 0));
      break;
  }
  return h;
}

// The first fragment of a frame must hold the frame header.
const std::size_t Encoder::kMinPayloadSize = kHeaderSize + 4;

base::Result<std::vector<rtp::Packet>> Encoder::Encode(const std::vector<Bytes>& frames) {
  const std::size_t max = options_.payload_max_size - kHeaderSize;
  std::vector<rtp::Packet> packets;
  std::vector<std::uint8_t> batch;
  std::uint32_t batch_ts = 0;
  auto flush = [&] {
    if (batch.empty()) return;
    std::vector<std::uint8_t> payload(kHeaderSize, 0);
    payload.insert(payload.end(), batch.begin(), batch.end());
    packets.push_back(numbering_.Make(Bytes(std::move(payload)), false, batch_ts));
    batch.clear();
  };

  std::uint64_t samples_before = 0;
  int sample_rate = 0;
  for (const Bytes& frame : frames) {
    auto h = ParseFrameHeader(frame.span());
    if (!h) return base::Fail(h.error());
    if (sample_rate == 0) sample_rate = h->sample_rate;
    const auto ts =
        static_cast<std::uint32_t>(samples_before * kClockRate / static_cast<std::uint64_t>(sample_rate));
    samples_before += h->samples;

    if (frame.size() > max) {
      flush();
      for (std::size_t off = 0; off < frame.size(); off += max) {
        const std::size_t len = std::min(max, frame.size() - off);
        std::vector<std::uint8_t> payload(kHeaderSize, 0);
        payload[2] = static_cast<std::uint8_t>(off >> 8);
        payload[3] = static_cast<std::uint8_t>(off);
        payload.insert(payload.end(), frame.begin() + off, frame.begin() + off + len);
        packets.push_back(numbering_.Make(Bytes(std::move(payload)), false, ts));
      }
      continue;
    }
    if (batch.size() + frame.size() > max) flush();
    if (batch.empty()) batch_ts = ts;
    batch.insert(batch.end(), frame.begin(), frame.end());
  }
  flush();
  return packets;
}

base::Result<DecodeStatus> Decoder::Decode(const rtp::Packet& packet, std::vector<Bytes>& frames) {
  const Bytes& payload = packet.payload;
  if (payload.size() <= kHeaderSize) return base::Fail("payload is too short");
  const std::size_t offset = (static_cast<std::size_t>(payload[2]) << 8) | payload[3];
  Bytes data = payload.Slice(kHeaderSize);
  const std::uint16_t seq = packet.header.sequence_number;

  if (offset == 0) {
    fragments_.Reset();
    std::vector<Bytes> out;
    std::size_t pos = 0;
    while (pos < data.size()) {
      auto h = ParseFrameHeader(data.span().subspan(pos));
      if (!h) return base::Fail(h.error());
      if (h->frame_size <= data.size() - pos) {
        out.push_back(data.Slice(pos, h->frame_size));
        pos += h->frame_size;
        continue;
      }
      if (pos != 0) return base::Fail("MPEG-1/2 audio frame is truncated");
      // The first fragment of a frame larger than the packet.
      if (auto s = fragments_.Begin(std::move(data), h->frame_size, seq); !s) return base::Fail(s.error());
      return DecodeStatus::kNeedMore;
    }
    frames = std::move(out);
    return DecodeStatus::kComplete;
  }

  return fragments_.Continue(std::move(data), seq, offset == fragments_.Size(), frames);
}

}  // namespace corvane::media::codec::mpeg1audio
