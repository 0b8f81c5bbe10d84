#include "interfaces/websocket/handlers/system_probes.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/child_process.h"

namespace corvane::handlers {

namespace {

constexpr std::string_view kBlanks = " \t\n\r\v\f";

std::string Trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return "";
  const auto last = s.find_last_not_of(kBlanks);
  return std::string(s.substr(first, last - first + 1));
}

// Fields separated by runs of white space.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    i = s.find_first_not_of(kBlanks, i);
    if (i == std::string_view::npos) break;
    auto end = s.find_first_of(kBlanks, i);
    if (end == std::string_view::npos) end = s.size();
    out.emplace_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

template <class T>
std::optional<T> ParseNumber(std::string_view s) {
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

double Percentage(std::uint64_t used, std::uint64_t total) {
  return total == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(total) * 100.0;
}

std::string SystemHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

// Standard output of a program that succeeded; its error otherwise.
base::Result<std::string> Output(const base::Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args, bool with_stderr = false) {
  auto ran = base::RunProgram(ctx, program, args, {.capture_output = true, .include_stderr = with_stderr});
  if (!ran) return base::Fail(ran.error());
  if (auto st = ran->status.Check(); !st) return base::Fail(st.error());
  return std::move(ran->output);
}

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsAlnum(char c) { return IsLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

message::Json UsageFigures::ToJSON() const {
  return {{"total", total}, {"used", used}, {"free", free}, {"percentage", percentage}};
}

std::string getKernelVersion(const base::Context& ctx) {
  auto out = Output(ctx, "uname", {"-r"});
  return out ? Trim(*out) : "unknown";
}

std::string formatDuration(std::chrono::seconds duration) {
  const auto total = duration.count() < 0 ? 0 : duration.count();
  const auto hours_total = total / 3600;
  const auto days = hours_total / 24, hours = hours_total % 24, minutes = (total / 60) % 60;
  std::vector<std::string> parts;
  auto add = [&](long long n, const char* one, const char* many) {
    if (n == 1) parts.emplace_back(one);
    if (n > 1) parts.push_back(fmt::format("{} {}", n, many));
  };
  add(days, "1 day", "days");
  add(hours, "1 hour", "hours");
  add(minutes, "1 minute", "minutes");
  if (parts.empty()) return "less than a minute";
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::string getLinuxUptime(const base::Context& ctx, const ProbeOptions& options) {
  if (auto out = Output(ctx, "uptime", {"-p"})) return Trim(*out);
  auto text = ReadWhole(options.root + "/proc/uptime");
  if (!text) return "unknown";
  auto fields = Fields(*text);
  if (fields.empty()) return "unknown";
  auto seconds = ParseNumber<double>(fields[0]);
  if (!seconds || *seconds < 0) return "unknown";
  return "up " + formatDuration(std::chrono::seconds(static_cast<long long>(*seconds)));
}

std::array<double, 3> getLinuxLoadAverage(const ProbeOptions& options) {
  std::array<double, 3> out{0, 0, 0};
  auto text = ReadWhole(options.root + "/proc/loadavg");
  if (!text) return out;
  auto fields = Fields(*text);
  if (fields.size() < 3) return out;
  for (std::size_t i = 0; i < 3; ++i) out[i] = ParseNumber<double>(fields[i]).value_or(0);
  return out;
}

UsageFigures getLinuxMemoryUsage(const ProbeOptions& options) {
  UsageFigures out;
  auto text = ReadWhole(options.root + "/proc/meminfo");
  if (!text) return out;
  std::map<std::string, std::uint64_t> values;
  for (const auto& line : Lines(*text)) {
    auto fields = Fields(line);
    if (fields.size() < 2) continue;
    std::string key = fields[0];
    if (key.ends_with(':')) key.pop_back();
    auto kb = ParseNumber<std::uint64_t>(fields[1]);
    if (!kb) continue;
    values[key] = *kb * 1024;
  }
  auto get = [&](const char* key) { return values.contains(key) ? values[key] : 0; };
  out.total = get("MemTotal");
  out.free = get("MemFree") + get("Buffers") + get("Cached");
  out.used = out.total > out.free ? out.total - out.free : 0;
  out.percentage = Percentage(out.used, out.total);
  return out;
}

UsageFigures getLinuxDiskUsage(const ProbeOptions& options) {
  UsageFigures out;
  struct statvfs st {};
  if (::statvfs((options.root + "/").c_str(), &st) != 0) return out;
  const std::uint64_t block = st.f_bsize;
  out.total = static_cast<std::uint64_t>(st.f_blocks) * block;
  out.free = static_cast<std::uint64_t>(st.f_bavail) * block;
  out.used = st.f_blocks > st.f_bavail ? static_cast<std::uint64_t>(st.f_blocks - st.f_bavail) * block : 0;
  out.percentage = Percentage(out.used, out.total);
  return out;
}

double getLinuxCPUTemperature(const ProbeOptions& options) {
  for (const char* path : {"/sys/class/thermal/thermal_zone0/temp", "/sys/class/thermal/thermal_zone1/temp",
                           "/sys/devices/virtual/thermal/thermal_zone0/temp"}) {
    auto text = ReadWhole(options.root + path);
    if (!text) continue;
    if (auto milli = ParseNumber<double>(Trim(*text))) return *milli / 1000.0;
  }
  return 0;
}

message::Json SystemStatusResponse::ToJSON() const {
  message::Json out = {{"uptime", uptime},
                       {"load_average", {load_average[0], load_average[1], load_average[2]}},
                       {"memory_usage", memory_usage.ToJSON()},
                       {"disk_usage", disk_usage.ToJSON()}};
  if (cpu_temperature > 0) out["cpu_temperature"] = cpu_temperature;
  out["system_info"] = {{"hostname", system_info.hostname},
                        {"kernel", system_info.kernel},
                        {"architecture", system_info.architecture}};
  return out;
}

SystemStatusResponse GetSystemStatus(const base::Context& ctx, const ProbeOptions& options) {
  std::string hostname = options.hostname ? options.hostname() : SystemHostname();
  if (hostname.empty()) hostname = "unknown";
  SystemStatusResponse out;
  out.system_info = {
      .hostname = std::move(hostname), .kernel = getKernelVersion(ctx), .architecture = "arm64"};
  out.uptime = getLinuxUptime(ctx, options);
  out.load_average = getLinuxLoadAverage(options);
  out.memory_usage = getLinuxMemoryUsage(options);
  out.disk_usage = getLinuxDiskUsage(options);
  out.cpu_temperature = getLinuxCPUTemperature(options);
  return out;
}

message::Json SystemStatusJSON(const base::Context& ctx, const ProbeOptions& options) {
  return GetSystemStatus(ctx, options).ToJSON();
}

base::Status executeSystemRestart(const base::Context& ctx, bool force) {
  std::vector<std::string> args = {"reboot"};
  if (force) args.emplace_back("-f");
  auto ran = base::RunProgram(ctx, "sudo", args, {.capture_output = false});
  if (!ran) return base::Fail(ran.error());
  return ran->status.Check();
}

bool IsDebianPackageName(const std::string& name) {
  if (name.size() < 2 || !IsLowerAlnum(name[0])) return false;
  for (char c : name) {
    if (!IsLowerAlnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool IsDebianVersion(const std::string& version) {
  std::string_view rest = version;
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    const auto epoch = rest.substr(0, colon);
    if (epoch.empty()) return false;
    for (char c : epoch) {
      if (!IsDigit(c)) return false;
    }
    rest.remove_prefix(colon + 1);
  }
  std::string_view upstream = rest, revision;
  if (auto hyphen = rest.rfind('-'); hyphen != std::string_view::npos) {
    upstream = rest.substr(0, hyphen);
    revision = rest.substr(hyphen + 1);
    if (revision.empty()) return false;
  }
  if (upstream.empty() || !IsDigit(upstream[0])) return false;
  for (char c : upstream) {
    if (!IsAlnum(c) && c != '.' && c != '+' && c != '~' && c != '-') return false;
  }
  for (char c : revision) {
    if (!IsAlnum(c) && c != '.' && c != '+' && c != '~') return false;
  }
  return true;
}

base::Result<std::string> getLinuxPackageVersion(const base::Context& ctx, const std::string& name) {
  auto out = Output(ctx, "dpkg", {"-l", name});
  if (!out) return base::Fail(fmt::format("package {} not found", name));
  for (const auto& line : Lines(*out)) {
    if (line.find(name) == std::string::npos || !line.starts_with("ii")) continue;
    auto fields = Fields(line);
    if (fields.size() >= 3) return fields[2];
  }
  return std::string("unknown");
}

base::Result<std::string> getLinuxAvailableVersion(const base::Context& ctx, const std::string& name) {
  auto listed = Output(ctx, "apt", {"list", "--upgradable", name});
  if (!listed) return base::Fail(listed.error());
  for (const auto& line : Lines(*listed)) {
    if (line.find(name) == std::string::npos || line.find("Listing") != std::string::npos) continue;
    const auto blank = line.find(' ');
    if (blank == std::string::npos) continue;
    const auto next = line.find(' ', blank + 1);
    std::string version =
        line.substr(blank + 1, next == std::string::npos ? std::string::npos : next - blank - 1);
    if (auto colon = version.find(':'); colon != std::string::npos) version = version.substr(colon + 1);
    return version;
  }
  auto shown = Output(ctx, "apt", {"show", name});
  if (!shown) return base::Fail(shown.error());
  for (const auto& line : Lines(*shown)) {
    if (!line.starts_with("Version:")) continue;
    auto fields = Fields(line);
    if (fields.size() >= 2) return fields[1];
  }
  return base::Fail(fmt::format("could not determine available version for {}", name));
}

std::string getLinuxPackageLastUpdated(const base::Context& ctx, const std::string& name) {
  auto out = Output(ctx, "grep", {"-i", name, "/var/log/dpkg.log"});
  if (!out) return "";
  std::string found;
  for (const auto& line : Lines(*out)) {
    if (line.find("install") == std::string::npos && line.find("upgrade") == std::string::npos) continue;
    auto fields = Fields(line);
    if (fields.size() >= 2) found = fields[0] + " " + fields[1];
  }
  return found;
}

base::Result<PackageUpdateResult> executeLinuxPackageUpdate(const base::Context& ctx, const std::string& name,
                                                            const std::string& version) {
  if (auto refreshed = Output(ctx, "sudo", {"apt", "update"}, true); !refreshed)
    return base::Fail(base::Wrap(refreshed.error(), "failed to update package list"));
  std::vector<std::string> install = {"apt", "install", "-y"};
  if (version.empty()) {
    install.emplace_back("--only-upgrade");
    install.push_back(name);
  } else {
    install.push_back(name + "=" + version);
  }
  auto installed = Output(ctx, "sudo", install, true);
  if (!installed) return base::Fail(installed.error());
  PackageUpdateResult out;
  out.output = std::move(*installed);
  auto now = getLinuxPackageVersion(ctx, name);
  out.new_version = now ? *now : "unknown";
  return out;
}

}  // namespace corvane::handlers
