#include "domain/media/raspberrypi/raspberrypi_source.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace corvane::media {

namespace {

constexpr std::size_t kForwardChunk = 16384;

std::string Two(double v) { return fmt::format("{:.2f}", v); }

}  // namespace

RaspberryPiSourceConfig WithRaspberryPiDefaults(RaspberryPiSourceConfig c) {
  if (c.Width == 0) c.Width = 1920;
  if (c.Height == 0) c.Height = 1080;
  if (c.Framerate == 0) c.Framerate = 30;
  if (c.Bitrate == 0) c.Bitrate = 5000000;
  if (c.VideoCodec.empty()) c.VideoCodec = "h264";
  if (c.Profile.empty()) c.Profile = "main";
  return c;
}

base::Result<std::vector<std::string>> SplitArguments(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
      if (in_word) out.push_back(std::exchange(word, {}));
      in_word = false;
      continue;
    }
    in_word = true;
    if (ch == '\'') {
      const auto end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return base::Fail("unterminated quote");
      word.append(text.substr(i + 1, end - i - 1));
      i = end;
    } else if (ch == '"') {
      for (++i;; ++i) {
        if (i >= text.size()) return base::Fail("unterminated quote");
        if (text[i] == '"') break;
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) ++i;
        word.push_back(text[i]);
      }
    } else if (ch == '\\' && i + 1 < text.size()) {
      word.push_back(text[++i]);
    } else {
      word.push_back(ch);
    }
  }
  if (in_word) out.push_back(std::move(word));
  return out;
}

base::Result<std::vector<std::string>> BuildLibCameraArgs(const RaspberryPiSourceConfig& c, int port) {
  std::vector<std::string> a = {"--camera",
                                std::to_string(c.CameraIndex),
                                "--width",
                                std::to_string(c.Width),
                                "--height",
                                std::to_string(c.Height),
                                "--framerate",
                                std::to_string(c.Framerate),
                                "--bitrate",
                                std::to_string(c.Bitrate),
                                "--timeout",
                                "0",
                                "--inline",
                                "--nopreview",
                                "--flush",
                                "--codec",
                                c.VideoCodec == "h265" ? "h265" : "h264"};
  if (!c.Profile.empty()) a.insert(a.end(), {"--profile", c.Profile});
  if (!c.Level.empty()) a.insert(a.end(), {"--level", c.Level});
  if (c.Rotation != 0) a.insert(a.end(), {"--rotation", std::to_string(c.Rotation)});
  if (c.HorizontalFlip) a.push_back("--hflip");
  if (c.VerticalFlip) a.push_back("--vflip");
  if (c.Brightness != 0) a.insert(a.end(), {"--brightness", Two(static_cast<double>(c.Brightness) / 100.0)});
  if (c.Contrast != 0) a.insert(a.end(), {"--contrast", Two(static_cast<double>(c.Contrast) / 100.0 + 1)});
  if (c.Saturation != 0)
    a.insert(a.end(), {"--saturation", Two(static_cast<double>(c.Saturation) / 100.0 + 1)});
  if (c.Sharpness != 0) a.insert(a.end(), {"--sharpness", Two(static_cast<double>(c.Sharpness) / 100.0 + 1)});
  a.insert(a.end(), {"-o", fmt::format("udp://127.0.0.1:{}", port)});
  auto extra = SplitArguments(c.ExtraArgs);
  if (!extra) return base::Fail(base::Wrap(extra.error(), "invalid extra_args"));
  a.insert(a.end(), extra->begin(), extra->end());
  return a;
}

