#include "base/name_lookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "support/wait.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

std::string FirstAddress(const NameLookupOutcome& out) {
  if (out.addresses == nullptr) return "";
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr* sa = out.addresses->ai_addr;
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof(text));
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof(text));
  }
  return text;
}

NameLookupRequest StreamRequest(const std::string& host, Resolver resolve = ::getaddrinfo) {
  NameLookupRequest request;
  request.thread_name = "test-dns";
  request.host = host;
  request.service = "554";
  request.hints.ai_socktype = SOCK_STREAM;
  request.hints.ai_flags = AI_NUMERICSERV;
  request.resolve = std::move(resolve);
  return request;
}

TEST(NameLookup, RealLookUps) {
  struct Case {
    std::string host;
    bool found;
    bool reaches_resolver;
  };
  const Case cases[] = {
      {"localhost", true, true},
      {"127.0.0.1", true, false},
      {"::1", true, false},
      {"no-such-host.invalid", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::atomic<int> calls{0};
    auto counted = [&calls](const char* host, const char* service, const addrinfo* hints, addrinfo** res) {
      ++calls;
      return ::getaddrinfo(host, service, hints, res);
    };
    auto out = LookUpNameBy(StreamRequest(c.host, counted), std::chrono::steady_clock::now() + 30s);
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.Found(), c.found) << gai_strerror(out.code);
    EXPECT_EQ(calls.load(), c.reaches_resolver ? 1 : 0);
    if (!c.found) {
      EXPECT_NE(out.code, 0);
      continue;
    }
    const std::string first = FirstAddress(out);
    EXPECT_TRUE(first == "127.0.0.1" || first == "::1") << first;
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(out.addresses->ai_addr)->sin_port), 554);
  }
}

// A resolver that holds its caller until the test opens the gate.
struct ResolverGate {
  Mutex mu;
  CondVar cv;
  bool open CORVANE_GUARDED_BY(mu) = false;
  bool returned CORVANE_GUARDED_BY(mu) = false;
  std::string thread CORVANE_GUARDED_BY(mu);
};

Resolver HeldUntilOpen(const std::shared_ptr<ResolverGate>& gate) {
  return [gate](const char*, const char*, const addrinfo* hints, addrinfo** res) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    MutexLock lock(gate->mu);
    gate->thread = name;
    gate->cv.wait(lock, [&]() CORVANE_REQUIRES(gate->mu) { return gate->open; });
    gate->returned = true;
    gate->cv.notify_all();
    return ::getaddrinfo("127.0.0.1", "554", hints, res);
  };
}

TEST(NameLookup, BoundPassesBeforeASlowLookUpEnds) {
  auto gate = std::make_shared<ResolverGate>();
  const auto start = std::chrono::steady_clock::now();
  auto out = LookUpNameBy(StreamRequest("camera.example", HeldUntilOpen(gate)), start + 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(out.timed_out);
  EXPECT_FALSE(out.Found());
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 5s);

  // The abandoned look-up finishes on its own thread; what it found goes with that thread.
  {
    MutexLock lock(gate->mu);
    EXPECT_EQ(gate->thread, "test-dns");
    gate->open = true;
    gate->cv.notify_all();
    EXPECT_TRUE(gate->cv.wait_for(lock, 10s, [&]() CORVANE_REQUIRES(gate->mu) { return gate->returned; }));
  }
  EXPECT_TRUE(corvane::testing::WaitUntil([&] { return gate.use_count() == 1; }));
}

TEST(NameLookup, DoneRunsOnceWhereTheLookUpRan) {
  // A literal: at once, on the caller's thread.
  const auto caller = std::this_thread::get_id();
  int literal_calls = 0;
  LookUpName(StreamRequest("127.0.0.1"), [&](NameLookupOutcome out) {
    ++literal_calls;
    EXPECT_TRUE(out.Found());
    EXPECT_EQ(std::this_thread::get_id(), caller);
  });
  EXPECT_EQ(literal_calls, 1);

  // A name: on the look-up's thread, once it returns.
  auto gate = std::make_shared<ResolverGate>();
  struct Seen {
    Mutex mu;
    int calls CORVANE_GUARDED_BY(mu) = 0;
    std::string first CORVANE_GUARDED_BY(mu);
  };
  auto seen = std::make_shared<Seen>();
  LookUpName(StreamRequest("camera.example", HeldUntilOpen(gate)), [seen](NameLookupOutcome out) {
    MutexLock lock(seen->mu);
    ++seen->calls;
    seen->first = FirstAddress(out);
  });
  {
    MutexLock lock(seen->mu);
    EXPECT_EQ(seen->calls, 0);
  }
  {
    MutexLock lock(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  }
  EXPECT_TRUE(corvane::testing::WaitUntil([&] {
    MutexLock lock(seen->mu);
    return seen->calls == 1;
  }));
  EXPECT_TRUE(corvane::testing::WaitUntil([&] { return seen.use_count() == 1; }));
  MutexLock lock(seen->mu);
  EXPECT_EQ(seen->calls, 1);
  EXPECT_EQ(seen->first, "127.0.0.1");
}

}  // namespace
}  // namespace corvane::base
