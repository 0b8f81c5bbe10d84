// The agent's run: providers, container phases, application events, signals and the stop sequence.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/service_notify.h"
#include "base/task.h"
#include "base/timer.h"
#include "infrastructure/config/config.h"
#include "infrastructure/di/container.h"
#include "infrastructure/di/service_provider.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/logging/memory_hook.h"

namespace corvane::application {

struct ApplicationOptions {
  // Builds the providers in their fixed order; empty means the agent's sixteen.
  std::function<std::vector<std::shared_ptr<di::ServiceProvider>>(const logging::Logger&,
                                                                  std::shared_ptr<config::Config>)>
      make_providers;
  // How long the stop sequence may run after the first signal before the process is ended.
  std::chrono::milliseconds shutdown_timeout = std::chrono::seconds(10);
  // The service manager: "READY=1" once running, "STOPPING=1" at the first signal and, when it
  // asks for a watchdog, "WATCHDOG=1" every half interval from the timers' thread while the agent
  // runs and stops (so a stuck timer thread, which every timeout of the agent needs, is seen), as
  // long as every serving loop of `loops` makes progress: a hung loop stops the feeding.
  base::ServiceNotifier notifier;
  // Where the watchdog ticks; empty means the process's shared service.
  std::shared_ptr<base::TimerService> timers;
  // The serving loops the watchdog answers for; empty means the process's own.
  base::Liveness* loops = nullptr;
};

// Owns the container and the application cancellation scope. Initialize and Run are called once,
// in that order, from the main thread. SIGINT, SIGTERM and SIGHUP each start the stop sequence;
// they are taken from the start of Initialize, and one that comes before Run stops the agent as
// soon as it runs.
class Application {
 public:
  Application(logging::Logger logger, std::shared_ptr<config::Config> config,
              std::shared_ptr<logging::MemoryHook> memory_hook, ApplicationOptions options = {});
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  base::Status Initialize();
  // Returns once the agent has stopped after a signal.
  base::Status Run();

  const std::shared_ptr<di::Container>& GetContainer() const { return container_; }
  const std::vector<std::shared_ptr<di::ServiceProvider>>& Providers() const { return providers_; }

 private:
  void registerProviders();
  void bootProviders();
  base::Status setupSignalHandler();
  void watch(std::chrono::steady_clock::time_point deadline);
  void startWatchdog();

  logging::Logger logger_;
  std::shared_ptr<config::Config> config_;
  std::shared_ptr<logging::MemoryHook> memory_hook_;
  ApplicationOptions options_;
  std::shared_ptr<di::Container> container_;
  std::vector<std::shared_ptr<di::ServiceProvider>> providers_;

  base::Context ctx_;
  base::Context::CancelFunc cancel_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_released_ = false;  // never set: the wait of a Run whose wake pipe failed

  // The signal handler and Run write here; Run reads until the first signal, the watcher after it.
  int wake_pipe_[2] = {-1, -1};
  base::Task watcher_;
  base::TimerService::ID watchdog_timer_ = 0;
};

std::unique_ptr<Application> NewAgentApplication(logging::Logger logger,
                                                 std::shared_ptr<config::Config> config,
                                                 std::shared_ptr<logging::MemoryHook> memory_hook,
                                                 ApplicationOptions options = {});

}  // namespace corvane::application
