// Benchmark support shared by the join-latency programs: summaries of timed samples, and the
// camera's own RTSP set-up (the RTSP source alone, from its start to the first unit at a reader).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "domain/media/rtsp/rtsp_source.h"
#include "domain/media/stream/media_stream.h"
#include "infrastructure/logging/logger.h"

namespace corvane::bench {

using SteadyTime = std::chrono::steady_clock::time_point;

inline double MillisecondsBetween(SteadyTime from, SteadyTime to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Prints "<name>_median", "_min", "_max", "_n" and "_p90" (nearest rank) lines (milliseconds) of
// the samples.
inline void PrintSummary(const std::string& name, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  if (n == 0) {
    std::printf("%s_n 0\n", name.c_str());
    return;
  }
  const double median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  std::printf("%s_median %.1f\n%s_min %.1f\n%s_max %.1f\n%s_n %zu\n", name.c_str(), median, name.c_str(),
              samples.front(), name.c_str(), samples.back(), name.c_str(), n);
  std::printf("%s_p90 %.1f\n", name.c_str(), samples[(9 * n + 9) / 10 - 1]);
  std::fflush(stdout);
}

// A reader that notes when its first unit arrives.
class FirstUnitReader final : public media::stream::MediaConsumer {
 public:
  FirstUnitReader(std::shared_ptr<const media::description::Media> media,
                  std::shared_ptr<media::format::Format> format)
      : media_(std::move(media)), format_(std::move(format)) {}
  std::shared_ptr<media::format::Format> Format() const override { return format_; }
  std::shared_ptr<const media::description::Media> Media() const override { return media_; }
  base::Status Process(const std::shared_ptr<const media::unit::Unit>&) override {
    if (!seen_.exchange(true)) {
      std::lock_guard lock(mu_);
      at_ = std::chrono::steady_clock::now();
    }
    return base::Ok();
  }
  std::optional<SteadyTime> At() const {
    std::lock_guard lock(mu_);
    return at_;
  }

 private:
  std::shared_ptr<const media::description::Media> media_;
  std::shared_ptr<media::format::Format> format_;
  std::atomic<bool> seen_{false};
  mutable std::mutex mu_;
  std::optional<SteadyTime> at_;
};

// The RTSP source of `url` (over TCP) from Start to the first video unit at a reader added as soon
// as its stream exists: connect, describe, set up, play and the first unit. nullopt on failure.
// `ready_ms`, when given, gets the part up to the stream's existence (played, no unit yet).
inline std::optional<double> RTSPSetupMilliseconds(const std::string& url, double* ready_ms = nullptr) {
  auto source = media::NewRTSPSource(logging::StandardLogger(), url, "tcp");
  const auto t0 = std::chrono::steady_clock::now();
  if (auto st = source->Start(); !st) {
    std::fprintf(stderr, "rtsp source: %s\n", st.error().Message().c_str());
    return std::nullopt;
  }
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  auto stream = source->WaitForStream(ctx);
  cancel();
  if (ready_ms != nullptr) *ready_ms = MillisecondsBetween(t0, std::chrono::steady_clock::now());
  std::optional<double> ms;
  if (!stream) {
    std::fprintf(stderr, "rtsp source: %s\n", stream.error().Message().c_str());
  } else {
    std::shared_ptr<FirstUnitReader> reader;
    for (const auto& m : (*stream)->GetDescription()->medias) {
      if (m->type == "video" && !m->formats.empty()) {
        reader = std::make_shared<FirstUnitReader>(m, m->formats.front());
        break;
      }
    }
    if (reader) {
      (*stream)->AddConsumer(reader);
      (*stream)->StartConsumer(base::Context::Background(), reader);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!reader->At() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (auto at = reader->At()) ms = MillisecondsBetween(t0, *at);
      (*stream)->RemoveConsumer(reader);
    }
  }
  (void)source->Stop();
  return ms;
}

}  // namespace corvane::bench
