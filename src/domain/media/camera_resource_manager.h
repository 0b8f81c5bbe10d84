// Which source holds which camera: board cameras and video device nodes are held by one source at a
// time, network streams are shared. A request may take a camera from a holder of lower priority.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time_text.h"
#include "infrastructure/logging/logger.h"

namespace corvane::media {

// "raspberrypi", "usb", "rtsp" or "network".
using CameraResourceType = std::string;

struct CameraResource {
  CameraResourceType Type;
  std::string Identifier;
  bool ExclusiveUse = false;
};

struct ResourceAllocation {
  std::string SourceID;
  CameraResourceType ResourceType;
  std::string Identifier;
  base::SystemTime AllocatedAt{};
  std::int64_t Priority = 0;
};

// Thread-safe; calls out to nothing but the logger.
class CameraResourceManager {
 public:
  virtual ~CameraResourceManager() = default;
  virtual base::Status AllocateResource(const std::string& source_id, const CameraResource& resource,
                                        std::int64_t priority) = 0;
  virtual std::pair<std::string, bool> GetResourceOwner(const CameraResource& resource) = 0;
  virtual bool IsResourceAvailable(const CameraResource& resource) = 0;
  virtual std::vector<ResourceAllocation> ListAllocations() = 0;
  virtual base::Status ReleaseResource(const std::string& source_id, const CameraResource& resource) = 0;
};

// Empty table; `logger` is used as given.
std::shared_ptr<CameraResourceManager> NewCameraResourceManager(logging::Logger logger);

// The resource a source row needs, from its type and its configuration as a JSON object.
CameraResource GetCameraResourceForSource(const std::string& source_type, const nlohmann::json& config);

}  // namespace corvane::media
