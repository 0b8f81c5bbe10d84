#include "infrastructure/config/environment.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "infrastructure/config/config.h"
#include "infrastructure/config/test_fixture.h"

namespace corvane::config {
namespace {

// The shipped build's shape: both hosts and both ports fixed at build time.
BuildInfo ShippedBuild() {
  return BuildInfo{.version = "1.1.0",
                   .build_env = "production",
                   .build_api_host = "api.build.example",
                   .build_api_port = "443",
                   .build_loki_host = "logs.build.example",
                   .build_loki_port = "443",
                   .default_api_host = "api.corvane.example"};
}

class EnvironmentTest : public testing::EnvFixture {
 protected:
  // Loads `env` from `paths`; returns the report.
  std::string LoadReport(Environment& env, const std::vector<std::string>& paths,
                         base::Status* status = nullptr) {
    std::ostringstream out;
    auto st = env.Load(paths, out);
    if (status) *status = st;
    return out.str();
  }
};

TEST_F(EnvironmentTest, ShippedBuildReportWithoutAnySetting) {
  auto env = NewEnvironment(ShippedBuild());
  base::Status st;
  std::string report = LoadReport(env, {root_ + "/none/.env"}, &st);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(
      report,
      "\u26A0 No .env file found, using system environment variables\n"
      "\U0001F3D7\uFE0F Build environment: production\n"
      "Loading environment variables...\n"
      "\U0001F3D7\uFE0F CORVANE_API_HOST: api.build.example (build-time embedded) - Corvane API host\n"
      "\U0001F3D7\uFE0F CORVANE_API_PORT: 443 (build-time embedded) - Corvane API port\n"
      "\U0001F3D7\uFE0F CORVANE_LOKI_HOST: logs.build.example (build-time embedded) - Loki logging host "
      "(optional - if not set, remote logging is disabled)\n"
      "\U0001F3D7\uFE0F CORVANE_LOKI_PORT: 443 (build-time embedded) - Loki logging port (only used if "
      "CORVANE_LOKI_HOST is set)\n"
      "\u26A0 HTTP_PORT: 80 (using default) - HTTP server port (use 8000 for local development)\n"
      "\n"
      "\U0001F3D7\uFE0F Build-time values used:\n"
      "  CORVANE_API_HOST=api.build.example\n"
      "  CORVANE_API_PORT=443\n"
      "  CORVANE_LOKI_HOST=logs.build.example\n"
      "  CORVANE_LOKI_PORT=443\n"
      "\n"
      "Defaults applied:\n"
      "  HTTP_PORT=80\n"
      "\u2713 All environment variables loaded and validated successfully\n");
  // The warning sign carries no variation selector.
  EXPECT_EQ(report.substr(0, 4), "\xE2\x9A\xA0 ");
  EXPECT_EQ(env.Get("CORVANE_API_HOST"), "api.build.example");
  EXPECT_EQ(env.GetInt("HTTP_PORT"), 80);
  EXPECT_TRUE(env.Validate());
}

TEST_F(EnvironmentTest, MissingHostPrintsTheExampleAndFails) {
  BuildInfo bare;  // no build-time values, no source default host
  auto env = NewEnvironment(bare);
  base::Status st;
  std::string report = LoadReport(env, {}, &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "missing required environment variables: CORVANE_API_HOST");
  EXPECT_EQ(
      report,
      "\u26A0 No .env file found, using system environment variables\n"
      "Loading environment variables...\n"
      "\u2717 CORVANE_API_HOST: MISSING (required) - Corvane API host\n"
      "\u26A0 CORVANE_API_PORT: 443 (using default) - Corvane API port\n"
      "- CORVANE_LOKI_HOST: not set (optional) - Loki logging host (optional - if not set, remote logging "
      "is disabled)\n"
      "\u26A0 CORVANE_LOKI_PORT: 443 (using default) - Loki logging port (only used if CORVANE_LOKI_HOST is "
      "set)\n"
      "\u26A0 HTTP_PORT: 80 (using default) - HTTP server port (use 8000 for local development)\n"
      "\n"
      "Defaults applied:\n"
      "  CORVANE_API_PORT=443\n"
      "  CORVANE_LOKI_PORT=443\n"
      "  HTTP_PORT=80\n"
      "\n"
      "\u274C Missing required environment variables: CORVANE_API_HOST\n"
      "\n"
      "Please set these variables by:\n"
      "1. Creating a .env file in the project root or config directory\n"
      "2. Setting them as system environment variables\n"
      "3. Using the systemd service environment configuration\n"
      "\n"
      "Example .env file content:\n"
      "\n"
      "CORVANE_API_HOST=\n");
  auto v = env.Validate();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "missing required environment variables: CORVANE_API_HOST");
  EXPECT_EQ(env.Get("CORVANE_LOKI_HOST"), "");
  EXPECT_EQ(env.GetInt("CORVANE_LOKI_PORT"), 443);
}

TEST_F(EnvironmentTest, ExampleShowsBuildValuesOfRequiredRows) {
  BuildInfo b = ShippedBuild();
  Environment env({{"CORVANE_API_HOST", true, "", "host", false},
                   {"CORVANE_API_PORT", true, "", "port", false},
                   {"CORVANE_TEST_EXTRA", true, "", "other", false},
                   {"HTTP_PORT", false, "80", "optional rows are left out", false}},
                  b);
  std::ostringstream out;
  env.printExampleEnvFile(out);
  EXPECT_EQ(out.str(),
            "\n"
            "CORVANE_API_HOST=api.build.example  # (currently using build-time value)\n"
            "CORVANE_API_PORT=443  # (currently using build-time value)\n"
            "CORVANE_TEST_EXTRA=<value>\n");
}

TEST_F(EnvironmentTest, EnvironmentBeatsDotenvBeatsBuildValue) {
  WriteFile(root_ + "/work/.env",
            "CORVANE_API_HOST=dotenv-host\n"
            "CORVANE_API_PORT=1111\n"
            "CORVANE_LOKI_HOST=dotenv-loki\n"
            "CORVANE_TEST_EXTRA=extra\n");
  Set("CORVANE_API_HOST", "env-host");
  Set("CORVANE_LOKI_HOST", "");  // present but empty: keeps .env out, then takes the build value
  auto env = NewEnvironment(ShippedBuild());
  base::Status st;
  std::string report = LoadReport(env, {".env"}, &st);
  ASSERT_TRUE(st) << report;
  EXPECT_EQ(env.Get("CORVANE_API_HOST"), "env-host");
  EXPECT_EQ(env.Get("CORVANE_API_PORT"), "1111");
  EXPECT_EQ(env.Get("CORVANE_LOKI_HOST"), "logs.build.example");
  EXPECT_EQ(env.Get("CORVANE_LOKI_PORT"), "443");
  // Every variable of the file reaches the process, not only the five.
  EXPECT_STREQ(std::getenv("CORVANE_TEST_EXTRA"), "extra");
  EXPECT_STREQ(std::getenv("CORVANE_LOKI_HOST"), "");
  EXPECT_NE(report.find("\u2713 Loaded environment variables from .env\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\u2713 CORVANE_API_HOST: env-host\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\u2713 CORVANE_API_PORT: 1111\n"), std::string::npos) << report;
  EXPECT_NE(report.find("  CORVANE_LOKI_HOST=logs.build.example\n"), std::string::npos) << report;
}

TEST_F(EnvironmentTest, FirstLoadableFileEndsTheSearch) {
  struct Case {
    const char* name;
    std::optional<std::string> first, second;
    std::string loaded;  // expected report line's path, "" for none
    std::string http_port, api_port;
  } cases[] = {
      {"first wins, second never read", "HTTP_PORT=1\n", "HTTP_PORT=2\nCORVANE_API_PORT=2\n", "first", "1",
       "443"},
      {"malformed first falls through", "not a dotenv line\nHTTP_PORT=1\n", "HTTP_PORT=2\n", "second", "2",
       "443"},
      {"missing first falls through", std::nullopt, "CORVANE_API_PORT=3\n", "second", "80", "3"},
      {"nothing loadable", "bad", "'", "", "80", "443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Unset("HTTP_PORT");
    Unset("CORVANE_API_PORT");
    std::string dir = root_ + "/case";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (c.first) WriteFile(dir + "/first", *c.first);
    if (c.second) WriteFile(dir + "/second", *c.second);
    auto env = NewEnvironment(ShippedBuild());
    base::Status st;
    std::string report = LoadReport(env, {dir + "/first", dir + "/second"}, &st);
    ASSERT_TRUE(st) << report;
    if (c.loaded.empty()) {
      EXPECT_TRUE(report.starts_with("\u26A0 No .env file found")) << report;
    } else {
      EXPECT_TRUE(
          report.starts_with("\u2713 Loaded environment variables from " + dir + "/" + c.loaded + "\n"))
          << report;
    }
    EXPECT_EQ(env.Get("HTTP_PORT"), c.http_port);
    EXPECT_EQ(env.Get("CORVANE_API_PORT"), c.api_port);
  }
}

TEST_F(EnvironmentTest, AccessorTables) {
  Environment env({{"CORVANE_TEST_EXTRA", false, "", "test", false}}, BuildInfo{});
  struct IntCase {
    const char* value;
    std::int64_t want;
  } ints[] = {
      {"8000", 8000},
      {"+42", 42},
      {"-7", -7},
      {"0", 0},
      {"007", 7},
      {"abc", 0},
      {" 80", 0},
      {"80 ", 0},
      {"+-1", 0},
      {"-", 0},
      {"+", 0},
      {"0x10", 0},
      {"12abc", 0},
      {"1e3", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", 0},
  };
  for (const auto& c : ints) {
    Set("CORVANE_TEST_EXTRA", c.value);
    Environment e = env;
    LoadReport(e, {});
    EXPECT_EQ(e.GetInt("CORVANE_TEST_EXTRA"), c.want) << "\"" << c.value << "\"";
  }
  struct BoolCase {
    const char* value;
    bool want;
  } bools[] = {
      {"true", true}, {"TRUE", true}, {"True", true},   {"1", true},      {"yes", false}, {"0", false},
      {"01", false},  {"t", false},   {" true", false}, {"false", false}, {"1 ", false},
  };
  for (const auto& c : bools) {
    Set("CORVANE_TEST_EXTRA", c.value);
    Environment e = env;
    LoadReport(e, {});
    EXPECT_EQ(e.GetBool("CORVANE_TEST_EXTRA"), c.want) << "\"" << c.value << "\"";
  }

  Unset("CORVANE_TEST_EXTRA");
  Environment e = env;
  LoadReport(e, {});
  EXPECT_EQ(e.Get("CORVANE_TEST_EXTRA"), "");
  EXPECT_EQ(e.GetInt("CORVANE_TEST_EXTRA"), 0);
  EXPECT_FALSE(e.GetBool("CORVANE_TEST_EXTRA"));
  EXPECT_EQ(e.GetWithDefault("CORVANE_TEST_EXTRA", "fallback"), "fallback");
  Set("CORVANE_TEST_EXTRA", "set");
  LoadReport(e, {});
  EXPECT_EQ(e.GetWithDefault("CORVANE_TEST_EXTRA", "fallback"), "set");
}

TEST_F(EnvironmentTest, SensitiveValuesAreMaskedByLength) {
  EXPECT_EQ(maskSensitiveValue(""), "");
  EXPECT_EQ(maskSensitiveValue("12345678"), "12345678");
  EXPECT_EQ(maskSensitiveValue("123456789"), "1234...6789");
  EXPECT_EQ(maskSensitiveValue("0123456789"), "0123...6789");

  Environment env({{"CORVANE_TEST_SECRET", false, "", "secret", true},
                   {"CORVANE_TEST_EXTRA", false, "", "short secret", true}},
                  BuildInfo{});
  Set("CORVANE_TEST_SECRET", "abcdefghij");
  Set("CORVANE_TEST_EXTRA", "abcdefgh");
  std::string report = LoadReport(env, {});
  EXPECT_NE(report.find("\u2713 CORVANE_TEST_SECRET: abcd...ghij\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("abcdefghij"), std::string::npos) << report;
  EXPECT_NE(report.find("\u2713 CORVANE_TEST_EXTRA: abcdefgh\n"), std::string::npos) << report;
  EXPECT_EQ(env.Get("CORVANE_TEST_SECRET"), "abcdefghij");
}

// LoadConfig's .env search list: working directory, ConfigDir, then each system directory.
TEST_F(EnvironmentTest, LoadConfigSearchesTheThreePlaces) {
  const std::string cwd_env = ".env";
  const std::string config_env = home_ + "/.config/corvane-agent/.env";
  const std::string system_env = root_ + "/etc/xdg/corvane-agent/.env";
  struct Case {
    const char* name;
    bool cwd, config, system;
    bool cwd_malformed;
    std::string loaded;
    std::string port;
  } cases[] = {
      {"working directory first", true, true, true, false, cwd_env, "1"},
      {"malformed working directory file", true, true, true, true, config_env, "2"},
      {"config directory", false, true, true, false, config_env, "2"},
      {"system directory", false, false, true, false, system_env, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Unset("HTTP_PORT");
    std::filesystem::remove(cwd_env);
    std::filesystem::remove(config_env);
    std::filesystem::remove(system_env);
    if (c.cwd) WriteFile(root_ + "/work/.env", c.cwd_malformed ? "HTTP_PORT\n" : "HTTP_PORT=1\n");
    if (c.config) WriteFile(config_env, "HTTP_PORT=2\n");
    if (c.system) WriteFile(system_env, "HTTP_PORT=3\n");
    std::ostringstream out;
    auto config = LoadConfig("1.1.0", ShippedBuild(), out);
    ASSERT_TRUE(config) << config.error().Message();
    EXPECT_TRUE(out.str().starts_with("\u2713 Loaded environment variables from " + c.loaded + "\n"))
        << out.str();
    EXPECT_EQ((*config)->GetEnv().Get("HTTP_PORT"), c.port);
  }
}

TEST_F(EnvironmentTest, LoadConfigFailsBeforeCreatingDirectories) {
  std::ostringstream out;
  auto config = LoadConfig("1.1.0", BuildInfo{}, out);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().Message(),
            "failed to load environment: missing required environment variables: CORVANE_API_HOST");
  ASSERT_TRUE(config.error().HasCause());
  EXPECT_EQ(config.error().Cause()->Message(), "missing required environment variables: CORVANE_API_HOST");
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.config/corvane-agent"));
}

}  // namespace
}  // namespace corvane::config
