// The source registry: one running source per source row, shared by every stream session of the
// row and counted; the last release stops it. Before a source is made, the camera it needs is
// claimed from the registry's own camera resource manager.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "domain/database/corvane/models.h"
#include "domain/media/camera_resource_manager.h"
#include "domain/media/media_factory.h"
#include "infrastructure/logging/logger.h"

namespace corvane::media {

// Thread-safe: one lock over all sources, held while sources are made and started; a last release
// stops its source outside it.
class SourceManager {
 public:
  virtual ~SourceManager() = default;
  // The row's running source (started again when idle), counted once more; a held source in
  // "error" (its run failed, its users not yet released) is replaced by a new one made by
  // `factory` and started, which carries the count on. Otherwise the new source, claimed, made by
  // `factory` and started.
  virtual base::Result<std::shared_ptr<MediaSource>> GetOrCreateSource(const corvanedb::MediaSource& row,
                                                                       MediaFactory& factory) = 0;
  // "source %s not found" for an id that is not held.
  virtual base::Status ReleaseSource(const std::string& source_id) = 0;
  virtual void StopAll() = 0;
  // Sources held now (for tests and status).
  virtual std::size_t Count() = 0;
};

// Claim priority by row type: "raspberrypi" 100, "usb" 90, "rtsp" 80, anything else 50.
std::int64_t GetSourcePriority(const std::string& type);

// `logger` gets component "source_manager"; its camera resource manager "camera_resource_manager".
std::shared_ptr<SourceManager> NewSourceManager(const logging::Logger& logger);

}  // namespace corvane::media
