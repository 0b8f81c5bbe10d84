#include "application/providers/terminal_provider.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "domain/terminal/session_manager.h"
#include "infrastructure/di/container.h"
#include "infrastructure/di/keys.h"
#include "support/log_capture.h"

namespace corvane::providers {
namespace {

using namespace std::chrono_literals;

// The shell's own process id, read from its output.
pid_t ShellPid(terminal::SessionManager& registry, const std::string& id, terminal::Session& session) {
  EXPECT_TRUE(registry.WriteToSession(id, "echo p\"\"id=$$.\n"));
  std::string out;
  std::array<char, 4096> buf{};
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto n = session.GetReader()->Read(buf);
    if (!n) break;
    out.append(buf.data(), *n);
    if (auto at = out.find("pid="); at != std::string::npos) {
      if (auto end = out.find('.', at); end != std::string::npos && end > at + 4) {
        return std::stoi(out.substr(at + 4, end - at - 4));
      }
    }
  }
  ADD_FAILURE() << "no pid in: " << out;
  return -1;
}

bool Reaped(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::ifstream("/proc/" + std::to_string(pid) + "/stat")) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(TerminalProvider, PublishesOneRegistryAndEndsItsShellsAtLogoutAndShutdown) {
  ::setenv("SHELL", "/bin/sh", 1);
  testing::CapturedLog log;
  auto container = di::NewContainer(log.logger());
  TerminalProvider provider(log.logger());
  EXPECT_EQ(provider.TypeName(), "TerminalProvider");
  provider.Register(*container);
  // The hooks end shells of a registry that exists; they make none.
  ASSERT_TRUE(container->ExecuteHooks("auth.logout"));
  EXPECT_FALSE(container->GetAll().contains(di::kTerminalSessionManager.name));
  ASSERT_TRUE(container->Boot());
  provider.Boot(base::Context::Background(), *container);
  EXPECT_TRUE(log.Has("Registering terminal services"));
  EXPECT_TRUE(log.Has("Terminal services registered"));
  EXPECT_TRUE(log.Has("Booting terminal services"));

  auto first = container->Get(di::kTerminalSessionManager);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_NE(std::dynamic_pointer_cast<terminal::DefaultSessionManager>(*first), nullptr);
  auto second = container->Get(di::kTerminalSessionManager);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  auto& registry = **first;

  auto a = registry.CreateSession(base::Context::Background(), "web-1", 0, 0);
  ASSERT_TRUE(a) << a.error().Message();
  const pid_t pa = ShellPid(registry, "web-1", **a);
  ASSERT_TRUE(container->ExecuteHooks("auth.logout"));
  EXPECT_TRUE(base::Is(registry.GetSession("web-1").error(), terminal::ErrSessionNotFound()));
  EXPECT_TRUE(Reaped(pa));

  auto b = registry.CreateSession(base::Context::Background(), "web-1", 0, 0);
  ASSERT_TRUE(b) << b.error().Message();
  const pid_t pb = ShellPid(registry, "web-1", **b);
  ASSERT_TRUE(container->Shutdown());
  EXPECT_FALSE(std::ifstream("/proc/" + std::to_string(pb) + "/stat"))
      << "reaped by the time Shutdown returns";
  EXPECT_FALSE(registry.CreateSession(base::Context::Background(), "web-2", 0, 0));
}

}  // namespace
}  // namespace corvane::providers
