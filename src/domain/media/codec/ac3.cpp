#include "domain/media/codec/ac3.h"

#include <fmt/format.h>

namespace corvane::media::codec::ac3 {
namespace {

constexpr std::size_t kHeaderSize = 2;

enum FrameType : std::uint8_t {
  kWholeFrames = 0,
  kInitialFragmentMost = 1,  // holds at least 5/8 of the frame
  kInitialFragment = 2,
  kFragment = 3,
};

// Nominal bit rates in kbit/s, by frmsizecod / 2.
constexpr int kBitRates[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                               192, 224, 256, 320, 384, 448, 512, 576, 640};
constexpr int kSampleRates[3] = {48000, 44100, 32000};

}  // namespace

base::Result<FrameHeader> ParseFrameHeader(std::span<const std::uint8_t> d) {
  if (d.size() < 6) return base::Fail("AC-3 frame header is truncated");
  if (d[0] != 0x0B || d[1] != 0x77) return base::Fail("invalid AC-3 sync word");
  const int fscod = d[4] >> 6;
  const int frmsizecod = d[4] & 0x3F;
  const int bsid = d[5] >> 3;
  if (fscod == 3 || frmsizecod >= 38 || bsid > 10) return base::Fail("invalid AC-3 frame header");
  FrameHeader h;
  h.sample_rate = kSampleRates[fscod];
  const int bitrate = kBitRates[frmsizecod / 2];
  // Frame size in 16-bit words: 1536 samples at the nominal bit rate; at 44.1 kHz the odd codes
  // carry one more word.
  std::size_t words = 0;
  switch (fscod) {
    case 0:
      words = static_cast<std::size_t>(bitrate * 2);
      break;
    case 1:
      words = static_cast<std::size_t>(bitrate * 1000 * 96 / 44100 + (frmsizecod & 1));
      break;
    default:
      words = static_cast<std::size_t>(bitrate * 3);
      break;
  }
  h.frame_size = words * 2;
  return h;
}

const std::size_t Encoder::kMinPayloadSize = kHeaderSize + 16;

base::Result<std::vector<rtp::Packet>> Encoder::Encode(const std::vector<Bytes>& frames) {
  const std::size_t max = options_.payload_max_size - kHeaderSize;
  std::vector<rtp::Packet> packets;
  std::vector<std::uint8_t> batch;
  std::size_t batch_count = 0;
  std::uint32_t batch_ts = 0;
  auto flush = [&] {
    if (batch_count == 0) return;
    std::vector<std::uint8_t> payload{kWholeFrames, static_cast<std::uint8_t>(batch_count)};
    payload.insert(payload.end(), batch.begin(), batch.end());
    packets.push_back(numbering_.Make(Bytes(std::move(payload)), true, batch_ts));
    batch.clear();
    batch_count = 0;
  };

  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Bytes& frame = frames[i];
    if (auto h = ParseFrameHeader(frame.span()); !h) return base::Fail(h.error());
    const auto ts = static_cast<std::uint32_t>(i * kSamplesPerFrame);
    if (frame.size() > max) {
      flush();
      const std::size_t count = (frame.size() + max - 1) / max;
      if (count > 255) return base::Fail("AC-3 frame needs too many fragments");
      for (std::size_t n = 0; n < count; ++n) {
        const std::size_t off = n * max;
        const std::size_t len = std::min(max, frame.size() - off);
        std::uint8_t type = kFragment;
        if (n == 0) type = len * 8 >= frame.size() * 5 ? kInitialFragmentMost : kInitialFragment;
        std::vector<std::uint8_t> payload{type, static_cast<std::uint8_t>(count)};
        payload.insert(payload.end(), frame.begin() + off, frame.begin() + off + len);
        packets.push_back(numbering_.Make(Bytes(std::move(payload)), n + 1 == count, ts));
      }
      continue;
    }
    if (batch.size() + frame.size() > max || batch_count == 255) flush();
    if (batch_count == 0) batch_ts = ts;
    batch.insert(batch.end(), frame.begin(), frame.end());
    ++batch_count;
  }
  flush();
  return packets;
}

base::Result<DecodeStatus> Decoder::Decode(const rtp::Packet& packet, std::vector<Bytes>& frames) {
  const Bytes& payload = packet.payload;
  if (payload.size() <= kHeaderSize) return base::Fail("payload is too short");
  const std::uint8_t type = payload[0] & 0x03;
  const std::size_t count = payload[1];
  Bytes data = payload.Slice(kHeaderSize);
  const std::uint16_t seq = packet.header.sequence_number;

  if (type == kWholeFrames) {
    fragments_.Reset();
    std::vector<Bytes> out;
    std::size_t pos = 0;
    while (pos < data.size()) {
      auto h = ParseFrameHeader(data.span().subspan(pos));
      if (!h) return base::Fail(h.error());
      if (h->frame_size > data.size() - pos) return base::Fail("AC-3 frame is truncated");
      out.push_back(data.Slice(pos, h->frame_size));
      pos += h->frame_size;
    }
    if (out.size() != count) {
      return base::Fail(fmt::format("AC-3 frame count mismatch ({} announced, {} found)", count, out.size()));
    }
    frames = std::move(out);
    return DecodeStatus::kComplete;
  }

  if (type == kInitialFragmentMost || type == kInitialFragment) {
    fragments_.Reset();
    auto h = ParseFrameHeader(data.span());
    if (!h) return base::Fail(h.error());
    if (h->frame_size <= data.size() || count < 2) return base::Fail("invalid AC-3 initial fragment");
    if (auto s = fragments_.Begin(std::move(data), h->frame_size, seq); !s) return base::Fail(s.error());
    return DecodeStatus::kNeedMore;
  }
  return fragments_.Continue(std::move(data), seq, /*in_place=*/true, frames);
}

}  // namespace corvane::media::codec::ac3
