// The service manager with recording services: order, skips, failures, scopes and the operation lock.
#include "application/services/service_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "infrastructure/websocket/test_support.h"

namespace corvane::services {
namespace {

using namespace std::chrono_literals;
using websocket::testing::CaptureHook;

// What every recording service saw, in order: "start:<name>", "stop:<name>".
class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

class RecordingService : public ManagedService {
 public:
  RecordingService(std::string name, std::vector<std::string> deps, std::shared_ptr<Journal> journal)
      : name_(std::move(name)), deps_(std::move(deps)), journal_(std::move(journal)) {}

  std::vector<std::string> Dependencies() const override { return deps_; }
  base::Status HealthCheck() const override { return base::Ok(); }
  std::string Name() const override { return name_; }
  base::Status Start(const base::Context& ctx, di::Container&) override {
    journal_->Add("start:" + name_);
    {
      std::lock_guard lock(mu_);
      last_ctx_ = ctx;
    }
    if (start_gate_) start_gate_->wait();
    if (fail_start_) return base::Fail("boom");
    return base::Ok();
  }
  base::Status Stop() override {
    journal_->Add("stop:" + name_);
    if (fail_stop_) return base::Fail("stuck");
    return base::Ok();
  }
  base::Context LastContext() const {
    std::lock_guard lock(mu_);
    return last_ctx_;
  }

  bool fail_start_ = false;
  bool fail_stop_ = false;
  std::shared_future<void>* start_gate_ = nullptr;

 private:
  std::string name_;
  std::vector<std::string> deps_;
  std::shared_ptr<Journal> journal_;
  mutable std::mutex mu_;
  base::Context last_ctx_ = base::Context::Background();
};

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    container_ =
        di::NewContainer(logging::Logger(std::make_shared<logging::LoggerCore>(logging::LoggerOptions{})));
    manager_ = NewServiceManager(websocket::testing::CaptureLogger(log_), *container_);
  }
  std::shared_ptr<RecordingService> Add(const std::string& name, std::vector<std::string> deps = {}) {
    auto s = std::make_shared<RecordingService>(name, std::move(deps), journal_);
    EXPECT_TRUE(manager_->Register(s));
    return s;
  }
  // The agent's three services, registered out of order.
  void AddAgentSet() {
    router_ = Add("message_router", {"message_client"});
    ws_ = Add("websocket");
    client_ = Add("message_client", {"websocket"});
  }
  std::vector<std::string> States() {
    std::vector<std::string> out;
    for (const char* n : {"websocket", "message_client", "message_router"}) {
      out.push_back(ServiceStateText(manager_->GetServiceState(n)));
    }
    return out;
  }

  std::shared_ptr<CaptureHook> log_ = std::make_shared<CaptureHook>();
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::shared_ptr<di::Container> container_;
  std::shared_ptr<ServiceManager> manager_;
  std::shared_ptr<RecordingService> ws_, client_, router_;
};

TEST(ServiceStateTest, Texts) {
  EXPECT_EQ(ServiceStateText(ServiceState::kRegistered), "registered");
  EXPECT_EQ(ServiceStateText(ServiceState::kStarting), "starting");
  EXPECT_EQ(ServiceStateText(ServiceState::kRunning), "running");
  EXPECT_EQ(ServiceStateText(ServiceState::kStopping), "stopping");
  EXPECT_EQ(ServiceStateText(ServiceState::kStopped), "stopped");
  EXPECT_EQ(ServiceStateText(ServiceState::kError), "error");
  EXPECT_EQ(ServiceStateText(static_cast<ServiceState>(9)), "unknown");
}

TEST_F(ServiceManagerTest, StartsInDependencyOrderAndStopsInReverse) {
  AddAgentSet();
  ASSERT_TRUE(manager_->StartAll());
  EXPECT_EQ(States(), (std::vector<std::string>{"running", "running", "running"}));
  ASSERT_TRUE(manager_->StartAll());  // all running: three skips, no calls
  EXPECT_EQ(log_->Count("Service already running, skipping"), 3u);
  ASSERT_TRUE(manager_->StopAll());
  EXPECT_EQ(journal_->Entries(),
            (std::vector<std::string>{"start:websocket", "start:message_client", "start:message_router",
                                      "stop:message_router", "stop:message_client", "stop:websocket"}));
  EXPECT_EQ(States(), (std::vector<std::string>{"stopped", "stopped", "stopped"}));
  EXPECT_EQ(log_->Field("Starting managed services in order", "order"),
            "[websocket message_client message_router]");
  EXPECT_EQ(log_->Field("Stopping services in reverse order", "order"),
            "[message_router message_client websocket]");
  EXPECT_EQ(log_->Count("All managed services stopped and reset"), 1u);
}

TEST_F(ServiceManagerTest, RegistrationAndOrderFailures) {
  Add("a");
  auto dup =
      manager_->Register(std::make_shared<RecordingService>("a", std::vector<std::string>{}, journal_));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "service a already registered");

  // A cycle: nothing starts, nothing stops.
  Add("x", {"y"});
  Add("y", {"x"});
  auto started = manager_->StartAll();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(),
            "failed to calculate start order: circular dependency detected involving service: x");
  auto stopped = manager_->StopAll();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(),
            "failed to calculate stop order: circular dependency detected involving service: x");
  EXPECT_TRUE(journal_->Entries().empty());
}

TEST_F(ServiceManagerTest, UnregisteredDependencyAndUnknownNames) {
  Add("b", {"ghost"});
  auto st = manager_->StartAll();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to calculate start order: service not found: ghost");
  EXPECT_EQ(manager_->startService("nobody").error().Message(), "service not found: nobody");
  EXPECT_EQ(manager_->stopService("nobody").error().Message(), "service not found: nobody");
  EXPECT_EQ(manager_->GetServiceState("nobody"), ServiceState::kRegistered);
}

