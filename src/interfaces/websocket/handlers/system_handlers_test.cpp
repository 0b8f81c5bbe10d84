#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "infrastructure/logging/memory_hook.h"
#include "interfaces/websocket/handlers/catalog_test_support.h"
#include "interfaces/websocket/handlers/fake_programs.h"
#include "interfaces/websocket/handlers/system_probes.h"
#include "support/proc_status.h"
#include "support/wait.h"

namespace corvane::handlers {
namespace {

using testing::ErrorReply;
using testing::FakeCall;
using testing::FakePrograms;
using testing::HandlerCase;
using testing::HandlerHarness;
using testing::Json;
using testing::Reply;

// A directory standing for "/" with the kernel files a probe reads.
class ProbeRoot {
 public:
  ProbeRoot() {
    for (const char* d :
         {"/proc", "/sys", "/sys/class", "/sys/class/thermal", "/sys/class/thermal/thermal_zone0",
          "/sys/class/thermal/thermal_zone1", "/sys/devices", "/sys/devices/virtual",
          "/sys/devices/virtual/thermal", "/sys/devices/virtual/thermal/thermal_zone0"})
      ::mkdir(dir_.File(d).c_str(), 0755);
  }
  void Put(const std::string& path, const std::string& content) {
    corvane::testing::WriteFile(dir_.Path() + path, content);
  }
  ProbeOptions Options(std::string hostname = "drone-7") const {
    return {dir_.Path(), [hostname] { return hostname; }};
  }

