// Publishes the media factory, the source registry and the media stream service; each comes into
// being at its first look-up, normally the first stream request.
#pragma once

#include "domain/media/stream_service.h"
#include "infrastructure/di/service_provider.h"
#include "infrastructure/logging/logger.h"

namespace corvane::providers {

class MediaProvider : public di::ServiceProvider {
 public:
  explicit MediaProvider(logging::Logger logger, media::MediaStreamServiceOptions options = {})
      : logger_(std::move(logger)), options_(options) {}

  // "mediaFactory" (needs "validator", "webSessionManager"), "sourceManager", and
  // "mediaStreamService" (needs "mediaFactory", "streamManager", "sourceManager").
  void Register(di::Container& container) override;
  void Boot(const base::Context& ctx, di::Container& container) override;
  std::string TypeName() const override { return "MediaProvider"; }

 private:
  logging::Logger logger_;
  media::MediaStreamServiceOptions options_;
};

}  // namespace corvane::providers