TEST_F(ServiceManagerTest, FailedStartStopsTheRunAndIsRetriedLater) {
  AddAgentSet();
  ws_->fail_start_ = true;
  auto st = manager_->StartAll();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "failed to start service websocket: service websocket failed to start: boom");
  EXPECT_EQ(States(), (std::vector<std::string>{"error", "registered", "registered"}));
  EXPECT_EQ(log_->Field("Failed to start managed service", "service"), "websocket");

  ws_->fail_start_ = false;
  ASSERT_TRUE(manager_->StartAll());
  EXPECT_EQ(States(), (std::vector<std::string>{"running", "running", "running"}));

  // A failing middle service: what started stays up.
  ASSERT_TRUE(manager_->StopAll());
  client_->fail_start_ = true;
  ASSERT_FALSE(manager_->StartAll());
  EXPECT_EQ(States(), (std::vector<std::string>{"running", "error", "stopped"}));
}

TEST_F(ServiceManagerTest, DependencyNotRunning) {
  AddAgentSet();
  ASSERT_TRUE(manager_->StartAll());
  ASSERT_TRUE(manager_->stopService("message_client"));
  ASSERT_TRUE(manager_->stopService("message_router"));
  auto st = manager_->startService("message_router");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "dependency message_client is not running for service message_router");
  EXPECT_EQ(manager_->GetServiceState("message_router"), ServiceState::kError);
  // A stop of a service in "error" is skipped.
  ASSERT_TRUE(manager_->stopService("message_router"));
  EXPECT_EQ(log_->Field("Service not running, skipping stop", "state"), "error");
}

TEST_F(ServiceManagerTest, StopFailuresAreLoggedAndTheRestStops) {
  AddAgentSet();
  ASSERT_TRUE(manager_->StartAll());
  client_->fail_stop_ = true;
  ASSERT_TRUE(manager_->StopAll());
  EXPECT_EQ(States(), (std::vector<std::string>{"stopped", "error", "stopped"}));
  EXPECT_EQ(log_->Field("⚠️ Error stopping managed service", "error"),
            "service message_client failed to stop cleanly: stuck");
}

TEST_F(ServiceManagerTest, StopAllRenewsTheScopeEveryTime) {
  AddAgentSet();
  ASSERT_TRUE(manager_->StartAll());
  base::Context first = ws_->LastContext();
  EXPECT_FALSE(first.Done());

  auto waited = std::async(std::launch::async, [&] { manager_->WaitForShutdown(); });
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(manager_->StopAll());
  EXPECT_TRUE(first.Done());
  EXPECT_EQ(waited.wait_for(5s), std::future_status::ready);

  // The second stop skips every service and still renews the scope and the signal.
  auto again = std::async(std::launch::async, [&] { manager_->WaitForShutdown(); });
  EXPECT_EQ(again.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(manager_->StopAll());
  EXPECT_EQ(log_->Count("Service not running, skipping stop"), 3u);
  EXPECT_EQ(again.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(log_->Count("All managed services stopped and reset"), 2u);

  ASSERT_TRUE(manager_->StartAll());
  base::Context second = ws_->LastContext();
  EXPECT_FALSE(second.Done());
  EXPECT_EQ(States(), (std::vector<std::string>{"running", "running", "running"}));
}

// A StopAll that arrives while a StartAll is starting waits for it, so nothing is left running
// under a cancelled scope.
TEST_F(ServiceManagerTest, StartAndStopAreSerialised) {
  AddAgentSet();
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  client_->start_gate_ = &gate;
  auto starting = std::async(std::launch::async, [&] { return manager_->StartAll(); });
  ASSERT_TRUE(log_->WaitFor("Starting managed service..."));
  while (journal_->Entries().size() < 2) std::this_thread::sleep_for(1ms);  // inside message_client's Start
  auto stopping = std::async(std::launch::async, [&] { return manager_->StopAll(); });
  EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  ASSERT_TRUE(starting.get());
  ASSERT_TRUE(stopping.get());
  EXPECT_EQ(States(), (std::vector<std::string>{"stopped", "stopped", "stopped"}));
  EXPECT_TRUE(client_->LastContext().Done());

  // RunExclusive waits for the lock, and gives up when its context ends first.
  client_->start_gate_ = nullptr;
  std::promise<void> hold;
  std::shared_future<void> held = hold.get_future().share();
  router_->start_gate_ = &held;
  auto busy = std::async(std::launch::async, [&] { return manager_->StartAll(); });
  while (journal_->Entries().size() < 9) std::this_thread::sleep_for(1ms);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::atomic<bool> ran{false};
  auto exclusive = std::async(std::launch::async, [&, ctx = ctx] {
    return manager_->RunExclusive(ctx, [&] {
      ran = true;
      return base::Ok();
    });
  });
  EXPECT_EQ(exclusive.wait_for(50ms), std::future_status::timeout);
  cancel();
  auto given_up = exclusive.get();
  ASSERT_FALSE(given_up);
  EXPECT_TRUE(base::Is(given_up.error(), base::ErrCanceled()));
  EXPECT_FALSE(ran);
  hold.set_value();
  ASSERT_TRUE(busy.get());
  ASSERT_TRUE(manager_->RunExclusive(base::Context::Background(), [&] {
    ran = true;
    return base::Ok();
  }));
  EXPECT_TRUE(ran);
  router_->start_gate_ = nullptr;
  ASSERT_TRUE(manager_->StopAll());
}

}  // namespace
}  // namespace corvane::services
