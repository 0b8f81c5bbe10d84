// Builds media sources and destinations from stored catalogue rows.
#pragma once

#include <memory>

#include "base/error.h"
#include "domain/database/corvane/models.h"
#include "domain/media/destination.h"
#include "domain/media/source.h"

namespace corvane::media {

// Builds without starting and keeps no reference to what it builds; safe from several threads.
class MediaFactory {
 public:
  virtual ~MediaFactory() = default;
  virtual base::Result<std::shared_ptr<MediaDestination>> CreateMediaDestination(
      const corvanedb::MediaDestination& row) = 0;
  virtual base::Result<std::shared_ptr<MediaSource>> CreateMediaSource(const corvanedb::MediaSource& row) = 0;
};

}  // namespace corvane::media
