#include "domain/terminal/shell_group.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "domain/terminal/pty.h"

namespace corvane::terminal {
namespace {

using namespace std::chrono_literals;

// A `sleep 1000` child with exactly `env`, which first joins the cgroup of `join_fd` (when >= 0).
pid_t StartSleep(std::vector<std::string> env, int join_fd = -1) {
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char sleep_name[] = "sleep";
  char count[] = "1000";
  char* argv[] = {sleep_name, count, nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (join_fd >= 0 && ::write(join_fd, "0", 1) != 1) ::_exit(126);
    ::execve("/bin/sleep", argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

bool Eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Our child ends by SIGKILL (waiting a while), and is collected here.
bool Killed(pid_t pid) {
  int status = 0;
  if (!Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

bool StillRuns(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

// The child runs sleep (its environment is the one it was given).
bool RunsSleep(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string first;
  std::getline(in, first, '\0');
  return first == "sleep";
}

TEST(ShellGroup, CgroupEndKillsItsProcessesAndRemovesItWithTheCgroupsMadeBelowIt) {
  std::string why;
  auto group = ShellGroup::Make(true, &why);
  if (group->GetForm() != ShellGroup::Form::kCgroup) GTEST_SKIP() << "no cgroup here: " << why;
  EXPECT_EQ(why, "");
  EXPECT_EQ(group->MarkerEntry(), "");
  const pid_t a = StartSleep({}, group->JoinFd());
  const pid_t b = StartSleep({}, group->JoinFd());
  for (const pid_t pid : {a, b}) ASSERT_TRUE(Eventually([&] { return RunsSleep(pid); })) << pid;
  EXPECT_TRUE(group->Populated());
  ASSERT_EQ(::mkdir((group->Path() + "/inner").c_str(), 0755), 0);
  EXPECT_TRUE(group->End());
  EXPECT_TRUE(Killed(a));
  EXPECT_TRUE(Killed(b));
  EXPECT_FALSE(group->Populated());
  struct stat st {};
  EXPECT_NE(::stat(group->Path().c_str(), &st), 0);
}

TEST(ShellGroup, KillingOneByOneReachesEveryListedProcessAndNoOther) {
  auto group = ShellGroup::Make(true);
  if (group->GetForm() != ShellGroup::Form::kCgroup) GTEST_SKIP() << "no cgroup here";
  const pid_t member = StartSleep({}, group->JoinFd());
  const pid_t other = StartSleep({});
  for (const pid_t pid : {member, other}) ASSERT_TRUE(Eventually([&] { return RunsSleep(pid); })) << pid;
  group->KillEachListed();
  EXPECT_TRUE(Killed(member));
  EXPECT_TRUE(StillRuns(other));
  EXPECT_FALSE(group->Populated());
  ::kill(other, SIGKILL);
  EXPECT_TRUE(Killed(other));
  EXPECT_TRUE(group->End());
}

TEST(ShellGroup, ShellThatCannotJoinItsCgroupDoesNotStart) {
  auto group = ShellGroup::Make(true);
  if (group->GetForm() != ShellGroup::Form::kCgroup) GTEST_SKIP() << "no cgroup here";
  const std::string path = group->Path();
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  auto started = StartShell("/bin/sh", {}, 80, 24, std::move(group));
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().Message().starts_with("fork/exec /bin/sh: join " + path + ": "))
      << started.error().Message();
}

TEST(ShellGroup, MarkerEndKillsExactlyTheProcessesWhoseEnvironmentHoldsTheMarker) {
  auto group = ShellGroup::Make(false);
  ASSERT_EQ(group->GetForm(), ShellGroup::Form::kMarker);
  EXPECT_EQ(group->JoinFd(), -1);
  const std::string marker = group->MarkerEntry();
  ASSERT_TRUE(marker.starts_with(std::string(kShellMarkerName) + "=")) << marker;
  EXPECT_EQ(marker.size(), std::string(kShellMarkerName).size() + 1 + 32);
  struct Case {
    std::vector<std::string> env;
    bool member;
  };
  const Case cases[] = {
      {{marker}, true},
      {{"A=1", marker, "TERM=xterm-256color"}, true},
      {{marker + "0"}, false},
      {{"X" + marker}, false},
      {{"A=" + marker}, false},
      {{ShellGroup::Make(false)->MarkerEntry()}, false},
      {{}, false},
  };
  std::vector<pid_t> pids;
  for (const Case& c : cases) pids.push_back(StartSleep(c.env));
  for (const pid_t pid : pids) ASSERT_TRUE(Eventually([&] { return RunsSleep(pid); })) << pid;
  EXPECT_TRUE(group->Populated());
  EXPECT_TRUE(group->End());
  EXPECT_FALSE(group->Populated());
  for (std::size_t i = 0; i < pids.size(); ++i) {
    SCOPED_TRACE(i);
    if (cases[i].member) {
      EXPECT_TRUE(Killed(pids[i]));
    } else {
      EXPECT_TRUE(StillRuns(pids[i]));
      ::kill(pids[i], SIGKILL);
      EXPECT_TRUE(Killed(pids[i]));
    }
  }
}

}  // namespace
}  // namespace corvane::terminal
