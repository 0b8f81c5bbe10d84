// The message SDK's logging seam, written through the agent's structured logger.
#pragma once

#include "infrastructure/logging/logger.h"
#include "message/logger.h"

namespace corvane::logging {

// A message::Logger whose lines go to `logger`, with its fields, level and hooks.
message::Logger MessageLogger(const Logger& logger);

}  // namespace corvane::logging
