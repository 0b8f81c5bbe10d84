#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/task.h"
#include "infrastructure/logging/file_handler.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/logging/logging_test_support.h"
#include "infrastructure/logging/memory_hook.h"
#include "infrastructure/logging/setup.h"
#include "infrastructure/logging/text_format.h"

namespace corvane::logging {
namespace {

using namespace std::chrono_literals;
using testing::CaptureOutput;
using ::testing::HasSubstr;
using testing::TempDir;

Entry MakeEntry(Level level, std::string message, base::Fields fields = {}) {
  return Entry{std::chrono::system_clock::from_time_t(1750609172), level, std::move(message),
               std::make_shared<const base::Fields>(std::move(fields))};
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

TEST(TextFormatTest, PlainLines) {
  Entry base_entry = MakeEntry(Level::kInfo, "");
  const std::string stamp = base::FormatLogTime(base_entry.time);
  const std::string head = "time=" + Quoted(stamp) + " level=";
  struct Case {
    Level level;
    std::string message;
    base::Fields fields;
    std::string want;  // after the "time=... level=" head
  };
  const Case cases[] = {
      {Level::kInfo, "started", {}, "info msg=started\n"},
      {Level::kWarning, "hello world", {}, "warning msg=\"hello world\"\n"},
      {Level::kInfo, "", {{"a", "x"}}, "info a=x\n"},  // empty message left out
      {Level::kInfo,
       "m",
       {{"path", "/usr/lib/a-b_c.so@v1^2+3"}},
       "info msg=m path=/usr/lib/a-b_c.so@v1^2+3\n"},
      {Level::kInfo, "m", {{"k", "a b"}, {"e", ""}}, "info msg=m e= k=\"a b\"\n"},
      {Level::kInfo,
       "m",
       {{"k", "q\"b\\s\nt\tc\x01\x7f"}},
       "info msg=m k=\"q\\\"b\\\\s\\nt\\tc\\x01\\x7f\"\n"},
      {Level::kInfo,
       "m",
       {{"k", "caf\xc3\xa9"}, {"bad", "\xff"}},
       "info msg=m bad=\"\\xff\" k=\"caf\xc3\xa9\"\n"},
      {Level::kError,
       "m",
       {{"n", 42},
        {"neg", -3},
        {"ok", true},
        {"d", 1.5},
        {"dur", 1500ms},
        {"error", base::Error("boom: no way")}},
       "error msg=m d=1.5 dur=1.5s error=\"boom: no way\" n=42 neg=-3 ok=true\n"},
      // Reserved keys move under "fields." and sort with the rest.
      {Level::kInfo,
       "m",
       {{"msg", "x"}, {"time", "t"}, {"level", "l"}, {"a", 1}, {"g", 2}},
       "info msg=m a=1 fields.level=l fields.msg=x fields.time=t g=2\n"},
  };
  for (const auto& c : cases) {
    Entry e = MakeEntry(c.level, c.message, c.fields);
    EXPECT_EQ(FormatEntry(e, false, TimeStyle::kLocalOffset), head + c.want) << c.want;
  }
}

TEST(TextFormatTest, ColouredLines) {
  Entry e = MakeEntry(Level::kInfo, "Starting\n");
  const std::string stamp = base::FormatLogTime(e.time);
  const std::string pad(44 - 8, ' ');
  // No fields: the padded message, then one blank.
  EXPECT_EQ(FormatEntry(e, true, TimeStyle::kLocalOffset),
            "\x1b[36mINFO\x1b[0m[" + stamp + "] Starting" + pad + " \n");

  e = MakeEntry(Level::kWarning, "caf\xc3\xa9", {{"b", "x y"}, {"a", 1}, {"msg", "m"}});
  EXPECT_EQ(FormatEntry(e, true, TimeStyle::kLocalOffset),
            "\x1b[33mWARN\x1b[0m[" + stamp + "] caf\xc3\xa9" + std::string(40, ' ') +
                "  \x1b[33ma\x1b[0m=1 \x1b[33mb\x1b[0m=\"x y\" \x1b[33mfields.msg\x1b[0m=m\n");

  // A message longer than the pad is not cut.
  std::string long_message(50, 'x');
  e = MakeEntry(Level::kError, long_message, {{"k", "v"}});
  EXPECT_EQ(FormatEntry(e, true, TimeStyle::kLocalOffset),
            "\x1b[31mERRO\x1b[0m[" + stamp + "] " + long_message + "  \x1b[31mk\x1b[0m=v\n");

  const std::pair<Level, std::string> colours[] = {{Level::kPanic, "\x1b[31mPANI"},
                                                   {Level::kFatal, "\x1b[31mFATA"},
                                                   {Level::kDebug, "\x1b[37mDEBU"},
                                                   {Level::kTrace, "\x1b[37mTRAC"}};
  for (const auto& [level, prefix] : colours) {
    EXPECT_TRUE(
        FormatEntry(MakeEntry(level, "x"), true, TimeStyle::kLocalOffset).starts_with(prefix + "\x1b[0m["))
        << prefix;
  }
}

TEST(TextFormatTest, StandardLoggerStamps) {
  Entry e = MakeEntry(Level::kInfo, "m");
  EXPECT_EQ(FormatEntry(e, false, TimeStyle::kStandard),
            "time=" + Quoted(base::FormatUTCSeconds(e.time)) + " level=info msg=m\n");
  EXPECT_THAT(base::FormatUTCSeconds(e.time), ::testing::EndsWith("Z"));

  e.time = ProcessStart() + 7s + 900ms;
  EXPECT_EQ(FormatEntry(e, true, TimeStyle::kStandard),
            "\x1b[36mINFO\x1b[0m[0007] m" + std::string(43, ' ') + " \n");
}

TEST(LevelTest, ParseAndName) {
  const std::pair<std::string, Level> good[] = {{"panic", Level::kPanic},     {"FATAL", Level::kFatal},
                                                {"Error", Level::kError},     {"WARN", Level::kWarning},
                                                {"warning", Level::kWarning}, {"info", Level::kInfo},
                                                {"debug", Level::kDebug},     {"TRACE", Level::kTrace}};
  for (const auto& [text, level] : good) {
    auto parsed = ParseLevel(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, level) << text;
  }
  for (std::string bad : {"verbose", "", "warnings", " info"}) {
    auto parsed = ParseLevel(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error().Message(), "not a valid log level: " + Quoted(bad));
  }
  EXPECT_EQ(LevelName(Level::kWarning), "warning");
  EXPECT_EQ(LevelName(static_cast<Level>(42)), "unknown");
  EXPECT_EQ(AllLevels().size(), 7u);
}

TEST(TerminalTest, Decision) {
  struct Case {
    bool terminal;
    const char* term;
    bool want;
  };
  const Case cases[] = {
      {true, "xterm-256color", true},
      {true, "", true},
      {true, "dumb", false},    // a terminal that shows no colour
      {false, "xterm", false},  // started from a shell with output piped or in a file
      {false, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TerminalDecision(c.terminal, c.term), c.want) << c.terminal << " " << c.term;
  }
}

TEST(LoggerTest, ColourReachesOnlyTheOutputsThatAreNotPlain) {
  TempDir dir;
  FileHandler file(FileConfig{}, dir.path());
  auto file_out = file.Setup();
  ASSERT_TRUE(file_out.has_value());
  auto screen = std::make_shared<CaptureOutput>();
  auto core = std::make_shared<LoggerCore>(
      LoggerOptions{.color = true, .time_style = TimeStyle::kLocalOffset, .outputs = {screen, *file_out}});
  Logger(core).WithField("k", "v").Error("went wrong");
  Logger(core).Info("fine");
  ASSERT_EQ(screen->Lines().size(), 2u);
  EXPECT_THAT(screen->Lines()[0], ::testing::StartsWith("\x1b[31mERRO\x1b[0m["));
  const std::string text = testing::ReadFile(file.FilePath());
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_THAT(text, ::testing::MatchesRegex("time=\"[^\"]+\" level=error msg=\"went wrong\" k=v\n"
                                            "time=\"[^\"]+\" level=info msg=fine\n"));
}

// Records, at each Fire, how many lines the output had already received.
class OrderHook : public Hook {
 public:
  explicit OrderHook(std::shared_ptr<CaptureOutput> out) : out_(std::move(out)) {}
  std::vector<Level> Levels() const override { return {Level::kInfo, Level::kDebug}; }
  base::Status Fire(const Entry&) override {
    seen_.push_back(out_->Lines().size());
    return base::Ok();
  }
  std::vector<std::size_t> seen_;

 private:
  std::shared_ptr<CaptureOutput> out_;
};

struct CoreFixture {
  std::shared_ptr<CaptureOutput> out = std::make_shared<CaptureOutput>();
  std::shared_ptr<LoggerCore> core =
      std::make_shared<LoggerCore>(LoggerOptions{.level = Level::kInfo, .outputs = {out}});
  std::shared_ptr<MemoryHook> ring = std::make_shared<MemoryHook>();
  Logger log{core};
  CoreFixture() { core->AddHook(ring); }
};

TEST(LoggerTest, LevelFilterAppliesToOutputsAndHooks) {
  CoreFixture f;
  auto order = std::make_shared<OrderHook>(f.out);
  f.core->AddHook(order);

  f.log.Debug("hidden");
  f.log.Debugf("hidden {}", 2);
  f.log.Trace("hidden");
  EXPECT_TRUE(f.out->Lines().empty());
  EXPECT_EQ(f.ring->Count(), 0u);
  EXPECT_TRUE(order->seen_.empty());

  f.log.Info("shown");
  f.log.Warn("not for the order hook");
  ASSERT_EQ(f.out->Lines().size(), 2u);
  EXPECT_EQ(f.ring->Count(), 2u);
  EXPECT_EQ(order->seen_, std::vector<std::size_t>{0});  // fired before its line was written

  f.core->SetLevel(Level::kTrace);
  f.log.Trace("now shown");
  f.log.Debug("now shown");
  EXPECT_EQ(f.out->Lines().size(), 4u);
  EXPECT_EQ(f.ring->Count(), 4u);
  EXPECT_EQ(order->seen_, (std::vector<std::size_t>{0, 3}));
}

TEST(LoggerTest, FieldsAreImmutableAndSharedWithTheRing) {
  CoreFixture f;
  Logger a = f.log.WithField("component", "db");
  Logger b = a.WithFields({{"n", 1}, {"component", "other"}}).WithError(base::Error("x failed"));
  a.Info("from a");
  b.Warn("from b");

  EXPECT_EQ(f.log.Fields().size(), 0u);
  EXPECT_EQ(a.Fields().size(), 1u);
  auto lines = f.out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("msg=\"from a\" component=db\n"));
  EXPECT_THAT(lines[1], ::testing::EndsWith("msg=\"from b\" component=other error=\"x failed\" n=1\n"));

  auto entries = f.ring->GetEntries(0);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Level, "warning");
  EXPECT_EQ(entries[0].Message, "from b");
  EXPECT_EQ(entries[1].Level, "info");
  // The ring keeps the logger's own field map, not a copy.
  EXPECT_EQ(entries[1].Fields.get(), &a.Fields());
  EXPECT_EQ(entries[0].Fields->at("error").Text(), "x failed");
}

TEST(LoggerTest, BrokenOutputDoesNotSilenceTheOthers) {
  auto good = std::make_shared<CaptureOutput>();
  auto core = std::make_shared<LoggerCore>(
      LoggerOptions{.outputs = {std::make_shared<testing::BrokenOutput>(), good}});
  auto ring = std::make_shared<MemoryHook>();
  core->AddHook(ring);

  ::testing::internal::CaptureStderr();
  Logger(core).Info("still here");
  std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(good->Lines().size(), 1u);
  EXPECT_THAT(good->Lines()[0], HasSubstr("msg=\"still here\""));
  EXPECT_EQ(ring->Count(), 1u);
  EXPECT_EQ(err, "Failed to write to log, write /dev/stdout: broken pipe\n");
}

TEST(LoggerTest, BrokenStdoutStillReachesTheFile) {
  // Standard output a pipe whose reader is gone (SIGPIPE ignored, so writes give EPIPE).
  TempDir dir;
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);

