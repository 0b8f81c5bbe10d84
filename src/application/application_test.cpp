#include "application/application.h"
#include "application/providers/providers.h"
#include "infrastructure/di/keys.h"
#include "support/notify_socket.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace corvane::application {
namespace {

using namespace std::chrono_literals;

// Collects every line; also copies it to standard error so death tests can match it.
class Capture : public logging::Output {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
    [[maybe_unused]] auto n = write(2, line.data(), line.size());
    return base::Ok();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  int Count(const std::string& s) {
    auto t = Text();
    int n = 0;
    for (auto p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A provider whose hooks the test chooses.
class TestProvider : public di::ServiceProvider {
 public:
  std::function<void(di::Container&)> on_register;
  void Register(di::Container& c) override {
    if (on_register) on_register(c);
  }
  void Boot(const base::Context& ctx, di::Container&) override {
    booted_ctx = ctx;
    if (on_boot) on_boot();
  }
  std::function<void()> on_boot;
  std::string TypeName() const override { return "TestProvider"; }
  std::optional<base::Context> booted_ctx;
};

class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<Capture>();
    logging::LoggerOptions o;
    o.level = logging::Level::kTrace;
    o.outputs = {capture_};
    logger_ = logging::Logger(std::make_shared<logging::LoggerCore>(o));
    // The agent's providers open the store and keyring under these directories: a home of the
    // test's own, never the user's.
    config::XdgBaseDirs xdg;
    xdg.home = home_.Path();
    xdg.config_home = home_.File(".config");
    xdg.data_home = home_.File(".local/share");
    xdg.state_home = home_.File(".local/state");
    xdg.cache_home = home_.File(".cache");
    xdg.runtime_dir = home_.File("run");
    xdg.config_dirs = {home_.File("etc/xdg")};
    xdg.data_dirs = {home_.File("usr/share")};
    config_ = std::make_shared<config::Config>(config::newConfig("1.1.0", xdg));
  }

  std::unique_ptr<Application> Make(std::shared_ptr<TestProvider> extra,
                                    std::chrono::milliseconds timeout = 10s,
                                    base::ServiceNotifier notifier = {}, base::Liveness* loops = nullptr) {
    ApplicationOptions opts;
    opts.shutdown_timeout = timeout;
    opts.notifier = std::move(notifier);
    opts.loops = loops;
    opts.make_providers = [extra](const logging::Logger& l, std::shared_ptr<config::Config> c) {
      std::vector<std::shared_ptr<di::ServiceProvider>> p = providers::MakeAgentProviders(l, c);
      p.push_back(extra);
      return p;
    };
    return NewAgentApplication(logger_, config_, nullptr, opts);
  }

  // Sends `sigs` to this process once the application runs (its signal watcher is installed).
  std::thread SignalWhenRunning(Application&, std::vector<int> sigs, std::chrono::milliseconds gap = 0ms) {
    return std::thread([capture = capture_, sigs, gap] {
      while (capture->Text().find("Application is now running") == std::string::npos) {
        std::this_thread::sleep_for(1ms);
      }
      for (int s : sigs) {
        kill(getpid(), s);
        std::this_thread::sleep_for(gap);
      }
    });
  }

  corvane::testing::TempDir home_;
  std::shared_ptr<Capture> capture_;
  logging::Logger logger_;
  std::shared_ptr<config::Config> config_;
};

TEST_F(ApplicationTest, StartsAndStopsOnSignalInOrder) {
  auto extra = std::make_shared<TestProvider>();
  std::vector<std::string> order;
  extra->on_register = [&](di::Container& c) {
    for (const char* ev : {"app.starting", "app.running", "app.stopping", "app.shutdown"}) {
      EXPECT_TRUE(c.RegisterHook(ev, [&order, ev](di::Container&) {
        order.push_back(ev);
        return base::Ok();
      }));
    }
    EXPECT_TRUE(c.RegisterShutdownHook([&order](di::Container&) {
      order.push_back("shutting_down");
      return base::Ok();
    }));
  };
  auto app = Make(extra);
  ASSERT_TRUE(app->Initialize());
  EXPECT_EQ(capture_->Count("Application initialized"), 2);
  EXPECT_TRUE(app->GetContainer()->Has(di::kConfig));
  ASSERT_TRUE(extra->booted_ctx.has_value());
  EXPECT_FALSE(extra->booted_ctx->Done());

  auto t = SignalWhenRunning(*app, {SIGTERM});
  ASSERT_TRUE(app->Run());
  t.join();
  EXPECT_TRUE(extra->booted_ctx->Done());  // the first signal cancels the application scope
  EXPECT_EQ(order, (std::vector<std::string>{"app.starting", "app.running", "app.stopping", "shutting_down",
                                             "app.shutdown"}));
  EXPECT_EQ(app->GetContainer()->GetPhase(), di::LifecyclePhase::kStopped);
  auto log = capture_->Text();
  EXPECT_NE(log.find("Received signal: terminated"), std::string::npos);
  EXPECT_NE(log.find("Shutdown complete"), std::string::npos);
}

// A stop asked for while the agent still starts (its cloud link may already be up) is the same
// clean stop once it runs, not the default death by the signal.
TEST_F(ApplicationTest, ASignalDuringStartUpStopsCleanlyOnceRunning) {
  auto extra = std::make_shared<TestProvider>();
  extra->on_boot = [] { kill(getpid(), SIGTERM); };
  auto app = Make(extra);
  ASSERT_TRUE(app->Initialize());
  ASSERT_TRUE(app->Run());
  EXPECT_TRUE(extra->booted_ctx->Done());
  auto log = capture_->Text();
  EXPECT_NE(log.find("Received signal: terminated"), std::string::npos);
  EXPECT_NE(log.find("Shutdown complete"), std::string::npos);
  EXPECT_EQ(app->GetContainer()->GetPhase(), di::LifecyclePhase::kStopped);
}

// Under systemd (Type=notify, WatchdogSec=): READY=1 once running, WATCHDOG=1 every half interval
// while it runs, STOPPING=1 at the stop; a hangup stops the agent like SIGTERM, with status 0, and
// the watchdog ends with the stop.
TEST_F(ApplicationTest, NotifiesTheServiceManagerAndStopsCleanlyOnHangup) {
  testing::NotifySocket manager;
  auto app = Make(std::make_shared<TestProvider>(), 10s, base::ServiceNotifier(manager.Path(), 100ms));
  ASSERT_TRUE(app->Initialize());
  bool ready = false, running_before_ready = false, stopping = false;
  int pings = 0;
  std::thread systemd([&] {
    ready = manager.AwaitState("READY=1");
    running_before_ready = capture_->Text().find("Application is now running") != std::string::npos;
    while (pings < 3 && manager.AwaitState("WATCHDOG=1")) ++pings;
    kill(getpid(), SIGHUP);
    stopping = manager.AwaitState("STOPPING=1");
  });
  ASSERT_TRUE(app->Run());
  systemd.join();
  EXPECT_TRUE(ready);
  EXPECT_TRUE(running_before_ready);
  EXPECT_EQ(pings, 3);
  EXPECT_TRUE(stopping);
  auto log = capture_->Text();
  EXPECT_NE(log.find("Received signal: hangup"), std::string::npos);
  EXPECT_NE(log.find("Shutdown complete"), std::string::npos);
  EXPECT_EQ(app->GetContainer()->GetPhase(), di::LifecyclePhase::kStopped);
  // Once stopped, no more pings: what was sent before the stop ended is drained first.
  while (manager.Receive(50ms)) {
  }
  EXPECT_EQ(manager.Receive(300ms), std::nullopt);
}

// A serving loop silent past its bound stops the watchdog's feeding (and says so) until it beats
// again.
TEST_F(ApplicationTest, AHungServingLoopStopsTheWatchdogsFeeding) {
  testing::NotifySocket manager;
  base::Liveness loops;
  auto loop = loops.Register("stuck loop", 300ms);
  auto app =
      Make(std::make_shared<TestProvider>(), 10s, base::ServiceNotifier(manager.Path(), 100ms), &loops);
  ASSERT_TRUE(app->Initialize());
  bool fed_first = false, hung = false, unfed_while_hung = false, fed_again = false;
  std::thread systemd([&] {
    fed_first = manager.AwaitState("READY=1") && manager.AwaitState("WATCHDOG=1");
    hung = corvane::testing::WaitUntil(
        [&] { return capture_->Text().find("Serving loop hung") != std::string::npos; }, 30s);
    while (manager.Receive(std::chrono::milliseconds(1))) {
    }  // what was sent before
    unfed_while_hung = manager.Receive(300ms) == std::nullopt;
    loop->Beat();
    fed_again = manager.AwaitState("WATCHDOG=1");
    kill(getpid(), SIGTERM);
  });
  ASSERT_TRUE(app->Run());
  systemd.join();
  EXPECT_TRUE(fed_first);
  EXPECT_TRUE(hung);
  EXPECT_TRUE(unfed_while_hung);
  EXPECT_TRUE(fed_again);
  const auto log = capture_->Text();
  EXPECT_NE(log.find("stuck loop"), std::string::npos);
  EXPECT_NE(log.find("Serving loops alive again"), std::string::npos);
}

TEST_F(ApplicationTest, FailingStoppingHookSkipsLaterOnesButShutdownRuns) {
  auto extra = std::make_shared<TestProvider>();
  bool later_ran = false, shutdown_ran = false;
  extra->on_register = [&](di::Container& c) {
    EXPECT_TRUE(c.RegisterHook("app.stopping",
                               [](di::Container&) { return base::Status(base::Fail("http stop failed")); }));
    EXPECT_TRUE(c.RegisterHook("app.stopping", [&](di::Container&) {
      later_ran = true;
      return base::Ok();
    }));
    EXPECT_TRUE(c.RegisterShutdownHook([&](di::Container&) {
      shutdown_ran = true;
      return base::Ok();
    }));
  };
  auto app = Make(extra);
  ASSERT_TRUE(app->Initialize());
  auto t = SignalWhenRunning(*app, {SIGINT});
  ASSERT_TRUE(app->Run());
  t.join();
  EXPECT_FALSE(later_ran);
  EXPECT_TRUE(shutdown_ran);
  EXPECT_NE(capture_->Text().find(
                "Error executing stopping hook: hook error for event app.stopping: http stop failed"),
            std::string::npos);
}

TEST_F(ApplicationTest, FailedInitializeLeavesRunRefusing) {
  auto extra = std::make_shared<TestProvider>();
  extra->on_register = [](di::Container& c) {
    EXPECT_TRUE(c.RegisterBootHook([](di::Container&) { return base::Status(base::Fail("no disk")); }));
  };
  auto app = Make(extra);
  auto st = app->Initialize();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "failed to boot container: error executing boot hooks: phase hook error for booting: no disk");
  auto run = app->Run();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Message(), "container is not ready (current phase: booting)");
}

