// The LocalCamera family. Actions, in registration order:
//   "camera.detect", "camera.capabilities", "camera.refresh"
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "domain/media/camera/camera_discovery.h"
#include "domain/media/camera/camera_monitor.h"
#include "domain/media/raspberrypi/raspberrypi_source.h"
#include "infrastructure/di/keys.h"
#include "infrastructure/validation/record.h"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

using Json = message::Json;

struct CameraCapabilitiesRequest {
  std::int64_t camera_index = 0;
  std::string camera_type;
  static auto Describe() {
    using P = CameraCapabilitiesRequest;
    return validation::Record<P>("CameraCapabilitiesRequest",
                                 validation::Field(&P::camera_index, "camera_index"),
                                 validation::Field(&P::camera_type, "camera_type"));
  }
};

Json Resolution(int width, int height) { return Json{{"width", width}, {"height", height}}; }

Json DetectedCamera(const media::DiscoveredCamera& c) {
  Json out = {{"index", c.Index}, {"name", c.Name}, {"type", c.Type}};
  if (!c.DevicePath.empty()) out["device_path"] = c.DevicePath;
  if (!c.Modes.empty()) {
    Json modes = Json::array();
    for (const auto& m : c.Modes) {
      modes.push_back(
          {{"width", m.Width}, {"height", m.Height}, {"framerate", m.Framerate}, {"format", m.Format}});
    }
    out["modes"] = std::move(modes);
  }
  if (c.Properties.is_object() && !c.Properties.empty()) out["properties"] = Json::parse(c.Properties.dump());
  return out;
}

Json KnownCamera(const media::DiscoveredCamera& c) {
  Json out = {{"index", c.Index}, {"name", c.Name}, {"type", c.Type}};
  if (!c.DevicePath.empty()) out["device_path"] = c.DevicePath;
  return out;
}

// Fills the defaults of `type` into `caps`; false for an unknown type.
bool ApplyCapabilityDefaults(const std::string& type, Json& caps) {
  if (type == "usb") {
    if (!caps.contains("formats")) caps["formats"] = Json::array({"MJPEG", "YUYV", "H264"});
    if (!caps.contains("resolutions")) {
      caps["resolutions"] =
          Json::array({Resolution(640, 480), Resolution(1280, 720), Resolution(1920, 1080)});
    }
    return true;
  }
  if (type != "raspberrypi" && type != "libcamera") return false;
  if (!caps.contains("resolutions")) {
    caps["resolutions"] =
        Json::array({Resolution(640, 480), Resolution(1280, 720), Resolution(1920, 1080),
                     Resolution(2592, 1944), Resolution(3280, 2464), Resolution(4056, 3040)});
  }
  if (!caps.contains("framerates")) caps["framerates"] = Json::array({15, 30, 60, 90, 120});
  caps["codecs"] = Json::array({"h264", "h265"});
  caps["profiles"] = Json::array({"baseline", "main", "high"});
  const Json range = {{"min", -100}, {"max", 100}, {"default", 0}};
  caps["controls"] = Json{{"brightness", range},
                          {"contrast", range},
                          {"saturation", range},
                          {"sharpness", range},
                          {"rotation", Json::array({0, 90, 180, 270})},
                          {"flip", Json::array({"horizontal", "vertical", "both", "none"})}};
  return true;
}

struct LocalCameraHandlers : FamilyBase {
  using FamilyBase::FamilyBase;

