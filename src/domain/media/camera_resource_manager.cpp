#include "domain/media/camera_resource_manager.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <mutex>

#include "domain/media/rtsp/url.h"

namespace corvane::media {

namespace {

std::string Key(const CameraResource& r) { return fmt::format("{}:{}", r.Type, r.Identifier); }

// The identifier as log lines may show it: an RTSP URL without its password.
std::string LoggedIdentifier(const CameraResourceType& type, const std::string& identifier) {
  return type == "rtsp" ? rtsp::MaskURL(identifier) : identifier;
}

std::string LoggedKey(const CameraResourceType& type, const std::string& identifier) {
  return fmt::format("{}:{}", type, LoggedIdentifier(type, identifier));
}

class cameraResourceManager final : public CameraResourceManager {
 public:
  explicit cameraResourceManager(logging::Logger logger) : logger_(std::move(logger)) {}

  base::Status AllocateResource(const std::string& source_id, const CameraResource& resource,
                                std::int64_t priority) override {
    std::unique_lock lock(mutex_);
    const std::string key = Key(resource);
    const std::string logged_key = LoggedKey(resource.Type, resource.Identifier);
    logger_.WithField("source_id", source_id)
        .WithField("resource_type", resource.Type)
        .WithField("resource_id", LoggedIdentifier(resource.Type, resource.Identifier))
        .WithField("exclusive_use", resource.ExclusiveUse)
        .WithField("priority", priority)
        .Debug("Attempting to allocate camera resource");
    if (auto it = allocations_.find(key); it != allocations_.end()) {
      const ResourceAllocation& holder = it->second;
      if (!resource.ExclusiveUse) {
        logger_.WithField("source_id", source_id)
            .WithField("resource_key", logged_key)
            .WithField("shared_with", holder.SourceID)
            .Debug("Allocating shared camera resource");
        return base::Ok();
      }
      if (holder.SourceID == source_id) {
        logger_.WithField("source_id", source_id).Debug("Source re-allocating same resource");
        return base::Ok();
      }
      if (holder.Priority >= priority) {
        return base::Fail(
            fmt::format("camera resource {} is already allocated to source {} (priority: {} vs {})",
                        logged_key, holder.SourceID, holder.Priority, priority));
      }
      logger_.WithField("source_id", source_id)
          .WithField("current_owner", holder.SourceID)
          .WithField("new_priority", priority)
          .WithField("current_priority", holder.Priority)
          .Info("Preempting camera resource with higher priority");
    }
    allocations_[key] = ResourceAllocation{source_id, resource.Type, resource.Identifier,
                                           std::chrono::system_clock::now(), priority};
    logger_.WithField("source_id", source_id)
        .WithField("resource_key", logged_key)
        .WithField("priority", priority)
        .Info("Camera resource allocated successfully");
    return base::Ok();
  }

  std::pair<std::string, bool> GetResourceOwner(const CameraResource& resource) override {
    std::shared_lock lock(mutex_);
    auto it = allocations_.find(Key(resource));
    if (it == allocations_.end()) return {"", false};
    return {it->second.SourceID, true};
  }

  bool IsResourceAvailable(const CameraResource& resource) override {
    std::shared_lock lock(mutex_);
    auto it = allocations_.find(Key(resource));
    if (it == allocations_.end() || !resource.ExclusiveUse) return true;
    logger_.WithField("resource_key", LoggedKey(resource.Type, resource.Identifier))
        .WithField("allocated_to", it->second.SourceID)
        .WithField("allocated_at", it->second.AllocatedAt)
        .Debug("Camera resource is exclusively allocated");
    return false;
  }

  std::vector<ResourceAllocation> ListAllocations() override {
    std::shared_lock lock(mutex_);
    std::vector<ResourceAllocation> out;
    out.reserve(allocations_.size());
    for (const auto& [key, a] : allocations_) out.push_back(a);
    return out;
  }

  base::Status ReleaseResource(const std::string& source_id, const CameraResource& resource) override {
    std::unique_lock lock(mutex_);
    const std::string key = Key(resource);
    const std::string logged_key = LoggedKey(resource.Type, resource.Identifier);
    auto it = allocations_.find(key);
    if (it == allocations_.end()) {
      logger_.WithField("source_id", source_id)
          .WithField("resource_key", logged_key)
          .Debug("Camera resource not allocated, nothing to release");
      return base::Ok();
    }
    if (it->second.SourceID != source_id) {
      return base::Fail(fmt::format("camera resource {} is allocated to different source {}, cannot release",
                                    logged_key, it->second.SourceID));
    }
    allocations_.erase(it);
    logger_.WithField("source_id", source_id)
        .WithField("resource_key", logged_key)
        .Info("Camera resource released successfully");
    return base::Ok();
  }

 private:
  logging::Logger logger_;
  std::shared_mutex mutex_;  // guards allocations_
  std::map<std::string, ResourceAllocation> allocations_;
};

}  // namespace

std::shared_ptr<CameraResourceManager> NewCameraResourceManager(logging::Logger logger) {
  return std::make_shared<cameraResourceManager>(std::move(logger));
}

CameraResource GetCameraResourceForSource(const std::string& source_type, const nlohmann::json& config) {
  auto text = [&](const char* key) -> const std::string* {
    if (!config.is_object()) return nullptr;
    auto it = config.find(key);
    return (it != config.end() && it->is_string()) ? &it->get_ref<const std::string&>() : nullptr;
  };
  if (source_type == "raspberrypi") {
    std::int64_t index = 0;
    if (config.is_object()) {
      auto it = config.find("camera_index");
      if (it != config.end() && it->is_number()) {
        const double v = it->get<double>();
        // Cut toward zero; a value no camera index can have counts as none.
        if (std::isfinite(v) && std::fabs(v) < 1e15) index = static_cast<std::int64_t>(std::trunc(v));
      }
    }
    return {"raspberrypi", fmt::format("rpi-camera-{}", index), true};
  }
  if (source_type == "usb") {
    const std::string* path = text("device_path");
    return {"usb", path ? *path : "/dev/video0", true};
  }
  if (source_type == "rtsp") {
    const std::string* url = text("url");
    return {"rtsp", url ? *url : "", false};
  }
  return {"network", source_type, false};
}

}  // namespace corvane::media
