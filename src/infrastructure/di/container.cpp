#include "infrastructure/di/container.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "base/time_text.h"

namespace corvane::di {

namespace {

constexpr auto kReadyPollInterval = std::chrono::milliseconds(10);

base::Error StoppedError() { return base::Error("container is stopped"); }
base::Error NotRegistered(std::string_view name) {
  return base::Error(fmt::format("service not registered: {}", name));
}

// A throwing hook or factory is a bug; it becomes an error so that no exception crosses the container.
base::Error FromException(std::exception_ptr ex) {
  try {
    std::rethrow_exception(std::move(ex));
  } catch (const std::exception& e) {
    return base::Error(fmt::format("exception: {}", e.what()));
  } catch (...) {
    return base::Error("exception: unknown");
  }
}

base::Status CallHook(const Hook& hook, Container& container) {
  try {
    return hook(container);
  } catch (...) {
    return base::Fail(FromException(std::current_exception()));
  }
}

// Runs a copied list in order; the first failure stops it.
base::Status RunHooks(const std::vector<Hook>& hooks, Container& container, std::string_view what) {
  for (const auto& hook : hooks) {
    if (auto st = CallHook(hook, container); !st) return base::Fail(base::Wrap(st.error(), what));
  }
  return base::Ok();
}

base::Status RunEventHooks(const std::vector<Hook>& hooks, Container& container, std::string_view event) {
  return RunHooks(hooks, container, fmt::format("hook error for event {}", event));
}

base::Status RunPhaseHooks(const std::vector<Hook>& hooks, Container& container, LifecyclePhase phase) {
  return RunHooks(hooks, container, fmt::format("phase hook error for {}", PhaseText(phase)));
}

base::Error CycleError(std::vector<std::string> path, const std::string& repeated) {
  auto first = std::find(path.begin(), path.end(), repeated);
  std::vector<std::string> cycle(first, path.end());
  cycle.push_back(repeated);
  return base::Error(fmt::format("dependency cycle: {}", fmt::join(cycle, " -> ")));
}

}  // namespace

std::string_view PhaseText(LifecyclePhase phase) {
  switch (phase) {
    case LifecyclePhase::kRegistering:
      return "registering";
    case LifecyclePhase::kBooting:
      return "booting";
    case LifecyclePhase::kReady:
      return "ready";
    case LifecyclePhase::kShuttingDown:
      return "shutting_down";
    case LifecyclePhase::kStopped:
      return "stopped";
  }
  return "unknown";
}

namespace detail {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
  std::free(demangled);
  return name;
}

base::Error WrongType(std::string_view name, const std::type_info& stored, const std::type_info& wanted) {
  return base::Error(fmt::format("service {} holds {}, not {}", name, TypeName(stored), TypeName(wanted)));
}

}  // namespace detail

// One running build of a name; waiters block on it without the container lock.
struct Container::InFlight {
  explicit InFlight(std::thread::id builder) : owner(builder) {}

  void Finish(base::Result<std::any> r) {
    {
      std::lock_guard lock(mu);
      result = std::move(r);
      done = true;
    }
    cv.notify_all();
  }
  base::Result<std::any> Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return done; });
    return result;
  }

  const std::thread::id owner;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Result<std::any> result;
};

Container::Container(logging::Logger logger)
    : logger_(std::move(logger)), start_time_(std::chrono::steady_clock::now()) {}

Container::~Container() = default;

std::shared_ptr<Container> NewContainer(logging::Logger logger) {
  return std::make_shared<Container>(std::move(logger));
}

std::vector<Hook> Container::copyHooks(std::string_view event) const {
  auto it = hooks_.find(event);
  return it == hooks_.end() ? std::vector<Hook>{} : it->second;
}

void Container::raiseIgnoringErrors(const std::string& event, std::vector<Hook> hooks) {
  if (auto st = RunEventHooks(hooks, *this, event); !st) {
    logger_.WithError(st.error()).WithField("event", event).Warn("Event hook failed");
  }
}

// --- Publishing services ---

base::Status Container::RegisterFactory(std::string name, Factory factory,
                                        std::vector<std::string> dependencies) {
  return registerEntry(std::move(name), Entry{std::move(factory), std::move(dependencies), {}});
}

base::Status Container::registerEntry(std::string name, Entry entry) {
  const std::string event = "service.registered." + name;
  std::vector<Hook> hooks;
  {
    std::unique_lock lock(mu_);
    if (phase_ != LifecyclePhase::kRegistering) {
      return base::Fail(fmt::format("cannot register services after {} phase", PhaseText(phase_)));
    }
    if (factories_.contains(name)) return base::Fail(fmt::format("service already registered: {}", name));
    if (!entry.factory) return base::Fail("factory must be a function");
    factories_.emplace(std::move(name), std::move(entry));
    hooks = copyHooks(event);
  }
  if (auto st = RunEventHooks(hooks, *this, event); !st) {
    return base::Fail(base::Wrap(st.error(), "error executing registration hooks"));
  }
  return base::Ok();
}

