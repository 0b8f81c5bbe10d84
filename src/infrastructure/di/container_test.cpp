#include "infrastructure/di/container.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <latch>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "infrastructure/di/keys.h"
#include "infrastructure/di/service_provider.h"

namespace corvane::di {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Keeps every entry the logger writes, with its fields.
class EntryRecorder : public logging::Hook {
 public:
  std::vector<logging::Level> Levels() const override { return logging::AllLevels(); }
  base::Status Fire(const logging::Entry& entry) override {
    std::lock_guard lock(mu_);
    entries_.push_back(entry);
    return base::Ok();
  }
  std::vector<logging::Entry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<logging::Entry> entries_;
};

class ContainerTest : public ::testing::Test {
 protected:
  ContainerTest() {
    logging::LoggerOptions options;
    options.level = logging::Level::kTrace;
    auto core = std::make_shared<logging::LoggerCore>(options);
    core->AddHook(recorder_);
    c_ = NewContainer(logging::Logger(core));
  }

  // A hook that appends `tag` to `order_` and returns `result`.
  Hook Record(std::string tag, base::Status result = base::Ok()) {
    return [this, tag, result](Container&) {
      std::lock_guard lock(order_mu_);
      order_.push_back(tag);
      return result;
    };
  }
  std::vector<std::string> Order() {
    std::lock_guard lock(order_mu_);
    return order_;
  }

  std::shared_ptr<EntryRecorder> recorder_ = std::make_shared<EntryRecorder>();
  std::shared_ptr<Container> c_;
  std::mutex order_mu_;
  std::vector<std::string> order_;
};

std::string ErrorText(const base::Status& st) { return st ? "<ok>" : st.error().Message(); }
template <class T>
std::string ErrorText(const base::Result<T>& r) {
  return r ? "<ok>" : r.error().Message();
}

TEST(PhaseTextTest, NamesEveryPhaseAndUnknown) {
  const std::vector<std::pair<int, std::string_view>> cases = {
      {0, "registering"}, {1, "booting"}, {2, "ready"},   {3, "shutting_down"},
      {4, "stopped"},     {5, "unknown"}, {-1, "unknown"}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(PhaseText(static_cast<LifecyclePhase>(value)), text) << value;
  }
}

TEST_F(ContainerTest, PhaseGatesRegistrationAndTransitions) {
  EXPECT_EQ(c_->GetPhase(), LifecyclePhase::kRegistering);
  EXPECT_EQ(ErrorText(c_->Ready()), "cannot transition to ready from registering phase");

  ASSERT_TRUE(c_->Register("early", [] { return std::make_shared<int>(1); }));
  LifecyclePhase seen_by_boot_hook = LifecyclePhase::kRegistering;
  ASSERT_TRUE(c_->RegisterBootHook([&](Container& c) {
    seen_by_boot_hook = c.GetPhase();
    return base::Ok();
  }));
  ASSERT_TRUE(c_->Boot());
  EXPECT_EQ(seen_by_boot_hook, LifecyclePhase::kBooting);

  EXPECT_EQ(ErrorText(c_->Register("late", [] { return std::make_shared<int>(2); })),
            "cannot register services after booting phase");
  EXPECT_FALSE(c_->Has("late"));
  EXPECT_EQ(ErrorText(c_->Unregister("early")), "cannot unregister services after booting phase");
  EXPECT_TRUE(c_->Has("early"));
  EXPECT_EQ(ErrorText(c_->Boot()), "cannot boot from booting phase");

  // Everything else works in every phase before stopped.
  c_->Singleton("late", std::make_shared<int>(3));
  EXPECT_EQ(*c_->Get<int>("late").value(), 3);
  EXPECT_EQ(*c_->Get<int>("early").value(), 1);

  ASSERT_TRUE(c_->Ready());
  EXPECT_TRUE(c_->IsReady());
  EXPECT_EQ(ErrorText(c_->Ready()), "cannot transition to ready from ready phase");
  EXPECT_EQ(ErrorText(c_->Boot()), "cannot boot from ready phase");

  ASSERT_TRUE(c_->Shutdown());
  EXPECT_EQ(c_->GetPhase(), LifecyclePhase::kStopped);
  EXPECT_EQ(ErrorText(c_->Get("early")), "container is stopped");
  EXPECT_EQ(ErrorText(c_->Get("never")), "container is stopped");
  EXPECT_TRUE(c_->Shutdown());
}

TEST_F(ContainerTest, PhaseHooksOfRegisteringAndStoppedNeverRun) {
  ASSERT_TRUE(c_->RegisterPhaseHook(LifecyclePhase::kRegistering, Record("registering")));
  ASSERT_TRUE(c_->RegisterPhaseHook(LifecyclePhase::kStopped, Record("stopped")));
  ASSERT_TRUE(c_->RegisterBootHook(Record("boot")));
  ASSERT_TRUE(c_->RegisterReadyHook(Record("ready")));
  ASSERT_TRUE(c_->RegisterHook("app.ready", Record("app.ready")));
  ASSERT_TRUE(c_->RegisterShutdownHook(Record("shutdown")));
  ASSERT_TRUE(c_->RegisterHook("app.shutdown", Record("app.shutdown")));
  ASSERT_TRUE(c_->Boot());
  ASSERT_TRUE(c_->Ready());
  ASSERT_TRUE(c_->Shutdown());
  EXPECT_THAT(Order(), ElementsAre("boot", "ready", "app.ready", "shutdown", "app.shutdown"));
}

TEST_F(ContainerTest, FactoryIsCachedRetriedAfterErrorAndMayReturnNull) {
  int built = 0;
  ASSERT_TRUE(c_->Register("counter", [&] {
    ++built;
    return std::make_shared<int>(built);
  }));
  ASSERT_TRUE(c_->RegisterHook("service.created.counter", Record("created")));
  EXPECT_TRUE(c_->Has("counter"));
  EXPECT_TRUE(c_->GetAll().empty());
  auto first = c_->Get<int>("counter");
  auto second = c_->Get<int>("counter");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(built, 1);
  EXPECT_TRUE(c_->Has("counter"));
  EXPECT_THAT(Order(), ElementsAre("created"));

  static const base::Error kBusy = base::Error::Sentinel("device busy");
  int attempts = 0;
  ASSERT_TRUE(c_->Register<std::string>("flaky", [&]() -> base::Result<std::shared_ptr<std::string>> {
    if (++attempts == 1) return base::Fail(kBusy);
    return std::make_shared<std::string>("up");
  }));
  auto failed = c_->Get<std::string>("flaky");
  EXPECT_EQ(ErrorText(failed), "factory for flaky returned error: device busy");
  EXPECT_TRUE(base::Is(failed.error(), kBusy));
  EXPECT_FALSE(c_->GetAll().contains("flaky"));
  EXPECT_EQ(*c_->Get<std::string>("flaky").value(), "up");
  EXPECT_EQ(*c_->Get<std::string>("flaky").value(), "up");
  EXPECT_EQ(attempts, 2);

  int null_builds = 0;
  ASSERT_TRUE(c_->Register<int>("nothing", [&] {
    ++null_builds;
    return std::shared_ptr<int>();
  }));
  for (int i = 0; i < 3; ++i) {
    auto r = c_->Get<int>("nothing");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, nullptr);
  }
  EXPECT_EQ(null_builds, 1);
  EXPECT_TRUE(c_->GetAll().contains("nothing"));

