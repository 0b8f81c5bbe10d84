#include "infrastructure/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "infrastructure/config/test_fixture.h"
#include "infrastructure/logging/logger.h"

namespace corvane::config {
namespace {

namespace fs = std::filesystem;

BuildInfo TestBuild() {
  return BuildInfo{.version = "1.1.0",
                   .build_env = "",
                   .build_api_host = "",
                   .build_api_port = "443",
                   .build_loki_host = "",
                   .build_loki_port = "443",
                   .default_api_host = "api.corvane.example"};
}

class ConfigTest : public testing::EnvFixture {
 protected:
  std::shared_ptr<Config> Load(const std::string& version) {
    std::ostringstream out;
    auto c = LoadConfig(version, TestBuild(), out);
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    return c ? *c : nullptr;
  }
};

TEST_F(ConfigTest, Layouts) {
  struct Case {
    const char* name;
    std::string version;
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> want;  // Config, SystemConfig, Data, Secrets, Cache, State, Log, Runtime
    std::string third_env_file;
  };
  const std::string h = "<T>/home";
  Case cases[] = {
      {"XDG with a relative XDG_CONFIG_HOME",
       "1.1.0",
       {{"XDG_CONFIG_HOME", "relative/dir"}, {"XDG_DATA_HOME", "<T>/data"}},
       {h + "/.config/corvane-agent", "<T>/etc/xdg/corvane-agent", "<T>/data/corvane-agent",
        "<T>/data/corvane-agent/secrets", h + "/.cache/corvane-agent", h + "/.local/state/corvane-agent",
        h + "/.local/state/corvane-agent/logs", "<T>/run/corvane-agent"},
       "<T>/etc/xdg/corvane-agent/.env"},
      {"XDG_CONFIG_DIRS unset",
       "1.1.0",
       {{"XDG_CONFIG_DIRS", std::nullopt}},
       {h + "/.config/corvane-agent", "/etc/xdg/corvane-agent", h + "/.local/share/corvane-agent",
        h + "/.local/share/corvane-agent/secrets", h + "/.cache/corvane-agent",
        h + "/.local/state/corvane-agent", h + "/.local/state/corvane-agent/logs", "<T>/run/corvane-agent"},
       "/etc/xdg/corvane-agent/.env"},
      {"local",
       "local",
       {},
       {"./.config", "/etc/corvane-agent", ".config/data", ".config/secrets", ".config/cache",
        ".config/state", ".config/logs", ".config/runtime"},
       "<T>/etc/xdg/corvane-agent/.env"},
      {"LOCAL is not local", "LOCAL", {}, {h + "/.config/corvane-agent"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [k, v] : c.env) {
      if (v) {
        std::string value = *v;
        if (value.starts_with("<T>")) value = root_ + value.substr(3);
        Set(k.c_str(), value);
      } else {
        Unset(k.c_str());
      }
    }
    Config cfg = newConfig(c.version);
    std::vector<std::string> got = {cfg.ConfigDir, cfg.SystemConfigDir, cfg.DataDir, cfg.SecretsDir,
                                    cfg.CacheDir,  cfg.StateDir,        cfg.LogDir,  cfg.RuntimeDir};
    got.resize(c.want.size());
    for (auto& g : got) g = Anonymize(g);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(cfg.AppName, "corvane-agent");
    EXPECT_EQ(cfg.Version, c.version);
    if (!c.third_env_file.empty()) {
      auto paths = cfg.EnvFileSearchPaths();
      ASSERT_EQ(paths.size(), 3u);
      EXPECT_EQ(paths[0], ".env");
      EXPECT_EQ(Anonymize(paths[1]),
                c.version == "local" ? ".config/.env" : h + "/.config/corvane-agent/.env");
      EXPECT_EQ(Anonymize(paths[2]), c.third_env_file);
    }
    Set("XDG_CONFIG_DIRS", root_ + "/etc/xdg");
    Unset("XDG_CONFIG_HOME");
    Unset("XDG_DATA_HOME");
  }
}

TEST_F(ConfigTest, XdgDirectoriesAndModes) {
  fs::create_directories(root_ + "/run");
  auto cfg = Load("1.1.0");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(ModeOf(cfg->ConfigDir), 0755u);
  EXPECT_EQ(ModeOf(cfg->DataDir), 0755u);
  EXPECT_EQ(ModeOf(cfg->SecretsDir), 0700u);
  EXPECT_EQ(ModeOf(cfg->CacheDir), 0755u);
  EXPECT_EQ(ModeOf(cfg->StateDir), 0755u);
  EXPECT_EQ(ModeOf(cfg->LogDir), 0755u);
  EXPECT_EQ(ModeOf(home_ + "/.local"), 0755u);  // missing parents get the same mode
  EXPECT_FALSE(fs::exists(cfg->RuntimeDir));    // the session's runtime directory is not ours to fill
  EXPECT_FALSE(fs::exists(cfg->SystemConfigDir));
}

TEST_F(ConfigTest, LocalDirectoriesIncludeRuntime) {
  auto cfg = Load("local");
  ASSERT_TRUE(cfg);
  for (const char* d :
       {".config", ".config/data", ".config/cache", ".config/state", ".config/logs", ".config/runtime"}) {
    EXPECT_EQ(ModeOf(root_ + "/work/" + d), 0755u) << d;
  }
  EXPECT_EQ(ModeOf(root_ + "/work/.config/secrets"), 0700u);
}

TEST_F(ConfigTest, ExistingDirectoryKeepsItsModeAndAFileInTheWayFails) {
  fs::create_directories(home_ + "/.local/share/corvane-agent");
  fs::permissions(home_ + "/.local/share/corvane-agent", fs::perms(0750));
  auto cfg = Load("1.1.0");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(ModeOf(cfg->DataDir), 0750u);

  WriteFile(root_ + "/cache-file", "not a directory");
  Set("XDG_CACHE_HOME", root_ + "/cache-file");
  std::ostringstream out;
  auto failed = LoadConfig("1.1.0", TestBuild(), out);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to load environment: failed to create directory " + root_ +
                                          "/cache-file/corvane-agent: mkdir " + root_ +
                                          "/cache-file: Not a directory");
}

TEST_F(ConfigTest, ReadResolvers) {
  WriteFile(root_ + "/etc/xdg/corvane-agent/system.yaml", "x");
  WriteFile(root_ + "/etc/xdg/corvane-agent/both.yaml", "x");
  WriteFile(home_ + "/.config/corvane-agent/both.yaml", "x");
  WriteFile(root_ + "/usr/share/corvane-agent/corvane.db", "x");
  Config cfg = newConfig("1.1.0");

  auto system = cfg.GetConfigFile("system.yaml");
  ASSERT_TRUE(system) << system.error().Message();
  EXPECT_EQ(*system, root_ + "/etc/xdg/corvane-agent/system.yaml");
  EXPECT_EQ(cfg.GetConfigFile("both.yaml").value_or(""), home_ + "/.config/corvane-agent/both.yaml");
  EXPECT_EQ(cfg.GetDataFile("corvane.db").value_or(""), root_ + "/usr/share/corvane-agent/corvane.db");

  auto missing = cfg.GetConfigFile("missing.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "could not locate config file missing.yaml in any of these directories: " + home_ +
                "/.config/corvane-agent, " + root_ + "/etc/xdg/corvane-agent");
  EXPECT_FALSE(cfg.GetDataFile("missing.db"));

  Config local = newConfig("local");
  EXPECT_EQ(local.GetConfigFile("missing.yaml").value_or(""), ".config/missing.yaml");
  EXPECT_EQ(local.GetDataFile("corvane.db").value_or(""), ".config/data/corvane.db");
  EXPECT_EQ(local.GetRuntimeFile("agent.pid").value_or(""), ".config/runtime/agent.pid");
  EXPECT_EQ(local.GetSecretsFile("keyring.key"), ".config/secrets/keyring.key");
  EXPECT_EQ(local.GetLogFile("corvane-agent.log"), ".config/logs/corvane-agent.log");
  EXPECT_FALSE(fs::exists(root_ + "/work/.config"));  // local resolvers never create anything
}

TEST_F(ConfigTest, WriteResolversCreatePrivateParents) {
  Config cfg = newConfig("1.1.0");
  auto db = cfg.GetDataFileForWrite("corvane.db");
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_EQ(*db, home_ + "/.local/share/corvane-agent/corvane.db");
  EXPECT_EQ(ModeOf(home_ + "/.local/share/corvane-agent"), 0700u);
  EXPECT_EQ(ModeOf(home_ + "/.local"), 0700u);
  EXPECT_EQ(cfg.GetConfigFileForWrite("sub/x.yaml").value_or(""),
            home_ + "/.config/corvane-agent/sub/x.yaml");
  EXPECT_EQ(ModeOf(home_ + "/.config/corvane-agent/sub"), 0700u);
  EXPECT_EQ(cfg.GetCacheFile("c").value_or(""), home_ + "/.cache/corvane-agent/c");
  EXPECT_EQ(cfg.GetStateFile("s").value_or(""), home_ + "/.local/state/corvane-agent/s");

  // A home whose base directory cannot be made falls through to the system directories.
  WriteFile(home_ + "/blocked", "file");
  Set("XDG_CONFIG_HOME", home_ + "/blocked");
  Config blocked = newConfig("1.1.0");
  EXPECT_EQ(blocked.GetConfigFileForWrite("a.conf").value_or(""), root_ + "/etc/xdg/corvane-agent/a.conf");
  Set("XDG_CACHE_HOME", home_ + "/blocked");
  Config no_cache = newConfig("1.1.0");
  auto cache = no_cache.GetCacheFile("c");
  ASSERT_FALSE(cache);
  EXPECT_EQ(cache.error().Message(),
            "could not create a directory for cache file c; tried: " + home_ + "/blocked/corvane-agent");
}

TEST_F(ConfigTest, RuntimeFiles) {
  // The session's runtime directory when it exists.
  fs::create_directories(root_ + "/run");
  Config cfg = newConfig("1.1.0");
  EXPECT_EQ(cfg.GetRuntimeFile("agent.pid").value_or(""), root_ + "/run/corvane-agent/agent.pid");
  EXPECT_EQ(ModeOf(root_ + "/run/corvane-agent"), 0700u);

  // Neither it nor the temporary directory exists.
  Set("XDG_RUNTIME_DIR", root_ + "/no-run");
  cfg = newConfig("1.1.0");
  auto none = cfg.GetRuntimeFile("agent.pid");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "could not create a private directory for runtime file agent.pid; tried: none (no runtime or "
            "temporary directory)");

