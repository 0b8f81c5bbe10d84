// Builds media sources and destinations from stored catalogue rows.
#pragma once

#include <memory>

#include "base/error.h"
#include "domain/database/corvane/models.h"
#include "domain/media/destination.h"
#include "domain/media/rtsp/rtsp_source.h"
#include "domain/media/source/source.h"
#include "domain/media/web_session_manager.h"
#include "domain/media/webrtc_destination.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/validation/validator.h"

namespace corvane::media {

// Builds without starting and keeps no reference to what it builds; safe from several threads.
class MediaFactory {
 public:
  virtual ~MediaFactory() = default;
  virtual base::Result<std::shared_ptr<MediaDestination>> CreateMediaDestination(
      const corvanedb::MediaDestination& row) = 0;
  virtual base::Result<std::shared_ptr<MediaSource>> CreateMediaSource(const corvanedb::MediaSource& row) = 0;
};

// What the built objects are given beyond their rows; the defaults are the product's.
struct MediaFactoryOptions {
  RTSPConnector rtsp_connector;  // empty: the RTSP client
  WebRTCDestinationOptions destination;
};

// Validates the row's configuration against its kind's record, then builds the kind: "rtsp", "udp" and
// "raspberrypi" sources and "webrtc" destinations. "unsupported media type: %s" for any other type;
// "invalid source configuration: %w" / "invalid destination configuration: %w" around the
// validator's error. `logger` gets component "media_factory".
std::shared_ptr<MediaFactory> NewMediaFactory(const logging::Logger& logger,
                                              std::shared_ptr<validation::Validator> validator,
                                              std::shared_ptr<WebSessionManager> web_session_manager,
                                              MediaFactoryOptions options = {});

}  // namespace corvane::media
