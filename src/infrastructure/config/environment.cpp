#include "infrastructure/config/environment.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "corvane/build_info.h"
#include "infrastructure/config/dotenv.h"
#include "infrastructure/config/marks.h"

namespace corvane::config {

namespace {

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

BuildInfo BuildInfo::FromBuild() {
  return BuildInfo{
      .version = build::kVersion,
      .build_env = build::kBuildEnv,
      .build_api_host = build::kBuildAPIHost,
      .build_api_port = build::kBuildAPIPort,
      .build_loki_host = build::kBuildLokiHost,
      .build_loki_port = build::kBuildLokiPort,
      .default_api_host = build::kDefaultAPIHost,
  };
}

std::vector<EnvVar> GetCorvaneEnvVars(const BuildInfo& build) {
  return {
      {"CORVANE_API_HOST", true, build.default_api_host, "Corvane API host", false},
      {"CORVANE_API_PORT", false, "443", "Corvane API port", false},
      {"CORVANE_LOKI_HOST", false, "",
       "Loki logging host (optional - if not set, remote logging is disabled)", false},
      {"CORVANE_LOKI_PORT", false, "443", "Loki logging port (only used if CORVANE_LOKI_HOST is set)", false},
      {"HTTP_PORT", false, "80", "HTTP server port (use 8000 for local development)", false},
  };
}

std::string maskSensitiveValue(std::string_view value) {
  if (value.size() <= 8) return std::string(value);
  return fmt::format("{}...{}", value.substr(0, 4), value.substr(value.size() - 4));
}

Environment::Environment(std::vector<EnvVar> variables, BuildInfo build)
    : variables_(std::move(variables)), build_(std::move(build)) {}

Environment NewEnvironment(const BuildInfo& build) { return Environment(GetCorvaneEnvVars(build), build); }

std::string Environment::getBuildFallback(std::string_view key) const {
  if (key == "CORVANE_API_HOST") return build_.build_api_host;
  if (key == "CORVANE_API_PORT") return build_.build_api_port;
  if (key == "CORVANE_LOKI_HOST") return build_.build_loki_host;
  if (key == "CORVANE_LOKI_PORT") return build_.build_loki_port;
  return {};
}

base::Status Environment::Load(const std::vector<std::string>& paths, std::ostream& out) {
  std::optional<std::string> loaded;
  for (const auto& path : paths) {
    auto vars = ReadDotenvFile(path);
    if (!vars) continue;
    for (const auto& [name, value] : *vars) {
      // Overwrite flag 0: a variable the process already has, even an empty one, stays.
      ::setenv(name.c_str(), value.c_str(), 0);
    }
    loaded = path;
    break;
  }
  if (loaded) {
    out << fmt::format("{} Loaded environment variables from {}\n", kMarkOk, *loaded);
  } else {
    out << kMarkWarn << " No .env file found, using system environment variables\n";
  }
  if (!build_.build_env.empty())
    out << fmt::format("{} Build environment: {}\n", kMarkBuild, build_.build_env);
  out << "Loading environment variables...\n";

  std::vector<std::string> build_used;
  std::vector<std::string> defaults_used;
  std::vector<std::string> missing;
  for (const auto& var : variables_) {
    enum class Source { kEnvironment, kBuild, kDefault } source = Source::kEnvironment;
    std::string value = Getenv(var.Key);
    if (value.empty()) {
      std::string fallback = getBuildFallback(var.Key);
      if (!fallback.empty()) {
        value = fallback;
        source = Source::kBuild;
        build_used.push_back(var.Key + "=" + value);
      }
    }
    if (value.empty() && !var.DefaultValue.empty()) {
      value = var.DefaultValue;
      source = Source::kDefault;
      defaults_used.push_back(var.Key + "=" + value);
    }
    if (!value.empty()) {
      values_[var.Key] = value;
      std::string shown = var.Sensitive ? maskSensitiveValue(value) : value;
      switch (source) {
        case Source::kBuild:
          out << fmt::format("{} {}: {} (build-time embedded) - {}\n", kMarkBuild, var.Key, shown,
                             var.Description);
          break;
        case Source::kDefault:
          out << fmt::format("{} {}: {} (using default) - {}\n", kMarkWarn, var.Key, shown, var.Description);
          break;
        case Source::kEnvironment:
          out << fmt::format("{} {}: {}\n", kMarkOk, var.Key, shown);
          break;
      }
    } else if (var.Required) {
      missing.push_back(var.Key);
      out << fmt::format("{} {}: MISSING (required) - {}\n", kMarkMissing, var.Key, var.Description);
    } else {
      out << fmt::format("- {}: not set (optional) - {}\n", var.Key, var.Description);
    }
  }

  if (!build_used.empty()) {
    out << "\n" << kMarkBuild << " Build-time values used:\n";
    for (const auto& entry : build_used) out << "  " << entry << "\n";
  }
  if (!defaults_used.empty()) {
    out << "\nDefaults applied:\n";
    for (const auto& entry : defaults_used) out << "  " << entry << "\n";
  }

  if (!missing.empty()) {
    std::string names = JoinNames(missing);
    out << fmt::format("\n{} Missing required environment variables: {}\n", kMarkError, names);
    out << "\nPlease set these variables by:\n"
           "1. Creating a .env file in the project root or config directory\n"
           "2. Setting them as system environment variables\n"
           "3. Using the systemd service environment configuration\n"
           "\nExample .env file content:\n";
    printExampleEnvFile(out);
    return base::Fail("missing required environment variables: " + names);
  }
  out << kMarkOk << " All environment variables loaded and validated successfully\n";
  return base::Ok();
}

void Environment::printExampleEnvFile(std::ostream& out) const {
  out << "\n";
  for (const auto& var : variables_) {
    if (!var.Required) continue;
    std::string fallback = getBuildFallback(var.Key);
    if (!fallback.empty()) {
      out << fmt::format("{}={}  # (currently using build-time value)\n", var.Key, fallback);
    } else if (var.Key == "CORVANE_API_HOST") {
      out << var.Key << "=" << build_.default_api_host << "\n";
    } else if (var.Key == "CORVANE_API_PORT") {
      out << var.Key << "=443\n";
    } else if (var.Key == "CORVANE_LOKI_HOST") {
      out << var.Key << "=" << build_.build_loki_host << "\n";
    } else {
      out << var.Key << "=<value>\n";
    }
  }
}

std::string Environment::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it != values_.end() ? it->second : std::string();
}

std::string Environment::GetWithDefault(std::string_view key, std::string_view fallback) const {
  std::string v = Get(key);
  return v.empty() ? std::string(fallback) : v;
}

bool Environment::GetBool(std::string_view key) const {
  std::string v = Get(key);
  if (v == "1") return true;
  for (char& c : v) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return v == "true";
}

std::int64_t Environment::GetInt(std::string_view key) const {
  std::string v = Get(key);
  std::string_view digits = v;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return 0;
  }
  if (digits.empty()) return 0;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 10);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return n;
}

std::vector<std::string> Environment::getMissingRequired() const {
  std::vector<std::string> missing;
  for (const auto& var : variables_) {
    if (var.Required && Get(var.Key).empty()) missing.push_back(var.Key);
  }
  return missing;
}

base::Status Environment::Validate() const {
  auto missing = getMissingRequired();
  if (missing.empty()) return base::Ok();
  return base::Fail("missing required environment variables: " + JoinNames(missing));
}

}  // namespace corvane::config
