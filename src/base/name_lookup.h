// Name look-ups bounded in time: the system resolver on a thread that its caller may stop waiting for.
#pragma once

#include <netdb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace corvane::base {

// The system resolver's call (getaddrinfo), replaceable by tests.
using Resolver =
    std::function<int(const char* host, const char* service, const addrinfo* hints, addrinfo** res)>;

struct AddrInfoFree {
  void operator()(addrinfo* list) const;
};
// A list getaddrinfo made, freed with freeaddrinfo.
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

struct NameLookupRequest {
  std::string thread_name;  // the look-up's thread
  std::string host;         // an address literal or a name
  std::string service;      // empty for none
  addrinfo hints{};
  Resolver resolve = ::getaddrinfo;
};

struct NameLookupOutcome {
  int code = 0;            // getaddrinfo's: 0 when found
  int error_number = 0;    // errno after a failure (what EAI_SYSTEM means)
  bool timed_out = false;  // the bound passed first
  AddrInfoList addresses;

  bool Found() const { return code == 0 && !timed_out && addresses != nullptr; }
};

// The system resolver has no time limit of its own, so a name is looked up on a thread of its own
// (`thread_name`) that ends with the look-up. An address literal is read at once on the caller's
// thread, without `resolve`.

// Runs `done` once with the outcome: at once for a literal (or when no thread can start), else on
// the look-up's thread. `done` may run after its caller stopped waiting, so it holds shared or weak
// owners of what it touches.
void LookUpName(NameLookupRequest request, std::function<void(NameLookupOutcome)> done);

// The outcome, or one that timed out at `deadline`. A look-up still running then finishes on its
// thread and what it found is dropped there.
NameLookupOutcome LookUpNameBy(NameLookupRequest request, std::chrono::steady_clock::time_point deadline);

}  // namespace corvane::base
