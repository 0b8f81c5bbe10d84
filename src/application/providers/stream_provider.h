// Publishes the registry of live stream sessions and ends them all at shutdown.
#pragma once

#include <memory>

#include "domain/media/stream/stream_manager.h"
#include "infrastructure/di/service_provider.h"
#include "infrastructure/logging/logger.h"

namespace corvane::providers {

class StreamProvider : public di::ServiceProvider {
 public:
  explicit StreamProvider(logging::Logger logger);

  void Register(di::Container& container) override;
  void Boot(const base::Context& ctx, di::Container& container) override;
  std::string TypeName() const override { return "StreamProvider"; }

 private:
  void registerLifecycleHooks(di::Container& container);

  logging::Logger logger_;
  std::shared_ptr<media::stream::StreamManager> stream_manager_;
};

std::shared_ptr<StreamProvider> NewStreamProvider(logging::Logger logger);

}  // namespace corvane::providers
