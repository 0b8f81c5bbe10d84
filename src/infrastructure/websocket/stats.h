// The link's counters and current status.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/time_text.h"
#include "infrastructure/websocket/classification.h"
#include "infrastructure/websocket/clock.h"

namespace corvane::websocket {

struct ConnectionStats {
  std::int64_t ConnectAttempts = 0;
  std::int64_t SuccessfulConnections = 0;
  std::int64_t FailedConnections = 0;
  base::SystemTime LastConnectTime{};
  base::SystemTime LastDisconnectTime{};
  std::string CurrentStatus = "initializing";
  std::int64_t ConsecutiveErrors = 0;
  std::int64_t TotalMessagesReceived = 0;
  std::int64_t TotalMessagesSent = 0;
  bool IsNetworkAvailable = true;
  websocket::ConnectionState ConnectionState = websocket::ConnectionState::kDisconnected;
  std::optional<WebSocketError> LastError;
  std::chrono::nanoseconds AverageConnectionTime{0};
  // Share of the collector's lifetime spent connected, in percent, as of the last disconnection.
  double UptimePercentage = 0;
  double BackoffMultiplier = 1.0;
  base::SystemTime NextRetryTime{};
  std::int64_t AuthFailureCount = 0;
  std::int64_t NetworkErrorCount = 0;
  std::int64_t ServerErrorCount = 0;
  std::int64_t UnknownErrorCount = 0;
};

// Thread-safe: every change runs under the writer side of one lock, Get copies under the reader.
class StatsCollector {
 public:
  explicit StatsCollector(std::shared_ptr<Clock> clock = SystemClock());

  void Update(const std::function<void(ConnectionStats&)>& action);
  ConnectionStats Get() const;

  void RecordConnectionAttempt();
  void RecordConnectionSuccess(std::chrono::nanoseconds connect_time);
  void RecordConnectionFailure(const WebSocketError& err);
  void RecordMessage(bool sent);
  void RecordDisconnection();
  void UpdateConnectionState(ConnectionState state);
  void UpdateBackoffMultiplier(double multiplier);
  void UpdateNextRetryTime(base::SystemTime t);
  void ResetErrorState();

 private:
  const std::shared_ptr<Clock> clock_;
  const Clock::Monotonic created_;
  mutable base::SharedMutex mu_;
  ConnectionStats stats_ CORVANE_GUARDED_BY(mu_);
  std::optional<Clock::Monotonic> connected_since_ CORVANE_GUARDED_BY(mu_);
  std::chrono::nanoseconds connected_total_ CORVANE_GUARDED_BY(mu_){0};
};

std::shared_ptr<StatsCollector> NewStatsCollector(std::shared_ptr<Clock> clock = SystemClock());

}  // namespace corvane::websocket