void Container::Singleton(std::string name, std::any instance) {
  const std::string event = "singleton.registered." + name;
  std::vector<Hook> hooks;
  std::any replaced;
  {
    std::unique_lock lock(mu_);
    auto [it, inserted] = instances_.try_emplace(std::move(name));
    if (!inserted) replaced = std::move(it->second);
    it->second = std::move(instance);
    hooks = copyHooks(event);
  }
  replaced.reset();  // the replaced instance's destructor runs without the lock
  raiseIgnoringErrors(event, std::move(hooks));
}

base::Status Container::Set(std::string name, std::any instance) {
  const std::string event = "service.updated." + name;
  std::vector<Hook> hooks;
  std::any replaced;
  {
    std::unique_lock lock(mu_);
    auto [it, inserted] = instances_.try_emplace(std::move(name));
    if (!inserted) replaced = std::move(it->second);
    it->second = std::move(instance);
    hooks = copyHooks(event);
  }
  replaced.reset();  // the replaced instance's destructor runs without the lock
  raiseIgnoringErrors(event, std::move(hooks));
  return base::Ok();
}

base::Status Container::Unregister(std::string_view name) {
  const std::string before = fmt::format("service.unregistering.{}", name);
  const std::string after = fmt::format("service.unregistered.{}", name);
  std::vector<Hook> hooks;
  {
    std::shared_lock lock(mu_);
    if (phase_ != LifecyclePhase::kRegistering) {
      return base::Fail(fmt::format("cannot unregister services after {} phase", PhaseText(phase_)));
    }
    hooks = copyHooks(before);
  }
  raiseIgnoringErrors(before, std::move(hooks));
  {
    std::unique_lock lock(mu_);
    if (auto it = instances_.find(name); it != instances_.end()) instances_.erase(it);
    if (auto it = factories_.find(name); it != factories_.end()) factories_.erase(it);
    hooks = copyHooks(after);
  }
  raiseIgnoringErrors(after, std::move(hooks));
  return base::Ok();
}

base::Status Container::Remove(std::string_view name) {
  const std::string event = fmt::format("service.removed.{}", name);
  std::vector<Hook> hooks;
  std::any removed;
  {
    std::unique_lock lock(mu_);
    if (auto it = instances_.find(name); it != instances_.end()) {
      removed = std::move(it->second);
      instances_.erase(it);
    }
    hooks = copyHooks(event);
  }
  removed.reset();  // the instance's destructor runs without the lock
  raiseIgnoringErrors(event, std::move(hooks));
  return base::Ok();
}

// --- Finding services ---

base::Result<std::any> Container::Get(std::string_view name) {
  {
    std::shared_lock lock(mu_);
    if (phase_ == LifecyclePhase::kStopped) return base::Fail(StoppedError());
    if (auto it = instances_.find(name); it != instances_.end()) return it->second;
    if (!factories_.contains(name)) return base::Fail(NotRegistered(name));
  }
  return build(name);
}

base::Result<std::any> Container::build(std::string_view name_view) {
  const std::string name(name_view);
  const auto self = std::this_thread::get_id();
  for (;;) {
    std::shared_ptr<InFlight> other;
    {
      std::unique_lock lock(mu_);
      // Re-checked: the state may have changed since the shared look-up or the last wait.
      if (phase_ == LifecyclePhase::kStopped) return base::Fail(StoppedError());
      if (auto it = instances_.find(name); it != instances_.end()) return it->second;
      auto factory = factories_.find(name);
      if (factory == factories_.end()) return base::Fail(NotRegistered(name));
      auto running = in_flight_.find(name);
      if (running == in_flight_.end()) {
        auto mine = std::make_shared<InFlight>(self);
        in_flight_.emplace(name, mine);
        resolvers_[self].building.push_back(name);
        Entry entry = factory->second;
        lock.unlock();

        base::Result<std::any> result = runBuild(name, entry);

        std::vector<Hook> hooks;
        lock.lock();
        if (result) {
          instances_.insert_or_assign(name, *result);
          hooks = copyHooks("service.created." + name);
        }
        in_flight_.erase(name);
        resolvers_[self].building.pop_back();
        dropIdleResolver(self);
        lock.unlock();

        mine->Finish(result);
        if (result) raiseIgnoringErrors("service.created." + name, std::move(hooks));
        return result;
      }
      if (auto cycle = waitCycle(self, name)) {
        dropIdleResolver(self);
        return base::Fail(std::move(*cycle));
      }
      resolvers_[self].waiting_on = name;
      other = running->second;
    }

    base::Result<std::any> result = other->Wait();
    {
      std::unique_lock lock(mu_);
      resolvers_[self].waiting_on.clear();
      dropIdleResolver(self);
    }
    if (result) return result;
    // The other build failed; this caller tries once more on its own.
  }
}