  FileHandler file(FileConfig{}, dir.path());
  auto file_out = file.Setup();
  ASSERT_TRUE(file_out.has_value());
  auto core = std::make_shared<LoggerCore>(LoggerOptions{.outputs = {StdoutOutput(), *file_out}});
  ::testing::internal::CaptureStderr();
  Logger(core).Info("to the file");
  std::string err = ::testing::internal::GetCapturedStderr();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);

  EXPECT_THAT(err, HasSubstr("Failed to write to log, write /dev/stdout:"));
  EXPECT_THAT(testing::ReadFile(file.FilePath()), HasSubstr("msg=\"to the file\""));
  EXPECT_EQ(file.GetMetrics().write_count, 1u);
}

// A hook that logs through the logger it is attached to: it would deadlock if hooks ran under
// the logger's lock.
class ReentrantHook : public Hook {
 public:
  std::vector<Level> Levels() const override { return AllLevels(); }
  base::Status Fire(const Entry& e) override {
    if (e.message == "outer") logger.Info("inner");
    return base::Fail("hook refused");
  }
  Logger logger;
};

TEST(LoggerTest, HooksRunOutsideTheLockAndTheirFailuresAreNoticed) {
  CoreFixture f;
  auto hook = std::make_shared<ReentrantHook>();
  hook->logger = f.log;
  f.core->AddHook(hook);
  ::testing::internal::CaptureStderr();
  f.log.Info("outer");
  std::string err = ::testing::internal::GetCapturedStderr();
  auto lines = f.out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("msg=inner"));
  EXPECT_THAT(lines[1], HasSubstr("msg=outer"));
  EXPECT_EQ(err, "Failed to fire hook: hook refused\nFailed to fire hook: hook refused\n");
  hook->logger = Logger();  // the hook and the core hold each other
}

