// The auth subsystem's time source is the common one.
#pragma once

#include "base/clock.h"

namespace corvane::auth {

using Clock = base::Clock;
using ManualClock = base::ManualClock;
using base::SystemClock;

}  // namespace corvane::auth