  // A stored nullptr converts to a null pointer of any type.
  c_->Singleton("nil", nullptr);
  EXPECT_EQ(c_->Get<std::string>("nil").value(), nullptr);
}

TEST_F(ContainerTest, RegisterChecksPhaseThenDuplicateThenCallable) {
  ASSERT_TRUE(c_->Register("svc", [] { return std::make_shared<std::string>("first"); }));
  EXPECT_EQ(ErrorText(c_->Register("svc", [] { return std::make_shared<std::string>("second"); })),
            "service already registered: svc");
  EXPECT_EQ(ErrorText(c_->RegisterFactory("svc", nullptr)), "service already registered: svc");
  EXPECT_EQ(ErrorText(c_->RegisterFactory("empty", nullptr)), "factory must be a function");
  std::function<std::shared_ptr<int>()> unset;
  EXPECT_EQ(ErrorText(c_->Register("unset", unset)), "factory must be a function");
  std::shared_ptr<int> (*null_fn)() = nullptr;
  EXPECT_EQ(ErrorText(c_->Register("null_fn", null_fn)), "factory must be a function");
  EXPECT_FALSE(c_->Has("empty") || c_->Has("unset") || c_->Has("null_fn"));
  EXPECT_EQ(*c_->Get<std::string>("svc").value(), "first");

  // Only factories count as duplicates; a cached instance wins over a later factory.
  c_->Singleton("preset", std::make_shared<std::string>("instance"));
  bool ran = false;
  ASSERT_TRUE(c_->Register("preset", [&] {
    ran = true;
    return std::make_shared<std::string>("factory");
  }));
  EXPECT_EQ(*c_->Get<std::string>("preset").value(), "instance");
  EXPECT_FALSE(ran);

  ASSERT_TRUE(c_->Boot());
  EXPECT_EQ(ErrorText(c_->RegisterFactory("svc", nullptr)), "cannot register services after booting phase");
}

struct Store {
  virtual ~Store() = default;
  virtual std::string Kind() const = 0;
};
struct SqliteStore : Store {
  std::string Kind() const override { return "sqlite"; }
};

std::shared_ptr<int> MakeSeven() { return std::make_shared<int>(7); }

