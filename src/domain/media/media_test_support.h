// Test helpers of the media folder: a real H.264 media stream to hand around.
#pragma once

#include <memory>

#include "domain/media/description/session.h"
#include "domain/media/format/format.h"
#include "domain/media/stream/media_stream.h"
#include "infrastructure/logging/logger.h"

namespace corvane::media::testing {

// A stream over one H.264 video media (payload type 96, packetization mode 1).
inline std::shared_ptr<stream::MediaStream> NewH264Stream(logging::Logger logger = logging::Logger()) {
  auto h264 = std::make_shared<format::H264>();
  h264->payload_type = 96;
  h264->packetization_mode = 1;
  auto video = std::make_shared<description::Media>();
  video->type = "video";
  video->formats = {h264};
  auto session = std::make_shared<description::Session>();
  session->medias = {video};
  auto s = stream::NewMediaStream(std::move(logger), session);
  return s ? std::shared_ptr<stream::MediaStream>(*s) : nullptr;
}

}  // namespace corvane::media::testing
