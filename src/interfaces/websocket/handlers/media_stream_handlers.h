// The MediaStream family's error mapping, shared with its tests.
#pragma once

#include <string>

#include "base/error.h"

namespace corvane::handlers {

struct StreamErrorReply {
  std::string code;
  std::string message;
};

// The reply to a failed join: the first typed RTSP or web-session failure in the chain decides,
// then texts of the whole chain; URLs are shown without their user information.
StreamErrorReply categorizeStreamError(const base::Error& err);

}  // namespace corvane::handlers