std::vector<std::string> BuildRaspividArgs(const RaspberryPiSourceConfig& c) {
  std::vector<std::string> a = {"-cs",
                                std::to_string(c.CameraIndex),
                                "-w",
                                std::to_string(c.Width),
                                "-h",
                                std::to_string(c.Height),
                                "-fps",
                                std::to_string(c.Framerate),
                                "-b",
                                std::to_string(c.Bitrate),
                                "-t",
                                "0",
                                "-ih",
                                "-fl",
                                "-n",
                                "-o",
                                "-",
                                "-pf",
                                c.Profile.empty() ? "baseline" : c.Profile};
  if (c.Rotation != 0) a.insert(a.end(), {"-rot", std::to_string(c.Rotation)});
  if (c.HorizontalFlip) a.push_back("-hf");
  if (c.VerticalFlip) a.push_back("-vf");
  if (c.Brightness != 0) a.insert(a.end(), {"-br", std::to_string(c.Brightness / 2 + 50)});
  if (c.Contrast != 0) a.insert(a.end(), {"-co", std::to_string(c.Contrast)});
  if (c.Saturation != 0) a.insert(a.end(), {"-sa", std::to_string(c.Saturation)});
  if (c.Sharpness != 0) a.insert(a.end(), {"-sh", std::to_string(c.Sharpness)});
  return a;
}

RaspberryPiSource::RaspberryPiSource(logging::Logger logger, RaspberryPiSourceConfig config,
                                     RaspberryPiSourceOptions options)
    : logger_(logger.WithFields({{"component", "raspberrypi_source"}, {"camera", config.CameraIndex}})),
      config_(WithRaspberryPiDefaults(std::move(config))),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : base::SystemClock()),
      tasks_("raspberrypi-source") {}

RaspberryPiSource::~RaspberryPiSource() {
  // Ends every encoder (their scopes derive from the group's) and joins watches and forwarders.
  tasks_.Stop(std::chrono::seconds(10));
}

std::shared_ptr<RaspberryPiSource> NewRaspberryPiSource(logging::Logger logger,
                                                        RaspberryPiSourceConfig config,
                                                        RaspberryPiSourceOptions options) {
  return std::make_shared<RaspberryPiSource>(std::move(logger), std::move(config), std::move(options));
}

SourceStatus RaspberryPiSource::GetStatus() { return state_.Get(); }

base::Status RaspberryPiSource::Start() {
  std::unique_lock lock(mu_);
  if (auto began = state_.BeginFromIdleOrError(); !began) return began;
  logger_.Info("Starting Raspberry Pi camera source");
  start_time_ = clock_->MonotonicNow();
  // A receiver left running by a watch that gave up, or by a failed restart.
  if (udp_source_) (void)udp_source_->Stop();  // always succeeds; a slow cleanup is logged inside

  UDPSourceConfig inner;
  inner.Host = "127.0.0.1";
  inner.Port = options_.port_base + config_.CameraIndex;
  inner.VideoCodec = config_.VideoCodec;
  inner.BufferSize = 262144;
  inner.ReadTimeout = 5000;
  inner.RTPOverUDP = false;
  inner.JitterBuffer = 0;
  inner.MaxPacketSize = 65536;
  inner.RetryOnError = true;
  inner.RetryInterval = 5000;
  udp_source_ = NewUDPSource(logger_, inner, options_.receiver);
  if (auto s = udp_source_->Start(); !s) {
    state_.Set(kSourceError);
    base::Error err = base::Wrap(s.error(), "failed to start UDP receiver");
    last_error_ = err;
    return base::Fail(err);
  }
  if (auto s = startCameraProcess(); !s) {
    (void)udp_source_->Stop();  // always succeeds; the camera's error is the one returned
    state_.Set(kSourceError);
    last_error_ = s.error();
    return s;
  }
  media_stream_ = udp_source_->GetMediaStream();
  state_.Set(kSourceStreaming);
  logger_.Info("Raspberry Pi camera source started successfully");
  auto child = cmd_;
  tasks_.Start("camera-watch", [this, child](const base::Context&) { monitorProcess(child); });
  return base::Ok();
}

