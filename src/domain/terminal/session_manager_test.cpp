#include "domain/terminal/session_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "support/log_capture.h"

namespace corvane::terminal {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 20s;

// Sets an environment variable for one scope (nothing when `value` is nullopt).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Everything a session's reader yields, collected on a thread of its own until the output ends.
class Output {
 public:
  explicit Output(std::shared_ptr<Pty> pty)
      : pty_(pty), thread_([this, pty = std::move(pty)] {
          std::array<char, 4096> buf{};
          for (;;) {
            auto n = pty->Read(buf);
            std::lock_guard lock(mu_);
            if (!n) {
              end_ = n.error();
              break;
            }
            text_.append(buf.data(), *n);
            cv_.notify_all();
          }
          cv_.notify_all();
        }) {}
  // A reader blocked on a shell that still runs is woken by closing the terminal.
  ~Output() {
    pty_->Close();
    thread_.join();
  }

  // The first match of `pattern` in the output so far (waiting up to kLimit), its first group.
  std::optional<std::string> Await(const std::string& pattern) {
    const std::regex re(pattern);
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, kLimit, [&] {
      std::smatch m;
      if (std::regex_search(text_, m, re)) found = m.size() > 1 ? m[1].str() : m[0].str();
      return found.has_value() || end_.has_value();
    });
    if (!found) ADD_FAILURE() << "no " << pattern << " in: " << text_;
    return found;
  }
  // The reader's end (waiting up to kLimit).
  std::optional<base::Error> AwaitEnd() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kLimit, [&] { return end_.has_value(); });
    return end_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::optional<base::Error> end_;
  std::shared_ptr<Pty> pty_;
  std::jthread thread_;
};

bool Eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Gone, or a zombie waiting for its new parent.
bool Dead(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

class SessionManagerTest : public ::testing::Test {
 protected:
  // Every shell runs /bin/sh, as the agent's user would configure it.
  ScopedEnv shell_{"SHELL", "/bin/sh"};
  testing::CapturedLog log_;
  std::shared_ptr<DefaultSessionManager> manager_ = NewSessionManager(log_.logger());

  // A new session and the reader of its output.
  std::pair<std::shared_ptr<Session>, std::unique_ptr<Output>> Open(const std::string& id, std::int64_t cols,
                                                                    std::int64_t rows) {
    auto session = manager_->CreateSession(base::Context::Background(), id, cols, rows);
    EXPECT_TRUE(session) << session.error().Message();
    if (!session) return {};
    return {*session, std::make_unique<Output>((*session)->GetReader())};
  }
  void Type(const std::string& id, const std::string& line) {
    auto st = manager_->WriteToSession(id, line);
    EXPECT_TRUE(st) << st.error().Message();
  }
  // The shell's own process id.
  pid_t ShellPid(const std::string& id, Output& out) {
    Type(id, "echo pid=$$.\n");
    auto pid = out.Await(R"(pid=(\d+)\.)");
    return pid ? std::stoi(*pid) : -1;
  }
};

TEST_F(SessionManagerTest, DefaultSizeAppliesOnlyToZerosAtCreate) {
  struct Case {
    std::int64_t cols, rows;
    const char* stty;  // rows cols
    std::int64_t stored_cols, stored_rows;
  };
  const Case cases[] = {{0, 0, "24 80", 80, 24}, {120, 0, "24 120", 120, 24}, {0, 50, "50 80", 80, 50}};
  for (const Case& c : cases) {
    const std::string id = "size-" + std::to_string(c.cols) + "x" + std::to_string(c.rows);
    SCOPED_TRACE(id);
    auto [session, out] = Open(id, c.cols, c.rows);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->GetSize(), std::make_pair(c.stored_cols, c.stored_rows));
    Type(id, "echo \"size=$(stty size).\"\n");
    EXPECT_EQ(out->Await(R"(size=(\d+ \d+)\.)"), c.stty);
    EXPECT_TRUE(log_.Count({"Terminal session created", id}) == 1u);
  }
}