TEST(LoggerTest, ConcurrentLinesStayWhole) {
  CoreFixture f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Logger l = f.log.WithField("thread", t);
      for (int i = 0; i < 200; ++i) l.Infof("line {}", i);
    });
  }
  for (auto& t : threads) t.join();
  auto lines = f.out->Lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines)
    EXPECT_THAT(line, ::testing::MatchesRegex("time=.* msg=\"line [0-9]+\" thread=[0-3]\n"));
  EXPECT_EQ(f.ring->Count(), 800u);
}

// An output that notes the thread of every line and can hold the writer inside a Write.
class HoldingOutput : public Output {
 public:
  base::Status Write(std::string_view line) override {
    {
      std::unique_lock lock(mu_);
      lines_.emplace_back(line);
      threads_.push_back(std::this_thread::get_id());
      if (line.find(hold_on_) != std::string_view::npos && !hold_on_.empty()) {
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      }
    }
    return base::Ok();
  }
  void HoldOn(std::string text) { hold_on_ = std::move(text); }
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::thread::id> Threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string hold_on_;
  bool held_ = false;
  bool released_ = false;
  std::vector<std::string> lines_;
  std::vector<std::thread::id> threads_;
};

TEST(LoggerTest, ADeferringThreadNeitherFormatsNorWritesItsLines) {
  auto out = std::make_shared<HoldingOutput>();
  auto core = std::make_shared<LoggerCore>(LoggerOptions{.level = Level::kInfo, .outputs = {out}});
  auto ring = std::make_shared<MemoryHook>();
  core->AddHook(ring);
  const Logger log = Logger(core).WithField("component", "link");
  std::thread::id io;
  std::thread([&] {
    io = std::this_thread::get_id();
    DeferLinesOfThisThread();
    for (int i = 0; i < 100; ++i) log.WithField("n", i).Info("line");
    log.Debug("off");
    EXPECT_EQ(ring->Count(), 100u);  // the hooks ran on this thread, before it went on
  }).join();
  core->Flush();
  const auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_THAT(lines[static_cast<std::size_t>(i)],
                ::testing::EndsWith("msg=line component=link n=" + std::to_string(i) + "\n"));
  }
  for (const auto& t : out->Threads()) EXPECT_NE(t, io);

  // Another thread's lines are written as it logs them.
  log.Info("here");
  EXPECT_EQ(out->Lines().size(), 101u);
  EXPECT_EQ(out->Threads().back(), std::this_thread::get_id());
}