base::Status RaspberryPiSource::launch(const std::string& program, const std::vector<std::string>& args,
                                       const base::Context& ctx, bool piped) {
  base::ChildOptions o{program, args, piped ? base::ChildOutput::kPipe : base::ChildOutput::kDiscard};
  std::string command = program;
  for (const auto& a : args) command += " " + a;
  logger_.WithField("command", command).Debug("Starting camera process");
  auto child = base::ChildProcess::Start(ctx, o);
  if (!child) return base::Fail(child.error());
  std::shared_ptr<base::ChildProcess> owned = std::move(*child);
  if (piped) {
    // The forwarder owns a copy of the read end, so the process object can go first.
    const int fd = ::dup(owned->StdoutFd());
    owned->CloseStdout();
    const int port = options_.port_base + static_cast<int>(config_.CameraIndex);
    if (fd < 0 || !tasks_.Start("camera-forwarder",
                                [this, fd, port, ctx](const base::Context&) { forward(fd, port, ctx); })) {
      if (fd >= 0) ::close(fd);
      owned->Kill();
      return base::Fail(fmt::format("could not relay {}'s output", program));
    }
  }
  cmd_ = std::move(owned);
  return base::Ok();
}

base::Status RaspberryPiSource::startCameraProcess() {
  for (;;) {
    if (cmd_cancel_) cmd_cancel_();
    auto [ctx, cancel] = base::Context::WithCancel(tasks_.Scope());
    cmd_cancel_ = cancel;
    const int port = options_.port_base + static_cast<int>(config_.CameraIndex);
    if (!config_.UseLibCamera) {
      // The legacy encoder makes H.264 only.
      if (config_.VideoCodec == "h265") {
        return base::Fail("failed to start camera process: raspivid does not support h265");
      }
      if (auto s = launch("raspivid", BuildRaspividArgs(config_), ctx, true); !s) {
        return base::Fail(base::Wrap(s.error(), "failed to start camera process"));
      }
      return base::Ok();
    }
    const auto args = BuildLibCameraArgs(config_, port);
    if (!args) return base::Fail(base::Wrap(args.error(), "failed to start camera process"));
    if (launch("rpicam-vid", *args, ctx, false)) return base::Ok();
    logger_.Warn("rpicam-vid not found, trying libcamera-vid");
    if (launch("libcamera-vid", *args, ctx, false)) return base::Ok();
    logger_.Warn("libcamera-vid not found, falling back to raspivid");
    config_.UseLibCamera = false;
  }
}

void RaspberryPiSource::forward(int fd, int port, const base::Context& ctx) {
  const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<std::uint8_t> buf(kForwardChunk);
  while (!ctx.Done()) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the encoder closed its output
    if (out >= 0) {
      ::sendto(out, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
    }
  }
  if (out >= 0) ::close(out);
  ::close(fd);
}

void RaspberryPiSource::monitorProcess(std::shared_ptr<base::ChildProcess> child) {
  if (!child) return;
  const base::ExitStatus exit = child->Wait();
  std::unique_lock lock(mu_);
  // A process that Stop ended, or one already replaced, is nobody's business any more.
  if (child != cmd_) return;
  if (GetStatus() != kSourceStreaming) return;
  auto failed = exit.Check();
  if (failed) {
    // The encoder runs until stopped ("--timeout 0"); after a clean end nothing sends any more.
    const base::Error ended("camera process exited with status 0");
    logger_.WithError(ended).Error("Camera process ended unexpectedly");
    last_error_ = ended;
    ++error_count_;
    state_.Set(kSourceError);
    return;
  }
  logger_.WithError(failed.error()).Error("Camera process ended unexpectedly");
  last_error_ = failed.error();
  const std::uint32_t count = ++error_count_;
  if (!config_.UseLibCamera && count >= 3) {
    state_.Set(kSourceError);
    return;
  }
  logger_.Info("Attempting to restart camera process");
  reconnecting_ = true;
  if (!clock_->WaitUntil(tasks_.Scope(), clock_->MonotonicNow() + options_.restart_pause)) return;
  if (auto s = startCameraProcess(); !s) {
    logger_.WithError(s.error()).Error("Failed to restart camera process");
    last_error_ = s.error();
    state_.Set(kSourceError);
    return;
  }
  logger_.Info("Camera process restarted successfully");
  reconnecting_ = false;
  auto next = cmd_;
  tasks_.Start("camera-watch", [this, next](const base::Context&) { monitorProcess(next); });
}

