#include "domain/media/codec/mpeg4audio.h"

#include <fmt/format.h>

namespace corvane::media::codec::mpeg4audio {
namespace {

std::size_t HeaderBits(const Layout& l, std::size_t count) {
  if (count == 0) return 0;
  return static_cast<std::size_t>(l.size_length + l.index_length) +
         (count - 1) * static_cast<std::size_t>(l.size_length + l.index_delta_length);
}

Bytes Join(const std::vector<Bytes>& parts, std::size_t size) {
  std::vector<std::uint8_t> joined;
  joined.reserve(size);
  for (const Bytes& p : parts) joined.insert(joined.end(), p.begin(), p.end());
  return Bytes(std::move(joined));
}

}  // namespace

const std::size_t Encoder::kMinPayloadSize = 16;

Encoder::Encoder(const EncoderOptions& options) : Packetiser(options) {}

base::Result<Encoder> Encoder::New(const EncoderOptions& options) {
  const Layout& l = options.layout;
  if (!l.latm && (l.size_length < 1 || l.size_length > 32 || l.index_length < 0 || l.index_length > 32 ||
                  l.index_delta_length < 0 || l.index_delta_length > 32)) {
    return base::Fail("invalid AU-header layout");
  }
  return Packetiser::New(options);
}

base::Result<std::vector<rtp::Packet>> Encoder::Encode(const std::vector<Bytes>& aus) {
  return options_.layout.latm ? encodeLATM(aus) : encodeGeneric(aus);
}

base::Result<std::vector<rtp::Packet>> Encoder::encodeGeneric(const std::vector<Bytes>& aus) {
  const Layout& l = options_.layout;
  const std::size_t max = options_.payload_max_size;
  std::vector<rtp::Packet> packets;

  auto write_packet = [&](const std::vector<const Bytes*>& group, std::uint32_t ts) {
    const std::size_t header_bits = HeaderBits(l, group.size());
    const std::size_t header_bytes = (header_bits + 7) / 8;
    std::size_t data = 0;
    for (const Bytes* au : group) data += au->size();
    std::vector<std::uint8_t> buf(2 + header_bytes + data, 0);
    buf[0] = static_cast<std::uint8_t>(header_bits >> 8);
    buf[1] = static_cast<std::uint8_t>(header_bits);
    BitWriter w(std::span<std::uint8_t>(buf).subspan(2, header_bytes));
    for (std::size_t i = 0; i < group.size(); ++i) {
      w.Write(static_cast<std::uint32_t>(group[i]->size()), l.size_length);
      w.Write(0, i == 0 ? l.index_length : l.index_delta_length);
    }
    std::size_t pos = 2 + header_bytes;
    for (const Bytes* au : group) {
      std::copy(au->begin(), au->end(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
      pos += au->size();
    }
    packets.push_back(numbering_.Make(Bytes(std::move(buf)), true, ts));
  };

  std::vector<const Bytes*> group;
  std::size_t group_data = 0;
  std::uint32_t group_ts = 0;
  for (std::size_t i = 0; i < aus.size(); ++i) {
    const Bytes& au = aus[i];
    if (l.size_length < 32 && au.size() >= (std::size_t{1} << l.size_length)) {
      return base::Fail(fmt::format("access unit is too big ({} bytes)", au.size()));
    }
    const std::uint32_t ts = static_cast<std::uint32_t>(i) * kSamplesPerAccessUnit;
    const std::size_t fits_with = 2 + (HeaderBits(l, group.size() + 1) + 7) / 8 + group_data + au.size();
    if (!group.empty() && (fits_with > max || group.size() >= kMaxAccessUnitsPerPacket)) {
      write_packet(group, group_ts);
      group.clear();
      group_data = 0;
    }
    const std::size_t alone = 2 + (HeaderBits(l, 1) + 7) / 8 + au.size();
    if (group.empty() && alone > max) {
      // Fragments: each carries the one AU header with the unit's whole size.
      const std::size_t header_bytes = (HeaderBits(l, 1) + 7) / 8;
      const std::size_t room = max - 2 - header_bytes;
      for (std::size_t pos = 0; pos < au.size(); pos += room) {
        const std::size_t len = std::min(room, au.size() - pos);
        std::vector<std::uint8_t> buf(2 + header_bytes + len, 0);
        buf[0] = static_cast<std::uint8_t>(HeaderBits(l, 1) >> 8);
        buf[1] = static_cast<std::uint8_t>(HeaderBits(l, 1));
        BitWriter w(std::span<std::uint8_t>(buf).subspan(2, header_bytes));
        w.Write(static_cast<std::uint32_t>(au.size()), l.size_length);
        w.Write(0, l.index_length);
        std::copy(au.begin() + pos, au.begin() + pos + len,
                  buf.begin() + 2 + static_cast<std::ptrdiff_t>(header_bytes));
        packets.push_back(numbering_.Make(Bytes(std::move(buf)), pos + len == au.size(), ts));
      }
      continue;
    }
    if (group.empty()) group_ts = ts;
    group.push_back(&au);
    group_data += au.size();
  }
  if (!group.empty()) write_packet(group, group_ts);
  return packets;
}

base::Result<std::vector<rtp::Packet>> Encoder::encodeLATM(const std::vector<Bytes>& aus) {
  const std::size_t max = options_.payload_max_size;
  std::vector<rtp::Packet> packets;
  for (std::size_t i = 0; i < aus.size(); ++i) {
    const Bytes& au = aus[i];
    if (au.size() > kMaxAccessUnitSize)
      return base::Fail(fmt::format("access unit is too big ({} bytes)", au.size()));
    // PayloadLengthInfo: 0xFF per 255 bytes, then the remainder.
    std::vector<std::uint8_t> element;
    element.reserve(au.size() / 255 + 1 + au.size());
    std::size_t n = au.size();
    while (n >= 255) {
      element.push_back(255);
      n -= 255;
    }
    element.push_back(static_cast<std::uint8_t>(n));
    element.insert(element.end(), au.begin(), au.end());
    Bytes all(std::move(element));
    const std::uint32_t ts = static_cast<std::uint32_t>(i) * kSamplesPerAccessUnit;
    for (std::size_t pos = 0; pos < all.size(); pos += max) {
      const std::size_t len = std::min(max, all.size() - pos);
      packets.push_back(numbering_.Make(all.Slice(pos, len), pos + len == all.size(), ts));
    }
  }
  return packets;
}

base::Result<Decoder> Decoder::New(const Layout& layout, bool cpresent) {
  if (layout.latm) {
    if (cpresent) return base::Fail("LATM with in-band configuration (cpresent=1) is not supported");
  } else if (layout.size_length < 1 || layout.size_length > 32 || layout.index_length < 0 ||
             layout.index_length > 32 || layout.index_delta_length < 0 || layout.index_delta_length > 32) {
    return base::Fail("invalid AU-header layout");
  }
  return Decoder(layout);
}

base::Result<DecodeStatus> Decoder::Decode(const rtp::Packet& packet, std::vector<Bytes>& aus) {
  return layout_.latm ? decodeLATM(packet, aus) : decodeGeneric(packet, aus);
}

base::Result<DecodeStatus> Decoder::decodeGeneric(const rtp::Packet& packet, std::vector<Bytes>& aus) {
  const Bytes& payload = packet.payload;
  if (payload.size() < 2) return base::Fail("payload is too short");
  const std::size_t header_bits = (static_cast<std::size_t>(payload[0]) << 8) | payload[1];
  const std::size_t header_bytes = (header_bits + 7) / 8;
  if (header_bits == 0) return base::Fail("invalid AU-headers-length");
  if (payload.size() < 2 + header_bytes) return base::Fail("payload is too short");

  std::vector<std::size_t> sizes;
  BitReader r(payload.span().subspan(2, header_bytes));
  std::size_t left = header_bits;
  while (left > 0) {
    const int index_bits = sizes.empty() ? layout_.index_length : layout_.index_delta_length;
    const std::size_t need = static_cast<std::size_t>(layout_.size_length + index_bits);
    if (left < need) return base::Fail("invalid AU-headers-length");
    auto size = r.Read(layout_.size_length);
    auto index = r.Read(index_bits);
    if (!size || !index) return base::Fail("invalid AU-headers-length");
    if (*index != 0) return base::Fail("AU-index and AU-index-delta other than 0 are not supported");
    sizes.push_back(*size);
    left -= need;
    if (sizes.size() > kMaxAccessUnitsPerPacket) {
      return base::Fail(fmt::format("AU count exceeds maximum allowed ({})", kMaxAccessUnitsPerPacket));
    }
  }
  Bytes data = payload.Slice(2 + header_bytes);

  if (!fragments_.empty()) {
    // Continuation of a fragmented unit: one header, the unit's whole size, more of its bytes.
    if (sizes.size() != 1 || sizes[0] != fragmented_au_size_ || packet.header.sequence_number != next_seq_) {
      fragments_.clear();
      fragments_size_ = 0;
      return base::Fail("discarding frame since a RTP packet is missing");
    }
    fragments_size_ += data.size();
    if (fragments_size_ > fragmented_au_size_) {
      fragments_.clear();
      fragments_size_ = 0;
      return base::Fail("fragmented access unit exceeds its announced size");
    }
    fragments_.push_back(data);
    next_seq_ = static_cast<std::uint16_t>(packet.header.sequence_number + 1);
    if (fragments_size_ < fragmented_au_size_) {
      if (packet.header.marker) {
        fragments_.clear();
        fragments_size_ = 0;
        return base::Fail("fragmented access unit is incomplete");
      }
      return DecodeStatus::kNeedMore;
    }
    aus.clear();
    aus.push_back(Join(fragments_, fragments_size_));
    fragments_.clear();
    fragments_size_ = 0;
    return DecodeStatus::kComplete;
  }

  if (sizes.size() == 1 && sizes[0] > data.size()) {
    if (sizes[0] > kMaxAccessUnitSize)
      return base::Fail(fmt::format("access unit is too big ({} bytes)", sizes[0]));
    if (packet.header.marker) return base::Fail("payload is too short");
    fragmented_au_size_ = sizes[0];
    fragments_.push_back(data);
    fragments_size_ = data.size();
    next_seq_ = static_cast<std::uint16_t>(packet.header.sequence_number + 1);
    return DecodeStatus::kNeedMore;
  }

  aus.clear();
  std::size_t pos = 0;
  for (std::size_t size : sizes) {
    if (size > data.size() - pos) return base::Fail("payload is too short");
    aus.push_back(data.Slice(pos, size));
    pos += size;
  }
  return DecodeStatus::kComplete;
}

base::Result<DecodeStatus> Decoder::decodeLATM(const rtp::Packet& packet, std::vector<Bytes>& aus) {
  const Bytes& payload = packet.payload;
  if (payload.empty()) return base::Fail("payload is too short");
  if (!fragments_.empty() && packet.header.sequence_number != next_seq_) {
    fragments_.clear();
    fragments_size_ = 0;
    return base::Fail("discarding frame since a RTP packet is missing");
  }
  fragments_size_ += payload.size();
  if (fragments_size_ > kMaxAccessUnitSize + kMaxAccessUnitSize / 255 + 1) {
    fragments_.clear();
    fragments_size_ = 0;
    return base::Fail("audio mux element is too big");
  }
  fragments_.push_back(payload);
  next_seq_ = static_cast<std::uint16_t>(packet.header.sequence_number + 1);
  if (!packet.header.marker) return DecodeStatus::kNeedMore;

  Bytes element = fragments_.size() == 1 ? fragments_[0] : Join(fragments_, fragments_size_);
  fragments_.clear();
  fragments_size_ = 0;
  std::size_t pos = 0, length = 0;
  for (;;) {
    if (pos >= element.size()) return base::Fail("invalid PayloadLengthInfo");
    const std::uint8_t b = element[pos++];
    length += b;
    if (b != 255) break;
  }
  if (length > element.size() - pos) return base::Fail("access unit is longer than the mux element");
  aus.clear();
  aus.push_back(element.Slice(pos, length));
  return DecodeStatus::kComplete;
}

}  // namespace corvane::media::codec::mpeg4audio
