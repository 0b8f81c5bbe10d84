// What the System family reads from Linux and runs on it: the status probes (each falls back to a
// fixed value instead of failing), the Debian package commands, and the name and version checks
// that come before any command. Programs are found on PATH and run with argument lists.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "message/envelope.h"

namespace corvane::handlers {

// Where the probes read: `root` is put before every kernel file and before "/" for the
// file-system statistics (empty: the real ones); `hostname` gives the system host name.
struct ProbeOptions {
  std::string root;
  std::function<std::string()> hostname;
};

struct UsageFigures {
  std::uint64_t total = 0, used = 0, free = 0;
  double percentage = 0;

  message::Json ToJSON() const;
};

std::string getKernelVersion(const base::Context& ctx);
std::string getLinuxUptime(const base::Context& ctx, const ProbeOptions& options);
// "1 day, 1 hour, 1 minute"; "less than a minute" below a minute.
std::string formatDuration(std::chrono::seconds duration);
std::array<double, 3> getLinuxLoadAverage(const ProbeOptions& options);
UsageFigures getLinuxMemoryUsage(const ProbeOptions& options);
UsageFigures getLinuxDiskUsage(const ProbeOptions& options);
// Degrees Celsius; 0 when no thermal zone gives a number.
double getLinuxCPUTemperature(const ProbeOptions& options);

struct SystemInfo {
  std::string hostname, kernel, architecture;
};

// The `system` object of "system.status.get".
struct SystemStatusResponse {
  std::string uptime;
  std::array<double, 3> load_average{};
  UsageFigures memory_usage, disk_usage;
  double cpu_temperature = 0;  // left out of the JSON when not above 0 (nothing read)
  SystemInfo system_info;

  message::Json ToJSON() const;
};

SystemStatusResponse GetSystemStatus(const base::Context& ctx, const ProbeOptions& options);
// GetSystemStatus(...).ToJSON().
message::Json SystemStatusJSON(const base::Context& ctx, const ProbeOptions& options);

// Runs "sudo reboot" ("sudo reboot -f" when forced) and waits for it.
base::Status executeSystemRestart(const base::Context& ctx, bool force);

// Debian Policy package-name syntax: two or more of [a-z0-9+.-], beginning with a letter or digit.
bool IsDebianPackageName(const std::string& name);
// Debian Policy version syntax: [epoch:]upstream[-revision], upstream beginning with a digit.
bool IsDebianVersion(const std::string& version);

// The installed version ("unknown" when dpkg lists the package but not as installed);
// "package <name> not found" when dpkg fails.
base::Result<std::string> getLinuxPackageVersion(const base::Context& ctx, const std::string& name);
base::Result<std::string> getLinuxAvailableVersion(const base::Context& ctx, const std::string& name);
// The date and time of the last install or upgrade in dpkg's log; empty when there is none.
std::string getLinuxPackageLastUpdated(const base::Context& ctx, const std::string& name);

struct PackageUpdateResult {
  std::string new_version;
  std::string output;
};
// Refreshes apt's lists and installs `version` of `name` (the newest when empty) through sudo.
base::Result<PackageUpdateResult> executeLinuxPackageUpdate(const base::Context& ctx, const std::string& name,
                                                            const std::string& version);

}  // namespace corvane::handlers
