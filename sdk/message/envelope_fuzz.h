// Fuzzing entry for the envelope reader: received frames as the cloud link hands them over.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace corvane::message {

// `data` as one received frame, through the JSON reader and the envelope reader. Beyond finishing
// without fault on any input, what either reader accepts must be written again without loss: the
// written text reads back to the same value and is written the same way a second time. A failure
// names the broken rule.
base::Status FuzzEnvelope(std::span<const std::uint8_t> data);

}  // namespace corvane::message
