#include "infrastructure/openssl/openssl_exit.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/serial_executor.h"

namespace corvane::openssl {
namespace {

std::atomic<bool> worker_ended{false};

struct OnWorkerExit {
  ~OnWorkerExit() { worker_ended = true; }
};

// Registered before the hook, so OpenSSL's cleanup runs it after the hook (last registered first).
void ReportAtCleanup() {
  std::fputs(worker_ended ? "worker ended before the cleanup\n" : "worker alive at the cleanup\n", stderr);
}

// A pool worker that used OpenSSL (its error queue, its random generator) and still runs when the
// process exits has ended, and so freed what OpenSSL keeps for it, before OpenSSL's cleanup goes
// on. Without that, the cleanup orphans that state (a sanitizer build reports the leak) and could
// free what the worker still uses.
TEST(OpenSSLExit, PoolWorkersEndBeforeTheCleanup) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        (void)OPENSSL_atexit(&ReportAtCleanup);
        EndPoolWorkersBeforeCleanup();
        EndPoolWorkersBeforeCleanup();  // once is enough
        std::promise<bool> used;
        base::SerialExecutor ex("crypto-user");
        (void)ex.Post([&] {
          thread_local OnWorkerExit on_exit;
          (void)on_exit;
          unsigned char bytes[16];
          ERR_clear_error();
          used.set_value(RAND_bytes(bytes, sizeof bytes) == 1);
          // Still running when the exit begins.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
        });
        std::exit(used.get_future().get() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "worker ended before the cleanup");
}

}  // namespace
}  // namespace corvane::openssl
