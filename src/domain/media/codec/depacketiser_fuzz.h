// One fuzzing entry for the payload formats of more.cmake: outside input drives every
// depacketiser, and the packetisers whose input is parsed.
#pragma once

#include <cstdint>
#include <span>

namespace corvane::media::codec {

// `data` is read as a run of packets, each a flags byte (bit 0: marker, bits 1-7: sequence number
// step), a 16-bit big-endian length and that many payload bytes. Every packet goes to each
// depacketiser; each payload also goes, as a frame, to the packetisers that parse what they carry.
void FuzzPayloadFormats(std::span<const std::uint8_t> data);

}  // namespace corvane::media::codec
