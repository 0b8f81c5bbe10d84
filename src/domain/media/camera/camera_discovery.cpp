#include "domain/media/camera/camera_discovery.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/child_process.h"

namespace corvane::media {

namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The integer at the start of `s` (an optional sign, then digits); 0 when there is none or it
// does not fit.
int LeadingInt(std::string_view s) {
  int v = 0;
  const auto parsed = std::from_chars(s.data(), s.data() + s.size(), v);
  return parsed.ec == std::errc() ? v : 0;
}

// The decimal number that is all of `s`, cut toward zero and kept inside int; 0 when unreadable.
int WholeRate(std::string_view s) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return 0;
  v = std::trunc(v);
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

std::vector<std::string_view> SplitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (auto at = s.find(sep); at != std::string_view::npos; at = s.find(sep, start)) {
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  out.push_back(s.substr(start));
  return out;
}

template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    fn(Trim(text.substr(start, end - start)));
    start = end + 1;
  }
}

}  // namespace

void to_json(nlohmann::json& j, const CameraMode& m) {
  j = nlohmann::json{
      {"width", m.Width}, {"height", m.Height}, {"format", m.Format}, {"framerate", m.Framerate}};
}

void to_json(nlohmann::json& j, const DiscoveredCamera& c) {
  j = nlohmann::json{{"index", c.Index}, {"name", c.Name}, {"type", c.Type}};
  if (!c.DevicePath.empty()) j["device_path"] = c.DevicePath;
  if (!c.Modes.empty()) j["modes"] = c.Modes;
  if (c.Properties.is_object() && !c.Properties.empty()) j["properties"] = c.Properties;
}

std::string CameraNameForSensor(std::string_view sensor) {
  static constexpr std::pair<std::string_view, std::string_view> kSensors[] = {
      {"ov5647", "Raspberry Pi Camera v1 (OV5647)"},
      {"imx219", "Raspberry Pi Camera v2 (IMX219)"},
      {"imx477", "Raspberry Pi HQ Camera (IMX477)"},
      {"imx708", "Raspberry Pi Camera v3 (IMX708)"},
  };
  for (const auto& [word, name] : kSensors) {
    if (sensor.find(word) != std::string_view::npos) return std::string(name);
  }
  const auto b = sensor.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "Unknown Camera";
  const auto e = sensor.find_first_of(kSpace, b);
  return fmt::format("CSI Camera ({})", sensor.substr(b, e == std::string_view::npos ? e : e - b));
}

std::optional<CameraMode> ParseCameraMode(std::string_view line) {
  CameraMode mode;
  if (const auto x = line.find('x'); x != std::string_view::npos && x > 0) {
    std::size_t s = x - 1;
    while (s > 0 && IsDigit(line[s - 1])) --s;
    std::size_t e = x + 1;
    while (e < line.size() && IsDigit(line[e])) ++e;
    if (s < x && e > x + 1) {
      // line[x] is the first 'x', so the stretch splits into exactly the two sides of it.
      mode.Width = LeadingInt(line.substr(s, x - s));
      mode.Height = LeadingInt(line.substr(x + 1, e - x - 1));
    }
  }
  if (const auto f = line.find("fps"); f != std::string_view::npos && f > 0) {
    std::size_t r = f - 1;
    while (r > 0 && line[r - 1] != '[' && line[r - 1] != ' ') --r;
    mode.Framerate = WholeRate(Trim(line.substr(r, f - r)));
  }
  if (const auto q = line.find('\''); q != std::string_view::npos) {
    if (const auto q2 = line.find('\'', q + 1); q2 != std::string_view::npos && q2 > q + 1) {
      mode.Format = std::string(line.substr(q + 1, q2 - q - 1));
    }
  }
  if (mode.Width <= 0 || mode.Height <= 0) return std::nullopt;
  return mode;
}

std::vector<DiscoveredCamera> ParseLibCameraOutput(std::string_view text) {
  std::vector<DiscoveredCamera> cameras;
  ForEachLine(text, [&](std::string_view line) {
    if (!line.empty() && IsDigit(line.front()) && line.find(" : ") != std::string_view::npos) {
      const auto pieces = SplitAll(line, " : ");
      if (pieces.size() >= 2) {
        DiscoveredCamera c;
        c.Index = LeadingInt(Trim(pieces[0]));
        const std::string sensor(Trim(pieces[1]));
        c.Name = CameraNameForSensor(sensor);
        c.Type = kCameraTypeRaspberryPi;
        c.Properties = nlohmann::json{{"model", sensor}};
        cameras.push_back(std::move(c));
      }
    }
    if (cameras.empty()) return;
    if (line.find("Modes:") != std::string_view::npos) return;
    if (line.find('x') != std::string_view::npos && line.find("fps") != std::string_view::npos) {
      if (auto mode = ParseCameraMode(line)) cameras.back().Modes.push_back(std::move(*mode));
    }
  });
  return cameras;
}

std::vector<std::string> ParseV4L2Formats(std::string_view text) {
  std::vector<std::string> formats;
  ForEachLine(text, [&](std::string_view line) {
    if (line.empty() || line.front() != '[') return;
    const auto c = line.find(':');
    const auto p = line.find('(');
    if (c == std::string_view::npos || c == 0 || p == std::string_view::npos || p <= c) return;
    const std::string format(Trim(line.substr(c + 1, p - c - 1)));
    if (format.empty()) return;
    for (const auto& f : formats) {
      if (f == format) return;
    }
    formats.push_back(format);
  });
  return formats;
}

