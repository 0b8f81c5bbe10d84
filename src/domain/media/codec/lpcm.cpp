#include "domain/media/codec/lpcm.h"

#include <fmt/format.h>

namespace corvane::media::codec::lpcm {
namespace {

base::Result<std::size_t> FrameSize(int bit_depth, int channel_count) {
  if (bit_depth != 8 && bit_depth != 16 && bit_depth != 24) {
    return base::Fail(fmt::format("unsupported bit depth: {}", bit_depth));
  }
  if (channel_count < 1 || channel_count > 255)
    return base::Fail(fmt::format("invalid channel count: {}", channel_count));
  return static_cast<std::size_t>(bit_depth / 8 * channel_count);
}

}  // namespace

Encoder::Encoder(const EncoderOptions& options)
    : Packetiser(options),
      frame_size_(static_cast<std::size_t>(options.bit_depth / 8 * options.channel_count)) {}

base::Result<Encoder> Encoder::New(const EncoderOptions& options) {
  auto frame = FrameSize(options.bit_depth, options.channel_count);
  if (!frame) return base::Fail(frame.error());
  if (options.payload_max_size < *frame)
    return base::Fail("payload size limit is smaller than one sample frame");
  return Encoder(options);
}

base::Result<std::vector<rtp::Packet>> Encoder::Encode(const Bytes& samples) {
  if (samples.size() % frame_size_ != 0)
    return base::Fail("audio samples size is not a multiple of sample size");
  const std::size_t per_packet = options_.payload_max_size / frame_size_ * frame_size_;
  std::vector<rtp::Packet> packets;
  packets.reserve(samples.size() / per_packet + 1);
  for (std::size_t pos = 0; pos < samples.size(); pos += per_packet) {
    const std::size_t len = std::min(per_packet, samples.size() - pos);
    packets.push_back(
        numbering_.Make(samples.Slice(pos, len), false, static_cast<std::uint32_t>(pos / frame_size_)));
  }
  return packets;
}

base::Result<Decoder> Decoder::New(int bit_depth, int channel_count) {
  auto frame = FrameSize(bit_depth, channel_count);
  if (!frame) return base::Fail(frame.error());
  return Decoder(*frame);
}

base::Result<DecodeStatus> Decoder::Decode(const rtp::Packet& packet, Bytes& samples) {
  if (packet.payload.empty()) return base::Fail("payload is empty");
  if (packet.payload.size() % frame_size_ != 0) return base::Fail("received payload of wrong size");
  samples = packet.payload;
  return DecodeStatus::kComplete;
}

}  // namespace corvane::media::codec::lpcm
