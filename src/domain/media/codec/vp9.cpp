#include "domain/media/codec/vp9.h"

#include "base/random.h"

namespace corvane::media::codec::vp9 {
namespace {

constexpr std::uint8_t kPictureID = 0x80;
constexpr std::uint8_t kInterPicture = 0x40;
constexpr std::uint8_t kLayerIndices = 0x20;
constexpr std::uint8_t kFlexible = 0x10;
constexpr std::uint8_t kStart = 0x08;
constexpr std::uint8_t kEnd = 0x04;
constexpr std::uint8_t kScalability = 0x02;

// Length of the payload descriptor, or 0 when it is malformed or does not fit.
std::size_t DescriptorSize(const Bytes& p) {
  if (p.empty()) return 0;
  const std::uint8_t flags = p[0];
  std::size_t pos = 1;
  auto have = [&](std::size_t n) { return p.size() - pos >= n; };
  if (flags & kPictureID) {
    if (!have(1)) return 0;
    pos += (p[pos] & 0x80) ? 2 : 1;
  }
  if (pos > p.size()) return 0;
  if (flags & kLayerIndices) {
    pos += (flags & kFlexible) ? 1 : 2;  // layer indices, and TL0PICIDX in non-flexible mode
    if (pos > p.size()) return 0;
  }
  if ((flags & kFlexible) && (flags & kInterPicture)) {
    // Up to three reference differences, each with a bit telling whether another follows.
    for (int i = 0;; ++i) {
      if (i == 3 || !have(1)) return 0;
      const bool more = (p[pos] & 1) != 0;
      ++pos;
      if (!more) break;
    }
  }
  if (flags & kScalability) {
    if (!have(1)) return 0;
    const std::uint8_t ss = p[pos++];
    const std::size_t spatial_layers = (ss >> 5) + 1;
    if (ss & 0x10) {
      if (!have(4 * spatial_layers)) return 0;
      pos += 4 * spatial_layers;
    }
    if (ss & 0x08) {
      if (!have(1)) return 0;
      const std::size_t pictures = p[pos++];
      for (std::size_t i = 0; i < pictures; ++i) {
        if (!have(1)) return 0;
        const std::size_t refs = (p[pos] >> 2) & 3;
        ++pos;
        if (!have(refs)) return 0;
        pos += refs;
      }
    }
  }
  return pos;
}

}  // namespace

bool IsKeyFrame(const Bytes& frame) {
  BitReader r(frame.span());
  auto marker = r.Read(2);
  auto profile_low = r.Read(1);
  auto profile_high = r.Read(1);
  if (!marker || *marker != 2 || !profile_low || !profile_high) return false;
  if (*profile_high == 1 && *profile_low == 1 && !r.Read(1)) return false;  // reserved bit of profile 3
  auto show_existing = r.Read(1);
  if (!show_existing || *show_existing == 1) return false;
  auto frame_type = r.Read(1);
  return frame_type && *frame_type == 0;
}

Encoder::Encoder(const EncoderOptions& options)
    : Packetiser(options),
      picture_id_(static_cast<std::uint16_t>(
          (options.initial_picture_id ? *options.initial_picture_id : base::RandomUint32()) & 0x7FFF)) {}

const std::size_t Encoder::kMinPayloadSize = 4;

base::Result<std::vector<rtp::Packet>> Encoder::Encode(const Bytes& frame) {
  if (frame.empty()) return base::Fail("frame is empty");
  constexpr std::size_t kHeader = 3;
  const std::size_t piece = options_.payload_max_size - kHeader;
  const std::size_t count = (frame.size() + piece - 1) / piece;
  const std::uint8_t inter = IsKeyFrame(frame) ? 0 : kInterPicture;
  PayloadArena arena(frame.size() + kHeader * count);
  for (std::size_t pos = 0; pos < frame.size(); pos += piece) {
    const std::size_t len = std::min(piece, frame.size() - pos);
    arena.Begin();
    arena.Put(static_cast<std::uint8_t>(kPictureID | inter | (pos == 0 ? kStart : 0) |
                                        (pos + len == frame.size() ? kEnd : 0)));
    arena.Put16(static_cast<std::uint16_t>(0x8000 | picture_id_));
    arena.Put(frame.span().subspan(pos, len));
    arena.End();
  }
  picture_id_ = (picture_id_ + 1) & 0x7FFF;
  return numbering_.MakeAll(arena.Finish());
}

base::Result<DecodeStatus> Decoder::Decode(const rtp::Packet& packet, Bytes& frame) {
  const Bytes& payload = packet.payload;
  const std::size_t header = DescriptorSize(payload);
  if (header == 0) return base::Fail("invalid VP9 payload descriptor");
  if (header >= payload.size()) return base::Fail("payload is too short");
  const bool start = (payload[0] & kStart) != 0;
  const bool end = (payload[0] & kEnd) != 0;
  return frame_.Push(payload.Slice(header), packet.header.sequence_number, start, end, frame);
}

}  // namespace corvane::media::codec::vp9
