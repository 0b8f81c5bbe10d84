#include "base/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

// A process that is gone: no /proc entry (a zombie still has one).
bool Gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

struct RunCase {
  const char* name;
  std::string program;
  std::vector<std::string> args;
  bool started;
  std::string error;  // text of the start error, or of ExitStatus::Check
  std::size_t output_size;
};

TEST(ChildProcess, RunTable) {
  corvane::testing::TempDir dir;
  const std::string not_executable = dir.path() + "/plain";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  const std::vector<RunCase> cases = {
      {"missing",
       "corvane-no-such-program",
       {},
       false,
       "exec: \"corvane-no-such-program\": executable file not found in $PATH",
       0},
      {"not executable", not_executable, {}, false, "fork/exec " + not_executable + ": Permission denied", 0},
      {"exit 3", "sh", {"-c", "exit 3"}, true, "exit status 3", 0},
      {"killed by a signal", "sh", {"-c", "kill -9 $$"}, true, "signal: Killed", 0},
      {"10 MB on stdout", "head", {"-c", "10485760", "/dev/zero"}, true, "", 10485760},
      {"stderr joins stdout", "sh", {"-c", "echo out; echo err >&2"}, true, "", 8},
      {"no shell: the argument stays one", "echo", {"a; touch " + dir.path() + "/owned"}, true, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunProgram(Context::Background(), c.program, c.args);
    ASSERT_EQ(r.has_value(), c.started) << (r ? "" : r.error().Message());
    if (!c.started) {
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_TRUE(r.error().Is(ErrProgramNotStarted()));
      EXPECT_FALSE(r.error().Is(ErrProgramFailed()));
      continue;
    }
    auto checked = r->status.Check();
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value());
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().Message(), c.error);
      EXPECT_TRUE(checked.error().Is(ErrProgramFailed()));
    }
    if (c.output_size != 0) {
      EXPECT_EQ(r->output.size(), c.output_size);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/owned"));
  auto echoed = RunProgram(Context::Background(), "echo", {"a; b", "$HOME"});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->output, "a; b $HOME\n");
}

// Names registered with KeepFromChildren leave a child's environment whole: only the exact name,
// whatever its value, and the rest stays in its order.
TEST(ChildEnvironment, DropsExactlyTheKeptNames) {
  KeepFromChildren("CORVANE_TEST_KEPT");
  KeepFromChildren("CORVANE_TEST_KEPT");  // twice is once
  std::string entries[] = {
      "PATH=/bin",          "CORVANE_TEST_KEPT=secret", "CORVANE_TEST_KEPT_NOT=a", "CORVANE_TEST_KEP=b",
      "CORVANE_TEST_KEPT=", "CORVANE_TEST_KEPT",        "X=CORVANE_TEST_KEPT=c"};
  std::vector<char*> env;
  for (auto& e : entries) env.push_back(e.data());
  env.push_back(nullptr);
  EXPECT_EQ(ChildEnvironment(env.data()),
            (std::vector<std::string>{"PATH=/bin", "CORVANE_TEST_KEPT_NOT=a", "CORVANE_TEST_KEP=b",
                                      "X=CORVANE_TEST_KEPT=c"}));
  EXPECT_TRUE(ChildEnvironment(nullptr).empty());
}

// A started program gets the process environment without the kept names.
TEST(ChildProcess, ChildrenDoNotGetWhatIsKeptFromThem) {
  KeepFromChildren("CORVANE_TEST_CHILD_SECRET");
  ::setenv("CORVANE_TEST_CHILD_SECRET", "hunter22", 1);
  ::setenv("CORVANE_TEST_CHILD_PLAIN", "shown", 1);
  auto r = RunProgram(Context::Background(), "env", {});
  ::unsetenv("CORVANE_TEST_CHILD_SECRET");
  ::unsetenv("CORVANE_TEST_CHILD_PLAIN");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output.find("CORVANE_TEST_CHILD_SECRET"), std::string::npos) << r->output;
  EXPECT_NE(r->output.find("\nCORVANE_TEST_CHILD_PLAIN=shown\n"), std::string::npos) << r->output;
}

// Core dumps off is a soft limit of 0 that children inherit; on gives them the hard limit or more.
TEST(CoreDumps, OffAndOnReachChildren) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &saved), 0);
  auto child_limit = [] {
    auto r = RunProgram(Context::Background(), "sh", {"-c", "ulimit -c"});
    return r ? r->output : std::string("not started");
  };
  ASSERT_TRUE(SetCoreDumps(false));
  EXPECT_EQ(child_limit(), "0\n");
  rlimit off{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &off), 0);
  EXPECT_EQ(off.rlim_max, saved.rlim_max);  // the hard limit stays
  ASSERT_TRUE(SetCoreDumps(true));
  rlimit on{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &on), 0);
  EXPECT_EQ(on.rlim_cur, on.rlim_max);
  EXPECT_GE(on.rlim_max, saved.rlim_max);
  if (on.rlim_cur == RLIM_INFINITY) {
    EXPECT_EQ(child_limit(), "unlimited\n");
  }
  ::setrlimit(RLIMIT_CORE, &saved);
}