base::Status RaspberryPiSource::Stop() {
  std::unique_lock lock(mu_);
  logger_.Info("Stopping Raspberry Pi camera source");
  if (cmd_cancel_) cmd_cancel_();
  if (cmd_ && !cmd_->WaitFor(options_.stop_wait)) cmd_->Kill();
  if (udp_source_) (void)udp_source_->Stop();  // always succeeds; a slow cleanup is logged inside
  state_.Set(kSourceIdle);
  error_count_ = 0;
  reconnecting_ = false;
  logger_.Info("Raspberry Pi camera source stopped");
  return base::Ok();
}

std::shared_ptr<stream::MediaStream> RaspberryPiSource::GetMediaStream() {
  std::unique_lock lock(mu_);
  media_stream_ = udp_source_ ? udp_source_->GetMediaStream() : nullptr;
  return media_stream_;
}

base::Fields RaspberryPiSource::GetStatistics() {
  std::shared_lock lock(mu_);
  base::Fields f = {{"status", GetStatus()},
                    {"camera_index", config_.CameraIndex},
                    {"resolution", fmt::format("{}x{}", config_.Width, config_.Height)},
                    {"framerate", config_.Framerate},
                    {"bitrate", config_.Bitrate},
                    {"codec", config_.VideoCodec},
                    {"use_libcamera", config_.UseLibCamera},
                    {"error_count", error_count_.load()},
                    {"reconnecting", reconnecting_.load()}};
  if (start_time_) {
    f["uptime_seconds"] = std::chrono::duration<double>(clock_->MonotonicNow() - *start_time_).count();
  }
  if (last_error_) f["last_error"] = last_error_->Message();
  if (udp_source_) f["udp_status"] = udp_source_->GetStatus();
  return f;
}

std::vector<base::Fields> ParseLibCameraList(const std::string& text) {
  std::vector<base::Fields> out;
  if (text.empty()) return out;
  for (int n = 0; n <= 3; ++n) {
    if (text.find(fmt::format("{} : ", n)) == std::string::npos) continue;
    out.push_back({{"index", n}, {"name", fmt::format("CSI Camera {}", n)}, {"type", "libcamera"}});
  }
  return out;
}

base::Result<std::vector<base::Fields>> DetectRaspberryPiCameras(logging::Logger logger,
                                                                 const base::Context& ctx) {
  for (const char* tool : {"rpicam-hello", "libcamera-hello"}) {
    auto r = base::RunProgram(ctx, tool, {"--list-cameras"});
    if (r && r->status.Success()) {
      if (auto found = ParseLibCameraList(r->output); !found.empty()) return found;
    }
  }
  std::vector<base::Fields> found;
  for (int n = 0; n <= 1; ++n) {
    const std::string path = fmt::format("/dev/video{}", n);
    if (base::RunProgramChecked(ctx, "test", {"-e", path})) {
      found.push_back(
          {{"index", n}, {"device_path", path}, {"name", fmt::format("Camera {}", n)}, {"type", "v4l2"}});
    }
  }
  if (auto r = base::RunProgram(ctx, "vcgencmd", {"get_camera"});
      r && r->status.Success() && !r->output.empty()) {
    logger.WithField("vcgencmd_output", r->output).Debug("Camera detection via vcgencmd");
  }
  if (found.empty()) return base::Fail("no Raspberry Pi cameras detected");
  return found;
}

}  // namespace corvane::media
