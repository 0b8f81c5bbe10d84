// The registry of live stream sessions: for each session id, the clean-up action that ends it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "domain/media/stream/media_stream.h"
#include "infrastructure/logging/logger.h"

namespace corvane::media::stream {

// "stream already exists", "stream not found": returned as they are, compared by identity.
const base::Error& ErrStreamAlreadyExists();
const base::Error& ErrStreamNotFound();

// Thread-safe. Clean-up actions run on the caller's thread after the registry's lock is released,
// so an action may take seconds and may call the registry itself.
class StreamManager {
 public:
  using CleanupFunc = std::function<base::Status()>;
  virtual ~StreamManager() = default;
  // ErrStreamAlreadyExists when the id is present (the stored action stays).
  virtual base::Status Add(const MediaStreamID& id, CleanupFunc cleanup) = 0;
  virtual std::size_t Count() const = 0;
  virtual std::vector<MediaStreamID> List() const = 0;
  // ErrStreamNotFound when absent; otherwise forgets the id and returns its action's result.
  virtual base::Status Remove(const MediaStreamID& id) = 0;
  // Removes every id, the clean-up actions running in parallel; the first error in id order, or
  // success.
  virtual base::Status RemoveAll() = 0;
};

// `logger` gets the field component = "stream_manager".
std::shared_ptr<StreamManager> NewStreamManager(const logging::Logger& logger);

}  // namespace corvane::media::stream