TEST(LoggerTest, AFullQueueDropsLowerLinesButWritesErrorsOnTheCaller) {
  auto held = std::make_shared<HoldingOutput>();
  held->HoldOn("hold");
  auto later = std::make_shared<CaptureOutput>();
  auto core = std::make_shared<LoggerCore>(LoggerOptions{.level = Level::kInfo, .outputs = {held}});
  auto ring = std::make_shared<MemoryHook>(LoggerCore::kQueuedLines + 100);
  core->AddHook(ring);
  const Logger log(core);
  std::thread([&] {
    DeferLinesOfThisThread();
    log.Info("hold");
    ASSERT_TRUE(held->WaitHeld());  // the writer waits inside that line's write
    for (std::size_t i = 0; i < LoggerCore::kQueuedLines; ++i) log.Info("queued");
    for (int i = 0; i < 3; ++i) log.Info("dropped");
    // Lines from now on go to `later` alone: the queued ones keep the outputs they were logged to.
    core->SetOutputs({later});
    log.Error("kept");
    ASSERT_EQ(later->Lines().size(), 1u);  // written here, at once
    EXPECT_THAT(later->Lines()[0], HasSubstr("level=error msg=kept"));
  }).join();
  held->Release();
  core->Flush();
  const auto lines = held->Lines();
  ASSERT_EQ(lines.size(), 1 + LoggerCore::kQueuedLines);
  for (std::size_t i = 1; i < lines.size(); ++i) ASSERT_THAT(lines[i], HasSubstr("msg=queued"));
  EXPECT_EQ(ring->Count(), 1 + LoggerCore::kQueuedLines + 3 + 1);  // the ring lost none
}