base::Result<std::any> Container::runBuild(const std::string& name, const Entry& entry) {
  try {
    std::vector<std::any> resolved;
    resolved.reserve(entry.dependencies.size());
    for (std::size_t i = 0; i < entry.dependencies.size(); ++i) {
      const std::string& dependency = entry.dependencies[i];
      auto instance = Get(dependency);
      if (instance && i < entry.checks.size() && entry.checks[i] != nullptr) {
        if (auto st = entry.checks[i](dependency, *instance); !st) instance = base::Fail(st.error());
      }
      if (!instance) {
        return base::Fail(base::Error::WithCause(fmt::format("failed to resolve dependency {} for {}: {}",
                                                             dependency, name, instance.error().Message()),
                                                 instance.error()));
      }
      resolved.push_back(std::move(*instance));
    }
    base::Result<std::any> built = entry.factory(resolved);
    if (!built) {
      return base::Fail(base::Error::WithCause(
          fmt::format("factory for {} returned error: {}", name, built.error().Message()), built.error()));
    }
    return built;
  } catch (...) {
    base::Error cause = FromException(std::current_exception());
    return base::Fail(base::Error::WithCause(
        fmt::format("factory for {} returned error: {}", name, cause.Message()), cause));
  }
}

// Follows the chain of builds from `name`: its builder, the build that builder waits for, and so on.
// A chain that comes back to a build of this thread would never end.
std::optional<base::Error> Container::waitCycle(std::thread::id self, const std::string& name) const {
  auto own = resolvers_.find(self);
  std::vector<std::string> path;
  if (own != resolvers_.end()) path = own->second.building;
  std::string next = name;
  for (std::size_t hops = 0; hops <= resolvers_.size(); ++hops) {
    auto build = in_flight_.find(next);
    if (build == in_flight_.end()) return std::nullopt;
    if (build->second->owner == self) return CycleError(std::move(path), next);
    auto builder = resolvers_.find(build->second->owner);
    if (builder == resolvers_.end()) return std::nullopt;
    const auto& chain = builder->second.building;
    path.insert(path.end(), std::find(chain.begin(), chain.end(), next), chain.end());
    if (builder->second.waiting_on.empty()) return std::nullopt;
    next = builder->second.waiting_on;
  }
  return std::nullopt;
}

void Container::dropIdleResolver(std::thread::id self) {
  auto it = resolvers_.find(self);
  if (it != resolvers_.end() && it->second.building.empty() && it->second.waiting_on.empty()) {
    resolvers_.erase(it);
  }
}

std::any Container::MustGet(std::string_view name) {
  auto instance = Get(name);
  if (!instance) Die(instance.error());
  return std::move(*instance);
}

void Container::Die(const base::Error& err) const { logger_.Fatal(err.Message()); }

bool Container::Has(std::string_view name) const {
  std::shared_lock lock(mu_);
  return factories_.contains(name) || instances_.contains(name);
}

std::map<std::string, std::any, std::less<>> Container::GetAll() const {
  std::shared_lock lock(mu_);
  return instances_;
}

// --- Hooks ---

base::Status Container::RegisterHook(std::string event, Hook hook) {
  if (!hook) return base::Fail("hook must be a function");
  std::unique_lock lock(mu_);
  hooks_[std::move(event)].push_back(std::move(hook));
  return base::Ok();
}

base::Status Container::RegisterPhaseHook(LifecyclePhase phase, Hook hook) {
  if (!hook) return base::Fail("hook must be a function");
  std::unique_lock lock(mu_);
  phase_hooks_[phase].push_back(std::move(hook));
  return base::Ok();
}

base::Status Container::ExecuteHooks(std::string_view event) {
  std::vector<Hook> hooks;
  LifecyclePhase phase = LifecyclePhase::kRegistering;
  {
    std::shared_lock lock(mu_);
    auto it = hooks_.find(event);
    if (it == hooks_.end() || it->second.empty()) return base::Ok();
    hooks = it->second;
    phase = phase_;
  }
  if (logger_.Enabled(logging::Level::kDebug)) {
    logger_.WithField("event", event)
        .WithField("hook_count", hooks.size())
        .WithField("phase", PhaseText(phase))
        .Debug("Executing hooks");
  }
  return RunEventHooks(hooks, *this, event);
}

std::vector<Hook> Container::GetHooks(std::string_view event) const {
  std::shared_lock lock(mu_);
  return copyHooks(event);
}

