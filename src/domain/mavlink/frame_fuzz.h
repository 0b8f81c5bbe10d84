// Fuzzing entry for the MAVLink stream parser, which reads what flight controllers and browsers
// send.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace corvane::mavlink {

// `data`: a first byte that picks the dialect (low 3 bits) and the size of the pushes the stream
// arrives in (the rest), then the stream. The stream is parsed whole and in those pushes; both
// must give the same frames and refusals. Every frame must be a slice of the stream, in order,
// at most 280 bytes, with a valid checksum when its message is known; at most one frame may be
// pending. A failure names the broken rule.
base::Status FuzzFrameParser(std::span<const std::uint8_t> data);

}  // namespace corvane::mavlink
