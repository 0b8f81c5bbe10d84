// The "raspberrypi" media source: the board camera's encoder program run as a child process,
// sending its H.264 or H.265 elementary stream to an inner UDP receiver on 127.0.0.1, port 5500
// plus the camera index, which owns the media stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/child_process.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/field_value.h"
#include "base/task.h"
#include "domain/media/source/config.h"
#include "domain/media/source/source.h"
#include "domain/media/source/source_state.h"
#include "domain/media/udp/udp_source.h"
#include "infrastructure/logging/logger.h"

namespace corvane::media {

struct RaspberryPiSourceOptions {
  // The pause before an ended encoder is started again.
  std::chrono::milliseconds restart_pause{2000};
  // How long Stop waits for the killed encoder to end.
  std::chrono::milliseconds stop_wait{2000};
  // The first port; camera n listens on port_base + n.
  int port_base = 5500;
  // Times the restart pause and the uptime; the system clock when null.
  std::shared_ptr<base::Clock> clock;
  // Options of the inner receiver.
  UDPSourceOptions receiver;
};

// The encoder arguments for the libcamera family ("rpicam-vid", "libcamera-vid"); `ExtraArgs` is
// split into arguments at the end. Fails when it cannot be split.
base::Result<std::vector<std::string>> BuildLibCameraArgs(const RaspberryPiSourceConfig& config, int port);
// Splits a command-line text into arguments, without a shell: blanks separate them, single quotes
// keep everything up to the next one as it is, double quotes group words (a backslash in them
// keeps a following " or \ literal), a backslash outside quotes keeps the next character
// literal. Nothing is expanded. Fails on an unterminated quote.
base::Result<std::vector<std::string>> SplitArguments(std::string_view text);
// The arguments of the legacy encoder "raspivid", which writes the stream to standard output.
std::vector<std::string> BuildRaspividArgs(const RaspberryPiSourceConfig& config);
// The configuration with the constructor's defaults (1920x1080, 30 fps, 5 Mbit/s, h264, main).
RaspberryPiSourceConfig WithRaspberryPiDefaults(RaspberryPiSourceConfig config);

// Thread-safe. Start, Stop and the watch over the encoder hold the source's lock; the status is
// read without it. Every encoder, forwarder and watch is owned: destroying the source kills the
// encoder and joins them.
class RaspberryPiSource final : public MediaSource {
 public:
  RaspberryPiSource(logging::Logger logger, RaspberryPiSourceConfig config,
                    RaspberryPiSourceOptions options = {});
  ~RaspberryPiSource() override;
  RaspberryPiSource(const RaspberryPiSource&) = delete;
  RaspberryPiSource& operator=(const RaspberryPiSource&) = delete;

  // The inner receiver's current stream (null until it has bound its port).
  std::shared_ptr<stream::MediaStream> GetMediaStream() override;
  SourceStatus GetStatus() override;
  // "source already started" unless idle or in error.
  base::Status Start() override;
  // Never fails.
  base::Status Stop() override;

  // "status", "camera_index", "resolution", "framerate", "bitrate", "codec", "use_libcamera",
  // "error_count", "reconnecting", and when known "uptime_seconds", "last_error", "udp_status".
  base::Fields GetStatistics();

 private:
  // REQUIRES: mu_ held exclusively.
  base::Status startCameraProcess();
  base::Status launch(const std::string& program, const std::vector<std::string>& args,
                      const base::Context& ctx, bool piped);
  void monitorProcess(std::shared_ptr<base::ChildProcess> child);
  void forward(int fd, int port, const base::Context& ctx);

  const logging::Logger logger_;
  RaspberryPiSourceConfig config_;
  const RaspberryPiSourceOptions options_;
  std::shared_ptr<base::Clock> clock_;

  std::shared_mutex mu_;
  std::shared_ptr<stream::MediaStream> media_stream_;
  std::shared_ptr<base::ChildProcess> cmd_;
  base::Context::CancelFunc cmd_cancel_;
  std::shared_ptr<UDPSource> udp_source_;
  std::optional<base::Error> last_error_;
  std::optional<base::Clock::Monotonic> start_time_;

  SourceState state_;
  std::atomic<std::uint32_t> error_count_{0};
  std::atomic<bool> reconnecting_{false};

  base::TaskGroup tasks_;  // last: joined before the members above go
};

std::shared_ptr<RaspberryPiSource> NewRaspberryPiSource(logging::Logger logger,
                                                        RaspberryPiSourceConfig config,
                                                        RaspberryPiSourceOptions options = {});

// Cameras named in the "--list-cameras" output of the libcamera tools: "n : " for n = 0 to 3.
std::vector<base::Fields> ParseLibCameraList(const std::string& text);

// Probes for board cameras: "rpicam-hello", then "libcamera-hello" ("--list-cameras"), then
// /dev/video0 and /dev/video1 (with `test -e`); "vcgencmd get_camera" is only logged. Fails with
// "no Raspberry Pi cameras detected".
base::Result<std::vector<base::Fields>> DetectRaspberryPiCameras(
    logging::Logger logger, const base::Context& ctx = base::Context::Background());

}  // namespace corvane::media
