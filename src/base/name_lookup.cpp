#include "base/name_lookup.h"

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "base/mutex.h"
#include "base/task.h"

namespace corvane::base {

namespace {

const char* NullIfEmpty(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

NameLookupOutcome CallResolver(const Resolver& resolve, const std::string& host, const std::string& service,
                               const addrinfo& hints) {
  NameLookupOutcome out;
  addrinfo* found = nullptr;
  errno = 0;
  out.code = resolve(NullIfEmpty(host), NullIfEmpty(service), &hints, &found);
  if (out.code != 0) out.error_number = errno;
  out.addresses.reset(found);
  if (out.code != 0) out.addresses.reset();
  return out;
}

}  // namespace

void AddrInfoFree::operator()(addrinfo* list) const {
  if (list != nullptr) ::freeaddrinfo(list);
}

void LookUpName(NameLookupRequest request, std::function<void(NameLookupOutcome)> done) {
  addrinfo literal = request.hints;
  literal.ai_flags = AI_NUMERICHOST | (request.hints.ai_flags & AI_NUMERICSERV);
  if (auto read = CallResolver(::getaddrinfo, request.host, request.service, literal); read.code == 0) {
    done(std::move(read));
    return;
  }
  try {
    Detach(request.thread_name, [request, done] {
      done(CallResolver(request.resolve, request.host, request.service, request.hints));
    });
  } catch (const std::system_error& e) {
    NameLookupOutcome failed;  // no thread to run it on
    failed.code = EAI_SYSTEM;
    failed.error_number = e.code().value();
    done(std::move(failed));
  }
}

NameLookupOutcome LookUpNameBy(NameLookupRequest request, std::chrono::steady_clock::time_point deadline) {
  struct Shared {
    Mutex mu;
    CondVar cv;
    std::optional<NameLookupOutcome> outcome CORVANE_GUARDED_BY(mu);
  };
  auto shared = std::make_shared<Shared>();
  LookUpName(std::move(request), [shared](NameLookupOutcome found) {
    MutexLock lock(shared->mu);
    shared->outcome = std::move(found);
    shared->cv.notify_all();
  });
  MutexLock lock(shared->mu);
  if (shared->cv.wait_until(lock, deadline,
                            [&]() CORVANE_REQUIRES(shared->mu) { return shared->outcome.has_value(); }))
    return std::move(*shared->outcome);
  NameLookupOutcome late;
  late.timed_out = true;
  return late;
}

}  // namespace corvane::base
