// Builds the WebRTC consumers of a stream's session description, one per codec it can carry.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "domain/media/consumer/consumer.h"
#include "domain/media/track/track_factory.h"

namespace corvane::media::consumer {

class ConsumerFactory {
 public:
  // Called for a media none of whose formats reaches a browser; true when it is to be logged now.
  using FirstUnsent = std::function<bool(const description::Media*)>;

  // In the order H.264, H.265, VP8, VP9, AV1, Opus, G.722, G.711, LPCM. A format no browser will
  // receive is logged at warn; for a media left wholly unsent only when `first_unsent` (if given)
  // says so. Never fails.
  base::Result<std::vector<std::shared_ptr<Consumer>>> CreateAllConsumers(
      const logging::Logger& logger, const description::Session& desc,
      const FirstUnsent& first_unsent = nullptr) const;
  // Whether CreateAllConsumers would give some media of `desc` a track the agent negotiates with
  // browsers (none of an H.265-only or AAC-only camera's). Builds the consumers and drops them;
  // logs nothing.
  bool SendsAnything(const logging::Logger& logger, const description::Session& desc) const;
  base::Result<std::vector<std::shared_ptr<Consumer>>> CreateVideoConsumers(
      const logging::Logger& logger, const description::Session& desc) const;
  base::Result<std::vector<std::shared_ptr<Consumer>>> CreateAudioConsumers(
      const logging::Logger& logger, const description::Session& desc) const;

  // These pass the track or consumer builder's error on (H.264 with the fixed "42001f" track).
  base::Result<std::shared_ptr<Consumer>> CreateH264Consumer(const logging::Logger& logger,
                                                             const description::Session& desc) const;
  base::Result<std::shared_ptr<Consumer>> CreateOpusConsumer(const description::Session& desc) const;
  base::Result<std::shared_ptr<Consumer>> CreateG711Consumer(const description::Session& desc) const;
  base::Result<std::shared_ptr<Consumer>> CreateLPCMConsumer(const description::Session& desc) const;

  const track::TrackFactory& GetTrackFactory() const { return trackFactory; }

 private:
  static void reportUnsent(const logging::Logger& logger, const description::Session& desc,
                           const std::vector<std::shared_ptr<Consumer>>& made,
                           const FirstUnsent& first_unsent);

  track::TrackFactory trackFactory;
};

inline std::shared_ptr<ConsumerFactory> NewConsumerFactory() { return std::make_shared<ConsumerFactory>(); }

}  // namespace corvane::media::consumer
