// What a provider does with a refused registration: its steps report nothing to the application,
// so the refusal is logged at error level and the provider goes on with the rest of its step.
#pragma once

#include <string_view>

#include "base/error.h"
#include "infrastructure/logging/logger.h"

namespace corvane::providers {

// Logs "Failed to register <what>" with the field `error` when `st` failed.
inline void ReportRegistration(const logging::Logger& log, std::string_view what, const base::Status& st) {
  if (!st) log.WithError(st.error()).Errorf("Failed to register {}", what);
}

}  // namespace corvane::providers
