// Fuzzing entries for the media core's parsers of outside input: camera RTP payloads through every
// depacketiser, RTP and RTCP packets, and SDP descriptions. Each must finish without crashing or
// reading out of bounds on any input.
#pragma once

#include <cstdint>
#include <span>

namespace corvane::media::fuzz {

// `data` is read as a run of packets, each a flags byte (bit 0: marker, bits 1-7: sequence number
// step), a 16-bit big-endian length and that many payload bytes; every packet goes to each
// depacketiser (H.264, H.265 with and without DONL, MPEG-4 audio in both forms, LPCM).
void FuzzDepacketisers(std::span<const std::uint8_t> data);
// `data` as one RTP packet and as one compound RTCP packet.
void FuzzRTPAndRTCP(std::span<const std::uint8_t> data);
// `data` as an SDP text.
void FuzzSDP(std::span<const std::uint8_t> data);

}  // namespace corvane::media::fuzz