  // The temporary directory: a fresh private directory is made.
  const std::string tmp = root_ + "/tmp";
  fs::create_directories(tmp);
  fs::permissions(tmp, fs::perms(01777));
  EXPECT_EQ(cfg.GetRuntimeFile("sub/agent.pid").value_or(""), tmp + "/corvane-agent/sub/agent.pid");
  EXPECT_EQ(ModeOf(tmp + "/corvane-agent"), 0700u);
  EXPECT_EQ(ModeOf(tmp + "/corvane-agent/sub"), 0700u);

  // An existing one that others may write to, or a link, is not used.
  fs::permissions(tmp + "/corvane-agent", fs::perms(0777));
  auto shared = cfg.GetRuntimeFile("agent.pid");
  ASSERT_FALSE(shared);
  EXPECT_EQ(
      shared.error().Message(),
      "could not create a private directory for runtime file agent.pid; tried: " + tmp + "/corvane-agent");
  fs::permissions(tmp + "/corvane-agent", fs::perms(0770));
  EXPECT_FALSE(cfg.GetRuntimeFile("agent.pid"));
  fs::permissions(tmp + "/corvane-agent", fs::perms(0700));
  fs::permissions(tmp + "/corvane-agent/sub", fs::perms(0722));
  EXPECT_FALSE(cfg.GetRuntimeFile("sub/agent.pid"));
  EXPECT_TRUE(cfg.GetRuntimeFile("agent.pid"));

