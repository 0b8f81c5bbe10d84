// OpenSSL keeps state per thread (its error queue, its random generators), which a thread frees
// as it ends. Its exit-time cleanup frees only the exiting thread's: a worker of the shared
// executor pool still alive then keeps its own, orphaned, and one still inside a call runs on what
// the cleanup frees.
#pragma once

namespace corvane::openssl {

// Makes OpenSSL's exit-time cleanup first end the shared executor pool's workers, each of which
// frees its own state as it ends. Call before code that may run on that pool first uses OpenSSL;
// thread-safe, and cheap after the first call.
void EndPoolWorkersBeforeCleanup();

}  // namespace corvane::openssl