TEST_F(ContainerTest, FactoryFormsAndLookUpTypes) {
  // Published under the interface that users ask for.
  ASSERT_TRUE(c_->Register<Store>("store", [] { return std::make_shared<SqliteStore>(); }));
  ASSERT_TRUE(c_->Register("seven", &MakeSeven));
  ASSERT_TRUE(c_->Register(
      "label", std::function<std::shared_ptr<std::string>(std::shared_ptr<int>)>([](std::shared_ptr<int> n) {
        return std::make_shared<std::string>(std::to_string(*n));
      }),
      "seven"));
  ASSERT_TRUE(c_->Register(
      "raw",
      [](const std::any& store, const std::shared_ptr<std::string>& label) -> base::Result<std::any> {
        return std::any(std::make_shared<std::string>(std::any_cast<std::shared_ptr<Store>>(store)->Kind() +
                                                      "/" + *label));
      },
      "store", "label"));
  int calls = 0;
  ASSERT_TRUE(c_->Register("mutable", [calls]() mutable { return std::make_shared<int>(++calls); }));
  ASSERT_TRUE(c_->RegisterFactory(
      "untyped",
      [](std::span<const std::any> deps) -> base::Result<std::any> {
        return std::any(std::make_shared<int>(*std::any_cast<std::shared_ptr<int>>(deps[0]) * 2));
      },
      {"seven"}));

  EXPECT_EQ(c_->Get<Store>("store").value()->Kind(), "sqlite");
  EXPECT_EQ(c_->Get<const Store>("store").value()->Kind(), "sqlite");
  EXPECT_EQ(*c_->Get<std::string>("label").value(), "7");
  EXPECT_EQ(*c_->Get<std::string>("raw").value(), "sqlite/7");
  EXPECT_EQ(*c_->Get<int>("mutable").value(), 1);
  EXPECT_EQ(*c_->Get<int>("untyped").value(), 14);
  EXPECT_EQ(std::any_cast<std::shared_ptr<int>>(c_->Get("seven").value()).get(),
            c_->Get<int>("seven")->get());

  auto wrong = c_->Get<SqliteStore>("store");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().Message(), HasSubstr("service store holds std::shared_ptr<"));
  EXPECT_THAT(wrong.error().Message(), HasSubstr("SqliteStore>"));
}

// A key is its name and its type: publishing and finding by key meet the name-based calls, and a
// dependency may be named either way.
TEST_F(ContainerTest, KeysPublishAndFindUnderTheirNameAndType) {
  constexpr Key<Store> kStore{"store"};
  constexpr Key<std::string> kLabel{"label"};
  constexpr Key<int> kCount{"count"};
  ASSERT_TRUE(c_->Register(kStore, [] { return std::make_shared<SqliteStore>(); }));
  ASSERT_TRUE(c_->Register(
      kLabel, [](std::shared_ptr<Store> store) { return std::make_shared<std::string>(store->Kind()); },
      kStore));
  ASSERT_TRUE(c_->Register(
      "both",
      [](std::shared_ptr<std::string> a, std::shared_ptr<Store> b) {
        return std::make_shared<std::string>(*a + "+" + b->Kind());
      },
      kLabel, "store"));
  EXPECT_TRUE(c_->Has(kStore));
  EXPECT_FALSE(c_->Has(kCount));

  EXPECT_EQ(c_->Get(kStore).value()->Kind(), "sqlite");
  EXPECT_EQ(c_->Get(kStore).value(), c_->Get<Store>("store").value());
  EXPECT_EQ(*c_->Get(kLabel).value(), "sqlite");
  EXPECT_EQ(*c_->Get<std::string>("both").value(), "sqlite+sqlite");
  EXPECT_EQ(ErrorText(c_->Get(kCount)), "service not registered: count");

  c_->Singleton(kCount, std::make_shared<int>(3));
  EXPECT_EQ(*c_->MustGet(kCount), 3);
  ASSERT_TRUE(c_->Set(kCount, std::make_shared<int>(4)));
  EXPECT_EQ(*c_->Get<int>("count").value(), 4);
  ASSERT_TRUE(c_->Remove(kCount));
  EXPECT_FALSE(c_->Has(kCount));

  // A name published under another type is refused through the key as it is by name.
  c_->Singleton("count", std::make_shared<std::string>("three"));
  EXPECT_THAT(ErrorText(c_->Get(kCount)), HasSubstr("service count holds std::shared_ptr<"));
}