  fs::remove_all(tmp + "/corvane-agent");
  fs::create_directories(root_ + "/elsewhere");
  fs::permissions(root_ + "/elsewhere", fs::perms(0700));
  fs::create_directory_symlink(root_ + "/elsewhere", tmp + "/corvane-agent");
  EXPECT_FALSE(cfg.GetRuntimeFile("agent.pid"));
  // A name that climbs out of the temporary directory is refused there.
  fs::remove(tmp + "/corvane-agent");
  EXPECT_FALSE(cfg.GetRuntimeFile("../../escape"));
}

TEST_F(ConfigTest, ShowAllPathsGolden) {
  fs::create_directories(root_ + "/run");
  auto cfg = Load("1.1.0");
  ASSERT_TRUE(cfg);
  WriteFile(cfg->GetSecretsFile("device.key"), "k");
  std::ostringstream out;
  cfg->ShowAllPaths(out);
  // \u2713 marks an existing path, \u2717 a missing one.
  EXPECT_EQ(Anonymize(out.str()),
            "=== Configuration Paths Debug (Version: 1.1.0) ===\n"
            "\n"
            "Base Directories:\n"
            "  \u2713 Config Dir:        <T>/home/.config/corvane-agent\n"
            "  \u2717 System Config Dir: <T>/etc/xdg/corvane-agent\n"
            "  \u2713 Data Dir:          <T>/home/.local/share/corvane-agent\n"
            "  \u2713 Secrets Dir:       <T>/home/.local/share/corvane-agent/secrets\n"
            "  \u2713 Cache Dir:         <T>/home/.cache/corvane-agent\n"
            "  \u2713 Log Dir:           <T>/home/.local/state/corvane-agent/logs\n"
            "  \u2713 State Dir:         <T>/home/.local/state/corvane-agent\n"
            "  \u2717 Runtime Dir:       <T>/run/corvane-agent\n"
            "\n"
            "File Path Resolution Examples:\n"
            "\n"
            "  Config Files:\n"
            "    \u2717 Read:  ERROR - could not locate config file config.yaml in any of these directories: "
            "<T>/home/.config/corvane-agent, <T>/etc/xdg/corvane-agent\n"
            "    \u2717 Write: <T>/home/.config/corvane-agent/config.yaml\n"
            "    \u2717 Read:  ERROR - could not locate config file agent.conf in any of these directories: "
            "<T>/home/.config/corvane-agent, <T>/etc/xdg/corvane-agent\n"
            "    \u2717 Write: <T>/home/.config/corvane-agent/agent.conf\n"
            "\n"
            "  Data Files:\n"
            "    \u2717 Read:  ERROR - could not locate data file corvane.db in any of these directories: "
            "<T>/home/.local/share/corvane-agent, <T>/usr/share/corvane-agent\n"
            "    \u2717 Write: <T>/home/.local/share/corvane-agent/corvane.db\n"
            "    \u2717 Read:  ERROR - could not locate data file devices.json in any of these directories: "
            "<T>/home/.local/share/corvane-agent, <T>/usr/share/corvane-agent\n"
            "    \u2717 Write: <T>/home/.local/share/corvane-agent/devices.json\n"
            "\n"
            "  Cache Files:\n"
            "    \u2717 Read:  <T>/home/.cache/corvane-agent/api_cache.json\n"
            "    \u2717 Read:  <T>/home/.cache/corvane-agent/temp_data\n"
            "\n"
            "  State Files:\n"
            "    \u2717 Read:  <T>/home/.local/state/corvane-agent/agent.state\n"
            "    \u2717 Read:  <T>/home/.local/state/corvane-agent/last_sync\n"
            "\n"
            "  Runtime Files:\n"
            "    \u2717 Read:  <T>/run/corvane-agent/agent.pid\n"
            "    \u2717 Read:  <T>/run/corvane-agent/socket\n"
            "\n"
            "  Secret Files:\n"
            "    \u2713 <T>/home/.local/share/corvane-agent/secrets/device.key\n"
            "    \u2717 <T>/home/.local/share/corvane-agent/secrets/auth.token\n"
            "\n"
            "  Log Files:\n"
            "    \u2717 <T>/home/.local/state/corvane-agent/logs/agent.log\n"
            "    \u2717 <T>/home/.local/state/corvane-agent/logs/error.log\n"
            "\n"
            "=== End Debug ===\n");
  // The report's write resolvers made the runtime directory, as the resolvers do.
  EXPECT_TRUE(fs::is_directory(cfg->RuntimeDir));
}

TEST_F(ConfigTest, SmallerReports) {
  Set("XDG_CONFIG_DIRS", root_ + "/etc/a:" + root_ + "/etc/b");
  Config cfg = newConfig("1.1.0");
  WriteFile(root_ + "/etc/b/corvane-agent/.env", "A=1\n");

  std::ostringstream basic;
  cfg.ShowBasicPaths(basic);
  EXPECT_EQ(Anonymize(basic.str()),
            "Configuration paths for version '1.1.0':\n"
            "  Config:  <T>/home/.config/corvane-agent\n"
            "  Data:    <T>/home/.local/share/corvane-agent\n"
            "  Secrets: <T>/home/.local/share/corvane-agent/secrets\n"
            "  Cache:   <T>/home/.cache/corvane-agent\n"
            "  Logs:    <T>/home/.local/state/corvane-agent/logs\n"
            "  State:   <T>/home/.local/state/corvane-agent\n"
            "  Runtime: <T>/run/corvane-agent\n"
            "\n"
            "Options:\n"
            "  --detailed    Show detailed path resolution debug\n"
            "  --xdg         Show XDG environment information\n"
            "  paths <file>  Show resolution for specific filename\n");

  std::ostringstream xdg;
  cfg.ShowXDGInfo(xdg);
  EXPECT_EQ(Anonymize(xdg.str()),
            "=== XDG Environment Information ===\n"
            "XDG_CONFIG_HOME: <T>/home/.config\n"
            "XDG_DATA_HOME:   <T>/home/.local/share\n"
            "XDG_CACHE_HOME:  <T>/home/.cache\n"
            "XDG_STATE_HOME:  <T>/home/.local/state\n"
            "XDG_RUNTIME_DIR: <T>/run\n"
            "\n"
            "XDG_CONFIG_DIRS:\n"
            "  [0] <T>/etc/a\n"
            "  [1] <T>/etc/b\n"
            "\n"
            "XDG_DATA_DIRS:\n"
            "  [0] <T>/usr/share\n");

  std::ostringstream envs;
  cfg.ShowEnvFilePaths(envs);
  EXPECT_EQ(Anonymize(envs.str()),
            "Environment file search paths (in order of precedence):\n"
            "  \u2717 .env (highest precedence)\n"
            "  \u2717 <T>/home/.config/corvane-agent/.env (medium precedence)\n"
            "  \u2717 <T>/etc/a/corvane-agent/.env (medium precedence)\n"
            "  \u2713 <T>/etc/b/corvane-agent/.env (lowest precedence)\n");

  std::ostringstream one;
  cfg.ShowFileResolutionFor("corvane.db", one);
  EXPECT_EQ(
      Anonymize(one.str()),
      "=== File Resolution Debug for 'corvane.db' ===\n"
      "Config file resolution:\n"
      "    \u2717 Read:  ERROR - could not locate config file corvane.db in any of these directories: "
      "<T>/home/.config/corvane-agent, <T>/etc/a/corvane-agent, <T>/etc/b/corvane-agent\n"
      "    \u2717 Write: <T>/home/.config/corvane-agent/corvane.db\n"
      "\n"
      "Data file resolution:\n"
      "    \u2717 Read:  ERROR - could not locate data file corvane.db in any of these directories: "
      "<T>/home/.local/share/corvane-agent, <T>/usr/share/corvane-agent\n"
      "    \u2717 Write: <T>/home/.local/share/corvane-agent/corvane.db\n"
      "\n"
      "Cache file resolution:\n"
      "    \u2717 Read:  <T>/home/.cache/corvane-agent/corvane.db\n"
      "\n"
      "State file resolution:\n"
      "    \u2717 Read:  <T>/home/.local/state/corvane-agent/corvane.db\n"
      "\n"
      "Runtime file resolution:\n"
      "    \u2717 Read:  ERROR - could not create a private directory for runtime file corvane.db; tried: "
      "none (no runtime or temporary directory)\n"
      "\n"
      "Secrets file: <T>/home/.local/share/corvane-agent/secrets/corvane.db\n"
      "Log file: <T>/home/.local/state/corvane-agent/logs/corvane.db\n");
}

// Collects formatted log lines.
class CaptureOutput : public logging::Output {
 public:
  base::Status Write(std::string_view line) override {
    text += line;
    return base::Ok();
  }
  std::string text;
};

TEST_F(ConfigTest, PathsCommandPicksOneReport) {
  Config cfg = newConfig("1.1.0");
  struct Case {
    std::vector<std::string> args;
    bool detailed, xdg;
    std::string starts, log_line;
  } cases[] = {
      {{"corvane.db", "other"},
       true,
       true,
       "=== File Resolution Debug for 'corvane.db' ===\n",
       "Showing file resolution"},
      {{}, true, true, "=== Configuration Paths Debug (Version: 1.1.0) ===\n", "Showing detailed paths"},
      {{}, false, true, "=== XDG Environment Information ===\n", "Showing XDG information"},
      {{}, false, false, "Configuration paths for version '1.1.0':\n", "Showing basic paths"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.starts);
    auto capture = std::make_shared<CaptureOutput>();
    logging::LoggerOptions options;
    options.level = logging::Level::kDebug;
    options.outputs = {capture};
    logging::Logger logger(std::make_shared<logging::LoggerCore>(options));
    std::ostringstream out;
    ShowPathsCommand(cfg, c.args, c.detailed, c.xdg, out, logger);
    EXPECT_TRUE(out.str().starts_with(c.starts)) << out.str();
    EXPECT_EQ(out.str().find("for 'other'"), std::string::npos);
    EXPECT_NE(capture->text.find("Showing configuration paths"), std::string::npos) << capture->text;
    EXPECT_NE(capture->text.find(c.log_line), std::string::npos) << capture->text;
  }
}

class CleanupTest : public ConfigTest {
 protected:
  static int Run(const Config& cfg, bool force, bool dry_run, bool keep, const std::string& answer,
                 std::string* printed = nullptr) {
    std::istringstream in(answer);
    std::ostringstream out;
    int status = RunCleanupCommand(cfg, force, dry_run, keep, in, out);
    if (printed) *printed = out.str();
    return status;
  }
  static std::vector<std::string> AllDirs(const Config& c) {
    return {c.ConfigDir, c.DataDir, c.SecretsDir, c.CacheDir, c.LogDir, c.StateDir, c.RuntimeDir};
  }
};

TEST_F(CleanupTest, DryRunListsAndRemovesNothing) {
  auto cfg = Load("local");
  ASSERT_TRUE(cfg);
  WriteFile(cfg->GetSecretsFile("keyring.key"), "k");
  std::string printed;
  EXPECT_EQ(Run(*cfg, /*force=*/true, /*dry_run=*/true, false, "", &printed), 0);
  fs::remove_all(".config/logs");
  std::string listed;
  Run(*cfg, true, true, true, "", &listed);
  EXPECT_EQ(printed,
            "The following directories will be deleted:\n"
            "  \u2713 ./.config\n"
            "  \u2713 .config/data\n"
            "  \u2713 .config/secrets\n"
            "  \u2713 .config/cache\n"
            "  \u2713 .config/logs\n"
            "  \u2713 .config/state\n"
            "  \u2713 .config/runtime\n");
  EXPECT_EQ(listed,
            "The following directories will be deleted:\n"
            "  \u2713 .config/data\n"
            "  \u2713 .config/secrets\n"
            "  \u2713 .config/cache\n"
            "  \u2717 .config/logs\n"
            "  \u2713 .config/state\n"
            "  \u2713 .config/runtime\n");
  EXPECT_TRUE(fs::exists(cfg->GetSecretsFile("keyring.key")));
}

TEST_F(CleanupTest, KeepConfigRemovesSixAndASecondRunSucceeds) {
  fs::create_directories(root_ + "/run");
  auto cfg = Load("1.1.0");
  ASSERT_TRUE(cfg);
  fs::create_directories(cfg->RuntimeDir);
  WriteFile(cfg->GetSecretsFile("keyring.db"), "secret");
  WriteFile(cfg->ConfigDir + "/.env", "A=1\n");
  std::string printed;
  EXPECT_EQ(Run(*cfg, false, false, /*keep=*/true, "yes\n", &printed), 0);
  EXPECT_EQ(printed, "Are you sure you want to delete all data? (yes/N): \u2713 Cleanup completed\n");
  auto dirs = AllDirs(*cfg);
  EXPECT_TRUE(fs::exists(dirs[0] + "/.env"));
  for (std::size_t i = 1; i < dirs.size(); ++i) EXPECT_FALSE(fs::exists(dirs[i])) << dirs[i];
  // The base directories themselves stay.
  EXPECT_TRUE(fs::is_directory(home_ + "/.local/share"));
  EXPECT_TRUE(fs::is_directory(root_ + "/run"));

  EXPECT_EQ(Run(*cfg, true, false, true, "", &printed), 0);
  EXPECT_EQ(printed, "\u2713 Cleanup completed\n");
  EXPECT_EQ(Run(*cfg, true, false, false, "", &printed), 0);
  EXPECT_FALSE(fs::exists(dirs[0]));
  EXPECT_EQ(Run(*cfg, true, false, false, "", &printed), 0);
}

TEST_F(CleanupTest, OnlyYesConfirms) {
  struct Case {
    const char* answer;
    bool confirms;
  } cases[] = {
      {"yes\n", true}, {"YES\n", true},   {"yes please\n", true}, {"  Yes\n", true},
      {"yes", true},   {"y\n", false},    {"\n", false},          {"", false},
      {"no\n", false}, {"yess\n", false}, {"\nyes\n", false},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.answer);
    std::ostringstream out;
    EXPECT_EQ(ConfirmCleanup(in, out), c.confirms) << "\"" << c.answer << "\"";
    EXPECT_EQ(out.str(), "Are you sure you want to delete all data? (yes/N): ");
  }