TEST(LoggerTest, QueuedLinesAreWrittenByTheCoresEnd) {
  auto out = std::make_shared<CaptureOutput>();
  {
    auto core = std::make_shared<LoggerCore>(LoggerOptions{.level = Level::kInfo, .outputs = {out}});
    std::thread([log = Logger(core)] {
      DeferLinesOfThisThread();
      for (int i = 0; i < 50; ++i) log.Info("before the end");
    }).join();
  }
  EXPECT_EQ(out->Count("before the end"), 50);
}

TEST(LoggerTest, FieldsOfAnOffLevelAreNeverMerged) {
  CoreFixture f;
  Logger chained = f.log.WithField("a", 1).WithFields({{"b", 2}}).WithField("a", 3);
  chained.Debug("off");
  EXPECT_EQ(f.ring->Count(), 0u);
  // Made on first use: the latest value of a key wins, the map stays the same one.
  const base::Fields& all = chained.Fields();
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at("a").Text(), "3");
  EXPECT_EQ(&chained.Fields(), &all);
  chained.Info("on");
  EXPECT_EQ(f.ring->GetEntries(1)[0].Fields.get(), &all);
}

TEST(LoggerTest, FatalWritesThenExitsWithStatusOne) {
  TempDir dir;
  EXPECT_EXIT(
      {
        FileHandler file(FileConfig{}, dir.path());
        auto core = std::make_shared<LoggerCore>(LoggerOptions{.outputs = {*file.Setup()}});
        Logger(core).WithField("code", 7).Fatal("giving up");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_THAT(testing::ReadFile(dir.path() + "/corvane-agent.log"),
              HasSubstr("level=fatal msg=\"giving up\" code=7\n"));
}

TEST(LoggerTest, DefaultIsTheStandardLogger) {
  Logger l;
  EXPECT_EQ(l.Core(), StandardCore());
  EXPECT_EQ(StandardLogger().Core(), StandardCore());
  EXPECT_FALSE(l.Enabled(Level::kDebug));
  EXPECT_TRUE(l.Enabled(Level::kInfo));
}

// ---------------------------------------------------------------------------------------------
// Recent-log ring

TEST(MemoryHookTest, KeepsTheNewest2000NewestFirst) {
  MemoryHook ring;
  EXPECT_TRUE(ring.GetEntries(0).empty());
  for (int i = 1; i <= 2500; ++i)
    ASSERT_TRUE(ring.Fire(MakeEntry(Level::kInfo, std::to_string(i))).has_value());
  EXPECT_EQ(ring.Count(), 2000u);
  auto all = ring.GetEntries(0);
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front().Message, "2500");
  EXPECT_EQ(all.back().Message, "501");
  for (std::size_t i = 1; i < all.size(); ++i) {
    ASSERT_EQ(std::stoi(all[i - 1].Message), std::stoi(all[i].Message) + 1);
  }
  auto three = ring.GetEntries(3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[2].Message, "2498");
  EXPECT_EQ(ring.GetEntries(-5).size(), 2000u);
  EXPECT_EQ(ring.GetEntries(5000).size(), 2000u);

  ring.Clear();
  EXPECT_EQ(ring.Count(), 0u);
  ASSERT_TRUE(ring.Fire(MakeEntry(Level::kWarning, "after clear")).has_value());
  ASSERT_EQ(ring.GetEntries(0).size(), 1u);
  EXPECT_EQ(ring.GetEntries(0)[0].Level, "warning");
}

TEST(MemoryHookTest, SmallRingAndLevelNames) {
  MemoryHook ring;
  EXPECT_EQ(ring.Levels(), AllLevels());
  EXPECT_TRUE(ring.Fire(MakeEntry(Level::kWarning, "a")));
  EXPECT_TRUE(ring.Fire(MakeEntry(Level::kError, "b", {{"k", "v"}})));
  EXPECT_TRUE(ring.Fire(MakeEntry(static_cast<Level>(99), "c")));
  auto got = ring.GetEntries(10);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Message, "c");
  EXPECT_EQ(got[0].Level, "unknown");
  EXPECT_EQ(got[1].Level, "error");
  EXPECT_EQ(got[1].Fields->at("k").Text(), "v");
  EXPECT_EQ(got[2].Level, "warning");
  EXPECT_EQ(got[2].Time, std::chrono::system_clock::from_time_t(1750609172));
}