TEST_F(ContainerTest, DependenciesResolveInOrderAndReportFailures) {
  ASSERT_TRUE(c_->RegisterHook("service.created.a", Record("created a")));
  ASSERT_TRUE(c_->RegisterHook("service.created.b", Record("created b")));
  ASSERT_TRUE(c_->RegisterHook("service.created.pair", Record("created pair")));
  ASSERT_TRUE(c_->Register("a", [] { return std::make_shared<std::string>("A"); }));
  ASSERT_TRUE(c_->Register("b", [] { return std::make_shared<std::string>("B"); }));
  ASSERT_TRUE(c_->Register(
      "pair",
      [](std::shared_ptr<std::string> first, std::shared_ptr<std::string> second) {
        return std::make_shared<std::string>(*first + *second);
      },
      "b", "a"));
  EXPECT_EQ(*c_->Get<std::string>("pair").value(), "BA");
  EXPECT_THAT(Order(), ElementsAre("created b", "created a", "created pair"));
  EXPECT_EQ(c_->GetAll().size(), 3u);

  // A missing dependency: nothing is called or cached.
  bool called = false;
  ASSERT_TRUE(c_->Register(
      "needs_missing",
      [&](std::shared_ptr<std::string>, std::shared_ptr<std::string>) {
        called = true;
        return std::make_shared<int>(0);
      },
      "a", "missing"));
  auto missing = c_->Get("needs_missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "failed to resolve dependency missing for needs_missing: service not registered: missing");
  ASSERT_NE(missing.error().Cause(), nullptr);
  EXPECT_EQ(missing.error().Cause()->Message(), "service not registered: missing");
  EXPECT_FALSE(called);
  EXPECT_FALSE(c_->GetAll().contains("needs_missing"));
  EXPECT_EQ(ErrorText(c_->Get("unknown")), "service not registered: unknown");

  // A dependency's factory error keeps its identity through both wrappings.
  static const base::Error kNoDisk = base::Error::Sentinel("no disk");
  ASSERT_TRUE(
      c_->Register<int>("disk", []() -> base::Result<std::shared_ptr<int>> { return base::Fail(kNoDisk); }));
  ASSERT_TRUE(c_->Register(
      "db", [](std::shared_ptr<int> d) { return d; }, "disk"));
  auto db = c_->Get("db");
  EXPECT_EQ(ErrorText(db),
            "failed to resolve dependency disk for db: factory for disk returned error: no disk");
  EXPECT_TRUE(base::Is(db.error(), kNoDisk));

  // A dependency of another type than the parameter is a resolution failure.
  ASSERT_TRUE(c_->Register(
      "wants_int", [](std::shared_ptr<int> n) { return n; }, "a"));
  EXPECT_THAT(ErrorText(c_->Get("wants_int")),
              HasSubstr("failed to resolve dependency a for wants_int: service a holds std::shared_ptr<"));
}

TEST_F(ContainerTest, CyclesAndReentryFailInsteadOfDeadlocking) {
  ASSERT_TRUE(c_->Register(
      "a", [](std::shared_ptr<int> b) { return b; }, "b"));
  ASSERT_TRUE(c_->Register(
      "b", [](std::shared_ptr<int> c) { return c; }, "c"));
  ASSERT_TRUE(c_->Register(
      "c", [](std::shared_ptr<int> a) { return a; }, "a"));
  for (int attempt = 0; attempt < 2; ++attempt) {  // no state is left behind by the first failure
    EXPECT_EQ(ErrorText(c_->Get("a")),
              "failed to resolve dependency b for a: failed to resolve dependency c for b: "
              "failed to resolve dependency a for c: dependency cycle: a -> b -> c -> a");
  }
  EXPECT_THAT(ErrorText(c_->Get("c")), HasSubstr("dependency cycle: c -> a -> b -> c"));
  EXPECT_TRUE(c_->GetAll().empty());

  ASSERT_TRUE(c_->Register<int>("self", [this]() -> base::Result<std::shared_ptr<int>> {
    auto again = c_->Get<int>("self");
    if (!again) return base::Fail(again.error());
    return *again;
  }));
  EXPECT_EQ(ErrorText(c_->Get("self")), "factory for self returned error: dependency cycle: self -> self");
}

TEST_F(ContainerTest, ThrowingFactoriesAndHooksBecomeErrors) {
  int calls = 0;
  ASSERT_TRUE(c_->Register("fragile", [&]() -> std::shared_ptr<int> {
    if (++calls == 1) throw std::runtime_error("parse failed");
    return std::make_shared<int>(1);
  }));
  EXPECT_EQ(ErrorText(c_->Get("fragile")), "factory for fragile returned error: exception: parse failed");
  EXPECT_TRUE(c_->Get("fragile"));  // the failed build left nothing in flight
  EXPECT_EQ(calls, 2);

  ASSERT_TRUE(c_->RegisterHook("e", [](Container&) -> base::Status { throw std::logic_error("bad state"); }));
  EXPECT_EQ(ErrorText(c_->ExecuteHooks("e")), "hook error for event e: exception: bad state");
}

TEST_F(ContainerTest, RemoveAndUnregister) {
  int builds = 0;
  ASSERT_TRUE(c_->Register("svc", [&] { return std::make_shared<int>(++builds); }));
  ASSERT_TRUE(c_->RegisterHook("service.removed.svc", Record("removed", base::Fail("ignored"))));
  EXPECT_EQ(*c_->Get<int>("svc").value(), 1);
  ASSERT_TRUE(c_->Remove("svc"));
  EXPECT_TRUE(c_->Has("svc"));
  EXPECT_EQ(*c_->Get<int>("svc").value(), 2);

  c_->Singleton("plain", std::make_shared<int>(5));
  ASSERT_TRUE(c_->Remove("plain"));
  EXPECT_FALSE(c_->Has("plain"));
  EXPECT_EQ(ErrorText(c_->Get("plain")), "service not registered: plain");
  EXPECT_THAT(Order(), ElementsAre("removed"));

  std::vector<bool> has_during;
  ASSERT_TRUE(c_->RegisterHook("service.unregistering.svc", [&](Container& c) {
    has_during.push_back(c.Has("svc"));
    return base::Status(base::Fail("ignored"));
  }));
  ASSERT_TRUE(c_->RegisterHook("service.unregistered.svc", [&](Container& c) {
    has_during.push_back(c.Has("svc"));
    return base::Status(base::Fail("ignored"));
  }));
  ASSERT_TRUE(c_->Unregister("svc"));
  EXPECT_THAT(has_during, ElementsAre(true, false));
  EXPECT_FALSE(c_->Has("svc"));
  EXPECT_EQ(ErrorText(c_->Get("svc")), "service not registered: svc");
  // The name can be registered again once the factory is gone.
  EXPECT_TRUE(c_->Register("svc", [] { return std::make_shared<int>(9); }));
}

TEST_F(ContainerTest, SingletonAndSetReplaceAndIgnoreHookErrors) {
  ASSERT_TRUE(c_->RegisterHook("singleton.registered.x", Record("singleton", base::Fail("no"))));
  ASSERT_TRUE(c_->RegisterHook("service.updated.x", Record("updated", base::Fail("no"))));
  c_->Singleton("x", std::make_shared<int>(1));
  ASSERT_TRUE(c_->Set("x", std::make_shared<int>(2)));
  EXPECT_EQ(*c_->Get<int>("x").value(), 2);
  EXPECT_THAT(Order(), ElementsAre("singleton", "updated"));

  // The callers go on, but each failed hook is logged with its event.
  std::vector<std::string> failed;
  for (const auto& e : recorder_->Entries()) {
    if (e.message != "Event hook failed") continue;
    EXPECT_EQ(e.level, logging::Level::kWarning);
    failed.push_back(e.fields->at("event").Text());
  }
  EXPECT_THAT(failed, ElementsAre("singleton.registered.x", "service.updated.x"));
}

TEST_F(ContainerTest, HooksRunInOrderAndTheFirstFailureStopsTheRun) {
  static const base::Error kRefused = base::Error::Sentinel("refused");
  ASSERT_TRUE(c_->RegisterHook("auth.complete", Record("first")));
  ASSERT_TRUE(c_->RegisterHook("auth.complete", Record("second", base::Fail(kRefused))));
  ASSERT_TRUE(c_->RegisterHook("auth.complete", Record("third")));
  auto st = c_->ExecuteHooks("auth.complete");
  EXPECT_EQ(ErrorText(st), "hook error for event auth.complete: refused");
  EXPECT_TRUE(base::Is(st.error(), kRefused));
  EXPECT_THAT(Order(), ElementsAre("first", "second"));
  EXPECT_TRUE(c_->ExecuteHooks("nobody.listens"));

  // Logged once per ExecuteHooks, with the event, the count and the phase.
  std::vector<logging::Entry> logged;
  for (const auto& e : recorder_->Entries()) {
    if (e.message == "Executing hooks") logged.push_back(e);
  }
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, logging::Level::kDebug);
  EXPECT_EQ(logged[0].fields->at("event").Text(), "auth.complete");
  EXPECT_EQ(logged[0].fields->at("hook_count").Text(), "3");
  EXPECT_EQ(logged[0].fields->at("phase").Text(), "registering");

  // A hook added while its event runs is called from the next run on.
  order_.clear();
  ASSERT_TRUE(c_->RegisterHook("grow", [this](Container& c) {
    EXPECT_TRUE(c.RegisterHook("grow", Record("added")));
    return Record("adder")(c);
  }));
  ASSERT_TRUE(c_->ExecuteHooks("grow"));
  EXPECT_THAT(Order(), ElementsAre("adder"));
  order_.clear();
  ASSERT_TRUE(c_->ExecuteHooks("grow"));
  EXPECT_THAT(Order(), ElementsAre("adder", "added"));  // not the second "added" it just appended

  EXPECT_EQ(ErrorText(c_->RegisterHook("x", Hook())), "hook must be a function");
  EXPECT_EQ(ErrorText(c_->RegisterBootHook(Hook())), "hook must be a function");
}

