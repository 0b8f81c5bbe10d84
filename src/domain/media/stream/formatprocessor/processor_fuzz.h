// Fuzzing entry for the format processors: a camera's RTP packets through the processor of a
// format kind, then the units they give through a processor that makes packets of its own.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace corvane::media::formatprocessor {

// How many format set-ups the first input byte chooses among (its value modulo this): H.264
// packetization modes 1 and 0, H.265 without and with DONL, VP8, VP9, AV1, Opus, G.711, G.722,
// LPCM 16-bit stereo and 24-bit mono, MPEG-1/2 audio and video, MPEG-4 audio (RFC 3640 and LATM),
// MPEG-4 video, Motion JPEG, AC-3 and a generic format, in that order.
inline constexpr int kFuzzFormatCount = 20;

// `data`: the format byte above; a settings byte (bits 0-1: packet size limit 1472, 1200, 400 or
// 100; bit 2: the processor makes its own packets; bit 3: decode; bit 4: each unit also goes
// through a processor that makes packets); then RTP packets framed as in RFC 4571 (a 16-bit
// big-endian length before each). Every packet that leaves a processor must fit the size limit.
// A failure names the broken rule.
base::Status FuzzFormatProcessor(std::span<const std::uint8_t> data);

}  // namespace corvane::media::formatprocessor
