// Finds the cameras attached to the board by running the board's camera tools (the libcamera
// listing, the firmware query, the V4L2 control tool) and parsing what they print.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "infrastructure/logging/logger.h"

namespace corvane::media {

inline constexpr const char* kCameraTypeLibCamera = "libcamera";
inline constexpr const char* kCameraTypeRaspberryPi = "raspberrypi";
inline constexpr const char* kCameraTypeUSB = "usb";

// One capture mode of a camera.
struct CameraMode {
  int Width = 0;
  int Height = 0;
  std::string Format;  // the sensor pixel format printed between single quotes, or empty
  int Framerate = 0;   // whole frames per second, cut toward zero

  bool operator==(const CameraMode&) const = default;
};

struct DiscoveredCamera {
  int Index = 0;
  std::string Name;
  std::string Type;        // "libcamera", "raspberrypi" or "usb"
  std::string DevicePath;  // the node of a "usb" camera
  std::vector<CameraMode> Modes;
  nlohmann::json Properties = nlohmann::json::object();

  bool operator==(const DiscoveredCamera&) const = default;
};

// {"width","height","format","framerate"}.
void to_json(nlohmann::json& j, const CameraMode& m);
// {"index","name","type"} and "device_path", "modes", "properties" when not empty.
void to_json(nlohmann::json& j, const DiscoveredCamera& c);

// The cameras of a "--list-cameras" listing of the libcamera tools, typed "raspberrypi" (the probe
// retypes them). Malformed lines are skipped.
std::vector<DiscoveredCamera> ParseLibCameraOutput(std::string_view text);
// One mode from a listing line; nothing unless it gives a width and a height above 0.
std::optional<CameraMode> ParseCameraMode(std::string_view line);
// The display name for a libcamera sensor text.
std::string CameraNameForSensor(std::string_view sensor);
// The format codes of a "--list-formats-ext" listing, with their quotes, first-seen order, once each.
std::vector<std::string> ParseV4L2Formats(std::string_view text);
// The card type of a "--info" listing, trimmed; nothing unless a newline ends its line.
std::optional<std::string> ParseV4L2CardType(std::string_view text);

struct CameraDiscoveryOptions {
  std::chrono::nanoseconds cache_ttl = std::chrono::seconds(30);
  // Bounds each tool run, so that a hung tool cannot hold the discovery's lock for ever.
  std::chrono::nanoseconds command_timeout = std::chrono::seconds(10);
  // The system clock when null.
  std::shared_ptr<base::Clock> clock;
  // The video nodes probed: /dev/video0 to /dev/video<count - 1>.
  int video_device_count = 10;
};

// Thread-safe. DiscoverCameras holds the exclusive lock for the whole probe, so concurrent callers
// run one after another and usually meet a fresh cache.
class CameraDiscovery {
 public:
  explicit CameraDiscovery(logging::Logger logger, CameraDiscoveryOptions options = {});
  CameraDiscovery(const CameraDiscovery&) = delete;
  CameraDiscovery& operator=(const CameraDiscovery&) = delete;

  // The last non-empty list while it is younger than the cache time, else a new probe. Never
  // fails: every probe failure only shortens the list. `ctx` bounds every tool run.
  base::Result<std::vector<DiscoveredCamera>> DiscoverCameras(const base::Context& ctx);
  // The first camera with `index`, or "camera with index %d not found".
  base::Result<DiscoveredCamera> GetCameraByIndex(const base::Context& ctx, int index);
  // The next DiscoverCameras probes again.
  void InvalidateCache();

 private:
  std::vector<DiscoveredCamera> detectLibCameraCameras(const base::Context& ctx);
  std::vector<DiscoveredCamera> detectLegacyCameras(const base::Context& ctx);
  std::vector<DiscoveredCamera> detectUSBCameras(const base::Context& ctx);
  // The tool's output (standard output and error together) when it ran and exited with 0.
  std::optional<std::string> run(const base::Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args);

  const logging::Logger logger_;
  const CameraDiscoveryOptions options_;
  const std::shared_ptr<base::Clock> clock_;

  std::shared_mutex mu_;
  std::vector<DiscoveredCamera> cached_cameras_;
  std::optional<base::Clock::Monotonic> last_scan_;
};

std::shared_ptr<CameraDiscovery> NewCameraDiscovery(logging::Logger logger,
                                                    CameraDiscoveryOptions options = {});

}  // namespace corvane::media