TEST_F(ContainerTest, OwnEventAndPhaseFailuresAreWrapped) {
  ASSERT_TRUE(c_->RegisterHook("service.registered.svc", Record("registered", base::Fail("observer down"))));
  EXPECT_EQ(ErrorText(c_->Register("svc", [] { return std::make_shared<int>(1); })),
            "error executing registration hooks: hook error for event service.registered.svc: observer down");
  EXPECT_TRUE(c_->Has("svc"));

  ASSERT_TRUE(c_->RegisterBootHook(Record("boot", base::Fail("no disk"))));
  ASSERT_TRUE(c_->RegisterBootHook(Record("boot 2")));
  EXPECT_EQ(ErrorText(c_->Boot()), "error executing boot hooks: phase hook error for booting: no disk");
  EXPECT_EQ(c_->GetPhase(), LifecyclePhase::kBooting);

  ASSERT_TRUE(c_->RegisterHook("app.ready", Record("app.ready", base::Fail("link refused"))));
  EXPECT_EQ(ErrorText(c_->Ready()),
            "error executing app.ready hooks: hook error for event app.ready: link refused");
  EXPECT_EQ(c_->GetPhase(), LifecyclePhase::kReady);
  EXPECT_THAT(Order(), ElementsAre("registered", "boot", "app.ready"));
  // The container's own events are not logged.
  for (const auto& e : recorder_->Entries()) EXPECT_NE(e.message, "Executing hooks");
}

