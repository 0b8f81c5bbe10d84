#include "application/application.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <utility>

#include "application/providers/providers.h"
#include "base/process.h"
#include "base/time_text.h"
#include "infrastructure/di/keys.h"

namespace corvane::application {

namespace {

constexpr char kQuit = 0;

// The write end of the running application's wake pipe, for the signal handler.
std::atomic<int> g_signal_fd{-1};

void OnSignal(int sig) {
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    int saved = errno;
    char b = static_cast<char>(sig);
    [[maybe_unused]] auto n = write(fd, &b, 1);
    errno = saved;
  }
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return "signal";
  }
}

// Reads one wake byte; -1 when `deadline` passed first. A negative timeout waits for good.
int ReadWake(int fd, std::chrono::steady_clock::time_point deadline, bool forever) {
  for (;;) {
    int timeout_ms = -1;
    if (!forever) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return -1;
      timeout_ms = static_cast<int>(left.count()) + 1;
    }
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) continue;
      return kQuit;
    }
    char b;
    ssize_t n = read(fd, &b, 1);
    if (n == 1) return static_cast<unsigned char>(b);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return kQuit;
  }
}

}  // namespace

Application::Application(logging::Logger logger, std::shared_ptr<config::Config> config,
                         std::shared_ptr<logging::MemoryHook> memory_hook, ApplicationOptions options)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      memory_hook_(std::move(memory_hook)),
      options_(std::move(options)),
      container_(di::NewContainer(logger_)),
      ctx_(base::Context::Background()) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  if (memory_hook_) container_->Singleton(di::kMemoryLogHook, memory_hook_);
}

