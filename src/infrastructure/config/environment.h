// The agent's settings: a fixed table of variables whose values come from the process
// environment, a .env file, values fixed at build time or defaults.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::config {

// Values fixed at build time; tests build their own.
struct BuildInfo {
  std::string version;
  std::string build_env;
  std::string build_api_host;
  std::string build_api_port;
  std::string build_loki_host;
  std::string build_loki_port;
  std::string default_api_host;  // the API host default of the source

  // The values of this build (corvane/build_info.h).
  static BuildInfo FromBuild();
};

struct EnvVar {
  std::string Key;
  bool Required = false;
  std::string DefaultValue;  // empty for none
  std::string Description;
  bool Sensitive = false;  // masked in the report
};

// The five settings in report order.
std::vector<EnvVar> GetCorvaneEnvVars(const BuildInfo& build);

// A value longer than 8 bytes as its first 4 bytes, "..." and its last 4; shorter ones whole.
std::string maskSensitiveValue(std::string_view value);

// The settings after loading. Load changes the process environment and must run before any
// other thread starts; afterwards the object is read-only and safe to share.
class Environment {
 public:
  Environment(std::vector<EnvVar> variables, BuildInfo build);

  // Applies the first .env file of `paths` that reads and parses (never replacing a variable the
  // process already has, even an empty one), then resolves every row (environment, build-time
  // value, default) and writes the report to `out`. Fails when a required row has no value.
  base::Status Load(const std::vector<std::string>& paths, std::ostream& out);

  // The loaded value; empty when the key has none.
  std::string Get(std::string_view key) const;
  std::string GetWithDefault(std::string_view key, std::string_view fallback) const;
  // "true" in any case, or exactly "1".
  bool GetBool(std::string_view key) const;
  // A base-10 integer with an optional sign; 0 when empty, malformed or out of range.
  std::int64_t GetInt(std::string_view key) const;
  // Fails naming the required rows without a value.
  base::Status Validate() const;

  // The example .env lines for the required rows, after an empty line.
  void printExampleEnvFile(std::ostream& out) const;

  const BuildInfo& Build() const { return build_; }

 private:
  std::vector<std::string> getMissingRequired() const;
  // The build-time value of a row; only the four CORVANE_ rows have one.
  std::string getBuildFallback(std::string_view key) const;

  std::vector<EnvVar> variables_;
  BuildInfo build_;
  std::map<std::string, std::string, std::less<>> values_;  // non-empty values only
};

Environment NewEnvironment(const BuildInfo& build);

}  // namespace corvane::config