TEST_F(ApplicationTest, FailingReadyHookFailsInitialize) {
  auto extra = std::make_shared<TestProvider>();
  extra->on_register = [](di::Container& c) {
    EXPECT_TRUE(c.RegisterReadyHook([](di::Container&) { return base::Status(base::Fail("link refused")); }));
  };
  auto app = Make(extra);
  auto st = app->Initialize();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "failed to mark container ready: error executing ready hooks: phase hook error for ready: link "
            "refused");
}

using ApplicationDeathTest = ApplicationTest;

TEST_F(ApplicationDeathTest, SecondSignalForcesExit) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        auto extra = std::make_shared<TestProvider>();
        extra->on_register = [](di::Container& c) {
          EXPECT_TRUE(c.RegisterHook("app.stopping", [](di::Container&) {
            std::this_thread::sleep_for(5s);
            return base::Ok();
          }));
        };
        auto app = Make(extra);
        if (!app->Initialize()) std::_Exit(3);
        auto t = SignalWhenRunning(*app, {SIGINT, SIGINT}, 100ms);
        t.detach();
        (void)app->Run();
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(1), "Forcing shutdown\\.\\.\\.");
}

TEST_F(ApplicationDeathTest, SlowStopIsEndedAtTheTimeLimit) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        auto extra = std::make_shared<TestProvider>();
        extra->on_register = [](di::Container& c) {
          EXPECT_TRUE(c.RegisterShutdownHook([](di::Container&) {
            std::this_thread::sleep_for(5s);
            return base::Ok();
          }));
        };
        auto app = Make(extra, 200ms);
        if (!app->Initialize()) std::_Exit(3);
        auto t = SignalWhenRunning(*app, {SIGTERM});
        t.detach();
        (void)app->Run();
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(1), "Shutdown timeout reached\\. Forcing exit\\.");
}

}  // namespace
}  // namespace corvane::application
