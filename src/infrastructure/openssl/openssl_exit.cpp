#include "infrastructure/openssl/openssl_exit.h"

#include <openssl/crypto.h>

#include <chrono>
#include <mutex>

#include "base/serial_executor.h"

namespace corvane::openssl {

namespace {

// Long enough for a task that was running at exit to finish; a stuck one does not hold the exit.
constexpr std::chrono::seconds kEndBound{2};

void EndPoolWorkers() {
  (void)base::SerialExecutor::EndPoolWorkers(kEndBound);  // the process is exiting: a late worker is left
}

}  // namespace

void EndPoolWorkersBeforeCleanup() {
  static std::once_flag once;
  // OPENSSL_atexit initialises OpenSSL, so its cleanup is registered no later than this hook.
  std::call_once(once, [] { (void)OPENSSL_atexit(&EndPoolWorkers); });  // fails only without memory
}

}  // namespace corvane::openssl
