// The service container: services published under fixed names, the lifecycle phase, and the hooks
// run when a phase begins or a named event is raised.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "infrastructure/di/key.h"
#include "infrastructure/logging/logger.h"

namespace corvane::base {

// The result of a container look-up or factory. A std::expected cannot hold a std::any itself under
// Clang with libstdc++ 12 (std::any would construct itself from the expected, a constraint that
// depends on itself), so this one holds the instance in a box; it reads as any other Result.
template <>
class [[nodiscard]] Result<std::any> {
 public:
  using value_type = std::any;
  using error_type = Error;

  Result() : r_(std::in_place, std::in_place, std::any()) {}
  Result(std::any value)
      : r_(std::in_place, std::in_place, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  template <class U>
  requires(!std::is_same_v<std::remove_cvref_t<U>, Result> &&
           !std::is_same_v<std::remove_cvref_t<U>, std::any> &&
           !std::is_same_v<std::remove_cvref_t<U>, std::unexpected<Error>> &&
           std::is_copy_constructible_v<std::remove_cvref_t<U>>) Result(U&& value)
      : r_(std::in_place, std::in_place, std::any(std::forward<U>(value))) {
  }                                                           // NOLINT(google-explicit-constructor)
  Result(std::unexpected<Error> err) : r_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  bool has_value() const noexcept { return r_.has_value(); }
  explicit operator bool() const noexcept { return r_.has_value(); }
  std::any& operator*() & { return r_->value; }
  const std::any& operator*() const& { return r_->value; }
  std::any&& operator*() && { return std::move(r_->value); }
  std::any* operator->() { return &r_->value; }
  const std::any* operator->() const { return &r_->value; }
  std::any& value() & { return r_.value().value; }
  const std::any& value() const& { return r_.value().value; }
  std::any&& value() && { return std::move(r_.value().value); }
  Error& error() & { return r_.error(); }
  const Error& error() const& { return r_.error(); }
  Error&& error() && { return std::move(r_.error()); }

 private:
  // Made only with the tag, so that nothing converts to it.
  struct Box {
    Box(std::in_place_t, std::any v) : value(std::move(v)) {}
    std::any value;
  };
  std::expected<Box, Error> r_;
};

}  // namespace corvane::base

namespace corvane::di {

enum class LifecyclePhase : int {
  kRegistering = 0,
  kBooting = 1,
  kReady = 2,
  kShuttingDown = 3,
  kStopped = 4,
};

// "registering", "booting", "ready", "shutting_down", "stopped"; "unknown" for any other value.
std::string_view PhaseText(LifecyclePhase phase);

class Container;

// Runs on the thread that raised its event or phase, with no container lock held, so it may call
// back into the container.
using Hook = std::function<base::Status(Container&)>;

namespace detail {

struct Deduced {};

// Readable (demangled) name of a type, for messages.
std::string TypeName(const std::type_info& type);
base::Error WrongType(std::string_view name, const std::type_info& stored, const std::type_info& wanted);

// An empty value or a stored nullptr is a null instance, which converts to a null pointer of any type.
inline bool IsNull(const std::any& instance) {
  return !instance.has_value() || instance.type() == typeid(std::nullptr_t);
}

// The instance as shared_ptr<T>. The stored type must be exactly shared_ptr<T> (or shared_ptr of
// the non-const T when T is const): publish a service under the type its users ask for.
template <class T>
base::Result<std::shared_ptr<T>> Cast(std::string_view name, const std::any& instance) {
  if (IsNull(instance)) return std::shared_ptr<T>();
  if (const auto* p = std::any_cast<std::shared_ptr<T>>(&instance)) return *p;
  if constexpr (std::is_const_v<T>) {
    if (const auto* p = std::any_cast<std::shared_ptr<std::remove_const_t<T>>>(&instance)) {
      return std::shared_ptr<T>(*p);
    }
  }
  return base::Fail(WrongType(name, instance.type(), typeid(std::shared_ptr<T>)));
}

using DependencyCheck = base::Status (*)(std::string_view name, const std::any& instance);

template <class T>
base::Status CheckCast(std::string_view name, const std::any& instance) {
  auto r = Cast<T>(name, instance);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Parameter and result types of a callable (lambda, function, function pointer, std::function).
template <class F>
struct CallableTraits : CallableTraits<decltype(&F::operator())> {};
template <class R, class... A>
struct CallableTraits<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
};
template <class R, class... A>
struct CallableTraits<R (*)(A...) noexcept> : CallableTraits<R (*)(A...)> {};
template <class R, class... A>
struct CallableTraits<R(A...)> : CallableTraits<R (*)(A...)> {};
template <class C, class R, class... A>
struct CallableTraits<R (C::*)(A...)> : CallableTraits<R (*)(A...)> {};
template <class C, class R, class... A>
struct CallableTraits<R (C::*)(A...) const> : CallableTraits<R (*)(A...)> {};
template <class C, class R, class... A>
struct CallableTraits<R (C::*)(A...) noexcept> : CallableTraits<R (*)(A...)> {};
template <class C, class R, class... A>
struct CallableTraits<R (C::*)(A...) const noexcept> : CallableTraits<R (*)(A...)> {};

// A factory parameter: std::shared_ptr<D> (type-checked when resolved) or std::any (as stored).
template <class A>
struct DependencyArg {
  static_assert(sizeof(A) == 0, "a factory parameter must be std::shared_ptr<T> or std::any");
};
template <class D>
struct DependencyArg<std::shared_ptr<D>> {
  static constexpr DependencyCheck kCheck = &CheckCast<D>;
  static std::shared_ptr<D> From(const std::any& instance) {
    return Cast<D>({}, instance).value_or(std::shared_ptr<D>());
  }
};
template <>
struct DependencyArg<std::any> {
  static constexpr DependencyCheck kCheck = nullptr;
  static const std::any& From(const std::any& instance) { return instance; }
};

template <class A>
using ArgOf = DependencyArg<std::remove_cvref_t<A>>;

template <class Args, std::size_t... I>
std::vector<DependencyCheck> ChecksOf(std::index_sequence<I...>) {
  return {ArgOf<std::tuple_element_t<I, Args>>::kCheck...};
}

// A factory returns the instance (std::shared_ptr<U> or std::any), or a Result of one.
template <class R>
struct FactoryReturn {
  using Value = R;
  static constexpr bool kCanFail = false;
};
template <class V>
struct FactoryReturn<base::Result<V>> {
  using Value = V;
  static constexpr bool kCanFail = true;
};

template <class V>
inline constexpr bool kIsSharedPtr = false;
template <class U>
inline constexpr bool kIsSharedPtr<std::shared_ptr<U>> = true;

// The stored form: shared_ptr<T> when T is named, else the factory's own result type.
template <class T, class V>
std::any Store(V&& value) {
  using Value = std::remove_cvref_t<V>;
  if constexpr (std::is_same_v<T, Deduced>) {
    static_assert(kIsSharedPtr<Value> || std::is_same_v<Value, std::any>,
                  "a factory must return std::shared_ptr<T> or std::any");
    return std::any(std::forward<V>(value));
  } else {
    static_assert(std::is_convertible_v<Value, std::shared_ptr<T>>,
                  "the factory's result does not convert to std::shared_ptr<T>");
    return std::any(std::shared_ptr<T>(std::forward<V>(value)));
  }
}

template <class T, class F, class Args, std::size_t... I>
base::Result<std::any> Invoke(F& factory, std::span<const std::any> deps, std::index_sequence<I...>) {
  using R = std::remove_cvref_t<decltype(factory(ArgOf<std::tuple_element_t<I, Args>>::From(deps[I])...))>;
  if constexpr (FactoryReturn<R>::kCanFail) {
    auto r = factory(ArgOf<std::tuple_element_t<I, Args>>::From(deps[I])...);
    if (!r) return base::Fail(std::move(r.error()));
    return Store<T>(std::move(*r));
  } else {
    return Store<T>(factory(ArgOf<std::tuple_element_t<I, Args>>::From(deps[I])...));
  }
}

template <class F>
inline constexpr bool kIsStdFunction = false;
template <class S>
inline constexpr bool kIsStdFunction<std::function<S>> = true;

template <class F>
bool IsEmptyCallable(const F& f) {
  if constexpr (std::is_pointer_v<F> || kIsStdFunction<F>) {
    return !f;
  } else {
    return false;
  }
}

}  // namespace detail

// The registry of services and the owner of the lifecycle phase and hooks. One per run.
//
// Thread-safe. One reader/writer lock guards every field; it is never held while a factory or a
// hook runs, so both may call back into the container from the same thread. Each name's factory
// runs at most once at a time: a second thread that looks the name up while it is being built waits
// (without the lock) for that build and takes its instance, or builds again itself if it failed.
// A look-up that would wait on itself, directly or through other threads' builds, fails with
// "dependency cycle: a -> b -> a". A factory must not block on another thread that looks up the
// name being built.
// Made by NewContainer; a service that outlives its Start's call (a handler on its own thread)
// keeps weak_from_this(), never the reference.
class Container : public std::enable_shared_from_this<Container> {
 public:
  // The untyped form of a factory: the resolved dependency instances, in the order of their names.
  using Factory = std::function<base::Result<std::any>(std::span<const std::any> deps)>;

