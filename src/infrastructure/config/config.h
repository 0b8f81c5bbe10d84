// The configuration of one process: the directory set, the build version and the settings;
// the file resolvers, the path reports and the clean-up of the `paths` and `cleanup` commands.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "infrastructure/config/environment.h"
#include "infrastructure/config/paths.h"

namespace corvane::logging {
class Logger;
}

namespace corvane::config {

inline constexpr const char* kAppName = "corvane-agent";

// Read-only after LoadConfig, so it can be shared between threads. The resolvers and the reports
// that use write resolvers create directories as a side effect.
class Config {
 public:
  std::string AppName = kAppName;
  std::string ConfigDir;
  std::string SystemConfigDir;  // never created
  std::string DataDir;
  std::string SecretsDir;
  std::string CacheDir;
  std::string LogDir;
  std::string StateDir;
  std::string RuntimeDir;
  std::string Version;  // "local" selects the ./.config layout

  const Environment& GetEnv() const { return env_; }
  bool IsLocal() const { return Version == "local"; }

  // Creates the directories (the runtime directory only outside the XDG runtime directory).
  base::Status ensureDirectories() const;

  // The .env files in the order they are tried.
  std::vector<std::string> EnvFileSearchPaths() const;
  void ShowEnvFilePaths(std::ostream& out) const;

  // Read resolvers: locally the joined path, existing or not; otherwise the first existing file
  // in the user's and then the system's directories, or an error naming the places searched.
  base::Result<std::string> GetConfigFile(std::string_view name) const;
  base::Result<std::string> GetDataFile(std::string_view name) const;

  // Write resolvers: locally the joined path; otherwise the path in the first base directory
  // whose subdirectory exists or can be created (mode 0700), or an error naming the candidates.
  // Runtime files fall back to the temporary directory, whose directories are used only when
  // owned by this user and not writable by group or others.
  base::Result<std::string> GetConfigFileForWrite(std::string_view name) const;
  base::Result<std::string> GetDataFileForWrite(std::string_view name) const;
  base::Result<std::string> GetCacheFile(std::string_view name) const;
  base::Result<std::string> GetStateFile(std::string_view name) const;
  base::Result<std::string> GetRuntimeFile(std::string_view name) const;

  // The name under SecretsDir or LogDir, unchecked.
  std::string GetSecretsFile(std::string_view name) const;
  std::string GetLogFile(std::string_view name) const;

  // Reports of the `paths` command.
  void ShowBasicPaths(std::ostream& out) const;
  void ShowAllPaths(std::ostream& out) const;
  void ShowFileResolutionFor(std::string_view name, std::ostream& out) const;
  void ShowXDGInfo(std::ostream& out) const;

  // The directories `Cleanup` removes, in order (ConfigDir left out with keep_config).
  std::vector<std::string> CleanupTargets(bool keep_config) const;
  void ListCleanupTargets(bool keep_config, std::ostream& out) const;
  // Removes each target with its contents; missing targets are skipped. Stops at the first
  // failure ("failed to remove <dir>: <cause>"). Refuses a target that is, or contains, the root,
  // the home directory or one of the user's base directories; a link is removed, not followed.
  base::Status Cleanup(bool keep_config) const;

 private:
  friend Config newConfig(std::string version, XdgBaseDirs xdg);
  friend base::Result<std::shared_ptr<Config>> LoadConfig(std::string version, const BuildInfo& build,
                                                          std::ostream& out);

  base::Result<std::string> searchFile(const std::vector<std::string>& bases, std::string_view name,
                                       std::string_view kind) const;
  base::Result<std::string> createFile(const std::vector<std::string>& bases, std::string_view name,
                                       std::string_view kind) const;

  XdgBaseDirs xdg_;
  Environment env_{{}, {}};
};

// The directory set of `version` (the XDG layout unless it is "local"); cannot fail.
Config newConfig(std::string version, XdgBaseDirs xdg);
inline Config newConfig(std::string version) {
  return newConfig(std::move(version), XdgBaseDirs::FromEnvironment());
}

// Makes the directory set, loads the settings (report on `out`) and creates the directories.
// Failures read "failed to load environment: <cause>". Runs before any other thread starts.
base::Result<std::shared_ptr<Config>> LoadConfig(std::string version, const BuildInfo& build,
                                                 std::ostream& out);
// This build's values, reporting on standard output.
base::Result<std::shared_ptr<Config>> LoadConfig(std::string version);

// Asks "Are you sure...": true only when the first word of the answer line is "yes" in any case.
bool ConfirmCleanup(std::istream& in, std::ostream& out);

// The `cleanup` command; returns the exit status. A dry run only lists the targets.
int RunCleanupCommand(const Config& config, bool force, bool dry_run, bool keep_config, std::istream& in,
                      std::ostream& out);

// The `paths` command: the first argument's resolution, else the detailed report, else the XDG
// report, else the basic one. Logs the choice at debug level.
void ShowPathsCommand(const Config& config, const std::vector<std::string>& args, bool detailed, bool xdg,
                      std::ostream& out, const logging::Logger& logger);

}  // namespace corvane::config