TEST(MemoryHookTest, ReadersAndWritersConcurrently) {
  MemoryHook ring(100);
  std::atomic<bool> stop = false;
  std::thread reader([&] {
    while (!stop) {
      auto e = ring.GetEntries(50);
      ASSERT_LE(e.size(), 50u);
      for (std::size_t i = 1; i < e.size(); ++i)
        ASSERT_GT(std::stoi(e[i - 1].Message), std::stoi(e[i].Message));
    }
  });
  for (int i = 0; i < 5000; ++i) EXPECT_TRUE(ring.Fire(MakeEntry(Level::kInfo, std::to_string(i))));
  stop = true;
  reader.join();
  EXPECT_EQ(ring.Count(), 100u);
  EXPECT_EQ(ring.GetEntries(1)[0].Message, "4999");
}

// ---------------------------------------------------------------------------------------------
// SetupLogger

class RecordingHook : public Hook {
 public:
  explicit RecordingHook(std::shared_ptr<MemoryHook>* ring) : ring_(ring) {}
  std::vector<Level> Levels() const override { return AllLevels(); }
  base::Status Fire(const Entry& e) override {
    messages.push_back(e.message);
    ring_counts.push_back(*ring_ ? (*ring_)->Count() : 0);
    return base::Ok();
  }
  std::vector<std::string> messages;
  std::vector<std::size_t> ring_counts;