base::Status Container::RemoveHook(std::string_view event, int index) {
  std::unique_lock lock(mu_);
  auto it = hooks_.find(event);
  if (it == hooks_.end()) return base::Fail(fmt::format("no hooks registered for event: {}", event));
  auto& list = it->second;
  if (index < 0 || static_cast<std::size_t>(index) >= list.size()) {
    return base::Fail(fmt::format("hook index out of range: {}", index));
  }
  list.erase(list.begin() + index);
  return base::Ok();
}

void Container::ClearHooks(std::string_view event) {
  std::unique_lock lock(mu_);
  if (auto it = hooks_.find(event); it != hooks_.end()) hooks_.erase(it);
}

// --- Lifecycle ---

namespace {

std::vector<Hook> PhaseHooksOf(const std::map<LifecyclePhase, std::vector<Hook>>& all, LifecyclePhase phase) {
  auto it = all.find(phase);
  return it == all.end() ? std::vector<Hook>{} : it->second;
}

}  // namespace

base::Status Container::Boot() {
  std::vector<Hook> hooks;
  {
    std::unique_lock lock(mu_);
    if (phase_ != LifecyclePhase::kRegistering) {
      return base::Fail(fmt::format("cannot boot from {} phase", PhaseText(phase_)));
    }
    phase_ = LifecyclePhase::kBooting;
    hooks = PhaseHooksOf(phase_hooks_, phase_);
  }
  if (auto st = RunPhaseHooks(hooks, *this, LifecyclePhase::kBooting); !st) {
    return base::Fail(base::Wrap(st.error(), "error executing boot hooks"));
  }
  return base::Ok();
}

base::Status Container::Ready() {
  std::vector<Hook> hooks;
  {
    std::unique_lock lock(mu_);
    if (phase_ != LifecyclePhase::kBooting) {
      return base::Fail(fmt::format("cannot transition to ready from {} phase", PhaseText(phase_)));
    }
    phase_ = LifecyclePhase::kReady;
    hooks = PhaseHooksOf(phase_hooks_, phase_);
  }
  if (auto st = RunPhaseHooks(hooks, *this, LifecyclePhase::kReady); !st) {
    return base::Fail(base::Wrap(st.error(), "error executing ready hooks"));
  }
  {
    std::shared_lock lock(mu_);
    hooks = copyHooks("app.ready");
  }
  if (auto st = RunEventHooks(hooks, *this, "app.ready"); !st) {
    return base::Fail(base::Wrap(st.error(), "error executing app.ready hooks"));
  }
  return base::Ok();
}

base::Status Container::Shutdown() {
  std::vector<Hook> hooks;
  {
    std::unique_lock lock(mu_);
    if (phase_ == LifecyclePhase::kShuttingDown || phase_ == LifecyclePhase::kStopped) return base::Ok();
    phase_ = LifecyclePhase::kShuttingDown;
    hooks = PhaseHooksOf(phase_hooks_, phase_);
  }
  if (auto st = RunPhaseHooks(hooks, *this, LifecyclePhase::kShuttingDown); !st) {
    return base::Fail(base::Wrap(st.error(), "error executing shutdown hooks"));
  }
  {
    std::shared_lock lock(mu_);
    hooks = copyHooks("app.shutdown");
  }
  if (auto st = RunEventHooks(hooks, *this, "app.shutdown"); !st) {
    return base::Fail(base::Wrap(st.error(), "error executing app.shutdown hooks"));
  }
  std::unique_lock lock(mu_);
  phase_ = LifecyclePhase::kStopped;
  return base::Ok();
}

LifecyclePhase Container::GetPhase() const {
  std::shared_lock lock(mu_);
  return phase_;
}

bool Container::IsReady() const { return GetPhase() == LifecyclePhase::kReady; }

std::chrono::nanoseconds Container::GetUptime() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_time_);
}

base::Status Container::WaitForReady(std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline =
      timeout >= Clock::time_point::max() - start ? Clock::time_point::max() : start + timeout;
  for (;;) {
    if (Clock::now() >= deadline) {
      return base::Fail(
          fmt::format("container did not reach ready state within {}", base::FormatDuration(timeout)));
    }
    if (IsReady()) return base::Ok();
    std::this_thread::sleep_for(kReadyPollInterval);
  }
}

nlohmann::ordered_json Container::GetStatus() const {
  std::shared_lock lock(mu_);
  std::size_t phase_hooks = 0;
  for (const auto& [phase, list] : phase_hooks_) phase_hooks += list.size();
  nlohmann::ordered_json status;
  status["phase"] = std::string(PhaseText(phase_));
  status["uptime"] = base::FormatDuration(GetUptime());
  status["services_count"] = factories_.size();
  status["instances_count"] = instances_.size();
  status["hooks_count"] = hooks_.size();
  status["phase_hooks_count"] = phase_hooks;
  return status;
}

}  // namespace corvane::di