TEST_F(SessionManagerTest, ResizeTakesTheValuesAsGivenModulo65536) {
  auto [session, out] = Open("web-1", 0, 0);
  ASSERT_NE(session, nullptr);
  struct Case {
    std::int64_t cols, rows;
    const char* stty;
  };
  const Case cases[] = {{0, 0, "0 0"}, {-1, 70000, "4464 65535"}, {132, 43, "43 132"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stty);
    ASSERT_TRUE(manager_->ResizeSession("web-1", c.cols, c.rows));
    EXPECT_EQ(session->GetSize(), std::make_pair(c.cols, c.rows));
    const std::string mark = "size" + std::to_string(n++) + "=";
    Type("web-1", "echo \"" + mark + "$(stty size).\"\n");
    EXPECT_EQ(out->Await(mark + R"((\d+ \d+)\.)"), c.stty);
  }
  EXPECT_TRUE(base::Is(manager_->ResizeSession("nobody", 1, 1).error(), ErrSessionNotFound()));
}

TEST_F(SessionManagerTest, SecondCreateForAnIdIsRefusedAndLeavesTheFirstShell) {
  auto [session, out] = Open("web-1", 0, 0);
  ASSERT_NE(session, nullptr);
  auto again = manager_->CreateSession(base::Context::Background(), "web-1", 0, 0);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrSessionExists()));
  EXPECT_EQ(again.error().Message(), "terminal session already exists");
  Type("web-1", "echo still-$((40+2))\n");
  EXPECT_TRUE(out->Await("still-42"));
  EXPECT_EQ(manager_->Count(), 1u);
}

// Starts run beside each other: of concurrent creates, one per id and at most the bound in all
// succeed, whatever the order; the others are refused at once and start nothing.
TEST_F(SessionManagerTest, ConcurrentCreatesTakeOnePlacePerIdAndAtMostTheBound) {
  auto manager = NewSessionManager(log_.logger(), ShellGroup::Form::kCgroup, 3);
  constexpr int kThreads = 12;
  std::vector<base::Result<std::shared_ptr<Session>>> results(kThreads, base::Fail("not run"));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // Ids "a" to "f", each asked for twice.
      threads.emplace_back([&, i] {
        results[i] =
            manager->CreateSession(base::Context::Background(), std::string(1, char('a' + i / 2)), 0, 0);
      });
    }
  }
  int created = 0;
  int exists = 0;
  int too_many = 0;
  for (const auto& r : results) {
    if (r) {
      ++created;
    } else if (base::Is(r.error(), ErrSessionExists())) {
      ++exists;
    } else if (base::Is(r.error(), ErrTooManySessions())) {
      EXPECT_EQ(r.error().Message(), "too many terminal sessions");
      ++too_many;
    } else {
      ADD_FAILURE() << r.error().Message();
    }
  }
  EXPECT_EQ(created, 3);
  EXPECT_EQ(created + exists + too_many, kThreads);
  EXPECT_EQ(manager->Count(), 3u);
  EXPECT_EQ(log_.Count("Terminal session created"), 3);
  manager->Shutdown();
  EXPECT_EQ(manager->Count(), 0u);
}

