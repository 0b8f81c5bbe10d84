// Requests answered per second over the fake cloud's side of a link.
#pragma once

#include <chrono>
#include <cstdio>

#include "agent_harness.h"

namespace corvane::bench {

// Sends `n` test.echo requests, `window` in flight at most (spread over `sessions` web sessions,
// or without a session); 0 unless every reply came back right.
inline double EchoRate(e2e::CloudLink& link, int n, int window, int sessions = 0) {
  auto start = std::chrono::steady_clock::now();
  int answered = link.EchoMany(n, window, std::chrono::seconds(300), sessions);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (answered != n) {
    std::fprintf(stderr, "only %d of %d requests answered\n", answered, n);
    return 0;
  }
  return n / seconds;
}

}  // namespace corvane::bench
