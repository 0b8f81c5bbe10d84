// Process-wide start and exit.
#pragma once

#include <functional>

namespace corvane::base {

// Once at entry, before any thread starts: ignores SIGPIPE (writes to closed pipes and sockets
// then fail with EPIPE) and runs the library-wide initialisers registered below.
void InitProcess();
void AddProcessInitializer(std::function<void()> init);

// Registers a flush run by ExitProcess (for example the log file). Flushers must not block.
void AddExitFlusher(std::function<void()> flush);

// The one way the process ends on purpose: runs the flushers, flushes the C and C++ streams and
// ends at once with `status`, without running destructors (threads may still be running).
[[noreturn]] void ExitProcess(int status);

}  // namespace corvane::base