  explicit Container(logging::Logger logger);
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;
  ~Container();

  // --- Publishing services ---

  // Records a factory and the names of its dependencies; phase registering only. The factory takes
  // one parameter per name, each std::shared_ptr<D> or std::any, and returns std::shared_ptr<U>,
  // std::any, or a base::Result of one (an error result caches nothing). The instance is stored as
  // std::shared_ptr<T> when T is given, else as returned. Examples:
  //   c.Register<Querier>("querier", [](std::shared_ptr<Database> db) { ... }, "database");
  //   c.Register("clock", [] { return std::make_shared<Clock>(); });
  template <class T = detail::Deduced, class F, class... Names>
  base::Status Register(std::string name, F factory, Names&&... dependencies);
  base::Status RegisterFactory(std::string name, Factory factory, std::vector<std::string> dependencies = {});
  // Register under a key: the instance is stored as the key's type; dependencies are names or keys.
  template <class T, class F, class... Deps>
  base::Status Register(const Key<T>& key, F factory, Deps&&... dependencies) {
    return Register<T>(key.Name(), std::move(factory), std::forward<Deps>(dependencies)...);
  }

  // Stores a finished instance in any phase, replacing an older one. A null pointer is a valid
  // instance. Raises "singleton.registered.<name>" (errors ignored).
  template <class T>
  void Singleton(std::string name, std::shared_ptr<T> instance) {
    Singleton(std::move(name), std::any(std::move(instance)));
  }
  void Singleton(std::string name, std::any instance);
  template <class T>
  void Singleton(const Key<T>& key, std::type_identity_t<std::shared_ptr<T>> instance) {
    Singleton(key.Name(), std::any(std::move(instance)));
  }
  // As Singleton, raising "service.updated.<name>". Always succeeds.
  template <class T>
  base::Status Set(std::string name, std::shared_ptr<T> instance) {
    return Set(std::move(name), std::any(std::move(instance)));
  }
  base::Status Set(std::string name, std::any instance);
  template <class T>
  base::Status Set(const Key<T>& key, std::type_identity_t<std::shared_ptr<T>> instance) {
    return Set(key.Name(), std::any(std::move(instance)));
  }
  // Phase registering only: deletes the instance, the factory and its dependency names.
  base::Status Unregister(std::string_view name);
  // Any phase: deletes only the cached instance; a registered factory builds it again on the next Get.
  base::Status Remove(std::string_view name);
  template <class T>
  base::Status Remove(const Key<T>& key) {
    return Remove(key.name);
  }

