// The System family. Actions, in registration order:
//   "system.status.get", ".restart", ".package.status", ".package.update", ".logs.get"
#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/mutex.h"
#include "base/task.h"
#include "base/timer.h"
#include "infrastructure/di/keys.h"
#include "infrastructure/logging/memory_hook.h"
#include "infrastructure/validation/record.h"
#include "interfaces/websocket/handlers/handler_family.h"
#include "interfaces/websocket/handlers/system_probes.h"

namespace corvane::handlers {

namespace {

constexpr const char* kDefaultPackage = "corvane-agent";
constexpr int kDefaultRestartDelay = 5;
constexpr int kMaxRestartDelay = 300;
constexpr int kDefaultLogLines = 100;
constexpr int kMaxLogLines = 10000;

struct SystemRestartParams {
  int delay_seconds = 0;
  bool force = false;
  std::string reason;
  static auto Describe() {
    using P = SystemRestartParams;
    return validation::Record<P>("SystemRestartParams", validation::Field(&P::delay_seconds, "delay_seconds"),
                                 validation::Field(&P::force, "force"),
                                 validation::Field(&P::reason, "reason"));
  }
};

struct PackageStatusParams {
  std::string package_name;
  static auto Describe() {
    using P = PackageStatusParams;
    return validation::Record<P>("PackageStatusParams", validation::Field(&P::package_name, "package_name"));
  }
};

// The `package` object of "system.package.status"; empty texts are left out.
struct PackageStatusResponse {
  std::string package_name, current_version, available_version;
  bool update_available = false;
  std::string last_updated;

  message::Json ToJSON() const {
    message::Json out = {{"package_name", package_name}, {"current_version", current_version}};
    if (!available_version.empty()) out["available_version"] = available_version;
    out["update_available"] = update_available;
    if (!last_updated.empty()) out["last_updated"] = last_updated;
    return out;
  }
};

struct PackageUpdateParams {
  std::string package_name;
  std::string version;
  bool force = false;
  static auto Describe() {
    using P = PackageUpdateParams;
    return validation::Record<P>("PackageUpdateParams", validation::Field(&P::package_name, "package_name"),
                                 validation::Field(&P::version, "version"),
                                 validation::Field(&P::force, "force"));
  }
};

struct SystemLogsParams {
  int lines = 0;
  std::string level;
  static auto Describe() {
    using P = SystemLogsParams;
    return validation::Record<P>("SystemLogsParams", validation::Field(&P::lines, "lines"),
                                 validation::Field(&P::level, "level"));
  }
};

// How long the container's shutdown waits for a restart task that is running its command.
constexpr auto kRestartJoinBound = std::chrono::seconds(2);

// The restart that "system.restart" scheduled: at most one is pending per container, and a later
// request replaces it (the later delay and force flag count, from the later request). The wait is
// a timer of the shared timer service, so a pending restart holds no thread; only the command
// runs on a task of its own. Thread-safe.
class RestartSchedule : public std::enable_shared_from_this<RestartSchedule> {
 public:
  explicit RestartSchedule(std::shared_ptr<base::TimerService> timers) : timers_(std::move(timers)) {}
  ~RestartSchedule() { Stop(); }

  // Replaces the pending restart; true when there was one. Nothing is scheduled once stopped.
  bool Schedule(base::Context app, std::chrono::seconds delay, bool force, logging::Logger log) {
    base::MutexLock lock(mu_);
    if (stopped_) return false;
    const bool replaced = pending_.has_value();
    if (pending_) timers_->Cancel(*pending_);
    const std::uint64_t generation = ++generation_;
    pending_ = timers_->ScheduleAfter(
        delay, [weak = weak_from_this(), generation, app = std::move(app), force, log = std::move(log)] {
          if (auto self = weak.lock()) self->due(generation, app, force, log);
        });
    return replaced;
  }

