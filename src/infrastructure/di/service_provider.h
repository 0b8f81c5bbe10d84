// The contract of every service provider: it fills the container, then starts its work.
#pragma once

#include <string>

#include "base/context.h"
#include "infrastructure/di/container.h"

namespace corvane::di {

// Neither operation reports failure to its caller: a provider that fails logs it, leaves a name
// unpublished, or ends the process itself.
class ServiceProvider {
 public:
  virtual ~ServiceProvider() = default;

  // Declares the provider's factories, finished instances and hooks; called in phase registering.
  virtual void Register(Container& container) = 0;
  // Starts the provider's work; called in phase booting with the application's cancellation scope.
  virtual void Boot(const base::Context& ctx, Container& container) = 0;
  // The provider's class name, e.g. "AppServiceProvider".
  virtual std::string TypeName() const = 0;
};

}  // namespace corvane::di