TEST_F(ContainerTest, FailedReadyHookSkipsAppReady) {
  ASSERT_TRUE(c_->RegisterReadyHook(Record("ready", base::Fail("link refused"))));
  ASSERT_TRUE(c_->RegisterHook("app.ready", Record("app.ready")));
  ASSERT_TRUE(c_->Boot());
  EXPECT_EQ(ErrorText(c_->Ready()), "error executing ready hooks: phase hook error for ready: link refused");
  EXPECT_TRUE(c_->IsReady());
  EXPECT_THAT(Order(), ElementsAre("ready"));
}

TEST_F(ContainerTest, ShutdownRunsItsHooksOnceEvenAfterAFailure) {
  c_->Singleton("svc", std::make_shared<int>(1));
  ASSERT_TRUE(c_->RegisterShutdownHook(Record("shutdown", base::Fail("flush failed"))));
  ASSERT_TRUE(c_->RegisterShutdownHook(Record("shutdown 2")));
  ASSERT_TRUE(c_->RegisterHook("app.shutdown", Record("app.shutdown")));
  auto st = c_->Shutdown();
  EXPECT_EQ(ErrorText(st),
            "error executing shutdown hooks: phase hook error for shutting_down: flush failed");
  ASSERT_NE(st.error().Cause(), nullptr);
  EXPECT_EQ(st.error().Cause()->Message(), "phase hook error for shutting_down: flush failed");
  EXPECT_EQ(c_->GetPhase(), LifecyclePhase::kShuttingDown);
  EXPECT_TRUE(c_->Get("svc"));  // not stopped

  EXPECT_TRUE(c_->Shutdown());
  EXPECT_THAT(Order(), ElementsAre("shutdown"));
  EXPECT_EQ(ErrorText(c_->Boot()), "cannot boot from shutting_down phase");
}

TEST_F(ContainerTest, FailedAppShutdownHookLeavesShuttingDown) {
  ASSERT_TRUE(c_->RegisterShutdownHook(Record("shutdown")));
  ASSERT_TRUE(c_->RegisterHook("app.shutdown", Record("app.shutdown", base::Fail("busy"))));
  EXPECT_EQ(ErrorText(c_->Shutdown()),
            "error executing app.shutdown hooks: hook error for event app.shutdown: busy");
  EXPECT_EQ(c_->GetPhase(), LifecyclePhase::kShuttingDown);
  EXPECT_TRUE(c_->Shutdown());
  EXPECT_THAT(Order(), ElementsAre("shutdown", "app.shutdown"));
}

TEST_F(ContainerTest, HookListEditing) {
  EXPECT_EQ(ErrorText(c_->RemoveHook("e", 0)), "no hooks registered for event: e");
  ASSERT_TRUE(c_->RegisterHook("e", Record("0")));
  ASSERT_TRUE(c_->RegisterHook("e", Record("1")));
  ASSERT_TRUE(c_->RegisterHook("e", Record("2")));
  EXPECT_EQ(ErrorText(c_->RemoveHook("e", -1)), "hook index out of range: -1");
  EXPECT_EQ(ErrorText(c_->RemoveHook("e", 3)), "hook index out of range: 3");
  ASSERT_TRUE(c_->RemoveHook("e", 1));
  EXPECT_EQ(c_->GetHooks("e").size(), 2u);
  ASSERT_TRUE(c_->ExecuteHooks("e"));
  EXPECT_THAT(Order(), ElementsAre("0", "2"));
  EXPECT_TRUE(c_->GetHooks("other").empty());

  ASSERT_TRUE(c_->RemoveHook("e", 0));
  ASSERT_TRUE(c_->RemoveHook("e", 0));
  EXPECT_EQ(ErrorText(c_->RemoveHook("e", 0)), "hook index out of range: 0");  // the empty list remains
  EXPECT_EQ(c_->GetStatus()["hooks_count"], 1);
  c_->ClearHooks("e");
  EXPECT_EQ(ErrorText(c_->RemoveHook("e", 0)), "no hooks registered for event: e");
  EXPECT_EQ(c_->GetStatus()["hooks_count"], 0);
}