 private:
  corvane::testing::TempDir dir_{"corvane-proc"};
};

base::Context Bg() { return base::Context::Background(); }

TEST(SystemProbesTest, FormatDuration) {
  const std::pair<long long, const char*> cases[] = {
      {0, "less than a minute"},
      {59, "less than a minute"},
      {60, "1 minute"},
      {61, "1 minute"},
      {3600, "1 hour"},
      {7380, "2 hours, 3 minutes"},
      {90061, "1 day, 1 hour, 1 minute"},
      {2 * 86400 + 120, "2 days, 2 minutes"},
      {86400, "1 day"},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(formatDuration(std::chrono::seconds(s)), want) << s;
}

TEST(SystemProbesTest, KernelFilesWithTheirFallbacks) {
  FakePrograms fakes;
  fakes.Fake("uptime", {{{"-p"}, "", 1}});  // "uptime -p" fails: the kernel file is read
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* uptime;
    std::array<double, 3> load;
    std::uint64_t mem_total, mem_used, mem_free;
    double mem_pct;
    double temperature;
  };
  const Case cases[] = {
      {"a typical board",
       {{"/proc/uptime", "90061.5 170000.2\n"},
        {"/proc/loadavg", "0.52 0.58 0.59 1/1234 5678\n"},
        {"/proc/meminfo",
         "MemTotal:        1000 kB\nMemFree:          100 kB\nBuffers:           50 kB\n"
         "Cached:           250 kB\nSwapTotal:          0 kB\n"},
        {"/sys/class/thermal/thermal_zone0/temp", "48312\n"}},
       "up 1 day, 1 hour, 1 minute",
       {0.52, 0.58, 0.59},
       1024000,
       614400,
       409600,
       60.0,
       48.312},
      {"no Buffers line, an unparsable value skipped, a bad load field, zone 0 not a number",
       {{"/proc/uptime", "59.9 1.0\n"},
        {"/proc/loadavg", "1.5 x 2.25\n"},
        {"/proc/meminfo", "MemTotal: 2000 kB\nMemFree: 500 kB\nCached: 500 kB\nBroken: many kB\nshort\n"},
        {"/sys/class/thermal/thermal_zone0/temp", "n/a\n"},
        {"/sys/class/thermal/thermal_zone1/temp", " 51250 \n"}},
       "up less than a minute",
       {1.5, 0, 2.25},
       2048000,
       1024000,
       1024000,
       50.0,
       51.25},
      {"free above total never wraps; the third thermal file; too few load fields",
       {{"/proc/uptime", "abc\n"},
        {"/proc/loadavg", "0.1 0.2\n"},
        {"/proc/meminfo", "MemTotal: 100 kB\nMemFree: 300 kB\n"},
        {"/sys/devices/virtual/thermal/thermal_zone0/temp", "40000"}},
       "unknown",
       {0, 0, 0},
       102400,
       0,
       307200,
       0.0,
       40.0},
      {"nothing readable", {}, "unknown", {0, 0, 0}, 0, 0, 0, 0.0, 0.0},
      {"a zone reading 0 gives no temperature",
       {{"/sys/class/thermal/thermal_zone0/temp", "0\n"}, {"/proc/uptime", ""}},
       "unknown",
       {0, 0, 0},
       0,
       0,
       0,
       0.0,
       0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRoot root;
    for (const auto& [path, content] : c.files) root.Put(path, content);
    const auto options = root.Options();
    EXPECT_EQ(getLinuxUptime(Bg(), options), c.uptime);
    EXPECT_EQ(getLinuxLoadAverage(options), c.load);
    const auto mem = getLinuxMemoryUsage(options);
    EXPECT_EQ(mem.total, c.mem_total);
    EXPECT_EQ(mem.used, c.mem_used);
    EXPECT_EQ(mem.free, c.mem_free);
    EXPECT_DOUBLE_EQ(mem.percentage, c.mem_pct);
    EXPECT_DOUBLE_EQ(getLinuxCPUTemperature(options), c.temperature);
  }
}

TEST(SystemProbesTest, DiskCountsReservedBlocksAsUsed) {
  ProbeRoot root;
  const auto disk = getLinuxDiskUsage(root.Options());
  EXPECT_GT(disk.total, 0u);
  EXPECT_EQ(disk.used + disk.free, disk.total);
  EXPECT_DOUBLE_EQ(disk.percentage, static_cast<double>(disk.used) / static_cast<double>(disk.total) * 100);
  const auto none = getLinuxDiskUsage({"/nonexistent/corvane-root", nullptr});
  EXPECT_EQ(none.ToJSON(), (Json{{"total", 0}, {"used", 0}, {"free", 0}, {"percentage", 0.0}}));
}

TEST(SystemProbesTest, StatusRecordInItsKeyOrder) {
  FakePrograms fakes;
  fakes.Fake("uname", {{{"-r"}, "6.1.0-rpi7-rpi-v8\n"}});
  fakes.Fake("uptime", {{{"-p"}, "up 2 hours, 5 minutes\n"}});
  ProbeRoot root;
  root.Put("/proc/loadavg", "0.5 0.25 0.125 1/100 42\n");
  root.Put("/proc/meminfo", "MemTotal: 1000 kB\nMemFree: 250 kB\n");
  root.Put("/sys/class/thermal/thermal_zone0/temp", "45500\n");

  Json status = SystemStatusJSON(Bg(), root.Options(""));
  ASSERT_TRUE(status["disk_usage"].is_object());
  status["disk_usage"] = nullptr;  // the temporary directory's file system
  EXPECT_EQ(
      status.dump(),
      Json({{"uptime", "up 2 hours, 5 minutes"},
            {"load_average", {0.5, 0.25, 0.125}},
            {"memory_usage", {{"total", 1024000}, {"used", 768000}, {"free", 256000}, {"percentage", 75.0}}},
            {"disk_usage", nullptr},
            {"cpu_temperature", 45.5},
            {"system_info",
             {{"hostname", "unknown"}, {"kernel", "6.1.0-rpi7-rpi-v8"}, {"architecture", "arm64"}}}})
          .dump());
  EXPECT_EQ(fakes.Calls(), (std::vector<std::string>{"uname [-r]", "uptime [-p]"}));

  // A failing uname gives "unknown"; without a temperature the key is left out.
  fakes.Fake("uname", {{{"-r"}, "", 2}});
  root.Put("/sys/class/thermal/thermal_zone0/temp", "0\n");
  status = SystemStatusJSON(Bg(), root.Options());
  EXPECT_FALSE(status.contains("cpu_temperature"));
  EXPECT_EQ(status["system_info"],
            (Json{{"hostname", "drone-7"}, {"kernel", "unknown"}, {"architecture", "arm64"}}));
}

TEST(SystemHandlersTest, StatusFromThisMachine) {
  FakePrograms fakes;
  fakes.Fake("uname", {{{"-r"}, "6.1.0-rpi7-rpi-v8\n"}});
  fakes.Fake("uptime", {{{"-p"}, "up 3 days\n"}});
  HandlerHarness h;
  HandlerCase c{"status", "system.status.get", std::nullopt, nullptr, {}};
  auto sent = h.Dispatch(c, 1);
  ASSERT_EQ(sent.size(), 1u);
  Json system = sent[0]["payload"]["system"];
  std::vector<std::string> keys;
  for (auto it = system.begin(); it != system.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> want = {"uptime", "load_average", "memory_usage", "disk_usage", "system_info"};
  if (system.contains("cpu_temperature")) want.insert(want.begin() + 4, "cpu_temperature");
  EXPECT_EQ(keys, want);
  EXPECT_EQ(system["uptime"], "up 3 days");
  EXPECT_EQ(system["load_average"].size(), 3u);
  EXPECT_GT(system["memory_usage"]["total"].get<std::uint64_t>(), 0u);
  EXPECT_GT(system["disk_usage"]["total"].get<std::uint64_t>(), 0u);
  char host[256] = {};
  ::gethostname(host, sizeof(host) - 1);
  EXPECT_EQ(system["system_info"], (Json{{"hostname", host[0] ? host : "unknown"},
                                         {"kernel", "6.1.0-rpi7-rpi-v8"},
                                         {"architecture", "arm64"}}));
  sent[0]["payload"].erase("system");
  EXPECT_EQ(sent[0], Reply("system.status.get", Json::object()));
  EXPECT_EQ(h.Log().With("Getting system status").size(), 1u);
}

TEST(SystemProbesTest, RebootCommandAndItsFailure) {
  FakePrograms fakes;
  fakes.Fake("reboot", {{{}, "", 1}, {{"-f"}, ""}});
  auto failed = executeSystemRestart(Bg(), false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "exit status 1");
  EXPECT_TRUE(executeSystemRestart(Bg(), true));
  EXPECT_EQ(fakes.Calls(),
            (std::vector<std::string>{"sudo [reboot]", "reboot", "sudo [reboot] [-f]", "reboot [-f]"}));
}

// Restarts run through fake sudo and reboot; the application scope the fixture publishes ends
// before the fakes go, so no scheduled restart outlives its test.
class SystemRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.Fake("reboot", {{{}, ""}, {{"-f"}, ""}});
    for (auto* h : {&h_, &failing_})
      h->Container()->Singleton(di::kAppContext, std::make_shared<base::Context>(app_));
  }
  void TearDown() override { end_app_(); }

  std::vector<std::string> Reboots() const {
    std::vector<std::string> out;
    for (const auto& call : fakes_.Calls()) {
      if (call.starts_with("reboot")) out.push_back(call);
    }
    return out;
  }

  FakePrograms fakes_;
  std::pair<base::Context, base::Context::CancelFunc> scope_ =
      base::Context::WithCancel(base::Context::Background());
  base::Context app_ = scope_.first;
  base::Context::CancelFunc end_app_ = scope_.second;
  HandlerHarness h_;
  HandlerHarness failing_;
};

Json Restarting(int delay, bool force, const std::string& reason) {
  return Reply("system.restart", Json{{"message", "System restart initiated"},
                                      {"delay_seconds", delay},
                                      {"force", force},
                                      {"reason", reason}});
}

TEST_F(SystemRestartTest, RefusedDelaysScheduleNothing) {
  const auto refused =
      ErrorReply("system.restart", "SYSTEM_INVALID_OPERATION", "delay must be between 1 and 300 seconds");
  h_.RunCases({
      {"301", "system.restart", Json{{"delay_seconds", 301}}, nullptr, {refused}},
      {"-1", "system.restart", Json{{"delay_seconds", -1}}, nullptr, {refused}},
      {"300 accepted",
       "system.restart",
       Json{{"delay_seconds", 300}, {"reason", "maintenance"}},
       nullptr,
       {Restarting(300, false, "maintenance")}},
  });
  HandlerCase bad{"text delay", "system.restart", Json{{"delay_seconds", "soon"}}, nullptr, {}};
  auto sent = h_.Dispatch(bad, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["error"]["code"], "INVALID_PAYLOAD");
  EXPECT_EQ(fakes_.Calls(), std::vector<std::string>{});
}

TEST_F(SystemRestartTest, RepliesFirstThenRebootsAfterTheDelay) {
  const auto start = std::chrono::steady_clock::now();
  h_.Run({"empty payload", "system.restart", Json::object(), nullptr, {Restarting(5, false, "")}});
  EXPECT_EQ(Reboots(), std::vector<std::string>{});  // the reply came first
  ASSERT_TRUE(corvane::testing::WaitUntil([&] { return !Reboots().empty(); }, std::chrono::seconds(15)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
  EXPECT_EQ(fakes_.Calls(), (std::vector<std::string>{"sudo [reboot]", "reboot"}));
  EXPECT_EQ(h_.Log().With("Executing system restart").size(), 1u);
  auto init = h_.Log().With("Initiating system restart");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(message::testing::LogRecorder::Field(init[0], "delay_seconds"), "5");
}

TEST_F(SystemRestartTest, ForcedRestartAndOneWhoseReplyCouldNotBeSent) {
  // The reply of the first cannot be sent: it schedules nothing. The second, due a second later,
  // shows by running that the first would have run by then.
  failing_.Connection().FailSends(base::Error("link down"));
  (void)failing_.Dispatch({"lost reply", "system.restart", Json{{"delay_seconds", 1}}, nullptr, {}}, 0);
  h_.Run({"forced",
          "system.restart",
          Json{{"delay_seconds", 2}, {"force", true}, {"reason", "hung"}},
          nullptr,
          {Restarting(2, true, "hung")}});
  ASSERT_TRUE(corvane::testing::WaitUntil([&] { return !Reboots().empty(); }));
  EXPECT_EQ(fakes_.Calls(), (std::vector<std::string>{"sudo [reboot] [-f]", "reboot [-f]"}));
}

TEST_F(SystemRestartTest, TheEndOfTheApplicationCancelsAPendingRestart) {
  h_.Run({"pending", "system.restart", Json{{"delay_seconds", 1}}, nullptr, {Restarting(1, false, "")}});
  end_app_();
  // A restart scheduled after it, under a scope of its own, runs; the cancelled one never did.
  HandlerHarness other;
  other.Run({"later", "system.restart", Json{{"delay_seconds", 2}}, nullptr, {Restarting(2, false, "")}});
  ASSERT_TRUE(corvane::testing::WaitUntil([&] { return !Reboots().empty(); }));
  EXPECT_EQ(Reboots(), std::vector<std::string>{"reboot"});
}

// One restart is pending at a time, on the timer service: a flood holds no thread per request,
// and each later request replaces the pending one.
TEST_F(SystemRestartTest, AFloodOfRestartsHoldsNoThreadAndTheLastOneCounts) {
  h_.Run({"warm-up", "system.restart", Json{{"delay_seconds", 300}}, nullptr, {Restarting(300, false, "")}});
  const long before = corvane::testing::SelfStatusField("Threads");
  for (int i = 0; i < 1000; ++i) {
    HandlerCase c{"flood", "system.restart", Json{{"delay_seconds", 300}}, nullptr, {}};
    c.request_id = "flood-" + std::to_string(i);
    ASSERT_EQ(h_.Dispatch(c, 1).size(), 1u);
  }
  const long after = corvane::testing::SelfStatusField("Threads");
  std::printf("threads before the flood %ld, after 1000 pending restarts %ld\n", before, after);
  EXPECT_LE(after, before + 4);
  EXPECT_EQ(h_.Log().With("Pending system restart replaced").size(), 1000u);

  h_.Run({"last", "system.restart", Json{{"delay_seconds", 1}}, nullptr, {Restarting(1, false, "")}});
  ASSERT_TRUE(corvane::testing::WaitUntil([&] { return !Reboots().empty(); }, std::chrono::seconds(15)));
  EXPECT_EQ(Reboots(), std::vector<std::string>{"reboot"});
}

// dpkg, apt and grep output as the tools print it.
constexpr const char* kDpkgHeader =
    "Desired=Unknown/Install/Remove/Purge/Hold\n"
    "| Status=Not/Inst/Conf-files/Unpacked/halF-conf/Half-inst/trig-aWait/Trig-pend\n"
    "|/ Err?=(none)/Reinst-required (Status,Err: uppercase=bad)\n"
    "||/ Name           Version      Architecture Description\n"
    "+++-==============-============-============-=================================\n";

std::string DpkgLine(const char* status, const char* version) {
  return std::string(kDpkgHeader) + status + "  corvane-agent  " + version +
         "        arm64        Corvane device agent\n";
}

constexpr const char* kNoUpgrade = "Listing... Done\n";
constexpr const char* kDpkgLog =
    "2026-10-01 09:00:01 install corvane-agent:arm64 <none> 1.4.1\n"
    "2026-11-02 10:15:33 upgrade corvane-agent:arm64 1.4.1 1.4.2\n"
    "2026-11-02 10:15:34 status installed corvane-agent:arm64 1.4.2\n"
    "2026-11-02 10:15:35 trigproc corvane-agent:arm64 1.4.2 <none>\n";

class PackageHandlersTest : public ::testing::Test {
 protected:
  Json Send(const std::string& action, std::optional<Json> payload) {
    auto sent = h_.Dispatch({action, action, std::move(payload), nullptr, {}}, 1);
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? Json() : sent.front();
  }
  FakePrograms fakes_;
  HandlerHarness h_;
};

Json Package(const std::string& current, const std::string& available, bool update, const std::string& last) {
  Json p = {{"package_name", "corvane-agent"}, {"current_version", current}};
  if (!available.empty()) p["available_version"] = available;
  p["update_available"] = update;
  if (!last.empty()) p["last_updated"] = last;
  return Reply("system.package.status", Json{{"package", p}});
}

TEST_F(PackageHandlersTest, StatusTable) {
  struct Case {
    const char* name;
    std::vector<FakeCall> dpkg, apt, grep;
    Json want;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"installed, no upgrade: the version apt shows; the last install-or-upgrade line",
       {{{"-l", "corvane-agent"}, DpkgLine("ii", "1.4.2")}},
       {{{"list", "--upgradable", "corvane-agent"}, kNoUpgrade},
        {{"show", "corvane-agent"}, "Package: corvane-agent\nVersion: 1.4.2\nPriority: optional\n"}},
       {{{"-i", "corvane-agent", "/var/log/dpkg.log"}, kDpkgLog}},
       Package("1.4.2", "1.4.2", false, "2026-11-02 10:15:34"),
       {"dpkg [-l] [corvane-agent]", "apt [list] [--upgradable] [corvane-agent]",
        "apt [show] [corvane-agent]", "grep [-i] [corvane-agent] [/var/log/dpkg.log]"}},
      {"upgradable with an epoch: the candidate without it; never installed or upgraded",
       {{{"-l", "corvane-agent"}, DpkgLine("ii", "1.4.2")}},
       {{{"list", "--upgradable", "corvane-agent"},
         "Listing... Done\ncorvane-agent/stable 1:1.5.0 arm64 [upgradable from: 1.4.2]\n"}},
       {{{"-i", "corvane-agent", "/var/log/dpkg.log"}, "", 1}},
       Package("1.4.2", "1.5.0", true, ""),
       {"dpkg [-l] [corvane-agent]", "apt [list] [--upgradable] [corvane-agent]",
        "grep [-i] [corvane-agent] [/var/log/dpkg.log]"}},
      {"removed but configured: unknown; apt failing leaves the available version out",
       {{{"-l", "corvane-agent"}, DpkgLine("rc", "1.4.2")}},
       {{{"list", "--upgradable", "corvane-agent"}, "", 100}},
       {{{"-i", "corvane-agent", "/var/log/dpkg.log"},
         "2026-11-02 10:15:33 remove corvane-agent:arm64 1.4.2 <none>\n"}},
       Package("unknown", "", false, ""),
       {"dpkg [-l] [corvane-agent]", "apt [list] [--upgradable] [corvane-agent]",
        "grep [-i] [corvane-agent] [/var/log/dpkg.log]"}},
      {"dpkg knows no such package",
       {{{"-l", "corvane-agent"}, "dpkg-query: no packages found matching corvane-agent\n", 1}},
       {},
       {},
       ErrorReply("system.package.status", "SYSTEM_NOT_AVAILABLE",
                  "failed to get package status: package corvane-agent not found"),
       {"dpkg [-l] [corvane-agent]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.Fake("dpkg", c.dpkg);
    fakes_.Fake("apt", c.apt);
    fakes_.Fake("grep", c.grep);
    fakes_.ClearCalls();
    EXPECT_EQ(Send("system.package.status", Json::object()), c.want);
    EXPECT_EQ(fakes_.Calls(), c.calls);
  }
  EXPECT_EQ(h_.Log().With("Failed to get available package version").size(), 1u);
  EXPECT_EQ(h_.Log().With("Failed to get current package version").size(), 1u);
}

TEST_F(PackageHandlersTest, NamesAndVersionsOutsideDebianSyntaxRunNothing) {
  const std::pair<const char*, bool> names[] = {
      {"corvane-agent", true}, {"g++", true},  {"libc6.1", true}, {"0ad", true},  {"-x", false},
      {"a b", false},          {"Abc", false}, {"a*", false},     {"a", false},   {".hidden", false},
      {"a;b", false},          {"a/b", false}, {"+x", false},     {"x\n", false},
  };
  for (const auto& [n, ok] : names) EXPECT_EQ(IsDebianPackageName(n), ok) << n;
  const std::pair<const char*, bool> versions[] = {
      {"1.2.3", true},
      {"1:2.0-1", true},
      {"2.0~rc1", true},
      {"1.0-1-2", true},
      {"1.0+dfsg-3ubuntu1", true},
      {"0", true},
      {"1.0-", false},
      {"x1.0", false},
      {"1:", false},
      {":1.0", false},
      {"a:1.0", false},
      {"--force", false},
      {"1.0 -y", false},
      {"1.0;rm", false},
      {"1:2:3", false},
      {"1.0-r~v+1", true},
      {"1.0-r:1", false},
      {"-1", false},
  };
  for (const auto& [v, ok] : versions) EXPECT_EQ(IsDebianVersion(v), ok) << v;

  for (const char* action : {"system.package.status", "system.package.update"}) {
    for (const char* bad : {"-x", "a b", "Abc", "a*"}) {
      EXPECT_EQ(Send(action, Json{{"package_name", bad}}),
                ErrorReply(action, "INVALID_PAYLOAD", "package_name is not a valid Debian package name"));
    }
  }
  for (const char* bad : {"--force", "1.0 -y", "x1.0", "1.0-"}) {
    EXPECT_EQ(Send("system.package.update", Json{{"version", bad}}),
              ErrorReply("system.package.update", "INVALID_PAYLOAD",
                         "version is not a valid Debian package version"));
  }
  auto wrong = Send("system.package.update", Json{{"force", "yes"}});
  EXPECT_EQ(wrong["error"]["code"], "INVALID_PAYLOAD");
  EXPECT_EQ(fakes_.Calls(), std::vector<std::string>{});
}

TEST_F(PackageHandlersTest, UpdateTable) {
  // dpkg reports the new version once the install has run.
  const std::string marker = fakes_.File("installed");
  const std::string before = fakes_.File("dpkg-before"), after = fakes_.File("dpkg-after");
  fakes_.Script("dpkg", "if [ -e '" + marker + "' ]; then /bin/cat '" + after + "'; else /bin/cat '" +
                            before + "'; fi\n[ -e '" + fakes_.File("dpkg-fails") + "' ] && exit 1\nexit 0\n");
  const std::string installed = ": > '" + marker + "'; echo 'W: no terminal' >&2";
  struct Case {
    const char* name;
    Json payload;
    std::string dpkg_before, dpkg_after;
    std::vector<FakeCall> apt;
    Json want;
    std::vector<std::string> calls;
    bool dpkg_fails = false;
  };
  const std::vector<std::string> refresh = {"dpkg [-l] [corvane-agent]", "sudo [apt] [update]",
                                            "apt [update]"};
  auto with = [&](std::vector<std::string> tail) {
    auto out = refresh;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  const Case cases[] = {
      {"an exact version: NAME=VERSION as one argument; stdout and stderr together",
       Json{{"version", "1.2.3"}, {"force", true}},
       DpkgLine("ii", "1.4.2"),
       DpkgLine("ii", "1.2.3"),
       {{{"update"}, "Hit:1 http://deb.example stable InRelease\n"},
        {{"install", "-y", "corvane-agent=1.2.3"}, "Setting up corvane-agent (1.2.3) ...\n", 0, installed}},
       Reply("system.package.update",
             Json{{"message", "Package updated successfully"},
                  {"package_name", "corvane-agent"},
                  {"old_version", "1.4.2"},
                  {"new_version", "1.2.3"},
                  {"update_output", "Setting up corvane-agent (1.2.3) ...\nW: no terminal\n"},
                  {"version_changed", true}}),
       with({"sudo [apt] [install] [-y] [corvane-agent=1.2.3]", "apt [install] [-y] [corvane-agent=1.2.3]",
             "dpkg [-l] [corvane-agent]"})},
      {"no version, not installed as such: old unknown, upgrade only",
       Json::object(),
       DpkgLine("rc", "1.4.2"),
       DpkgLine("rc", "1.4.2"),
       {{{"update"}, ""},
        {{"install", "-y", "--only-upgrade", "corvane-agent"}, "0 upgraded\n", 0, installed}},
       Reply("system.package.update", Json{{"message", "Package updated successfully"},
                                           {"package_name", "corvane-agent"},
                                           {"old_version", "unknown"},
                                           {"new_version", "unknown"},
                                           {"update_output", "0 upgraded\nW: no terminal\n"},
                                           {"version_changed", false}}),
       with({"sudo [apt] [install] [-y] [--only-upgrade] [corvane-agent]",
             "apt [install] [-y] [--only-upgrade] [corvane-agent]", "dpkg [-l] [corvane-agent]"})},
      {"a failing install: its error, no output",
       Json{{"version", "2:9.9"}},
       DpkgLine("ii", "1.4.2"),
       "",
       {{{"update"}, ""}, {{"install", "-y", "corvane-agent=2:9.9"}, "E: Version '2:9.9' not found\n", 100}},
       ErrorReply("system.package.update", "SYSTEM_UPDATE_FAILED", "package update failed: exit status 100"),
       with({"sudo [apt] [install] [-y] [corvane-agent=2:9.9]", "apt [install] [-y] [corvane-agent=2:9.9]"})},
      {"a failing refresh: nothing installed",
       Json::object(),
       DpkgLine("ii", "1.4.2"),
       "",
       {{{"update"}, "E: Could not get lock\n", 100}},
       ErrorReply("system.package.update", "SYSTEM_UPDATE_FAILED",
                  "package update failed: failed to update package list: exit status 100"),
       refresh},
      {"dpkg failing: nothing runs",
       Json::object(),
       "",
       "",
       {},
       ErrorReply("system.package.update", "SYSTEM_UPDATE_FAILED",
                  "failed to get current package version: package corvane-agent not found"),
       {"dpkg [-l] [corvane-agent]"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(marker.c_str());
    if (c.dpkg_fails) corvane::testing::WriteFile(fakes_.File("dpkg-fails"), "");
    corvane::testing::WriteFile(before, c.dpkg_before);
    corvane::testing::WriteFile(after, c.dpkg_after);
    fakes_.Fake("apt", c.apt);
    fakes_.ClearCalls();
    EXPECT_EQ(Send("system.package.update", c.payload), c.want);
    EXPECT_EQ(fakes_.Calls(), c.calls);
  }
  EXPECT_EQ(h_.Log().With("Package update failed").size(), 2u);
  EXPECT_EQ(h_.Log().With("Package update completed successfully").size(), 2u);
}

// Logs: a real ring behind the handler, filled with entries at known local times.
class SystemLogsTest : public ::testing::Test {
 protected:
  void SetUp() override { h_.Container()->Singleton(di::kMemoryLogHook, ring_); }

  static base::SystemTime LocalTime(int h, int m, int s) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    local.tm_hour = h;
    local.tm_min = m;
    local.tm_sec = s;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(250);
  }
  void Add(logging::Level level, const std::string& message, base::Fields fields = {}, int second = 0) {
    logging::Entry e{LocalTime(10, 11, second), level, message,
                     std::make_shared<const base::Fields>(std::move(fields))};
    ASSERT_TRUE(ring_->Fire(e));
  }
  Json Logs(std::optional<Json> payload) {
    auto sent = h_.Dispatch({"logs", "system.logs.get", std::move(payload), nullptr, {}}, 1);
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? Json() : sent.front();
  }
  static Json Line(const char* time, const char* level, const std::string& message) {
    return {{"time", time}, {"level", level}, {"message", message}};
  }

  std::shared_ptr<logging::MemoryHook> ring_ = std::make_shared<logging::MemoryHook>();
  HandlerHarness h_;
};

TEST_F(SystemLogsTest, NewestFirstFilteredByLevelWithTheKeptFields) {
  using logging::Level;
  Add(Level::kInfo, "Agent started", {{"provider", "app"}, {"version", "1.4.2"}}, 1);
  Add(Level::kWarning, "Slow disk", {}, 2);
  Add(Level::kError, "Upload failed", {{"error", base::Error("boom")}, {"component", "loki"}, {"attempt", 3}},
      3);
  Add(Level::kDebug, "Tick", {}, 4);
  Add(Level::kTrace, "Frame", {}, 5);
  Add(Level::kFatal, "Out of memory", {}, 6);
  Add(Level::kInfo, "Connected", {{"component", "websocket"}, {"attempt", 3}}, 7);

  const Json info1 = Line("10:11:01", "INFO", "Agent started [provider=app]");
  const Json warn = Line("10:11:02", "WARN", "Slow disk");
  const Json error = Line("10:11:03", "ERROR", "Upload failed [component=loki error=boom]");
  const Json debug = Line("10:11:04", "DEBUG", "Tick");
  const Json trace = Line("10:11:05", "TRACE", "Frame");
  const Json fatal = Line("10:11:06", "FATAL", "Out of memory");
  const Json info2 = Line("10:11:07", "INFO", "Connected [component=websocket]");
  const Json all = Json::array({info2, fatal, trace, debug, error, warn, info1});
  auto logs = [](Json list) { return Reply("system.logs.get", Json{{"logs", std::move(list)}}); };

  struct Case {
    const char* name;
    std::optional<Json> payload;
    Json want;
  };
  const Case cases[] = {
      {"no payload", std::nullopt, logs(all)},
      {"lines 0 and level empty are the defaults", Json{{"lines", 0}, {"level", ""}}, logs(all)},
      {"ERROR in capitals", Json{{"level", "ERROR"}}, logs({fatal, error})},
      {"warn", Json{{"level", "warn"}}, logs({warn})},
      {"debug keeps trace", Json{{"level", "Debug"}}, logs({trace, debug})},
      {"info", Json{{"level", "info"}}, logs({info2, info1})},
      {"warning is no filter", Json{{"level", "warning"}}, logs(all)},
      {"fatal is no filter", Json{{"level", "fatal"}, {"lines", 2}}, logs({info2, fatal})},
      {"two lines", Json{{"lines", 2}}, logs({info2, fatal})},
      {"only three times the lines are examined", Json{{"lines", 1}, {"level", "warn"}},
       logs({Line("", "INFO", "No logs available for the selected filter")})},
      {"10001", Json{{"lines", 10001}},
       ErrorReply("system.logs.get", "SYSTEM_INVALID_OPERATION", "lines must be between 1 and 10000")},
      {"-5", Json{{"lines", -5}},
       ErrorReply("system.logs.get", "SYSTEM_INVALID_OPERATION", "lines must be between 1 and 10000")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json got = Logs(c.payload);
    // A placeholder carries the time of the request.
    if (got.contains("payload") && got["payload"]["logs"].size() == 1 &&
        c.want["payload"]["logs"][0]["time"] == "") {
      EXPECT_TRUE(std::regex_match(got["payload"]["logs"][0]["time"].get<std::string>(),
                                   std::regex(R"(\d\d:\d\d:\d\d)")));
      got["payload"]["logs"][0]["time"] = "";
    }
    EXPECT_EQ(got, c.want);
  }
  auto bad = Logs(Json{{"lines", "ten"}});
  EXPECT_EQ(bad["error"]["code"], "INVALID_PAYLOAD");
  auto returned = h_.Log().With("Returning system logs");
  ASSERT_FALSE(returned.empty());
  EXPECT_EQ(message::testing::LogRecorder::Field(returned[0], "returned"), "7");
}

TEST_F(SystemLogsTest, RingLimitsAndTheWindowOfExaminedEntries) {
  for (int i = 0; i < 10; ++i) Add(logging::Level::kError, "old failure");
  for (int i = 0; i < 30; ++i) Add(logging::Level::kInfo, "routine");
  Json got = Logs(Json{{"lines", 10}, {"level", "error"}});
  ASSERT_EQ(got["payload"]["logs"].size(), 1u);
  EXPECT_EQ(got["payload"]["logs"][0]["level"], "INFO");
  EXPECT_EQ(got["payload"]["logs"][0]["message"], "No logs available for the selected filter");
  EXPECT_EQ(Logs(Json{{"lines", 11}, {"level", "error"}})["payload"]["logs"].size(), 3u);

  for (int i = 0; i < 2100; ++i) Add(logging::Level::kInfo, "filler");
  EXPECT_EQ(Logs(Json{{"lines", 10000}})["payload"]["logs"].size(), logging::MemoryHook::kDefaultMaxLines);
  EXPECT_EQ(Logs(std::nullopt)["payload"]["logs"].size(), 100u);
}

TEST(SystemLogsMissingRingTest, AnswersWithTheErrorPlaceholder) {
  HandlerHarness h;
  auto sent = h.Dispatch({"no ring", "system.logs.get", std::nullopt, nullptr, {}}, 1);
  ASSERT_EQ(sent.size(), 1u);
  Json& line = sent[0]["payload"]["logs"][0];
  EXPECT_TRUE(std::regex_match(line["time"].get<std::string>(), std::regex(R"(\d\d:\d\d:\d\d)")));
  line["time"] = "";
  EXPECT_EQ(sent[0], Reply("system.logs.get",
                           Json{{"logs",
                                 {{{"time", ""},
                                   {"level", "ERROR"},
                                   {"message", "Log buffer not available. Please restart the service."}}}}}));
  EXPECT_EQ(h.Log().With("Memory log hook not available").size(), 1u);
}

}  // namespace
}  // namespace corvane::handlers
