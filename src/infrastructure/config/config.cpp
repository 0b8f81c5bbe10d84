#include "infrastructure/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "infrastructure/config/marks.h"

namespace corvane::config {

namespace {

constexpr const char* kLocalRoot = "./.config";

std::string JoinList(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

void AppendUnique(std::vector<std::string>& list, std::string item) {
  for (const auto& e : list) {
    if (e == item) return;
  }
  list.push_back(std::move(item));
}

std::string TempDir() {
  const char* v = std::getenv("TMPDIR");
  return (v != nullptr && *v != '\0') ? CleanPath(v) : std::string("/tmp");
}

// Makes or accepts each directory from below `base` down to `dir`, accepting only real
// directories owned by this user and not writable by group or others, so that nobody else can
// swap or plant files on the way. `dir` must lie inside `base`.
bool PrivateDirectoryUnder(const std::string& base, const std::string& dir) {
  std::string_view rest = dir;
  if (base == "/") {
    rest.remove_prefix(1);
  } else if (rest.starts_with(base + "/")) {
    rest.remove_prefix(base.size() + 1);
  } else {
    return false;
  }
  std::string path = base;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem == "..") return false;
    path = JoinPath({path, elem});
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

Config newConfig(std::string version, XdgBaseDirs xdg) {
  Config c;
  c.Version = std::move(version);
  if (c.IsLocal()) {
    c.ConfigDir = kLocalRoot;
    c.SystemConfigDir = JoinPath({"/etc", kAppName});
    c.DataDir = JoinPath({kLocalRoot, "data"});
    c.SecretsDir = JoinPath({kLocalRoot, "secrets"});
    c.CacheDir = JoinPath({kLocalRoot, "cache"});
    c.StateDir = JoinPath({kLocalRoot, "state"});
    c.LogDir = JoinPath({kLocalRoot, "logs"});
    c.RuntimeDir = JoinPath({kLocalRoot, "runtime"});
  } else {
    c.ConfigDir = JoinPath({xdg.config_home, kAppName});
    c.SystemConfigDir = xdg.config_dirs.empty() ? JoinPath({"/etc", kAppName})
                                                : JoinPath({xdg.config_dirs.front(), kAppName});
    c.DataDir = JoinPath({xdg.data_home, kAppName});
    c.SecretsDir = JoinPath({xdg.data_home, kAppName, "secrets"});
    c.CacheDir = JoinPath({xdg.cache_home, kAppName});
    c.StateDir = JoinPath({xdg.state_home, kAppName});
    c.LogDir = JoinPath({xdg.state_home, kAppName, "logs"});
    c.RuntimeDir = JoinPath({xdg.runtime_dir, kAppName});
  }
  c.xdg_ = std::move(xdg);
  return c;
}

base::Status Config::ensureDirectories() const {
  struct Dir {
    const std::string& path;
    mode_t mode;
  };
  const Dir dirs[] = {{ConfigDir, 0755}, {DataDir, 0755},  {SecretsDir, 0700},
                      {CacheDir, 0755},  {StateDir, 0755}, {LogDir, 0755}};
  for (const auto& d : dirs) {
    if (auto made = MakeDirectories(d.path, d.mode); !made) {
      return base::Fail(fmt::format("failed to create directory {}: {}", d.path, made.error().Message()));
    }
  }
  // The XDG runtime directory belongs to the session manager; only a private one is made here.
  if (!RuntimeDir.starts_with(xdg_.runtime_dir)) {
    if (auto made = MakeDirectories(RuntimeDir, 0755); !made) {
      return base::Fail(fmt::format("failed to create directory {}: {}", RuntimeDir, made.error().Message()));
    }
  }
  return base::Ok();
}

std::vector<std::string> Config::EnvFileSearchPaths() const {
  std::vector<std::string> paths = {".env", JoinPath({ConfigDir, ".env"})};
  for (const auto& dir : xdg_.config_dirs) paths.push_back(JoinPath({dir, kAppName, ".env"}));
  return paths;
}

void Config::ShowEnvFilePaths(std::ostream& out) const {
  out << "Environment file search paths (in order of precedence):\n";
  auto paths = EnvFileSearchPaths();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const char* precedence = i == 0 ? "highest" : (i + 1 == paths.size() ? "lowest" : "medium");
    out << fmt::format("  {} {} ({} precedence)\n", PathExists(paths[i]) ? kMarkOk : kMarkMissing, paths[i],
                       precedence);
  }
}

base::Result<std::string> Config::searchFile(const std::vector<std::string>& bases, std::string_view name,
                                             std::string_view kind) const {
  std::vector<std::string> searched;
  for (const auto& base : bases) {
    std::string dir = JoinPath({base, kAppName});
    std::string path = JoinPath({dir, name});
    if (PathExists(path)) return path;
    AppendUnique(searched, dir);
  }
  return base::Fail(fmt::format("could not locate {} file {} in any of these directories: {}", kind, name,
                                JoinList(searched)));
}

base::Result<std::string> Config::createFile(const std::vector<std::string>& bases, std::string_view name,
                                             std::string_view kind) const {
  std::vector<std::string> tried;
  for (const auto& base : bases) {
    std::string path = JoinPath({base, kAppName, name});
    std::string dir = DirName(path);
    if (PathExists(dir) || MakeDirectories(dir, 0700)) return path;
    AppendUnique(tried, dir);
  }
  return base::Fail(
      fmt::format("could not create a directory for {} file {}; tried: {}", kind, name, JoinList(tried)));
}

base::Result<std::string> Config::GetConfigFile(std::string_view name) const {
  if (IsLocal()) return JoinPath({ConfigDir, name});
  std::vector<std::string> bases = {xdg_.config_home};
  for (const auto& d : xdg_.config_dirs) AppendUnique(bases, d);
  return searchFile(bases, name, "config");
}

base::Result<std::string> Config::GetDataFile(std::string_view name) const {
  if (IsLocal()) return JoinPath({DataDir, name});
  std::vector<std::string> bases = {xdg_.data_home};
  for (const auto& d : xdg_.data_dirs) AppendUnique(bases, d);
  return searchFile(bases, name, "data");
}

base::Result<std::string> Config::GetConfigFileForWrite(std::string_view name) const {
  if (IsLocal()) return JoinPath({ConfigDir, name});
  std::vector<std::string> bases = {xdg_.config_home};
  for (const auto& d : xdg_.config_dirs) AppendUnique(bases, d);
  return createFile(bases, name, "config");
}

base::Result<std::string> Config::GetDataFileForWrite(std::string_view name) const {
  if (IsLocal()) return JoinPath({DataDir, name});
  std::vector<std::string> bases = {xdg_.data_home};
  for (const auto& d : xdg_.data_dirs) AppendUnique(bases, d);
  return createFile(bases, name, "data");
}

base::Result<std::string> Config::GetCacheFile(std::string_view name) const {
  if (IsLocal()) return JoinPath({CacheDir, name});
  return createFile({xdg_.cache_home}, name, "cache");
}

base::Result<std::string> Config::GetStateFile(std::string_view name) const {
  if (IsLocal()) return JoinPath({StateDir, name});
  return createFile({xdg_.state_home}, name, "state");
}

base::Result<std::string> Config::GetRuntimeFile(std::string_view name) const {
  if (IsLocal()) return JoinPath({RuntimeDir, name});
  std::vector<std::string> tried;
  if (PathExists(xdg_.runtime_dir)) {
    std::string path = JoinPath({xdg_.runtime_dir, kAppName, name});
    std::string dir = DirName(path);
    if (PathExists(dir) || MakeDirectories(dir, 0700)) return path;
    tried.push_back(dir);
  }
  // The temporary directory is shared with other users: see PrivateDirectoryUnder.
  std::string tmp = TempDir();
  if (tmp != xdg_.runtime_dir && PathExists(tmp)) {
    std::string path = JoinPath({tmp, kAppName, name});
    std::string dir = DirName(path);
    if (PrivateDirectoryUnder(tmp, dir)) return path;
    AppendUnique(tried, dir);
  }
  return base::Fail(
      fmt::format("could not create a private directory for runtime file {}; tried: {}", name,
                  tried.empty() ? std::string("none (no runtime or temporary directory)") : JoinList(tried)));
}

std::string Config::GetSecretsFile(std::string_view name) const { return JoinPath({SecretsDir, name}); }

std::string Config::GetLogFile(std::string_view name) const { return JoinPath({LogDir, name}); }

base::Result<std::shared_ptr<Config>> LoadConfig(std::string version, const BuildInfo& build,
                                                 std::ostream& out) {
  auto config = std::make_shared<Config>(newConfig(std::move(version)));
  config->env_ = NewEnvironment(build);
  if (auto loaded = config->env_.Load(config->EnvFileSearchPaths(), out); !loaded) {
    return base::Fail(base::Wrap(loaded.error(), "failed to load environment"));
  }
  if (auto made = config->ensureDirectories(); !made) {
    return base::Fail(base::Wrap(made.error(), "failed to load environment"));
  }
  return config;
}

base::Result<std::shared_ptr<Config>> LoadConfig(std::string version) {
  return LoadConfig(std::move(version), BuildInfo::FromBuild(), std::cout);
}

}  // namespace corvane::config
