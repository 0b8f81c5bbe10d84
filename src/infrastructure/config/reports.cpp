#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "infrastructure/config/config.h"
#include "infrastructure/config/marks.h"
#include "infrastructure/logging/logger.h"

namespace corvane::config {

namespace {

const char* Mark(const std::string& path) { return PathExists(path) ? kMarkOk : kMarkMissing; }

void ResolutionLine(std::ostream& out, const char* label, const base::Result<std::string>& r) {
  if (!r) {
    out << fmt::format("    {} {}ERROR - {}\n", kMarkMissing, label, r.error().Message());
  } else {
    out << fmt::format("    {} {}{}\n", Mark(*r), label, *r);
  }
}

constexpr const char* kRead = "Read:  ";
constexpr const char* kWrite = "Write: ";

}  // namespace

void Config::ShowBasicPaths(std::ostream& out) const {
  out << fmt::format("Configuration paths for version '{}':\n", Version);
  out << fmt::format("  Config:  {}\n", ConfigDir);
  out << fmt::format("  Data:    {}\n", DataDir);
  out << fmt::format("  Secrets: {}\n", SecretsDir);
  out << fmt::format("  Cache:   {}\n", CacheDir);
  out << fmt::format("  Logs:    {}\n", LogDir);
  out << fmt::format("  State:   {}\n", StateDir);
  out << fmt::format("  Runtime: {}\n", RuntimeDir);
  out << "\n"
         "Options:\n"
         "  --detailed    Show detailed path resolution debug\n"
         "  --xdg         Show XDG environment information\n"
         "  paths <file>  Show resolution for specific filename\n";
}

void Config::ShowAllPaths(std::ostream& out) const {
  out << fmt::format("=== Configuration Paths Debug (Version: {}) ===\n\n", Version);
  out << "Base Directories:\n";
  const std::pair<const char*, const std::string*> dirs[] = {
      {"Config Dir", &ConfigDir}, {"System Config Dir", &SystemConfigDir},
      {"Data Dir", &DataDir},     {"Secrets Dir", &SecretsDir},
      {"Cache Dir", &CacheDir},   {"Log Dir", &LogDir},
      {"State Dir", &StateDir},   {"Runtime Dir", &RuntimeDir},
  };
  for (const auto& [label, path] : dirs) {
    out << fmt::format("  {} {:<18} {}\n", Mark(*path), std::string(label) + ":", *path);
  }

  out << "\nFile Path Resolution Examples:\n";
  out << "\n  Config Files:\n";
  for (const char* name : {"config.yaml", "agent.conf"}) {
    ResolutionLine(out, kRead, GetConfigFile(name));
    ResolutionLine(out, kWrite, GetConfigFileForWrite(name));
  }
  out << "\n  Data Files:\n";
  for (const char* name : {"corvane.db", "devices.json"}) {
    ResolutionLine(out, kRead, GetDataFile(name));
    ResolutionLine(out, kWrite, GetDataFileForWrite(name));
  }
  out << "\n  Cache Files:\n";
  for (const char* name : {"api_cache.json", "temp_data"}) ResolutionLine(out, kRead, GetCacheFile(name));
  out << "\n  State Files:\n";
  for (const char* name : {"agent.state", "last_sync"}) ResolutionLine(out, kRead, GetStateFile(name));
  out << "\n  Runtime Files:\n";
  for (const char* name : {"agent.pid", "socket"}) ResolutionLine(out, kRead, GetRuntimeFile(name));
  out << "\n  Secret Files:\n";
  for (const char* name : {"device.key", "auth.token"}) {
    std::string path = GetSecretsFile(name);
    out << fmt::format("    {} {}\n", Mark(path), path);
  }
  out << "\n  Log Files:\n";
  for (const char* name : {"agent.log", "error.log"}) {
    std::string path = GetLogFile(name);
    out << fmt::format("    {} {}\n", Mark(path), path);
  }
  out << "\n=== End Debug ===\n";
}

void Config::ShowFileResolutionFor(std::string_view name, std::ostream& out) const {
  out << fmt::format("=== File Resolution Debug for '{}' ===\n", name);
  out << "Config file resolution:\n";
  ResolutionLine(out, kRead, GetConfigFile(name));
  ResolutionLine(out, kWrite, GetConfigFileForWrite(name));
  out << "\nData file resolution:\n";
  ResolutionLine(out, kRead, GetDataFile(name));
  ResolutionLine(out, kWrite, GetDataFileForWrite(name));
  out << "\nCache file resolution:\n";
  ResolutionLine(out, kRead, GetCacheFile(name));
  out << "\nState file resolution:\n";
  ResolutionLine(out, kRead, GetStateFile(name));
  out << "\nRuntime file resolution:\n";
  ResolutionLine(out, kRead, GetRuntimeFile(name));
  out << fmt::format("\nSecrets file: {}\n", GetSecretsFile(name));
  out << fmt::format("Log file: {}\n", GetLogFile(name));
}

void Config::ShowXDGInfo(std::ostream& out) const {
  out << "=== XDG Environment Information ===\n";
  out << fmt::format("XDG_CONFIG_HOME: {}\n", xdg_.config_home);
  out << fmt::format("XDG_DATA_HOME:   {}\n", xdg_.data_home);
  out << fmt::format("XDG_CACHE_HOME:  {}\n", xdg_.cache_home);
  out << fmt::format("XDG_STATE_HOME:  {}\n", xdg_.state_home);
  out << fmt::format("XDG_RUNTIME_DIR: {}\n", xdg_.runtime_dir);
  out << "\nXDG_CONFIG_DIRS:\n";
  for (std::size_t i = 0; i < xdg_.config_dirs.size(); ++i) {
    out << fmt::format("  [{}] {}\n", i, xdg_.config_dirs[i]);
  }
  out << "\nXDG_DATA_DIRS:\n";
  for (std::size_t i = 0; i < xdg_.data_dirs.size(); ++i)
    out << fmt::format("  [{}] {}\n", i, xdg_.data_dirs[i]);
}

void ShowPathsCommand(const Config& config, const std::vector<std::string>& args, bool detailed, bool xdg,
                      std::ostream& out, const logging::Logger& logger) {
  logger.WithField("args", nlohmann::json(args)).Debug("Showing configuration paths");
  if (!args.empty()) {
    logger.WithField("filename", args.front()).Debug("Showing file resolution");
    config.ShowFileResolutionFor(args.front(), out);
  } else if (detailed) {
    logger.Debug("Showing detailed paths");
    config.ShowAllPaths(out);
  } else if (xdg) {
    logger.Debug("Showing XDG information");
    config.ShowXDGInfo(out);
  } else {
    logger.Debug("Showing basic paths");
    config.ShowBasicPaths(out);
  }
}

}  // namespace corvane::config