  // Cancels the pending restart and ends a running command's scope, waiting for it up to a bound.
  void Stop() {
    std::optional<base::TimerService::ID> pending;
    {
      base::MutexLock lock(mu_);
      stopped_ = true;
      pending = std::exchange(pending_, std::nullopt);
    }
    if (pending) timers_->Cancel(*pending);
    (void)tasks_.Stop(kRestartJoinBound);  // at stop: a reboot command still running is left to finish
  }

  bool Pending() const {
    base::MutexLock lock(mu_);
    return pending_.has_value();
  }

 private:
  // On the timer's thread: hands the command to a task, since it waits for the command to end.
  void due(std::uint64_t generation, const base::Context& app, bool force, const logging::Logger& log) {
    {
      base::MutexLock lock(mu_);
      if (generation != generation_ || stopped_) return;
      pending_.reset();
    }
    if (app.Done()) return;  // the application ended first: no restart
    tasks_.Start("system-restart", [app, force, log](const base::Context& task) {
      auto [scope, cancel] = base::Context::WithCancel(app);
      const auto on_done = task.OnDone(cancel);
      if (!scope.Done()) {
        log.Info("Executing system restart");
        if (auto st = executeSystemRestart(scope, force); !st) {
          std::fputs(fmt::format("Failed to execute restart command: {}\n", st.error().Message()).c_str(),
                     stdout);
          std::fflush(stdout);
        }
      }
      task.RemoveOnDone(on_done);
      cancel();
    });
  }