TEST(ChildProcess, CancelKillsEvenWhenTermIsIgnoredAndLeavesNoZombie) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto child =
      ChildProcess::Start(ctx, {"sh", {"-c", "trap '' TERM; echo ready; exec sleep 30"}, ChildOutput::kPipe});
  ASSERT_TRUE(child) << child.error().Message();
  const pid_t pid = (*child)->Pid();
  char ready[6] = {};
  ASSERT_EQ(::read((*child)->StdoutFd(), ready, sizeof ready), 6);
  (*child)->Signal(SIGTERM);
  EXPECT_FALSE((*child)->WaitFor(200ms));
  cancel();
  auto st = (*child)->WaitFor(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(Gone(pid));
  // Collected once: later waits answer from the record, and a late kill reaches nobody.
  EXPECT_EQ((*child)->Wait().signal, SIGKILL);
  (*child)->Kill();
}

TEST(ChildProcess, ScopeEndedBeforeStartKillsAtOnce) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto r = RunProgram(ctx, "sleep", {"30"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.signal, SIGKILL);
}

TEST(ChildProcess, DestructorKillsAndReaps) {
  pid_t pid = 0;
  {
    auto child = ChildProcess::Start(Context::Background(), {"sleep", {"30"}});
    ASSERT_TRUE(child);
    pid = (*child)->Pid();
    EXPECT_FALSE(Gone(pid));
  }
  EXPECT_TRUE(Gone(pid));
}

TEST(ChildProcess, ConcurrentWaitersShareOneCollection) {
  auto child = ChildProcess::Start(Context::Background(), {"sh", {"-c", "sleep 0.2; exit 7"}});
  ASSERT_TRUE(child);
  std::vector<int> codes(4, -2);
  std::vector<std::thread> waiters;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    waiters.emplace_back([&, i] { codes[i] = (*child)->Wait().code; });
  }
  for (auto& t : waiters) t.join();
  for (int c : codes) EXPECT_EQ(c, 7);
}

TEST(ChildProcess, PipedOutputIsReadable) {
  auto child = ChildProcess::Start(Context::Background(), {"printf", {"abc"}, ChildOutput::kPipe});
  ASSERT_TRUE(child);
  std::string out;
  char buf[16];
  ssize_t n;
  while ((n = ::read((*child)->StdoutFd(), buf, sizeof buf)) > 0)
    out.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(out, "abc");
  EXPECT_TRUE((*child)->Wait().Success());
}

TEST(ChildProcess, RunProgramCheckedSeparatesTheTwoFailures) {
  auto missing = RunProgramChecked(Context::Background(), "corvane-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrProgramNotStarted()));
  auto failed = RunProgramChecked(Context::Background(), "false", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "exit status 1");
  EXPECT_TRUE(failed.error().Is(ErrProgramFailed()));
  EXPECT_TRUE(RunProgramChecked(Context::Background(), "true", {}));
}

TEST(ChildProcess, ChildGetsOnlyItsStandardDescriptors) {
  // Neither close-on-exec nor among the three: a descriptor the process inherited or opened
  // without the flag.
  const int stray = ::fcntl(STDERR_FILENO, F_DUPFD, 100);
  ASSERT_GE(stray, 100);
  for (const bool with_error : {false, true}) {
    auto r = RunProgram(Context::Background(), "ls", {"/proc/self/fd"}, {true, with_error});
    ASSERT_TRUE(r) << r.error().Message();
    std::istringstream fds(r->output);
    std::vector<int> seen;
    for (int fd; fds >> fd;) seen.push_back(fd);
    // 0-2, and the folder ls reads.
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3})) << r->output;
  }
  ::close(stray);
}

// The state letter of /proc/PID/stat, or 0 when the process is gone.
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

TEST(ChildProcess, ChildOutlivesTheThreadThatStartedItButNotTheProcess) {
  // Started from a thread that ends at once, the child runs on.
  std::unique_ptr<ChildProcess> child;
  std::thread([&] {
    auto c = ChildProcess::Start(Context::Background(), {"sleep", {"30"}});
    if (c) child = std::move(*c);
  }).join();
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->WaitFor(300ms));

  // A process that started one and is killed takes it along.
  int pid_pipe[2];
  ASSERT_EQ(::pipe(pid_pipe), 0);
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    auto c = ChildProcess::Start(Context::Background(), {"sleep", {"30"}});
    const pid_t p = c ? (*c)->Pid() : -1;
    if (::write(pid_pipe[1], &p, sizeof p) != sizeof p) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(pid_pipe[1]);
  pid_t orphan = -1;
  ASSERT_EQ(::read(pid_pipe[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
  ::close(pid_pipe[0]);
  ASSERT_GT(orphan, 0);
  ::kill(helper, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  // Whoever adopts it may be slow to collect it: a zombie counts as ended.
  EXPECT_TRUE(corvane::testing::WaitUntil([&] {
    const char state = ProcessState(orphan);
    return state == 0 || state == 'Z';
  })) << "sleep "
      << orphan << " outlived the process that started it";
  child->Kill();
  EXPECT_EQ(child->Wait().signal, SIGKILL);
}

}  // namespace
}  // namespace corvane::base
