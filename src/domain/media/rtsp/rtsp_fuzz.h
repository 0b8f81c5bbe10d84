// Fuzzing entry for what an RTSP server sends the client: the byte stream of replies and
// interleaved frames, and the Transport, Session and WWW-Authenticate values inside them.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace corvane::media::rtsp {

// `data`: a first byte that sets the size of the reads the stream arrives in, then the stream.
// The stream is read at once and in those reads; both must give the same messages and stop the
// same way. The header values of every message, and the stream itself as one value, go through
// the Transport, Session and challenge parsers; what they accept must be in range, written back
// to the same value, and never put a control character into the Authorization header. A failure
// names the broken rule.
base::Status FuzzRTSP(std::span<const std::uint8_t> data);

}  // namespace corvane::media::rtsp
