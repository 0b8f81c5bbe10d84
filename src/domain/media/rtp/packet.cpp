#include "domain/media/rtp/packet.h"

#include <fmt/format.h>

namespace corvane::media::rtp {
namespace {

void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t Get32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

std::size_t Header::MarshalSize() const {
  std::size_t n = kHeaderSize + 4 * csrc.size();
  if (extension) n += 4 + ((extension_data.size() + 3) / 4) * 4;
  return n;
}

std::size_t Packet::MarshalSize() const {
  return header.MarshalSize() + payload.size() + (header.padding ? padding_size : 0);
}

base::Result<std::size_t> Packet::MarshalTo(std::span<std::uint8_t> out) const {
  const std::size_t size = MarshalSize();
  if (out.size() < size) return base::Fail(fmt::format("buffer too small: {} < {}", out.size(), size));
  if (header.csrc.size() > 15) return base::Fail("too many contributing sources");
  if (header.padding && padding_size == 0) return base::Fail("padding flag set without padding");
  std::uint8_t* p = out.data();
  p[0] = static_cast<std::uint8_t>((header.version << 6) | (header.padding ? 0x20 : 0) |
                                   (header.extension ? 0x10 : 0) | header.csrc.size());
  p[1] = static_cast<std::uint8_t>((header.marker ? 0x80 : 0) | (header.payload_type & 0x7F));
  Put16(p + 2, header.sequence_number);
  Put32(p + 4, header.timestamp);
  Put32(p + 8, header.ssrc);
  std::size_t pos = kHeaderSize;
  for (std::uint32_t c : header.csrc) {
    Put32(p + pos, c);
    pos += 4;
  }
  if (header.extension) {
    const std::size_t words = (header.extension_data.size() + 3) / 4;
    if (words > 0xFFFF) return base::Fail("header extension too long");
    Put16(p + pos, header.extension_profile);
    Put16(p + pos + 2, static_cast<std::uint16_t>(words));
    pos += 4;
    if (!header.extension_data.empty())
      std::memcpy(p + pos, header.extension_data.data(), header.extension_data.size());
    std::memset(p + pos + header.extension_data.size(), 0, words * 4 - header.extension_data.size());
    pos += words * 4;
  }
  if (!payload.empty()) std::memcpy(p + pos, payload.data(), payload.size());
  pos += payload.size();
  if (header.padding) {
    std::memset(p + pos, 0, padding_size - 1);
    p[pos + padding_size - 1] = padding_size;
    pos += padding_size;
  }
  return pos;
}

std::vector<std::uint8_t> Packet::Marshal() const {
  std::vector<std::uint8_t> out(MarshalSize());
  auto n = MarshalTo(out);
  if (!n) return {};
  out.resize(*n);
  return out;
}

base::Result<Packet> Packet::Unmarshal(const Bytes& data) {
  if (data.size() < kHeaderSize) return base::Fail("RTP header size insufficient");
  const std::uint8_t* p = data.data();
  Packet pkt;
  pkt.header.version = p[0] >> 6;
  if (pkt.header.version != 2)
    return base::Fail(fmt::format("unsupported RTP version {}", pkt.header.version));
  pkt.header.padding = (p[0] & 0x20) != 0;
  pkt.header.extension = (p[0] & 0x10) != 0;
  const std::size_t csrc_count = p[0] & 0x0F;
  pkt.header.marker = (p[1] & 0x80) != 0;
  pkt.header.payload_type = p[1] & 0x7F;
  pkt.header.sequence_number = Get16(p + 2);
  pkt.header.timestamp = Get32(p + 4);
  pkt.header.ssrc = Get32(p + 8);
  std::size_t pos = kHeaderSize;
  if (data.size() < pos + 4 * csrc_count) return base::Fail("RTP header size insufficient for CSRC");
  pkt.header.csrc.reserve(csrc_count);
  for (std::size_t i = 0; i < csrc_count; ++i, pos += 4) pkt.header.csrc.push_back(Get32(p + pos));
  if (pkt.header.extension) {
    if (data.size() < pos + 4) return base::Fail("RTP header size insufficient for extension");
    pkt.header.extension_profile = Get16(p + pos);
    const std::size_t len = 4 * static_cast<std::size_t>(Get16(p + pos + 2));
    pos += 4;
    if (data.size() < pos + len) return base::Fail("RTP header size insufficient for extension length");
    pkt.header.extension_data = data.Slice(pos, len);
    pos += len;
  }
  std::size_t end = data.size();
  if (pkt.header.padding) {
    if (end <= pos) return base::Fail("RTP packet with padding has no payload");
    pkt.padding_size = p[end - 1];
    if (pkt.padding_size == 0 || pkt.padding_size > end - pos) return base::Fail("invalid RTP padding size");
    end -= pkt.padding_size;
  }
  pkt.payload = data.Slice(pos, end - pos);
  return pkt;
}

}  // namespace corvane::media::rtp
