// Test helpers of the media folder: a real H.264 media stream to hand around.
#pragma once

#include <memory>
#include <vector>

#include "domain/media/description/session.h"
#include "domain/media/format/format.h"
#include "domain/media/stream/media_stream.h"
#include "infrastructure/logging/logger.h"

namespace corvane::media::testing {

// One H.264 video media (payload type 96, packetization mode 1).
inline std::shared_ptr<description::Media> H264VideoMedia() {
  auto h264 = std::make_shared<format::H264>();
  h264->payload_type = 96;
  h264->packetization_mode = 1;
  auto video = std::make_shared<description::Media>();
  video->type = "video";
  video->formats = {h264};
  return video;
}

// A stream over the given media.
inline std::shared_ptr<stream::MediaStream> NewStreamOver(
    std::vector<std::shared_ptr<const description::Media>> medias,
    logging::Logger logger = logging::Logger()) {
  auto session = std::make_shared<description::Session>();
  session->medias = std::move(medias);
  auto s = stream::NewMediaStream(std::move(logger), session);
  return s ? std::shared_ptr<stream::MediaStream>(*s) : nullptr;
}

// A stream over one H.264 video media.
inline std::shared_ptr<stream::MediaStream> NewH264Stream(logging::Logger logger = logging::Logger()) {
  return NewStreamOver({H264VideoMedia()}, std::move(logger));
}

// A stream over one H.265 video media, which no browser receives.
inline std::shared_ptr<stream::MediaStream> NewH265Stream() {
  auto h265 = std::make_shared<format::H265>();
  h265->payload_type = 96;
  auto video = std::make_shared<description::Media>();
  video->type = "video";
  video->formats = {h265};
  return NewStreamOver({video});
}

// A stream over H.264 video and AAC audio (MPEG-4 Audio), which no browser receives.
inline std::shared_ptr<stream::MediaStream> NewH264AACStream() {
  auto aac = std::make_shared<format::MPEG4Audio>();
  aac->payload_type = 97;
  aac->channel_count = 2;
  aac->size_length = 13;
  aac->index_length = 3;
  auto audio = std::make_shared<description::Media>();
  audio->type = "audio";
  audio->formats = {aac};
  return NewStreamOver({H264VideoMedia(), audio});
}

}  // namespace corvane::media::testing