  auto cfg = Load("1.1.0");
  ASSERT_TRUE(cfg);
  std::string printed;
  EXPECT_EQ(Run(*cfg, false, false, false, "y\n", &printed), 0);
  EXPECT_EQ(printed, "Are you sure you want to delete all data? (yes/N): Cleanup cancelled.\n");
  EXPECT_TRUE(fs::exists(cfg->DataDir));
}

TEST_F(CleanupTest, RefusesTheUsersOwnDirectories) {
  // A local build run from the home directory: ./.config is the user's whole configuration.
  ASSERT_EQ(::chdir(home_.c_str()), 0);
  WriteFile(home_ + "/.config/other-app/settings", "keep me");
  auto cfg = Load("local");
  ASSERT_TRUE(cfg);
  std::string printed;
  EXPECT_EQ(Run(*cfg, true, false, false, "", &printed), 1);
  EXPECT_EQ(printed, "Error: failed to remove ./.config: refusing to remove protected directory " + home_ +
                         "/.config\n");
  EXPECT_TRUE(fs::exists(home_ + "/.config/other-app/settings"));
  EXPECT_TRUE(fs::exists(home_ + "/.config/data"));
  // Its own subdirectories may still go.
  EXPECT_EQ(Run(*cfg, true, false, /*keep=*/true, "", &printed), 0) << printed;
  EXPECT_FALSE(fs::exists(home_ + "/.config/data"));
  EXPECT_TRUE(fs::exists(home_ + "/.config/other-app/settings"));

  // A target that is another base directory, or contains the home directory.
  ASSERT_EQ(::chdir((root_ + "/work").c_str()), 0);
  Set("XDG_DATA_HOME", home_ + "/x/corvane-agent");
  Set("XDG_CACHE_HOME", home_ + "/x");
  auto overlapping = Load("1.1.0");
  ASSERT_TRUE(overlapping);
  auto st = overlapping->Cleanup(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to remove " + home_ +
                                      "/x/corvane-agent: refusing to remove protected "
                                      "directory " +
                                      home_ + "/x/corvane-agent");
  EXPECT_FALSE(fs::exists(overlapping->DataDir));  // the data directory went first, then the stop
  EXPECT_TRUE(fs::exists(home_ + "/x/corvane-agent"));

  Unset("XDG_DATA_HOME");
  Unset("XDG_CACHE_HOME");
  Set("HOME", root_ + "/work/.config/state/inner");
  fs::create_directories(root_ + "/work/.config/state/inner");
  Config contains_home = newConfig("local");
  auto st2 = contains_home.Cleanup(true);
  ASSERT_FALSE(st2);
  EXPECT_TRUE(
      st2.error().Message().starts_with("failed to remove .config/state: refusing to remove protected "
                                        "directory "))
      << st2.error().Message();
  EXPECT_TRUE(fs::exists(root_ + "/work/.config/state/inner"));
}

TEST_F(CleanupTest, LinksAreRemovedNotFollowed) {
  auto cfg = Load("local");
  ASSERT_TRUE(cfg);
  WriteFile(root_ + "/outside/keep", "x");
  fs::remove_all(".config/cache");
  fs::create_directory_symlink(root_ + "/outside", ".config/cache");
  EXPECT_TRUE(cfg->Cleanup(true));
  EXPECT_FALSE(fs::exists(fs::symlink_status(".config/cache")));
  EXPECT_TRUE(fs::exists(root_ + "/outside/keep"));
}

}  // namespace
}  // namespace corvane::config
