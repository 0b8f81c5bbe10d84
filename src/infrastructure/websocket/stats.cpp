#include "infrastructure/websocket/stats.h"

namespace corvane::websocket {

StatsCollector::StatsCollector(std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : SystemClock()), created_(clock_->MonotonicNow()) {}

void StatsCollector::Update(const std::function<void(ConnectionStats&)>& action) {
  base::WriterLock lock(mu_);
  action(stats_);
}

ConnectionStats StatsCollector::Get() const {
  base::ReaderLock lock(mu_);
  return stats_;
}

void StatsCollector::RecordConnectionAttempt() {
  Update([](ConnectionStats& s) {
    ++s.ConnectAttempts;
    s.CurrentStatus = "connecting";
  });
}

void StatsCollector::RecordConnectionSuccess(std::chrono::nanoseconds connect_time) {
  auto now = clock_->Now();
  auto mono = clock_->MonotonicNow();
  // Update runs it under the lock.
  Update([&](ConnectionStats& s) CORVANE_REQUIRES(mu_) {
    ++s.SuccessfulConnections;
    s.LastConnectTime = now;
    s.CurrentStatus = "connected";
    s.ConsecutiveErrors = 0;
    s.LastError.reset();
    s.AverageConnectionTime = s.AverageConnectionTime == std::chrono::nanoseconds::zero()
                                  ? connect_time
                                  : (connect_time + s.AverageConnectionTime) / 2;
    s.BackoffMultiplier = 1.0;
    connected_since_ = mono;
  });
}

void StatsCollector::RecordConnectionFailure(const WebSocketError& err) {
  Update([&](ConnectionStats& s) {
    ++s.FailedConnections;
    s.CurrentStatus = "connection_failed";
    ++s.ConsecutiveErrors;
    s.LastError = err;
    switch (err.Type) {
      case ErrorType::kAuthentication:
        ++s.AuthFailureCount;
        break;
      case ErrorType::kNetwork:
      case ErrorType::kTimeout:
        ++s.NetworkErrorCount;
        break;
      case ErrorType::kServerUnavailable:
      case ErrorType::kProtocol:
      case ErrorType::kRateLimit:
        ++s.ServerErrorCount;
        break;
      case ErrorType::kUnknown:
      case ErrorType::kPermission:
        ++s.UnknownErrorCount;
        break;
      case ErrorType::kNotFound:
        break;
    }
  });
}

void StatsCollector::RecordMessage(bool sent) {
  Update([sent](ConnectionStats& s) {
    if (sent) {
      ++s.TotalMessagesSent;
    } else {
      ++s.TotalMessagesReceived;
    }
  });
}

void StatsCollector::RecordDisconnection() {
  auto now = clock_->Now();
  auto mono = clock_->MonotonicNow();
  Update([&](ConnectionStats& s) CORVANE_REQUIRES(mu_) {
    s.LastDisconnectTime = now;
    if (connected_since_) {
      connected_total_ += mono - *connected_since_;
      connected_since_.reset();
    }
    auto lifetime = mono - created_;
    s.UptimePercentage = lifetime > Clock::Monotonic::duration::zero()
                             ? 100.0 * static_cast<double>(connected_total_.count()) /
                                   static_cast<double>(std::chrono::nanoseconds(lifetime).count())
                             : 0.0;
  });
}

void StatsCollector::UpdateConnectionState(ConnectionState state) {
  Update([state](ConnectionStats& s) {
    s.ConnectionState = state;
    s.CurrentStatus = ConnectionStateName(state);
  });
}

void StatsCollector::UpdateBackoffMultiplier(double multiplier) {
  Update([multiplier](ConnectionStats& s) { s.BackoffMultiplier = multiplier; });
}

void StatsCollector::UpdateNextRetryTime(base::SystemTime t) {
  Update([t](ConnectionStats& s) { s.NextRetryTime = t; });
}

void StatsCollector::ResetErrorState() {
  Update([](ConnectionStats& s) {
    s.ConsecutiveErrors = 0;
    s.LastError.reset();
    s.AuthFailureCount = 0;
    s.NetworkErrorCount = 0;
    s.ServerErrorCount = 0;
    s.UnknownErrorCount = 0;
    s.BackoffMultiplier = 1.0;
    s.NextRetryTime = {};
  });
}

std::shared_ptr<StatsCollector> NewStatsCollector(std::shared_ptr<Clock> clock) {
  return std::make_shared<StatsCollector>(std::move(clock));
}

}  // namespace corvane::websocket
