// Process-wide start and exit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::base {

// Once at entry, before any thread starts: ignores SIGPIPE (writes to closed pipes and sockets
// then fail with EPIPE).
void InitProcess();

// Environment entries no child gets: the secrets among the settings and the service manager's own
// variables. Names are registered at start, before children are made; thread-safe.
void KeepFromChildren(std::string_view name);
// `env` (a null-terminated list of "NAME=value" entries, such as environ) without the entries whose
// names were registered with KeepFromChildren: the environment to give a child.
std::vector<std::string> ChildEnvironment(char** env);

// Core dumps of this process and of the children it makes afterwards. Off sets the soft
// RLIMIT_CORE to 0 (the hard limit stays, so a shell may raise its own); on raises both limits to
// unlimited, or where that is not allowed (no CAP_SYS_RESOURCE) the soft limit to the hard one.
// PR_SET_DUMPABLE is left alone: 0 would make /proc/self root's, which a process that is not root
// then cannot read (its own descriptors, its status). Returns false when setrlimit failed.
bool SetCoreDumps(bool on);

// The one way the process ends on purpose: flushes the C and C++ streams and ends at once with
// `status`, without running destructors (threads may still be running).
[[noreturn]] void ExitProcess(int status);

}  // namespace corvane::base