  base::Status HandleDetectCameras(const base::Context& ctx, const relay::Request&,
                                   const relay::Response& response) {
    logger.Info("Detecting available cameras");
    std::vector<media::DiscoveredCamera> cameras;
    if (auto discovery = Lookup(di::kCameraDiscovery)) {
      if (auto found = (*discovery)->DiscoverCameras(ctx)) {
        cameras = std::move(*found);
      } else {
        logger.WithError(found.error()).Warn("Failed to discover cameras");
      }
    }
    Json list = Json::array();
    if (cameras.empty()) {
      auto fallback = media::DetectRaspberryPiCameras(logger, ctx);
      if (!fallback) {
        logger.WithError(fallback.error()).Warn("Failed to detect Raspberry Pi cameras (legacy)");
      } else {
        for (const auto& fields : *fallback) {
          auto value = [&](const char* key) {
            auto it = fields.find(key);
            return it == fields.end() ? nlohmann::json() : it->second.Json();
          };
          const auto index = value("index");
          const auto name = value("name");
          const auto type = value("type");
          list.push_back({{"index", index.is_number_integer() ? index.get<std::int64_t>() : 0},
                          {"name", name.is_string() ? name.get<std::string>() : "Raspberry Pi Camera"},
                          {"type", type.is_string() ? type.get<std::string>() : "raspberrypi"}});
        }
      }
    } else {
      for (const auto& c : cameras) list.push_back(DetectedCamera(c));
    }
    return response.SendSuccess(Json{{"cameras", std::move(list)}});
  }

  base::Status HandleGetCameraCapabilities(const base::Context& ctx, const relay::Request& request,
                                           const relay::Response& response) {
    CameraCapabilitiesRequest params;
    if (auto st = request.ProcessPayload(params); !st) {
      return response.SendError("INVALID_PARAMS", "Invalid parameters: " + st.error().Message());
    }
    logger.WithField("camera_index", params.camera_index)
        .WithField("camera_type", params.camera_type)
        .Info("Getting camera capabilities");
    Json caps = Json::object();
    auto discovery = Lookup(di::kCameraDiscovery);
    // An index outside int names no camera.
    if (discovery && params.camera_index >= INT32_MIN && params.camera_index <= INT32_MAX) {
      if (auto camera = (*discovery)->GetCameraByIndex(ctx, static_cast<int>(params.camera_index))) {
        if (!camera->Modes.empty()) {
          Json resolutions = Json::array();
          Json framerates = Json::array();
          std::vector<int> seen;
          for (const auto& m : camera->Modes) {
            resolutions.push_back(Resolution(m.Width, m.Height));
            if (m.Framerate > 0 && std::find(seen.begin(), seen.end(), m.Framerate) == seen.end()) {
              seen.push_back(m.Framerate);
              framerates.push_back(m.Framerate);
            }
          }
          caps["resolutions"] = std::move(resolutions);
          caps["framerates"] = std::move(framerates);
        }
        if (camera->Properties.is_object()) {
          for (auto it = camera->Properties.begin(); it != camera->Properties.end(); ++it) {
            caps[it.key()] = Json::parse(it.value().dump());
          }
        }
      }
    }
    if (!ApplyCapabilityDefaults(params.camera_type, caps)) {
      return response.SendError("INVALID_CAMERA_TYPE", "Unknown camera type: " + params.camera_type);
    }
    return response.SendSuccess(Json{{"camera_index", params.camera_index},
                                     {"camera_type", params.camera_type},
                                     {"capabilities", std::move(caps)}});
  }

  base::Status HandleRefreshCameras(const base::Context& ctx, const relay::Request&,
                                    const relay::Response& response) {
    logger.Info("Refreshing camera detection");
    auto monitor = Lookup(di::kCameraMonitor);
    if (!monitor) return response.SendError("SERVICE_UNAVAILABLE", "Camera monitor service not available");
    // The probe runs under the request; what the scan starts for new or gone cameras runs under
    // the monitor's own scope, so it is not cut off when this request ends.
    (*monitor)->RefreshCameras(ctx);
    Json list = Json::array();
    for (const auto& c : (*monitor)->GetKnownCameras()) list.push_back(KnownCamera(c));
    return response.SendSuccess(
        Json{{"cameras", std::move(list)}, {"message", "Camera detection refreshed"}});
  }
};

}  // namespace

void registerLocalCameraHandlers(MessageRouter& router) {
  auto family = std::make_shared<LocalCameraHandlers>(router);
  auto bind = RequestBinder(router.Relay(), router.Logger(), family);
  bind("camera.detect", &LocalCameraHandlers::HandleDetectCameras);
  bind("camera.capabilities", &LocalCameraHandlers::HandleGetCameraCapabilities);
  bind("camera.refresh", &LocalCameraHandlers::HandleRefreshCameras);
  router.Logger().Trace("Local camera detection handlers registered");
}

}  // namespace corvane::handlers