// A caller that has given up (its scope ended) gets no shell, and its place is free again.
TEST_F(SessionManagerTest, ACreateWhoseScopeEndedStartsNoShell) {
  auto manager = NewSessionManager(log_.logger(), ShellGroup::Form::kCgroup, 1);
  auto [scope, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto refused = manager->CreateSession(scope, "web-1", 0, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "terminal start abandoned: context canceled");
  EXPECT_EQ(manager->Count(), 0u);
  EXPECT_EQ(log_.Count("Terminal session created"), 0);
  EXPECT_TRUE(manager->CreateSession(base::Context::Background(), "web-1", 0, 0));
  manager->Shutdown();
}

TEST_F(SessionManagerTest, ShellIsSHELLOrBashAndAlwaysSeesOneXtermTERM) {
  ScopedEnv term("TERM", "dumb");
  struct Case {
    std::optional<std::string> shell;
    const char* program;
  };
  const Case cases[] = {{"/bin/sh", "/bin/sh"}, {std::nullopt, "/bin/bash"}, {"", "/bin/bash"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ScopedEnv shell("SHELL", c.shell);
    const std::string id = "env-" + std::to_string(n++);
    auto [session, out] = Open(id, 0, 0);
    ASSERT_NE(session, nullptr);
    const pid_t pid = ShellPid(id, *out);
    std::ifstream exe_name("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmdline;
    std::getline(exe_name, cmdline, '\0');
    EXPECT_EQ(cmdline, c.program);
    Type(id, "echo \"term=$TERM count=$(env | grep -c '^TERM=').\"\n");
    EXPECT_EQ(out->Await(R"((term=\S+ count=\d+)\.)"), "term=xterm-256color count=1");
  }
}

// A secret of the settings (the hotspot passphrase, say) is in the agent's environment but never
// in a shell's; the rest of the environment is.
TEST_F(SessionManagerTest, ShellGetsTheEnvironmentWithoutWhatIsKeptFromChildren) {
  base::KeepFromChildren("CORVANE_TEST_SHELL_SECRET");
  ScopedEnv secret("CORVANE_TEST_SHELL_SECRET", "hunter22");
  ScopedEnv plain("CORVANE_TEST_SHELL_PLAIN", "shown");
  auto [session, out] = Open("kept-env", 0, 0);
  ASSERT_NE(session, nullptr);
  Type("kept-env", "echo \"secret=${CORVANE_TEST_SHELL_SECRET-unset} plain=$CORVANE_TEST_SHELL_PLAIN.\"\n");
  EXPECT_EQ(out->Await(R"((secret=\w+ plain=\w+)\.)"), "secret=unset plain=shown");
}

TEST_F(SessionManagerTest, ProgramThatCannotStartRegistersNothing) {
  ScopedEnv shell("SHELL", "/nonexistent/shell");
  auto session = manager_->CreateSession(base::Context::Background(), "web-1", 0, 0);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().Message(), "fork/exec /nonexistent/shell: No such file or directory");
  EXPECT_TRUE(log_.Has("Failed to start PTY"));
  EXPECT_EQ(manager_->Count(), 0u);
  EXPECT_TRUE(base::Is(manager_->GetSession("web-1").error(), ErrSessionNotFound()));
}

TEST_F(SessionManagerTest, ShellThatExitsIsRemovedAndReaped) {
  auto [session, out] = Open("web-1", 0, 0);
  ASSERT_NE(session, nullptr);
  const pid_t pid = ShellPid("web-1", *out);
  Type("web-1", "echo by''e-now.; exit\n");
  auto end = out->AwaitEnd();
  ASSERT_TRUE(end);
  EXPECT_TRUE(base::Is(*end, ErrEndOfOutput()));
  // What it wrote just before its end is not cut off by the tear-down.
  EXPECT_TRUE(out->Await("bye-now\\."));
  EXPECT_TRUE(Eventually([&] { return manager_->Count() == 0; }));
  // Our own child: it is gone only once reaped.
  EXPECT_TRUE(Eventually([&] { return !std::ifstream("/proc/" + std::to_string(pid) + "/stat"); }));
  EXPECT_TRUE(base::Is(manager_->WriteToSession("web-1", "x").error(), ErrSessionNotFound()));
  EXPECT_TRUE(log_.Has("Terminal process exited"));
}

TEST_F(SessionManagerTest, DeleteKillsTheShellAndTheJobsItStarted) {
  auto [session, out] = Open("web-1", 0, 0);
  ASSERT_NE(session, nullptr);
  const pid_t shell = ShellPid("web-1", *out);
  // A background job (a process group of its own under job control) and one that ignores hang-ups.
  Type("web-1", "sleep 300 & echo bg=$!.\n");
  auto bg = out->Await(R"(bg=(\d+)\.)");
  Type("web-1", "trap '' HUP; (trap '' HUP; exec sleep 301) & echo nohup=$!.\n");
  auto nohup = out->Await(R"(nohup=(\d+)\.)");
  ASSERT_TRUE(bg && nohup);

  ASSERT_TRUE(manager_->DeleteSession("web-1"));
  EXPECT_EQ(manager_->Count(), 0u);
  EXPECT_TRUE(out->AwaitEnd());
  EXPECT_TRUE(Eventually([&] { return !std::ifstream("/proc/" + std::to_string(shell) + "/stat"); }));
  EXPECT_TRUE(Eventually([&] { return Dead(std::stoi(*bg)); }));
  EXPECT_TRUE(Eventually([&] { return Dead(std::stoi(*nohup)); }));
  EXPECT_TRUE(base::Is(manager_->DeleteSession("web-1").error(), ErrSessionNotFound()));
}

TEST_F(SessionManagerTest, IdReusedAtOnceKeepsTheNewShell) {
  auto [first, first_out] = Open("web-1", 0, 0);
  ASSERT_NE(first, nullptr);
  const pid_t old_pid = ShellPid("web-1", *first_out);
  ASSERT_TRUE(manager_->DeleteSession("web-1"));
  auto [second, second_out] = Open("web-1", 0, 0);
  ASSERT_NE(second, nullptr);
  // The old shell's watcher has finished once the old shell is reaped.
  ASSERT_TRUE(Eventually([&] { return !std::ifstream("/proc/" + std::to_string(old_pid) + "/stat"); }));
  EXPECT_TRUE(base::Is(manager_->DeleteSessionIf("web-1", first).error(), ErrSessionNotFound()));
  auto now = manager_->GetSession("web-1");
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, second);
  Type("web-1", "echo alive-$((6*7))\n");
  EXPECT_TRUE(second_out->Await("alive-42"));
}

TEST_F(SessionManagerTest, ControlBytesReachTheShellUnchanged) {
  auto [session, out] = Open("web-1", 0, 0);
  ASSERT_NE(session, nullptr);
  // Raw mode, so the terminal passes Ctrl-C on as a byte; od shows what arrived.
  Type("web-1", "stty raw -echo; echo rea\"\"dy.; head -c 3 | od -An -tx1; stty sane\n");
  ASSERT_TRUE(out->Await("ready\\."));
  Type("web-1", std::string("\x03\x1b\xC3"));
  EXPECT_EQ(out->Await(R"((03 1b c3))"), "03 1b c3");
}

// A program that never reads its input must not hold the writer (the router's listener) for ever:
// the write gives up after kInputTimeout and the session goes.
TEST_F(SessionManagerTest, InputNobodyReadsFailsTheWriteAndEndsTheSession) {
  auto [session, out] = Open("web-1", 0, 0);
  ASSERT_NE(session, nullptr);
  Type("web-1", "stty raw -echo; echo rea\"\"dy.; sleep 300\n");
  ASSERT_TRUE(out->Await("ready\\."));
  const auto started = std::chrono::steady_clock::now();
  auto st = manager_->WriteToSession("web-1", std::string(1 << 20, 'x'));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write: terminal took no input for 10s");
  EXPECT_GE(took, kInputTimeout - 1s);
  EXPECT_TRUE(log_.Has("Failed to write to terminal"));
  EXPECT_EQ(manager_->Count(), 0u);
  EXPECT_TRUE(out->AwaitEnd());
}

TEST_F(SessionManagerTest, CleanupAllAndShutdownEndEveryShell) {
  manager_->CleanupAllSessions();
  EXPECT_EQ(log_.Count("Cleaning up all terminal sessions"), 1);
  EXPECT_EQ(log_.Count("Cleaning up terminal session"), 0);

  auto [a, a_out] = Open("a", 0, 0);
  auto [b, b_out] = Open("b", 0, 0);
  ASSERT_TRUE(a && b);
  const pid_t pa = ShellPid("a", *a_out);
  const pid_t pb = ShellPid("b", *b_out);
  manager_->Shutdown();
  EXPECT_EQ(manager_->Count(), 0u);
  EXPECT_TRUE(a_out->AwaitEnd());
  EXPECT_TRUE(b_out->AwaitEnd());
  // Reaped before Shutdown returned.
  EXPECT_FALSE(std::ifstream("/proc/" + std::to_string(pa) + "/stat"));
  EXPECT_FALSE(std::ifstream("/proc/" + std::to_string(pb) + "/stat"));
  EXPECT_FALSE(manager_->CreateSession(base::Context::Background(), "c", 0, 0));
  EXPECT_FALSE(manager_->StartTask("late", [](const base::Context&) {}));
}

// Processes that leave the shell's session, and its parent, still go with the shell: in the group
// form the registry would use (a cgroup where it can make one, else an environment marker) and in
// the marker form, for every way a shell ends.
class ShellDescendantsTest : public SessionManagerTest {
 protected:
  // Starts, from `id`'s shell, one job in a session of its own (setsid) and one that is moreover
  // orphaned by a double fork; their process ids.
  static std::vector<pid_t> StartEscapees(SessionManager& manager, const std::string& id, Output& out) {
    for (const char* line : {"setsid sh -c 'echo e\"\"1=$$.; exec sleep 1000' &\n",
                             "( (setsid sh -c 'echo e\"\"2=$$.; exec sleep 1001' &) & )\n"}) {
      auto st = manager.WriteToSession(id, line);
      EXPECT_TRUE(st) << st.error().Message();
    }
    std::vector<pid_t> pids;
    for (const char* name : {"e1", "e2"}) {
      if (auto pid = out.Await(std::string(name) + R"(=(\d+)\.)")) pids.push_back(std::stoi(*pid));
    }
    // Each runs its sleep already (so it is not caught half-way in its start).
    for (const pid_t pid : pids) {
      EXPECT_TRUE(Eventually([&] { return Cmdline(pid).starts_with("sleep"); })) << pid;
    }
    return pids;
  }
  static std::string Cmdline(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string first;
    std::getline(in, first, '\0');
    return first;
  }
  static std::string ProcFile(pid_t pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(ShellDescendantsTest, EveryEndOfAShellEndsWhatItStartedInSessionsOfItsOwn) {
  std::string no_cgroup;
  const bool cgroups = ShellGroup::Make(true, &no_cgroup)->GetForm() == ShellGroup::Form::kCgroup;
  if (!cgroups) std::cout << "cgroup form not available here (" << no_cgroup << "): marker form only\n";
  enum class End { kDelete, kExit, kCleanupAll, kShutdown };
  struct Case {
    ShellGroup::Form form;
    End end;
    const char* name;
  };
  const Case cases[] = {
      {ShellGroup::Form::kCgroup, End::kDelete, "cgroup, delete"},
      {ShellGroup::Form::kCgroup, End::kExit, "cgroup, shell exits"},
      {ShellGroup::Form::kCgroup, End::kCleanupAll, "cgroup, cleanup all"},
      {ShellGroup::Form::kCgroup, End::kShutdown, "cgroup, shutdown"},
      {ShellGroup::Form::kMarker, End::kDelete, "marker, delete"},
      {ShellGroup::Form::kMarker, End::kExit, "marker, shell exits"},
      {ShellGroup::Form::kMarker, End::kCleanupAll, "marker, cleanup all"},
      {ShellGroup::Form::kMarker, End::kShutdown, "marker, shutdown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = NewSessionManager(log_.logger(), c.form);
    auto session = manager->CreateSession(base::Context::Background(), "web-1", 0, 0);
    ASSERT_TRUE(session) << session.error().Message();
    Output out((*session)->GetReader());
    auto pids = StartEscapees(*manager, "web-1", out);
    ASSERT_EQ(pids.size(), 2u);
    const bool in_cgroup = c.form == ShellGroup::Form::kCgroup && cgroups;
    for (const pid_t pid : pids) {
      // They are held by the form asked for.
      EXPECT_EQ(ProcFile(pid, "cgroup").find("/corvane-shell-") != std::string::npos, in_cgroup) << pid;
      EXPECT_EQ(ProcFile(pid, "environ").find(std::string(kShellMarkerName) + "=") != std::string::npos,
                !in_cgroup)
          << pid;
    }
    switch (c.end) {
      case End::kDelete:
        ASSERT_TRUE(manager->DeleteSession("web-1"));
        break;
      case End::kExit:
        (void)manager->WriteToSession("web-1", "exit\n");
        break;
      case End::kCleanupAll:
        manager->CleanupAllSessions();
        break;
      case End::kShutdown:
        manager->Shutdown();
        break;
    }
    EXPECT_TRUE(out.AwaitEnd());
    EXPECT_TRUE(Eventually([&] { return manager->Count() == 0; }));
    // Gone, or a zombie left to the system's init (they are not ours to reap).
    for (const pid_t pid : pids) EXPECT_TRUE(Eventually([&] { return Dead(pid); })) << pid;
  }
}

TEST_F(ShellDescendantsTest, EndingOneShellLeavesAnotherShellsProcesses) {
  for (const auto form : {ShellGroup::Form::kCgroup, ShellGroup::Form::kMarker}) {
    SCOPED_TRACE(form == ShellGroup::Form::kCgroup ? "cgroup" : "marker");
    auto manager = NewSessionManager(log_.logger(), form);
    auto a = manager->CreateSession(base::Context::Background(), "a", 0, 0);
    auto b = manager->CreateSession(base::Context::Background(), "b", 0, 0);
    ASSERT_TRUE(a && b);
    Output a_out((*a)->GetReader());
    Output b_out((*b)->GetReader());
    auto a_pids = StartEscapees(*manager, "a", a_out);
    auto b_pids = StartEscapees(*manager, "b", b_out);
    ASSERT_EQ(a_pids.size() + b_pids.size(), 4u);
    ASSERT_TRUE(manager->DeleteSession("a"));
    for (const pid_t pid : a_pids) EXPECT_TRUE(Eventually([&] { return Dead(pid); })) << pid;
    for (const pid_t pid : b_pids) EXPECT_EQ(Cmdline(pid).substr(0, 5), "sleep") << pid;
    manager->Shutdown();
    for (const pid_t pid : b_pids) EXPECT_TRUE(Eventually([&] { return Dead(pid); })) << pid;
  }
}

}  // namespace
}  // namespace corvane::terminal
