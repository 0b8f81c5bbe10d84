#include "infrastructure/keyring/file_fault.h"

#include <atomic>
#include <memory>

#include "base/mutex.h"

namespace corvane::keyring {

namespace {

base::Mutex hook_mu;
std::shared_ptr<const FileFaultHook> hook CORVANE_GUARDED_BY(hook_mu);
std::atomic<bool> hook_set{false};  // spares the lock on every step when no test is running

}  // namespace

void SetFileFaultHook(FileFaultHook next) {
  base::MutexLock lock(hook_mu);
  hook = next ? std::make_shared<const FileFaultHook>(std::move(next)) : nullptr;
  hook_set.store(hook != nullptr);
}

int FileFaultAt(FileStep step, const std::string& path) {
  if (!hook_set.load()) return 0;
  std::shared_ptr<const FileFaultHook> current;
  {
    base::MutexLock lock(hook_mu);
    current = hook;
  }
  return current ? (*current)(step, path) : 0;
}

}  // namespace corvane::keyring