Application::~Application() {
  if (watchdog_timer_ != 0) options_.timers->Cancel(watchdog_timer_);
  if (wake_pipe_[1] >= 0) {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    g_signal_fd.store(-1);
    char b = kQuit;
    [[maybe_unused]] auto n = write(wake_pipe_[1], &b, 1);
  }
  watcher_.Join();
  for (int& fd : wake_pipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

std::unique_ptr<Application> NewAgentApplication(logging::Logger logger,
                                                 std::shared_ptr<config::Config> config,
                                                 std::shared_ptr<logging::MemoryHook> memory_hook,
                                                 ApplicationOptions options) {
  return std::make_unique<Application>(std::move(logger), std::move(config), std::move(memory_hook),
                                       std::move(options));
}

base::Status Application::Initialize() {
  logger_.Trace("Initializing application version " + config_->Version);

  // Signals are taken from the start: the providers' boot already links to the cloud, and a stop
  // asked for meanwhile is carried out once the agent runs, as the same clean stop.
  if (auto st = setupSignalHandler(); !st) return st;

  logger_.Debug("Phase 1: Registering service providers");
  registerProviders();

  logger_.Debug("Phase 2: Booting service providers");
  if (auto st = container_->Boot(); !st)
    return base::Fail(base::Wrap(st.error(), "failed to boot container"));
  bootProviders();

  logger_.Debug("Phase 3: Marking container as ready");
  if (auto st = container_->Ready(); !st) {
    return base::Fail(base::Wrap(st.error(), "failed to mark container ready"));
  }
  if (auto st = container_->ExecuteHooks("app.initialized"); !st) {
    return base::Fail(base::Wrap(st.error(), "failed to execute initialization hook"));
  }
  logger_.WithField("phase", di::PhaseText(container_->GetPhase()))
      .Info("Application initialization completed");
  return base::Ok();
}

void Application::registerProviders() {
  logger_.Trace("Registering service providers");
  providers_ = options_.make_providers ? options_.make_providers(logger_, config_)
                                       : providers::MakeAgentProviders(logger_, config_);
  for (const auto& p : providers_) p->Register(*container_);
  logger_.WithField("provider_count", providers_.size())
      .WithField("phase", di::PhaseText(container_->GetPhase()))
      .Debug("All service providers registered");
}

void Application::bootProviders() {
  logger_.Trace("Booting service providers");
  for (const auto& p : providers_) {
    logger_.Tracef("Booting provider: {}", p->TypeName());
    p->Boot(ctx_, *container_);
    logger_.Tracef("Booted provider: {}", p->TypeName());
  }
  logger_.WithField("phase", di::PhaseText(container_->GetPhase())).Debug("All service providers booted");
}

base::Status Application::Run() {
  logger_.Trace("Starting application");
  if (container_->GetPhase() != di::LifecyclePhase::kReady) {
    return base::Fail(
        fmt::format("container is not ready (current phase: {})", di::PhaseText(container_->GetPhase())));
  }
  if (auto st = container_->ExecuteHooks("app.starting"); !st) {
    return base::Fail(base::Wrap(st.error(), "failed to execute starting hook"));
  }
  if (auto st = container_->ExecuteHooks("app.running"); !st) {
    return base::Fail(base::Wrap(st.error(), "failed to execute running hook"));
  }
  logger_.WithField("phase", di::PhaseText(container_->GetPhase()))
      .WithField("uptime", base::FormatDuration(container_->GetUptime()))
      .Info("Application is now running");
  options_.notifier.Notify("READY=1");
  startWatchdog();

  // The main thread waits for the first signal itself; the watcher runs only while the agent stops.
  if (const int sig = ReadWake(wake_pipe_[0], {}, true); sig != kQuit) {
    logger_.Tracef("Received signal: {}", SignalName(sig));
    logger_.Info("Shutting down gracefully. Press Ctrl+C again to force shutdown.");
    options_.notifier.Notify("STOPPING=1");
    cancel_();
    // The handler stays installed, so a second signal reaches the pipe as well.
    const auto deadline = std::chrono::steady_clock::now() + options_.shutdown_timeout;
    watcher_ = base::Task("signal-watcher", [this, deadline](std::stop_token) { watch(deadline); });
  } else {
    // The pipe failed: no signal can be seen any more, so nothing ends the wait.
    std::unique_lock lock(stop_mu_);
    stop_cv_.wait(lock, [this] { return stop_released_; });
  }

  if (auto st = container_->ExecuteHooks("app.stopping"); !st) {
    logger_.Errorf("Error executing stopping hook: {}", st.error().Message());
  }
  if (auto st = container_->Shutdown(); !st) {
    logger_.Errorf("Error during container shutdown: {}", st.error().Message());
  }
  logger_.WithField("uptime", base::FormatDuration(container_->GetUptime())).Info("Shutdown complete");
  if (watchdog_timer_ != 0) options_.timers->Cancel(std::exchange(watchdog_timer_, 0));

  // The stop finished in time: tell the watcher to end without forcing an exit.
  g_signal_fd.store(-1);
  char b = kQuit;
  [[maybe_unused]] auto n = write(wake_pipe_[1], &b, 1);
  watcher_.Join();
  return base::Ok();
}

base::Status Application::setupSignalHandler() {
  if (wake_pipe_[0] < 0) {
    if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
      return base::Fail(fmt::format("failed to create signal pipe: {}", std::strerror(errno)));
    }
  }
  g_signal_fd.store(wake_pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A hangup (a `kill -HUP`, or the terminal of an agent started by hand going away) is a stop
  // like the others, not the default death without the stop sequence.
  sigaction(SIGHUP, &sa, nullptr);
  return base::Ok();
}

void Application::startWatchdog() {
  const auto& interval = options_.notifier.Watchdog();
  if (!options_.notifier.Active() || !interval) return;
  if (!options_.timers) options_.timers = base::SharedTimerService();
  const auto period =
      std::max<std::chrono::steady_clock::duration>(*interval / 2, std::chrono::milliseconds(1));
  logger_.WithField("interval", base::FormatDuration(*interval)).Debug("Service watchdog started");
  base::Liveness* loops = options_.loops != nullptr ? options_.loops : &base::Liveness::Process();
  auto hung_before = std::make_shared<bool>(false);  // the timer thread's only
  watchdog_timer_ = options_.timers->SchedulePeriodic(
      period,
      [notifier = options_.notifier, loops, timers = options_.timers.get(), hung_before, log = logger_] {
        const auto hung = base::FeedWatchdog(notifier, *loops, timers->Now());
        if (!hung.empty() && !*hung_before) {
          std::string names;
          for (const auto& n : hung) names += (names.empty() ? "" : ", ") + n;
          log.WithField("loops", names).Error("Serving loop hung: the service watchdog is no longer fed");
        } else if (hung.empty() && *hung_before) {
          log.Info("Serving loops alive again: the service watchdog is fed");
        }
        *hung_before = !hung.empty();
      });
}

// Forces the exit on a second signal or once `deadline` passes, unless the stop finishes first.
void Application::watch(std::chrono::steady_clock::time_point deadline) {
  int next = ReadWake(wake_pipe_[0], deadline, false);
  if (next == kQuit) return;
  if (next > 0) {
    logger_.Info("Forcing shutdown...");
  } else {
    logger_.Info("Shutdown timeout reached. Forcing exit.");
  }
  base::ExitProcess(1);
}

}  // namespace corvane::application
