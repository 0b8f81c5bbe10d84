#include "domain/media/source/source_state.h"

#include <string>

namespace corvane::media {

SourceStatus SourceState::Get() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void SourceState::Set(std::string_view status) {
  std::lock_guard lock(mutex_);
  status_ = std::string(status);
}

base::Status SourceState::BeginFromIdle() {
  std::lock_guard lock(mutex_);
  if (status_ != kSourceIdle) return base::Fail("source already " + status_ + ", cannot start");
  status_ = std::string(kSourceConnecting);
  return base::Ok();
}

base::Status SourceState::BeginFromIdleOrError() {
  std::lock_guard lock(mutex_);
  if (status_ != kSourceIdle && status_ != kSourceError) return base::Fail("source already started");
  status_ = std::string(kSourceConnecting);
  return base::Ok();
}

}  // namespace corvane::media
