// Push of log entries (info and more severe) to a Loki server: batched, gzip-compressed JSON streams.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "infrastructure/logging/logger.h"

namespace corvane::logging {

inline constexpr std::string_view kLokiPushPath = "/loki/api/v1/push";
inline constexpr std::string_view kLokiReadyPath = "/ready";

// Values of zero or less take the defaults shown; `Compression` is taken as given.
struct LokiHookConfig {
  int BatchSize = 100;                           // records that trigger a send; the buffer's initial room
  std::chrono::milliseconds Timeout{10000};      // limit of every HTTP exchange
  std::chrono::milliseconds FlushTimeout{5000};  // period of the timed send
  bool Compression = true;                       // gzip the request body
  int MaxRetries = 3;                            // attempts of the readiness probe

  // Test seams. The probe waits `attempt` units after a failed attempt; Close gives the last
  // flush (and a send in flight) this long before aborting it.
  std::chrono::milliseconds ProbeWaitUnit{1000};
  std::chrono::milliseconds CloseTimeout{2000};
};

struct LokiMetrics {
  std::uint64_t sent_count = 0;     // entries sent
  std::uint64_t failure_count = 0;  // batches that could not be sent
  std::uint64_t dropped_count = 0;  // entries dropped while disabled or closed
};

// "https://host" for port "443" or an empty port, else "http://host:port".
std::string LokiBaseURL(std::string_view host, std::string_view port);

// A hook of the process logger. Fire only builds a record and appends it under a short lock; one
// sender thread of its own encodes, compresses and posts batches, in the order they were buffered,
// and a probe thread checks "/ready" at start. Failures are counted and reported only through the
// standard logger, never through the process logger, so they cannot feed back into the push.
// Thread-safe. Close (or destruction) stops and joins both threads.
class LokiHook : public Hook {
 public:
  // One stream record: labels and one [time in nanoseconds, line] pair.
  struct logEntry {
    std::map<std::string, std::string> Stream;
    std::array<std::string, 2> Values;  // time in nanoseconds since the epoch, line
  };

  ~LokiHook() override;
  LokiHook(const LokiHook&) = delete;
  LokiHook& operator=(const LokiHook&) = delete;

  // panic, fatal, error, warning, info.
  std::vector<Level> Levels() const override;
  // Always succeeds.
  base::Status Fire(const Entry& entry) override;

  // Stops the timer and the probe, sends what is still buffered once more within
  // `CloseTimeout` (aborting a send in flight at that limit) and joins the threads. Later entries
  // are only counted as dropped. Idempotent.
  void Close();

  LokiMetrics GetMetrics() const;
  bool IsEnabled() const { return enabled_.load() == 1; }
  const std::string& URL() const { return url_; }

  // The record of one entry (labels, time, line), as it will be pushed.
  logEntry BuildRecord(const Entry& entry) const;
  // The request body of a batch, before compression.
  static std::string EncodeBody(const std::vector<logEntry>& records);

 private:
  friend std::shared_ptr<LokiHook> NewLokiHook(std::string base_url, std::string hostname,
                                               std::string version, LokiHookConfig config);
  struct Transfer;

  LokiHook(std::string base_url, std::string hostname, std::string version, LokiHookConfig config);
  void Start();
  void runSender();
  void runProbe(std::stop_token stop);
  // Posts one batch and counts the outcome.
  void flush(std::vector<logEntry> records, std::chrono::steady_clock::time_point limit);
  base::Status post(Transfer& transfer, const std::vector<logEntry>& records,
                    std::chrono::steady_clock::time_point limit);

  const std::string base_url_;
  const std::string url_;
  const std::string hostname_;
  const std::string version_;
  const LokiHookConfig config_;

  std::atomic<std::int32_t> enabled_{1};
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> sent_count_{0};
  std::atomic<std::uint64_t> failure_count_{0};
  std::atomic<std::uint64_t> dropped_count_{0};

  // Guards the buffer, the full batches waiting for the sender and the stop state.
  std::mutex buffer_mu_;
  std::condition_variable buffer_cv_;
  std::vector<logEntry> buffer_;
  std::deque<std::vector<logEntry>> pending_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point close_limit_{};

  std::unique_ptr<Transfer> sender_transfer_;
  std::unique_ptr<Transfer> probe_transfer_;

  std::mutex close_mu_;
  base::Task sender_;
  base::Task probe_;
};

// Builds the hook and starts its sender and its readiness probe.
std::shared_ptr<LokiHook> NewLokiHook(std::string base_url, std::string hostname, std::string version,
                                      LokiHookConfig config);

// The hook for the configured host and port with the default settings, or nullptr when the host is
// empty or only white space. The host name label is the device's host name (empty when unreadable).
std::shared_ptr<Hook> MakeLokiHook(std::string host, std::string port, std::string version);

// The whole registration of the logger set-up: builds the hook as MakeLokiHook does, adds it to
// `root`'s core and writes the set-up lines through `root`. Returns the hook (nullptr when the host
// is not configured) so the stop sequence can Close it.
std::shared_ptr<LokiHook> RegisterLokiHook(const Logger& root, std::string host, std::string port,
                                           std::string version);

}  // namespace corvane::logging
