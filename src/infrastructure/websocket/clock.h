// The websocket subsystem's time source is the common one.
#pragma once

#include "base/clock.h"

namespace corvane::websocket {

using Clock = base::Clock;
using ManualClock = base::ManualClock;
using base::SystemClock;

}  // namespace corvane::websocket