  const std::shared_ptr<base::TimerService> timers_;
  mutable base::Mutex mu_;
  std::optional<base::TimerService::ID> pending_ CORVANE_GUARDED_BY(mu_);
  std::uint64_t generation_ CORVANE_GUARDED_BY(mu_) = 0;
  bool stopped_ CORVANE_GUARDED_BY(mu_) = false;
  base::TaskGroup tasks_{"system-restart"};
};

// The container's restart schedule; it outlives the cloud link that asked for a restart and ends
// (with its pending restart) at the container's shutdown. Null once the container is gone.
inline constexpr di::Key<RestartSchedule> kRestartSchedule{"systemRestartSchedule"};

std::shared_ptr<RestartSchedule> Restarts(const std::shared_ptr<di::Container>& container) {
  if (!container) return nullptr;
  static base::Mutex mu;  // one schedule per container, also for concurrent first requests
  base::MutexLock lock(mu);
  if (container->Has(kRestartSchedule)) {
    auto found = container->Get(kRestartSchedule);
    return found ? *found : nullptr;
  }
  auto schedule = std::make_shared<RestartSchedule>(base::SharedTimerService());
  container->Singleton(kRestartSchedule, schedule);
  (void)container->RegisterShutdownHook(  // refused only for an empty hook
      [weak = std::weak_ptr<RestartSchedule>(schedule)](di::Container&) {
        if (auto s = weak.lock()) s->Stop();
        return base::Ok();
      });
  return schedule;
}

std::string ClockText(base::SystemTime time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  ::localtime_r(&t, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

message::Json LogEntryJSON(base::SystemTime time, const std::string& level, const std::string& message) {
  return {{"time", ClockText(time)}, {"level", level}, {"message", message}};
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct ConvertedEntry {
  base::SystemTime time;
  std::string level;
  std::string message;
};

ConvertedEntry convertMemoryEntry(const logging::MemoryLogEntry& entry) {
  static constexpr const char* kShown[] = {"provider", "component",  "service", "error",
                                           "action",   "session_id", "source"};
  std::vector<std::string> pairs;
  if (entry.Fields) {
    for (const auto& [key, value] : *entry.Fields) {
      if (std::find(std::begin(kShown), std::end(kShown), key) != std::end(kShown))
        pairs.push_back(fmt::format("{}={}", key, value.Text()));
    }
  }
  ConvertedEntry out{entry.Time, Upper(entry.Level), entry.Message};
  if (!pairs.empty()) out.message = fmt::format("{} [{}]", entry.Message, fmt::join(pairs, " "));
  if (out.level == "WARNING") out.level = "WARN";
  if (out.level.empty()) out.level = "UNKNOWN";
  return out;
}

bool PassesLevel(const std::string& wanted, const std::string& level) {
  std::string w = wanted;
  for (auto& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (w == "info") return level == "INFO";
  if (w == "warn") return level == "WARN";
  if (w == "debug") return level == "DEBUG" || level == "TRACE";
  if (w == "error") return level == "ERROR" || level == "FATAL";
  return true;
}

struct SystemHandlers : FamilyBase {
  using FamilyBase::FamilyBase;

  // The application's scope, for work that must not end with the request's deadline.
  base::Context AppScope() const {
    if (auto app = Lookup(di::kAppContext)) return **app;
    return base::Context::Background();
  }

  base::Status HandleSystemStatus(const base::Context& ctx, const relay::Request& request,
                                  const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Info("Getting system status");
    return response.SendSuccess(message::Json{{"system", GetSystemStatus(ctx, {}).ToJSON()}});
  }

  base::Status HandleSystemRestart(const base::Context&, const relay::Request& request,
                                   const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Info("System restart requested");
    SystemRestartParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied)) return replied;
    if (params.delay_seconds == 0) params.delay_seconds = kDefaultRestartDelay;
    if (params.delay_seconds < 1 || params.delay_seconds > kMaxRestartDelay)
      return response.SendError("SYSTEM_INVALID_OPERATION", "delay must be between 1 and 300 seconds");
    logger
        .WithFields(
            {{"delay_seconds", params.delay_seconds}, {"force", params.force}, {"reason", params.reason}})
        .Info("Initiating system restart");
    if (auto st = response.SendSuccess(message::Json{{"message", "System restart initiated"},
                                                     {"delay_seconds", params.delay_seconds},
                                                     {"force", params.force},
                                                     {"reason", params.reason}});
        !st) {
      return st;
    }
    auto restarts = Restarts(container.lock());
    if (!restarts) {
      logger.Warn("Restart not scheduled: the application is stopping");
      return base::Ok();
    }
    if (restarts->Schedule(AppScope(), std::chrono::seconds(params.delay_seconds), params.force, logger))
      logger.Info("Pending system restart replaced");
    return base::Ok();
  }

  // Applies the default name and checks the name and version; false after an error reply.
  static bool CheckPackage(std::string& name, const std::string& version, const relay::Response& response,
                           base::Status& replied) {
    if (name.empty()) name = kDefaultPackage;
    if (!IsDebianPackageName(name)) {
      replied = response.SendError("INVALID_PAYLOAD", "package_name is not a valid Debian package name");
      return false;
    }
    if (!version.empty() && !IsDebianVersion(version)) {
      replied = response.SendError("INVALID_PAYLOAD", "version is not a valid Debian package version");
      return false;
    }
    return true;
  }

  base::Status HandlePackageStatus(const base::Context& ctx, const relay::Request& request,
                                   const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Info("Getting package status");
    PackageStatusParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied)) return replied;
    if (!CheckPackage(params.package_name, "", response, replied)) return replied;
    const std::string& name = params.package_name;

    auto current = getLinuxPackageVersion(ctx, name);
    if (!current) {
      logger.WithError(current.error()).Error("Failed to get current package version");
      return response.SendError("SYSTEM_NOT_AVAILABLE",
                                "failed to get package status: " + current.error().Message());
    }
    std::string available;
    if (auto found = getLinuxAvailableVersion(ctx, name)) {
      available = *found;
    } else {
      logger.WithError(found.error()).Warn("Failed to get available package version");
    }
    const PackageStatusResponse package{.package_name = name,
                                        .current_version = *current,
                                        .available_version = available,
                                        .update_available = !available.empty() && available != *current,
                                        .last_updated = getLinuxPackageLastUpdated(ctx, name)};
    return response.SendSuccess(message::Json{{"package", package.ToJSON()}});
  }

  base::Status HandlePackageUpdate(const base::Context&, const relay::Request& request,
                                   const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Info("Package update requested");
    PackageUpdateParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied)) return replied;
    if (!CheckPackage(params.package_name, params.version, response, replied)) return replied;
    const std::string& name = params.package_name;
    logger.WithFields({{"package_name", name}, {"version", params.version}, {"force", params.force}})
        .Info("Starting package update");