TEST_F(ContainerTest, WaitForReady) {
  EXPECT_EQ(ErrorText(c_->WaitForReady(30ms)), "container did not reach ready state within 30ms");
  ASSERT_TRUE(c_->Boot());
  ASSERT_TRUE(c_->Ready());
  EXPECT_EQ(ErrorText(c_->WaitForReady(0s)), "container did not reach ready state within 0s");
  EXPECT_FALSE(c_->WaitForReady(-1s));
  EXPECT_TRUE(c_->WaitForReady(std::chrono::nanoseconds::max()));

  auto other = NewContainer(logging::StandardLogger());
  std::thread readier([&] {
    EXPECT_TRUE(other->Boot());
    EXPECT_TRUE(other->Ready());
  });
  EXPECT_TRUE(other->WaitForReady(30s));
  readier.join();
}

TEST_F(ContainerTest, StatusCounts) {
  auto fresh = c_->GetStatus();
  std::vector<std::string> keys;
  for (const auto& [key, value] : fresh.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("phase", "uptime", "services_count", "instances_count", "hooks_count",
                                "phase_hooks_count"));
  EXPECT_EQ(fresh["phase"], "registering");
  EXPECT_TRUE(fresh["uptime"].is_string());
  EXPECT_FALSE(fresh["uptime"].get<std::string>().empty());
  for (const char* key : {"services_count", "instances_count", "hooks_count", "phase_hooks_count"}) {
    EXPECT_EQ(fresh[key], 0) << key;
  }

  ASSERT_TRUE(c_->Register("a", [] { return std::make_shared<int>(1); }));
  ASSERT_TRUE(c_->Register("b", [] { return std::make_shared<int>(2); }));
  c_->Singleton("c", std::make_shared<int>(3));
  ASSERT_TRUE(c_->Get("a"));
  ASSERT_TRUE(c_->RegisterHook("e1", Record("x")));
  ASSERT_TRUE(c_->RegisterHook("e1", Record("y")));
  ASSERT_TRUE(c_->RegisterHook("e2", Record("z")));
  ASSERT_TRUE(c_->RegisterBootHook(Record("b1")));
  ASSERT_TRUE(c_->RegisterBootHook(Record("b2")));
  ASSERT_TRUE(c_->RegisterShutdownHook(Record("s1")));
  ASSERT_TRUE(c_->Boot());
  auto status = c_->GetStatus();
  EXPECT_EQ(status["phase"], "booting");
  EXPECT_EQ(status["services_count"], 2);
  EXPECT_EQ(status["instances_count"], 2);
  EXPECT_EQ(status["hooks_count"], 2);
  EXPECT_EQ(status["phase_hooks_count"], 3);
  EXPECT_GE(c_->GetUptime(), 0ns);
}

TEST_F(ContainerTest, HooksAndFactoriesMayCallBackIntoTheContainer) {
  ASSERT_TRUE(c_->Register("base", [] { return std::make_shared<int>(40); }));
  ASSERT_TRUE(c_->Register<int>("derived", [this]() -> base::Result<std::shared_ptr<int>> {
    auto b = c_->Get<int>("base");
    if (!b) return base::Fail(b.error());
    c_->Singleton("side", std::make_shared<int>(1));
    return std::make_shared<int>(**b + 2);
  }));
  ASSERT_TRUE(c_->RegisterHook("service.created.derived", [](Container& c) {
    auto self = c.Get<int>("derived");  // already cached when its created hook runs
    if (!self) return base::Status(base::Fail(self.error()));
    return c.Set("seen", *self);
  }));
  ASSERT_TRUE(c_->RegisterBootHook([](Container& c) {
    auto d = c.Get<int>("derived");
    if (!d) return base::Status(base::Fail(d.error()));
    (void)c.Set("booted", std::make_shared<int>(**d));  // Set always succeeds
    return c.ExecuteHooks("nested");
  }));
  ASSERT_TRUE(c_->RegisterHook("nested", [](Container& c) {
    c.Singleton("nested", std::make_shared<int>(c.GetStatus()["instances_count"].get<int>()));
    return base::Ok();
  }));
  ASSERT_TRUE(c_->Boot());
  EXPECT_EQ(*c_->Get<int>("booted").value(), 42);
  EXPECT_EQ(c_->Get<int>("seen").value().get(), c_->Get<int>("derived").value().get());
  EXPECT_TRUE(c_->Has("side"));
  EXPECT_TRUE(c_->Has("nested"));
}

TEST_F(ContainerTest, ConcurrentFirstLookUpsBuildOnce) {
  constexpr int kThreads = 8;
  std::atomic<int> builds = 0;
  std::latch start(kThreads);
  ASSERT_TRUE(c_->Register("database", [&] {
    ++builds;
    std::this_thread::sleep_for(20ms);  // keep the build open while the other threads arrive
    return std::make_shared<int>(1);
  }));
  std::vector<std::shared_ptr<int>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = c_->Get<int>("database").value_or(nullptr);
      });
    }
  }
  EXPECT_EQ(builds.load(), 1);
  for (const auto& p : got) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p.get(), got[0].get());
  }
}

