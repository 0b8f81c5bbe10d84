#include "domain/media/codec/vp8.h"

namespace corvane::media::codec::vp8 {
namespace {

constexpr std::uint8_t kExtended = 0x80;
constexpr std::uint8_t kStart = 0x10;
constexpr std::uint8_t kPartitionMask = 0x07;
constexpr std::uint8_t kPictureID = 0x80;
constexpr std::uint8_t kTL0PicIdx = 0x40;
constexpr std::uint8_t kTID = 0x20;
constexpr std::uint8_t kKeyIdx = 0x10;

// Length of the payload descriptor, or 0 when it does not fit.
std::size_t DescriptorSize(const Bytes& p) {
  if (p.empty()) return 0;
  std::size_t pos = 1;
  if ((p[0] & kExtended) == 0) return pos;
  if (p.size() < 2) return 0;
  const std::uint8_t ext = p[1];
  pos = 2;
  if (ext & kPictureID) {
    if (pos >= p.size()) return 0;
    pos += (p[pos] & 0x80) ? 2 : 1;
  }
  if (ext & kTL0PicIdx) ++pos;
  if (ext & (kTID | kKeyIdx)) ++pos;
  return pos <= p.size() ? pos : 0;
}

}  // namespace

const std::size_t Encoder::kMinPayloadSize = 2;

base::Result<std::vector<rtp::Packet>> Encoder::Encode(const Bytes& frame) {
  if (frame.empty()) return base::Fail("frame is empty");
  const std::size_t piece = options_.payload_max_size - 1;
  const std::size_t count = (frame.size() + piece - 1) / piece;
  PayloadArena arena(frame.size() + count);
  for (std::size_t pos = 0; pos < frame.size(); pos += piece) {
    arena.Begin();
    // X=0, N=0, S set on the first piece, partition index 0.
    arena.Put(pos == 0 ? kStart : std::uint8_t{0});
    arena.Put(frame.span().subspan(pos, std::min(piece, frame.size() - pos)));
    arena.End();
  }
  return numbering_.MakeAll(arena.Finish());
}

base::Result<DecodeStatus> Decoder::Decode(const rtp::Packet& packet, Bytes& frame) {
  const Bytes& payload = packet.payload;
  const std::size_t header = DescriptorSize(payload);
  if (header == 0) return base::Fail("invalid VP8 payload descriptor");
  if (header >= payload.size()) return base::Fail("payload is too short");
  // A frame's first packet begins partition 0; the marked packet ends it.
  const bool start = (payload[0] & kStart) != 0 && (payload[0] & kPartitionMask) == 0;
  return frame_.Push(payload.Slice(header), packet.header.sequence_number, start, packet.header.marker,
                     frame);
}

}  // namespace corvane::media::codec::vp8
