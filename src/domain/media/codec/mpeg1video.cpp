#include "domain/media/codec/mpeg1video.h"

namespace corvane::media::codec::mpeg1video {
namespace {

constexpr std::uint8_t kPictureStart = 0x00;
constexpr std::uint8_t kSliceFirst = 0x01;
constexpr std::uint8_t kSliceLast = 0xAF;
constexpr std::uint8_t kSequenceHeader = 0xB3;
constexpr std::uint8_t kGroupStart = 0xB8;

constexpr std::size_t kHeaderSize = 4;

bool IsSlice(std::uint8_t code) { return code >= kSliceFirst && code <= kSliceLast; }

// Offsets of the start codes (00 00 01 xx) in `data`.
std::vector<std::size_t> StartCodes(std::span<const std::uint8_t> data) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i + 3 < data.size();) {
    if (data[i + 2] > 1) {
      i += 3;
    } else if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      out.push_back(i);
      i += 3;
    } else {
      ++i;
    }
  }
  return out;
}

bool StartsFrame(const Bytes& data) {
  return data.size() >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1 &&
         (data[3] == kSequenceHeader || data[3] == kGroupStart || data[3] == kPictureStart);
}

// The fields of the video-specific header taken from the picture header: TR, P, FBV/BFC, FFV/FFC.
std::uint32_t PictureFields(const Bytes& frame, const std::vector<std::size_t>& codes) {
  for (std::size_t off : codes) {
    if (frame[off + 3] != kPictureStart) continue;
    BitReader r(frame.span().subspan(off + 4));
    auto tr = r.Read(10);
    auto type = r.Read(3);
    if (!tr || !type) return 0;
    std::uint32_t fields = (*tr << 16) | (*type << 8);
    if (!r.Read(16)) return fields;  // vbv_delay
    if (*type == 2 || *type == 3) {
      auto forward = r.Read(4);
      if (forward) fields |= *forward;
    }
    if (*type == 3) {
      auto backward = r.Read(4);
      if (backward) fields |= *backward << 4;
    }
    return fields;
  }
  return 0;
}

}  // namespace

// The first packet of a frame must hold the start code that marks it.
const std::size_t Encoder::kMinPayloadSize = kHeaderSize + 4;

base::Result<std::vector<rtp::Packet>> Encoder::Encode(const Bytes& frame) {
  if (frame.empty()) return base::Fail("frame is empty");
  const std::vector<std::size_t> codes = StartCodes(frame.span());

  // Pieces that must not share a packet boundary: the headers with the first slice, then every
  // further slice (with whatever follows it up to the next slice).
  std::vector<std::size_t> bounds{0};
  bool after_slice = false;
  for (std::size_t off : codes) {
    const bool slice = IsSlice(frame[off + 3]);
    if (slice && after_slice && off > 0) bounds.push_back(off);
    if (slice) after_slice = true;
  }
  bounds.push_back(frame.size());

  const std::uint32_t fields = PictureFields(frame, codes);
  const std::size_t max = options_.payload_max_size - kHeaderSize;

  struct Range {
    std::size_t begin, end;
    bool starts_piece, ends_piece;
  };
  std::vector<Range> ranges;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    const std::size_t begin = bounds[i], end = bounds[i + 1];
    if (end - begin > max) {
      for (std::size_t pos = begin; pos < end; pos += max) {
        ranges.push_back({pos, std::min(end, pos + max), pos == begin, std::min(end, pos + max) == end});
      }
      continue;
    }
    // A whole piece joins the packet before when it fits.
    if (!ranges.empty() && ranges.back().ends_piece && ranges.back().starts_piece &&
        end - ranges.back().begin <= max) {
      ranges.back().end = end;
    } else {
      ranges.push_back({begin, end, true, true});
    }
  }

  std::vector<std::size_t> sequence_headers;
  for (std::size_t off : codes) {
    if (frame[off + 3] == kSequenceHeader) sequence_headers.push_back(off);
  }
  PayloadArena arena(frame.size() + ranges.size() * kHeaderSize);
  for (const Range& r : ranges) {
    bool sequence = false;
    for (std::size_t off : sequence_headers) {
      if (off >= r.begin && off < r.end) sequence = true;
    }
    const std::uint32_t header =
        fields | (sequence ? 0x2000 : 0) | (r.starts_piece ? 0x1000 : 0) | (r.ends_piece ? 0x0800 : 0);
    arena.Begin();
    arena.Put16(static_cast<std::uint16_t>(header >> 16));
    arena.Put16(static_cast<std::uint16_t>(header));
    arena.Put(frame.span().subspan(r.begin, r.end - r.begin));
    arena.End();
  }
  return numbering_.MakeAll(arena.Finish());
}

base::Result<DecodeStatus> Decoder::Decode(const rtp::Packet& packet, Bytes& frame) {
  const Bytes& payload = packet.payload;
  if (payload.size() < kHeaderSize) return base::Fail("payload is too short");
  std::size_t pos = kHeaderSize;
  if (payload[0] & 0x04) {
    // MPEG-2 header extension, with its composite display and further extensions.
    if (payload.size() < pos + 4) return base::Fail("payload is too short");
    const bool extensions = (payload[4] & 0x40) != 0;
    const bool composite = (payload[7] & 0x01) != 0;
    pos += 4;
    if (composite) pos += 4;
    if (extensions) {
      if (payload.size() <= pos || payload[pos] == 0) return base::Fail("invalid MPEG-2 header extension");
      pos += 4 * static_cast<std::size_t>(payload[pos]);
    }
  }
  if (payload.size() <= pos) return base::Fail("payload is too short");
  Bytes data = payload.Slice(pos);
  const std::uint16_t seq = packet.header.sequence_number;

  // Headers of one frame may span several packets, so a start code only begins a frame after the
  // previous one ended or broke off.
  if (fragments_.Empty() || seq != next_seq_) {
    const bool lost = !fragments_.Empty();
    fragments_.Reset();
    if (!StartsFrame(data)) {
      if (lost) return FailMissingPacket();
      return DecodeStatus::kNonStartingFragment;
    }
    if (packet.header.marker) {
      frame = std::move(data);
      return DecodeStatus::kComplete;
    }
    if (auto s = fragments_.Append(std::move(data)); !s) return base::Fail(s.error());
    next_seq_ = static_cast<std::uint16_t>(seq + 1);
    if (lost) return FailMissingPacket();
    return DecodeStatus::kNeedMore;
  }
  if (auto s = fragments_.Append(std::move(data)); !s) return base::Fail(s.error());
  next_seq_ = static_cast<std::uint16_t>(seq + 1);
  if (!packet.header.marker) return DecodeStatus::kNeedMore;
  frame = fragments_.Take();
  return DecodeStatus::kComplete;
}

}  // namespace corvane::media::codec::mpeg1video