TEST_F(ContainerTest, WaitersRetryAfterAFailedBuild) {
  constexpr int kThreads = 8;
  std::atomic<int> builds = 0;
  std::latch start(kThreads);
  ASSERT_TRUE(c_->Register<int>("router", [&]() -> base::Result<std::shared_ptr<int>> {
    const int n = ++builds;
    std::this_thread::sleep_for(20ms);
    if (n == 1) return base::Fail("not yet");
    return std::make_shared<int>(n);
  }));
  std::atomic<int> failures = 0;
  std::atomic<int> successes = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        auto r = c_->Get<int>("router");
        if (r) {
          EXPECT_EQ(**r, 2);
          ++successes;
        } else {
          EXPECT_EQ(r.error().Message(), "factory for router returned error: not yet");
          ++failures;
        }
      });
    }
  }
  EXPECT_EQ(builds.load(), 2);
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(successes.load(), kThreads - 1);
}

TEST_F(ContainerTest, CycleAcrossTwoThreadsFailsInsteadOfDeadlocking) {
  // Each thread starts one end of the cycle a <-> b; the gates hold both builds open until both
  // have begun, so each thread then needs the name the other one is building.
  std::latch both_started(2);
  auto gate = [&] {
    both_started.arrive_and_wait();
    return std::make_shared<int>(0);
  };
  ASSERT_TRUE(c_->Register("gate_a", gate));
  ASSERT_TRUE(c_->Register("gate_b", gate));
  ASSERT_TRUE(c_->Register(
      "a", [](std::shared_ptr<int>, std::shared_ptr<int> b) { return b; }, "gate_a", "b"));
  ASSERT_TRUE(c_->Register(
      "b", [](std::shared_ptr<int>, std::shared_ptr<int> a) { return a; }, "gate_b", "a"));
  std::string error_a, error_b;
  {
    std::jthread ta([&] { error_a = ErrorText(c_->Get("a")); });
    std::jthread tb([&] { error_b = ErrorText(c_->Get("b")); });
  }
  EXPECT_THAT(error_a, HasSubstr("dependency cycle: "));
  EXPECT_THAT(error_b, HasSubstr("dependency cycle: "));
  // One thread finds the cycle while the other waits; the waiter then retries and finds it too.
  EXPECT_THAT(error_a, EndsWith("dependency cycle: a -> b -> a"));
  EXPECT_THAT(error_b, EndsWith("dependency cycle: b -> a -> b"));
}

TEST(ContainerDeathTest, MustGetEndsTheProcessWithTheMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  logging::LoggerOptions options;
  options.outputs = {logging::StderrOutput()};
  auto core = std::make_shared<logging::LoggerCore>(options);
  auto c = NewContainer(logging::Logger(core));
  c->Singleton("present", std::make_shared<int>(4));
  EXPECT_EQ(*c->MustGet<int>("present"), 4);
  EXPECT_TRUE(c->MustGet("present").has_value());
  EXPECT_EXIT((void)c->MustGet<int>("absent"), ::testing::ExitedWithCode(1),
              "service not registered: absent");
  EXPECT_EXIT((void)c->MustGet<std::string>("present"), ::testing::ExitedWithCode(1),
              "service present holds std::shared_ptr<int>");
}

class NamedProvider : public ServiceProvider {
 public:
  void Register(Container& c) override {
    EXPECT_TRUE(c.Register("named", [] { return std::make_shared<int>(1); }));
  }
  void Boot(const base::Context&, Container& c) override { booted_ = c.Has("named"); }
  std::string TypeName() const override { return "NamedProvider"; }
  bool booted_ = false;
};

TEST_F(ContainerTest, ProviderContract) {
  auto provider = std::make_shared<NamedProvider>();
  std::shared_ptr<ServiceProvider> as_base = provider;
  as_base->Register(*c_);
  ASSERT_TRUE(c_->Boot());
  as_base->Boot(base::Context::Background(), *c_);
  EXPECT_TRUE(provider->booted_);
  EXPECT_EQ(as_base->TypeName(), "NamedProvider");
}

// The agent's keys carry the container names other parts and tools know the services by.
TEST(KeysTest, NamesAreTheAgentsContainerNames) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {kConfig.name, "config"},
      {kAppContext.name, "app_context"},
      {kContext.name, "context"},
      {kMemoryLogHook.name, "memory_log_hook"},
      {kKeyring.name, "keyring"},
      {kAuth.name, "auth"},
      {kDatabase.name, "database"},
      {kQuerier.name, "querier"},
      {kMavlinkRepository.name, "mavlinkRepository"},
      {kRouteRepository.name, "routeRepository"},
      {kValidator.name, "validator"},
      {kServiceManager.name, "serviceManager"},
      {kWebsocket.name, "websocket"},
      {kMessageClient.name, "messageClient"},
      {kMessageRouter.name, "messageRouter"},
      {kStreamManager.name, "streamManager"},
      {kWebSessionManager.name, "webSessionManager"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace corvane::di
