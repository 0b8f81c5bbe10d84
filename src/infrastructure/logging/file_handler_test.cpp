#include "infrastructure/logging/file_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "infrastructure/logging/logging_test_support.h"

namespace corvane::logging {
namespace {

using namespace std::chrono_literals;
using testing::FileMode;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::ReadGzip;
using testing::TempDir;

// A clock the test moves by hand.
class ManualClock {
 public:
  explicit ManualClock(base::SystemTime start) : now_(start) {}
  base::SystemTime Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  base::SystemTime now_;
};

std::set<std::string> DirNames(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// 2025-06-22T16:19:32.123Z
const base::SystemTime kStart = std::chrono::system_clock::from_time_t(1750609172) + 123ms;

struct RotationFixture {
  TempDir tmp;
  std::string dir = tmp.path() + "/logs";
  ManualClock clock{kStart};
  FileHandler handler;
  std::shared_ptr<Output> out;

  explicit RotationFixture(FileConfig config = FileConfig{}, std::uint64_t limit = 100)
      : handler(config, dir, limit, [this] { return clock.Now(); }) {
    auto setup = handler.Setup();
    EXPECT_TRUE(setup.has_value());
    if (setup) out = *setup;
  }
  std::string Path(const std::string& name) const { return dir + "/" + name; }
  void Write(const std::string& text) { ASSERT_TRUE(out->Write(text).has_value()) << text; }
};

TEST(FileHandlerTest, BackupName) {
  EXPECT_EQ(BackupName(kStart), "corvane-agent-2025-06-22T16-19-32.123.log");
  EXPECT_EQ(BackupName(std::chrono::system_clock::from_time_t(0)),
            "corvane-agent-1970-01-01T00-00-00.000.log");
}

TEST(FileHandlerTest, OpensLazilyAppendsAndKeepsAnExistingMode) {
  RotationFixture f;
  EXPECT_EQ(FileMode(f.dir) & 0777, 0755u);
  EXPECT_TRUE(DirNames(f.dir).empty());  // nothing until the first write

  f.Write("one\n");
  EXPECT_EQ(FileMode(f.Path("corvane-agent.log")), 0600u);
  ASSERT_TRUE(f.handler.Close().has_value());
  ASSERT_TRUE(f.handler.Close().has_value());  // closing a closed file is fine
  f.Write("two\n");                            // opens again and appends
  EXPECT_EQ(ReadFile(f.Path("corvane-agent.log")), "one\ntwo\n");

  // A file that exists before the agent starts is appended to and keeps its mode.
  RotationFixture g;
  std::filesystem::create_directories(g.dir);
  { std::ofstream(g.Path("corvane-agent.log")) << "old\n"; }
  ::chmod(g.Path("corvane-agent.log").c_str(), 0640);
  g.Write("new\n");
  EXPECT_EQ(ReadFile(g.Path("corvane-agent.log")), "old\nnew\n");
  EXPECT_EQ(FileMode(g.Path("corvane-agent.log")), 0640u);
  EXPECT_EQ(g.handler.GetMetrics().write_count, 1u);
}

TEST(FileHandlerTest, RotatesIntoACompressedPrivateBackup) {
  RotationFixture f;
  // A pre-existing live file with a wide mode: its backup must still be private.
  std::filesystem::create_directories(f.dir);
  { std::ofstream(f.Path("corvane-agent.log")) << std::string(39, 'a') << "\n"; }
  ::chmod(f.Path("corvane-agent.log").c_str(), 0644);

  f.Write(std::string(39, 'b') + "\n");  // 80 bytes
  f.handler.WaitIdle();
  EXPECT_EQ(DirNames(f.dir), std::set<std::string>{"corvane-agent.log"});

  f.clock.Advance(1s);
  f.Write(std::string(39, 'c') + "\n");  // 120 > 100: rotate first
  const std::string backup = BackupName(kStart + 1s);
  f.handler.WaitIdle();

  EXPECT_EQ(DirNames(f.dir), (std::set<std::string>{"corvane-agent.log", backup + ".gz"}));
  EXPECT_EQ(ReadGzip(f.Path(backup + ".gz")), std::string(39, 'a') + "\n" + std::string(39, 'b') + "\n");
  EXPECT_EQ(FileMode(f.Path(backup + ".gz")), 0600u);
  EXPECT_EQ(ReadFile(f.Path("corvane-agent.log")), std::string(39, 'c') + "\n");
  EXPECT_EQ(FileMode(f.Path("corvane-agent.log")), 0600u);

  // A line larger than the whole limit fails and is counted.
  auto too_big = f.out->Write(std::string(101, 'x'));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().Message(), "write length 101 exceeds maximum file size 100");
  EXPECT_EQ(f.handler.GetMetrics().write_count, 2u);
  EXPECT_EQ(f.handler.GetMetrics().error_count, 1u);
}

TEST(FileHandlerTest, UncompressedBackupsWhenCompressionIsOff) {
  RotationFixture f(FileConfig{.Compress = false});
  f.Write(std::string(60, 'a'));
  f.Write(std::string(60, 'b'));
  f.handler.WaitIdle();
  const std::string backup = BackupName(kStart);
  EXPECT_EQ(DirNames(f.dir), (std::set<std::string>{"corvane-agent.log", backup}));
  EXPECT_EQ(ReadFile(f.Path(backup)), std::string(60, 'a'));
  EXPECT_EQ(FileMode(f.Path(backup)), 0600u);
}

TEST(FileHandlerTest, KeepsTheNewestFiveBackups) {
  RotationFixture f;
  std::vector<std::string> backups;
  f.Write(std::string(60, '0'));
  for (int i = 1; i <= 6; ++i) {
    f.clock.Advance(1s);
    backups.push_back(BackupName(f.clock.Now()) + ".gz");
    f.Write(std::string(60, static_cast<char>('0' + i)));  // each write rotates
    f.handler.WaitIdle();
  }
  std::set<std::string> want(backups.begin() + 1, backups.end());
  want.insert("corvane-agent.log");
  EXPECT_EQ(DirNames(f.dir), want);  // the sixth rotation removed the oldest
  EXPECT_EQ(ReadGzip(f.Path(backups[1])), std::string(60, '1'));
  EXPECT_EQ(ReadGzip(f.Path(backups[5])), std::string(60, '5'));
}

TEST(FileHandlerTest, DeletesBackupsOlderThanThirtyDaysByTheirName) {
  RotationFixture f;
  std::filesystem::create_directories(f.dir);
  const std::string aged = BackupName(kStart - 24h * 30 - 1s);
  const std::string young = BackupName(kStart - 24h * 29);
  const std::string aged_gz = BackupName(kStart - 24h * 40) + ".gz";
  for (const auto& name : {aged, young, aged_gz, std::string("corvane-agent-old.log")}) {
    std::ofstream(f.Path(name)) << "x\n";
  }
  f.Write("first\n");  // the first open runs the clean-up too
  f.handler.WaitIdle();
  EXPECT_EQ(DirNames(f.dir),
            (std::set<std::string>{"corvane-agent.log", young + ".gz", "corvane-agent-old.log"}));
  EXPECT_EQ(ReadGzip(f.Path(young + ".gz")), "x\n");
}

TEST(FileHandlerTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  RotationFixture f(FileConfig{.Compress = false});
  for (char c : std::string("abc")) f.Write(std::string(60, c));  // two rotations, same clock reading
  f.handler.WaitIdle();
  EXPECT_EQ(DirNames(f.dir),
            (std::set<std::string>{"corvane-agent.log", BackupName(kStart), BackupName(kStart + 1ms)}));
  EXPECT_EQ(ReadFile(f.Path(BackupName(kStart))), std::string(60, 'a'));
  EXPECT_EQ(ReadFile(f.Path(BackupName(kStart + 1ms))), std::string(60, 'b'));
}

TEST(FileHandlerTest, ConcurrentWritersLoseNoLineAcrossRotations) {
  RotationFixture f(FileConfig{.MaxBackups = 0, .MaxAge = 0}, 2048);
  auto core = std::make_shared<LoggerCore>(LoggerOptions{.outputs = {f.out}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Logger l = Logger(core).WithField("t", t);
      for (int i = 0; i < 250; ++i) {
        l.Infof("line {}", i);
        if (i % 50 == 0) f.clock.Advance(1ms);
      }
    });
  }
  for (auto& t : threads) t.join();
  f.handler.WaitIdle();