  // --- Finding services ---

  // The cached instance, or one built now through its factory (after its dependencies). Fails in
  // phase stopped. A cached look-up takes the shared lock and one map search.
  base::Result<std::any> Get(std::string_view name);
  // Get, checked against the stored type (see detail::Cast).
  template <class T>
  base::Result<std::shared_ptr<T>> Get(std::string_view name) {
    auto instance = Get(name);
    if (!instance) return base::Fail(std::move(instance.error()));
    return detail::Cast<T>(name, *instance);
  }
  template <class T>
  base::Result<std::shared_ptr<T>> Get(const Key<T>& key) {
    return Get<T>(key.name);
  }
  // For names the code relies on: a failure is a programming error and ends the process with its
  // message (logged at fatal level).
  std::any MustGet(std::string_view name);
  template <class T>
  std::shared_ptr<T> MustGet(std::string_view name) {
    auto instance = Get<T>(name);
    if (!instance) Die(instance.error());
    return std::move(*instance);
  }
  template <class T>
  std::shared_ptr<T> MustGet(const Key<T>& key) {
    return MustGet<T>(key.name);
  }
  // A factory or an instance exists under the name.
  bool Has(std::string_view name) const;
  template <class T>
  bool Has(const Key<T>& key) const {
    return Has(key.name);
  }
  // A copy of the cached instances (names with only a factory are not in it).
  std::map<std::string, std::any, std::less<>> GetAll() const;

  // --- Hooks ---