std::optional<std::string> ParseV4L2CardType(std::string_view text) {
  const auto at = text.find("Card type");
  if (at == std::string_view::npos) return std::nullopt;
  const auto rest = text.substr(at);
  const auto c = rest.find(':');
  const auto l = rest.find('\n');
  if (c == std::string_view::npos || l == std::string_view::npos || l <= c) return std::nullopt;
  return std::string(Trim(rest.substr(c + 1, l - c - 1)));
}

CameraDiscovery::CameraDiscovery(logging::Logger logger, CameraDiscoveryOptions options)
    : logger_(logger.WithField("component", "CameraDiscovery")),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : base::SystemClock()) {}

base::Result<std::vector<DiscoveredCamera>> CameraDiscovery::DiscoverCameras(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (last_scan_ && !cached_cameras_.empty() && clock_->MonotonicNow() - *last_scan_ < options_.cache_ttl) {
    logger_.Debug("Returning cached camera list");
    return cached_cameras_;
  }
  logger_.Info("Starting camera discovery");
  auto cameras = detectLibCameraCameras(ctx);
  if (cameras.empty()) cameras = detectLegacyCameras(ctx);
  for (auto& c : detectUSBCameras(ctx)) cameras.push_back(std::move(c));
  cached_cameras_ = cameras;
  last_scan_ = clock_->MonotonicNow();
  logger_.WithField("count", static_cast<std::int64_t>(cameras.size())).Info("Camera discovery completed");
  return cameras;
}

base::Result<DiscoveredCamera> CameraDiscovery::GetCameraByIndex(const base::Context& ctx, int index) {
  auto cameras = DiscoverCameras(ctx);
  if (!cameras) return base::Fail(std::move(cameras.error()));
  for (auto& c : *cameras) {
    if (c.Index == index) return std::move(c);
  }
  return base::Fail(fmt::format("camera with index {} not found", index));
}

void CameraDiscovery::InvalidateCache() {
  std::unique_lock lock(mu_);
  last_scan_.reset();
}

std::optional<std::string> CameraDiscovery::run(const base::Context& ctx, const std::string& program,
                                                const std::vector<std::string>& args) {
  auto [bounded, cancel] = base::Context::WithTimeout(ctx, options_.command_timeout);
  auto r = base::RunProgram(bounded, program, args);
  cancel();
  if (!r || !r->status.Success()) return std::nullopt;
  return std::move(r->output);
}

std::vector<DiscoveredCamera> CameraDiscovery::detectLibCameraCameras(const base::Context& ctx) {
  auto output = run(ctx, "rpicam-hello", {"--list-cameras"});
  if (!output) output = run(ctx, "libcamera-hello", {"--list-cameras"});
  if (!output) {
    logger_.Debug("libcamera tools not available");
    return {};
  }
  if (output->empty()) return {};
  auto cameras = ParseLibCameraOutput(*output);
  for (auto& c : cameras) c.Type = kCameraTypeLibCamera;
  if (cameras.empty()) {
    logger_.WithField("bytes", static_cast<std::int64_t>(output->size()))
        .Debug("No camera in libcamera listing");
  } else {
    logger_.WithField("count", static_cast<std::int64_t>(cameras.size())).Info("Found libcamera cameras");
  }
  return cameras;
}

std::vector<DiscoveredCamera> CameraDiscovery::detectLegacyCameras(const base::Context& ctx) {
  auto output = run(ctx, "vcgencmd", {"get_camera"});
  if (!output || output->empty() || output->find("detected=1") == std::string::npos) return {};
  logger_.Info("Legacy camera detected via vcgencmd");
  DiscoveredCamera c;
  c.Index = 0;
  c.Name = "Raspberry Pi Camera (Legacy)";
  c.Type = kCameraTypeRaspberryPi;
  c.Properties = nlohmann::json{{"interface", "CSI"}, {"legacy", true}};
  return {std::move(c)};
}

std::vector<DiscoveredCamera> CameraDiscovery::detectUSBCameras(const base::Context& ctx) {
  std::vector<DiscoveredCamera> cameras;
  for (int n = 0; n < options_.video_device_count; ++n) {
    const std::string device = fmt::format("/dev/video{}", n);
    if (!run(ctx, "test", {"-e", device})) continue;
    DiscoveredCamera c;
    c.Index = n;
    c.Name = fmt::format("USB Camera {}", n);
    if (auto info = run(ctx, "v4l2-ctl", {"-d", device, "--info"})) {
      if (auto card = ParseV4L2CardType(*info)) c.Name = std::move(*card);
    }
    c.Type = kCameraTypeUSB;
    c.DevicePath = device;
    c.Properties = nlohmann::json{{"v4l2", true}};
    if (auto formats = run(ctx, "v4l2-ctl", {"-d", device, "--list-formats-ext"})) {
      c.Properties["formats"] = ParseV4L2Formats(*formats);
    }
    logger_.WithField("device", device).WithField("name", c.Name).Debug("Found USB camera");
    cameras.push_back(std::move(c));
  }
  return cameras;
}

std::shared_ptr<CameraDiscovery> NewCameraDiscovery(logging::Logger logger, CameraDiscoveryOptions options) {
  return std::make_shared<CameraDiscovery>(std::move(logger), std::move(options));
}

}  // namespace corvane::media
