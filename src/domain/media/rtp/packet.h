// RTP packets (RFC 3550): header, contributing sources, one header extension, payload, padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "domain/media/rtp/bytes.h"

namespace corvane::media::rtp {

inline constexpr std::size_t kHeaderSize = 12;

struct Header {
  std::uint8_t version = 2;
  bool padding = false;
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence_number = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<std::uint32_t> csrc;
  // The header extension (RFC 3550 5.3.1), kept as it came: profile and data (whole 32-bit words).
  bool extension = false;
  std::uint16_t extension_profile = 0;
  Bytes extension_data;

  // Header bytes: fixed part, contributing sources and extension.
  std::size_t MarshalSize() const;
};

// A packet is a value: copying it shares the payload bytes, so a reader that must change a header
// field works on its own copy at the cost of the header only.
struct Packet {
  Header header;
  Bytes payload;
  // Padding bytes at the end, the last of which holds the count (used when header.padding is set).
  std::uint8_t padding_size = 0;

  // Marshalled size: header, contributing sources, extension, payload and padding.
  std::size_t MarshalSize() const;
  // Writes the packet into `out`, which must hold MarshalSize() bytes; returns the bytes written.
  base::Result<std::size_t> MarshalTo(std::span<std::uint8_t> out) const;
  std::vector<std::uint8_t> Marshal() const;

  // Parses one packet; the payload and extension refer to `data` without copying.
  static base::Result<Packet> Unmarshal(const Bytes& data);
};

}  // namespace corvane::media::rtp