  // Appends to the event's or phase's list, in any phase. An empty std::function is refused with
  // "hook must be a function"; otherwise always succeeds. Phase hooks of registering and stopped
  // are stored but never run.
  base::Status RegisterHook(std::string event, Hook hook);
  base::Status RegisterPhaseHook(LifecyclePhase phase, Hook hook);
  base::Status RegisterBootHook(Hook hook) {
    return RegisterPhaseHook(LifecyclePhase::kBooting, std::move(hook));
  }
  base::Status RegisterReadyHook(Hook hook) {
    return RegisterPhaseHook(LifecyclePhase::kReady, std::move(hook));
  }
  base::Status RegisterShutdownHook(Hook hook) {
    return RegisterPhaseHook(LifecyclePhase::kShuttingDown, std::move(hook));
  }
  // Runs the event's hooks in registration order on this thread; the first failure stops the run
  // and is returned as "hook error for event <event>: <cause>". Hooks added meanwhile are not run.
  base::Status ExecuteHooks(std::string_view event);
  std::vector<Hook> GetHooks(std::string_view event) const;
  base::Status RemoveHook(std::string_view event, int index);
  void ClearHooks(std::string_view event);

  // --- Lifecycle ---

  // registering -> booting, booting -> ready, and {registering, booting, ready} -> shutting_down ->
  // stopped. The phase changes before its hooks run. Shutdown in shutting_down or stopped does
  // nothing, so its hooks never run twice, also after a failed Shutdown.
  base::Status Boot();
  base::Status Ready();
  base::Status Shutdown();
  LifecyclePhase GetPhase() const;
  bool IsReady() const;
  std::chrono::nanoseconds GetUptime() const;
  // Checks the phase every 10 ms; the deadline is tested first, so a timeout <= 0 fails at once.
  base::Status WaitForReady(std::chrono::nanoseconds timeout);
  // {phase, uptime, services_count, instances_count, hooks_count, phase_hooks_count}.
  nlohmann::ordered_json GetStatus() const;

 private:
  struct Entry {
    Factory factory;
    std::vector<std::string> dependencies;
    std::vector<detail::DependencyCheck> checks;  // empty, or one per dependency (null: unchecked)
  };
  struct InFlight;
  // What one thread is building (outermost first) and which other build it waits for.
  struct Resolver {
    std::vector<std::string> building;
    std::string waiting_on;
  };

  base::Status registerEntry(std::string name, Entry entry);
  base::Result<std::any> build(std::string_view name);
  base::Result<std::any> runBuild(const std::string& name, const Entry& entry);
  // REQUIRES: mu_ held exclusively.
  std::optional<base::Error> waitCycle(std::thread::id self, const std::string& name) const;
  void dropIdleResolver(std::thread::id self);
  std::vector<Hook> copyHooks(std::string_view event) const;  // REQUIRES: mu_ held
  // Raises one of the container's own events; a failing hook is logged and the caller goes on.
  void raiseIgnoringErrors(const std::string& event, std::vector<Hook> hooks);
  [[noreturn]] void Die(const base::Error& err) const;

  const logging::Logger logger_;
  const std::chrono::steady_clock::time_point start_time_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::any, std::less<>> instances_;
  std::map<std::string, Entry, std::less<>> factories_;
  std::map<std::string, std::vector<Hook>, std::less<>> hooks_;
  LifecyclePhase phase_ = LifecyclePhase::kRegistering;
  std::map<LifecyclePhase, std::vector<Hook>> phase_hooks_;
  std::map<std::string, std::shared_ptr<InFlight>, std::less<>> in_flight_;
  std::map<std::thread::id, Resolver> resolvers_;
};

// A container in phase registering with nothing in it, its start time now.
std::shared_ptr<Container> NewContainer(logging::Logger logger);

template <class T, class F, class... Names>
base::Status Container::Register(std::string name, F factory, Names&&... dependencies) {
  if constexpr (std::is_same_v<std::remove_cvref_t<F>, Factory>) {
    return RegisterFactory(std::move(name), std::move(factory),
                           std::vector<std::string>{detail::NameOf(std::forward<Names>(dependencies))...});
  } else {
    using Args = typename detail::CallableTraits<std::remove_cvref_t<F>>::Args;
    constexpr std::size_t kArity = std::tuple_size_v<Args>;
    static_assert(kArity == sizeof...(Names), "the factory needs one parameter per dependency name");
    Entry entry;
    if (!detail::IsEmptyCallable(factory)) {
      entry.factory =
          [f = std::move(factory)](std::span<const std::any> deps) mutable -> base::Result<std::any> {
        return detail::Invoke<T, F, Args>(f, deps, std::make_index_sequence<kArity>{});
      };
    }
    entry.dependencies = {detail::NameOf(std::forward<Names>(dependencies))...};
    entry.checks = detail::ChecksOf<Args>(std::make_index_sequence<kArity>{});
    return registerEntry(std::move(name), std::move(entry));
  }
}

}  // namespace corvane::di