 private:
  std::shared_ptr<MemoryHook>* ring_;
};

TEST(SetupLoggerTest, BuildsTheProcessLogger) {
  TempDir dir;
  std::shared_ptr<MemoryHook> ring;
  auto remote = std::make_shared<RecordingHook>(&ring);
  const std::string log_dir = dir.path() + "/state/logs";

  ::testing::internal::CaptureStderr();
  auto setup = SetupLogger({.log_dir = log_dir, .level = "WARN", .make_remote_hook = [&] { return remote; }});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(setup.has_value()) << setup.error().Message();
  ring = setup->memory_hook;

  EXPECT_THAT(err, ::testing::MatchesRegex("time=\".*Z\" level=info msg=\"Setting log level to WARN\"\n|"
                                           ".*INFO.*\\[[0-9]{4}\\] Setting log level to WARN.*\n"));
  EXPECT_EQ(testing::FileMode(log_dir) & 0777, 0755u);
  EXPECT_EQ(setup->root.Fields().size(), 0u);
  EXPECT_EQ(setup->root.Core()->GetLevel(), Level::kWarning);

  fflush(stdout);
  ::testing::internal::CaptureStdout();
  setup->root.WithField("component", "test").Info("dropped");
  setup->root.WithField("component", "test").Warn("kept");
  std::string out = ::testing::internal::GetCapturedStdout();

  // The same text on standard output and in the file (0600), with the local-offset stamp.
  const std::string file_text = testing::ReadFile(log_dir + "/corvane-agent.log");
  EXPECT_EQ(out, file_text);
  EXPECT_THAT(file_text, HasSubstr("kept"));
  EXPECT_THAT(file_text, ::testing::Not(HasSubstr("dropped")));
  EXPECT_THAT(file_text,
              ::testing::ContainsRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}[+-][0-9]{2}:[0-9]{2}"));
  EXPECT_EQ(testing::FileMode(log_dir + "/corvane-agent.log"), 0600u);

  ASSERT_EQ(ring->Count(), 1u);
  EXPECT_EQ(ring->GetEntries(0)[0].Message, "kept");
  // The ring is the first hook: it already held the entry when the remote hook saw it.
  EXPECT_EQ(remote->messages, std::vector<std::string>{"kept"});
  EXPECT_EQ(remote->ring_counts, std::vector<std::size_t>{1});

  // Failing tasks are reported at error level through the process logger.
  ::testing::internal::CaptureStdout();
  base::RunGuarded("worker", [] { throw std::runtime_error("exploded"); });
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(ring->Count(), 2u);
  auto failed = ring->GetEntries(1)[0];
  EXPECT_EQ(failed.Level, "error");
  EXPECT_EQ(failed.Fields->at("task").Text(), "worker");
  EXPECT_EQ(failed.Fields->at("error").Text(), "exploded");
  base::SetTaskFailureHandler(nullptr);
}

TEST(SetupLoggerTest, Failures) {
  TempDir dir;
  auto bad_level = SetupLogger({.log_dir = dir.path(), .level = "verbose", .make_remote_hook = nullptr});
  ASSERT_FALSE(bad_level.has_value());
  EXPECT_EQ(bad_level.error().Message(), "not a valid log level: \"verbose\"");

  // The log directory cannot be made below a regular file.
  const std::string blocker = dir.path() + "/file";
  { std::ofstream(blocker) << "x"; }
  ::testing::internal::CaptureStderr();
  auto bad_dir = SetupLogger({.log_dir = blocker + "/logs", .level = "info", .make_remote_hook = nullptr});
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_THAT(bad_dir.error().Message(),
              ::testing::StartsWith("failed to configure logging service: failed to setup file logging: "
                                    "failed to create log directory " +
                                    blocker + "/logs: mkdir " + blocker + ": "));
}

}  // namespace
}  // namespace corvane::logging