  std::string all;
  for (const auto& name : DirNames(f.dir)) {
    all += name.ends_with(".gz") ? ReadGzip(f.Path(name)) : ReadFile(f.Path(name));
  }
  std::set<std::string> seen;
  std::istringstream lines(all);
  const std::regex line_re("time=\"[^\"]+\" level=info msg=\"line [0-9]+\" t=[0-3]");
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(std::regex_match(line, line_re)) << line;
    seen.insert(line.substr(line.find("msg=")));
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_GT(DirNames(f.dir).size(), 10u);
  EXPECT_EQ(f.handler.GetMetrics().write_count, 1000u);
}

TEST(FileHandlerTest, SetupDisabledAndFailing) {
  TempDir tmp;
  FileHandler disabled(FileConfig{.Enabled = false}, tmp.path() + "/none");
  auto none = disabled.Setup();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/none"));

  const std::string blocker = tmp.path() + "/file";
  { std::ofstream(blocker) << "x"; }
  FileHandler blocked(FileConfig{}, blocker + "/logs");
  auto failed = blocked.Setup();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            "failed to create log directory " + blocker + "/logs: mkdir " + blocker + ": Not a directory");
}

// Threads of this process with the given name, from /proc/self/task/*/comm.
int ThreadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// The clean-up runs on a thread only while one is pending: an idle handler keeps none.
TEST(FileHandlerTest, CleanUpKeepsNoThreadWhileIdle) {
  RotationFixture f;
  for (int i = 0; i < 3; ++i) {
    f.clock.Advance(1s);
    f.Write(std::string(99, 'a') + "\n");  // each rotates
  }
  f.handler.WaitIdle();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (ThreadsNamed("log-file-cleanup") != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ThreadsNamed("log-file-cleanup"), 0);
}

}  // namespace
}  // namespace corvane::logging