    // The commands run to their end even past the request's deadline.
    const base::Context scope = AppScope();
    auto old_version = getLinuxPackageVersion(scope, name);
    if (!old_version) {
      logger.WithError(old_version.error()).Error("Failed to get current package version");
      return response.SendError("SYSTEM_UPDATE_FAILED",
                                "failed to get current package version: " + old_version.error().Message());
    }
    auto updated = executeLinuxPackageUpdate(scope, name, params.version);
    if (!updated) {
      logger.WithError(updated.error()).Error("Package update failed");
      return response.SendError("SYSTEM_UPDATE_FAILED",
                                "package update failed: " + updated.error().Message());
    }
    const bool changed = *old_version != updated->new_version;
    logger
        .WithFields({{"old_version", *old_version},
                     {"new_version", updated->new_version},
                     {"version_changed", changed}})
        .Info("Package update completed successfully");
    return response.SendSuccess(message::Json{{"message", "Package updated successfully"},
                                              {"package_name", name},
                                              {"old_version", *old_version},
                                              {"new_version", updated->new_version},
                                              {"update_output", updated->output},
                                              {"version_changed", changed}});
  }

  message::Json fetchLogsFromMemory(int lines, const std::string& level) const {
    auto hook = Lookup(di::kMemoryLogHook);
    if (!hook) {
      logger.Warn("Memory log hook not available");
      return message::Json::array({LogEntryJSON(std::chrono::system_clock::now(), "ERROR",
                                                "Log buffer not available. Please restart the service.")});
    }
    const auto entries = (*hook)->GetEntries(3 * lines);
    logger.Debugf("Requested {} lines, got {} entries from memory, total stored: {}", lines, entries.size(),
                  (*hook)->Count());
    message::Json out = message::Json::array();
    for (const auto& entry : entries) {
      if (static_cast<int>(out.size()) >= lines) break;
      auto converted = convertMemoryEntry(entry);
      if (!PassesLevel(level, converted.level)) continue;
      out.push_back(LogEntryJSON(converted.time, converted.level, converted.message));
    }
    if (out.empty())
      out.push_back(LogEntryJSON(std::chrono::system_clock::now(), "INFO",
                                 "No logs available for the selected filter"));
    return out;
  }

  base::Status HandleSystemLogs(const base::Context&, const relay::Request& request,
                                const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Info("Getting system logs");
    SystemLogsParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied)) return replied;
    if (params.lines == 0) params.lines = kDefaultLogLines;
    if (params.level.empty()) params.level = "all";
    if (params.lines < 1 || params.lines > kMaxLogLines)
      return response.SendError("SYSTEM_INVALID_OPERATION", "lines must be between 1 and 10000");
    auto logs = fetchLogsFromMemory(params.lines, params.level);
    logger.WithFields({{"lines", params.lines}, {"level", params.level}, {"returned", logs.size()}})
        .Debug("Returning system logs");
    return response.SendSuccess(message::Json{{"logs", std::move(logs)}});
  }
};

}  // namespace

void registerSystemHandlers(MessageRouter& router) {
  auto family = std::make_shared<SystemHandlers>(router);
  auto bind = RequestBinder(router.Relay(), router.Logger(), family);
  bind("system.status.get", &SystemHandlers::HandleSystemStatus);
  bind("system.restart", &SystemHandlers::HandleSystemRestart);
  bind("system.package.status", &SystemHandlers::HandlePackageStatus);
  bind("system.package.update", &SystemHandlers::HandlePackageUpdate);
  bind("system.logs.get", &SystemHandlers::HandleSystemLogs);
  router.Logger().Trace("System handlers registered");
}

}  // namespace corvane::handlers
