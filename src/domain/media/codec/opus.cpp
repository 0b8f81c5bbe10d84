#include "domain/media/codec/opus.h"

#include <fmt/format.h>

namespace corvane::media::codec::opus {

std::uint32_t PacketDuration(const Bytes& packet) {
  if (packet.empty()) return 0;
  const std::uint8_t toc = packet[0];
  const int config = toc >> 3;
  std::uint32_t frame = 0;
  if (config < 12) {
    static constexpr std::uint32_t kSilk[] = {480, 960, 1920, 2880};
    frame = kSilk[config % 4];
  } else if (config < 16) {
    static constexpr std::uint32_t kHybrid[] = {480, 960};
    frame = kHybrid[config % 2];
  } else {
    static constexpr std::uint32_t kCelt[] = {120, 240, 480, 960};
    frame = kCelt[config % 4];
  }
  std::uint32_t frames = 0;
  switch (toc & 3) {
    case 0:
      frames = 1;
      break;
    case 1:
    case 2:
      frames = 2;
      break;
    default:
      frames = packet.size() < 2 ? 0 : packet[1] & 0x3F;
      break;
  }
  return frame * frames;
}

base::Result<Encoder> Encoder::New(const EncoderOptions& options) { return Encoder(options); }

base::Result<rtp::Packet> Encoder::Encode(const Bytes& packet) {
  if (packet.size() > options_.payload_max_size) {
    return base::Fail(fmt::format("packet is too big ({} > {})", packet.size(), options_.payload_max_size));
  }
  return numbering_.Make(packet, false);
}

}  // namespace corvane::media::codec::opus
