#include "base/process_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "base/child_process.h"
#include "support/temp_dir.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

class ProcessLockTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.File("agent.lock"); }

  // True when a fresh Acquire is refused because someone holds the lock.
  bool Held() const {
    auto other = ProcessLock::Acquire(Path());
    if (other) return false;
    EXPECT_TRUE(Is(other.error(), ErrLockHeld())) << other.error().Message();
    return true;
  }

  corvane::testing::TempDir dir_;
};

TEST_F(ProcessLockTest, OneHolderAtATimeUntilItEnds) {
  std::optional<ProcessLock> lock;
  {
    auto first = ProcessLock::Acquire(Path());
    ASSERT_TRUE(first) << first.error().Message();
    lock.emplace(std::move(*first));  // the moved-from lock gives nothing up
  }
  EXPECT_EQ(lock->Path(), Path());
  EXPECT_EQ(corvane::testing::FileMode(Path()), 0600u);

  auto second = ProcessLock::Acquire(Path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrLockHeld()));
  EXPECT_NE(second.error().Message().find(Path()), std::string::npos) << second.error().Message();

  lock.reset();
  auto again = ProcessLock::Acquire(Path());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(Held());

  // Assigning over a lock lets the old one go.
  auto elsewhere = ProcessLock::Acquire(dir_.File("other.lock"));
  ASSERT_TRUE(elsewhere);
  *again = std::move(*elsewhere);
  EXPECT_FALSE(Held());
}

TEST_F(ProcessLockTest, AFileThatCannotBeOpenedIsNotReportedAsHeld) {
  auto lock = ProcessLock::Acquire(dir_.File("missing/agent.lock"));
  ASSERT_FALSE(lock);
  EXPECT_FALSE(Is(lock.error(), ErrLockHeld()));
  EXPECT_NE(lock.error().Message().find("missing/agent.lock"), std::string::npos) << lock.error().Message();
}

// A child started while the lock is held does not keep it once its parent lets go.
TEST_F(ProcessLockTest, ChildrenDoNotInheritIt) {
  std::unique_ptr<ChildProcess> child;
  {
    auto lock = ProcessLock::Acquire(Path());
    ASSERT_TRUE(lock) << lock.error().Message();
    auto started = ChildProcess::Start(Context::Background(), {"sleep", {"600"}});
    ASSERT_TRUE(started) << started.error().Message();
    child = std::move(*started);
  }
  EXPECT_FALSE(child->Reaped());
  EXPECT_FALSE(Held());
}

// A holder killed outright leaves no stale lock behind.
TEST_F(ProcessLockTest, AKilledHolderReleasesIt) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    auto lock = ProcessLock::Acquire(Path());
    const char b = lock ? 1 : 0;
    if (::write(ready[1], &b, 1) != 1 || !lock) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(b, 1);
  EXPECT_TRUE(Held());

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  auto lock = ProcessLock::Acquire(Path());
  EXPECT_TRUE(lock) << lock.error().Message();
}

}  // namespace
}  // namespace corvane::base
