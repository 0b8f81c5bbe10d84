// The status every source kind keeps: "idle" -> "connecting" -> "streaming" -> "idle" or "error",
// and the one check before a start.
#pragma once

#include <mutex>
#include <string_view>

#include "base/error.h"
#include "domain/media/source/source.h"

namespace corvane::media {

// Thread-safe. Its lock is a leaf (held for no call out), so a source may change the status while
// holding a lock of its own, and anyone may read it without that lock.
class SourceState {
 public:
  SourceStatus Get() const;
  void Set(std::string_view status);

  // "idle" to "connecting"; otherwise fails "source already <status>, cannot start" and changes
  // nothing.
  base::Status BeginFromIdle();
  // "idle" or "error" to "connecting"; otherwise fails "source already started" and changes
  // nothing.
  base::Status BeginFromIdleOrError();
  // "error" when the run failed, else "idle".
  void End(bool failed) { Set(failed ? kSourceError : kSourceIdle); }

 private:
  mutable std::mutex mutex_;
  SourceStatus status_{kSourceIdle};  // guarded by mutex_
};

}  // namespace corvane::media
