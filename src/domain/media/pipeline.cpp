#include "domain/media/pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/time_text.h"
#include "domain/media/rtsp/rtsp_source.h"

namespace corvane::media {

const base::Error& ErrPipelineAlreadyActive() {
  static const base::Error err = base::Error::Sentinel("pipeline already active");
  return err;
}

const base::Error& ErrNoSourceConfigured() {
  static const base::Error err = base::Error::Sentinel("no source configured");
  return err;
}

const base::Error& ErrNoDestinationsConfigured() {
  static const base::Error err = base::Error::Sentinel("no destinations configured");
  return err;
}

namespace {

using Clock = std::chrono::steady_clock;

std::string Text(std::chrono::nanoseconds d) { return base::FormatDuration(d); }

// One result of a timed call; the call's task keeps it alive after the caller stopped waiting.
struct ResultSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Status> result;
};

class mediaPipeline final : public MediaPipeline {
 public:
  mediaPipeline(logging::Logger logger, MediaPipelineOptions options)
      : logger_(std::move(logger)), options_(options) {}

  ~mediaPipeline() override {
    // Timed calls still running finish by themselves; each holds what it touches.
    calls_.Abandon();
  }

  base::Status AddDestination(const std::shared_ptr<MediaDestination>& destination) override;
  std::map<int, std::string> GetDestinationStatuses() override;
  std::vector<std::shared_ptr<MediaDestination>> GetDestinations() override;
  std::string GetSourceStatus() override;
  std::string GetStatus() override;
  base::Status RemoveDestination(const std::shared_ptr<MediaDestination>& destination) override;
  base::Status SetSource(const std::shared_ptr<MediaSource>& source) override;
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop() override;
  base::Status EndOfStream(const std::optional<base::Error>& failure) override;

 private:
  // REQUIRES: mutex_ held exclusively and the status "active".
  base::Status stopLocked(std::string_view final_status);
  // Runs `call` on a task of its own and waits until it returns, `ctx` ends or `limit` passes;
  // nothing when the wait ended first.
  std::optional<base::Status> timed(const char* name, std::function<base::Status()> call,
                                    const base::Context& ctx, std::chrono::milliseconds limit);
  base::Status startSource(const std::shared_ptr<MediaSource>& source);
  base::Result<std::shared_ptr<stream::MediaStream>> waitForStream(
      const std::shared_ptr<MediaSource>& source);
  base::Status startDestinations(const std::shared_ptr<stream::MediaStream>& stream);
  base::Status stopDestination(const std::shared_ptr<MediaDestination>& destination,
                               std::chrono::milliseconds limit);
  void cleanupAfterFailedStart();

  logging::Logger logger_;
  const MediaPipelineOptions options_;
  std::shared_mutex mutex_;  // guards everything below
  std::shared_ptr<MediaSource> source_;
  std::vector<std::shared_ptr<MediaDestination>> destinations_;
  std::string status_{kPipelineIdle};
  std::optional<base::Context> ctx_;
  base::Context::CancelFunc cancel_;
  Clock::time_point start_time_{};
  base::TaskGroup calls_{"media_pipeline_calls"};
};

std::optional<base::Status> mediaPipeline::timed(const char* name, std::function<base::Status()> call,
                                                 const base::Context& ctx, std::chrono::milliseconds limit) {
  auto slot = std::make_shared<ResultSlot>();
  const bool started = calls_.Start(name, [slot, call = std::move(call)](const base::Context&) {
    base::Status r = base::Fail("call failed");
    base::RunGuarded("media pipeline call", [&] { r = call(); });
    {
      std::lock_guard lock(slot->mu);
      slot->result = std::move(r);
    }
    slot->cv.notify_all();
  });
  if (!started) return base::Status(base::Fail("media pipeline is shutting down"));
  auto [wait_ctx, cancel] = base::Context::WithTimeout(ctx, limit);
  auto id = wait_ctx.OnDone([slot] {
    std::lock_guard lock(slot->mu);
    slot->cv.notify_all();
  });
  std::optional<base::Status> out;
  {
    std::unique_lock lock(slot->mu);
    slot->cv.wait(lock, [&] { return slot->result.has_value() || wait_ctx.Done(); });
    out = slot->result;
  }
  wait_ctx.RemoveOnDone(id);
  cancel();
  return out;
}

base::Status mediaPipeline::SetSource(const std::shared_ptr<MediaSource>& source) {
  std::unique_lock lock(mutex_);
  if (status_ == kPipelineActive) return base::Fail(ErrPipelineAlreadyActive());
  if (!source) return base::Fail("source cannot be nil");
  source_ = source;
  logger_.Info("media source configured in pipeline");
  return base::Ok();
}

base::Status mediaPipeline::AddDestination(const std::shared_ptr<MediaDestination>& destination) {
  std::unique_lock lock(mutex_);
  if (!destination) return base::Fail("destination cannot be nil");
  if (std::find(destinations_.begin(), destinations_.end(), destination) != destinations_.end()) {
    return base::Fail("destination already exists in pipeline");
  }
  destinations_.push_back(destination);
  if (status_ == kPipelineActive && source_) {
    auto s = source_->GetMediaStream();
    base::Status st = s ? destination->Start(ctx_.value_or(base::Context::Background()), s)
                        : base::Status(base::Fail("no media stream available"));
    if (!st) {
      destinations_.pop_back();
      return base::Fail(base::Wrap(st.error(), "failed to start destination"));
    }
  }
  logger_.WithField("destination_count", destinations_.size()).Info("destination added to pipeline");
  return base::Ok();
}

base::Status mediaPipeline::RemoveDestination(const std::shared_ptr<MediaDestination>& destination) {
  std::unique_lock lock(mutex_);
  if (!destination) return base::Fail("destination cannot be nil");
  auto it = std::find(destinations_.begin(), destinations_.end(), destination);
  if (it == destinations_.end()) return base::Fail("destination not found in pipeline");
  if (auto st = stopDestination(destination, options_.destination_stop); !st) {
    logger_.WithError(st.error()).Warn("failed to stop destination gracefully during removal");
  }
  destinations_.erase(std::find(destinations_.begin(), destinations_.end(), destination));
  logger_.WithField("destination_count", destinations_.size()).Info("destination removed from pipeline");
  return base::Ok();
}

std::string mediaPipeline::GetStatus() {
  std::shared_lock lock(mutex_);
  return status_;
}

std::string mediaPipeline::GetSourceStatus() {
  std::shared_lock lock(mutex_);
  return source_ ? source_->GetStatus() : "none";
}

std::vector<std::shared_ptr<MediaDestination>> mediaPipeline::GetDestinations() {
  std::shared_lock lock(mutex_);
  return destinations_;
}

std::map<int, std::string> mediaPipeline::GetDestinationStatuses() {
  std::shared_lock lock(mutex_);
  std::map<int, std::string> out;
  for (std::size_t i = 0; i < destinations_.size(); ++i)
    out[static_cast<int>(i)] = destinations_[i]->GetStatus();
  return out;
}

base::Status mediaPipeline::Start(const base::Context& ctx) {
  std::unique_lock lock(mutex_);
  if (status_ == kPipelineActive) return base::Fail(ErrPipelineAlreadyActive());
  if (!source_) return base::Fail(ErrNoSourceConfigured());
  if (destinations_.empty()) return base::Fail(ErrNoDestinationsConfigured());
  logger_.WithField("source_type", dynamic_cast<RTSPSource*>(source_.get()) != nullptr ? "rtsp" : "unknown")
      .WithField("destination_count", destinations_.size())
      .Info("starting media pipeline");
  auto [pctx, cancel] = base::Context::WithCancel(ctx);
  ctx_ = pctx;
  cancel_ = cancel;
  start_time_ = Clock::now();

  if (auto st = startSource(source_); !st) {
    cleanupAfterFailedStart();
    return base::Fail(base::Wrap(st.error(), "failed to start source"));
  }
  auto s = waitForStream(source_);
  if (!s) {
    cleanupAfterFailedStart();
    return base::Fail(base::Wrap(s.error(), "media stream not available"));
  }
  if (auto st = startDestinations(*s); !st) {
    cleanupAfterFailedStart();
    return base::Fail(base::Wrap(st.error(), "failed to start destinations"));
  }
  status_ = std::string(kPipelineActive);
  logger_.WithField("destination_count", destinations_.size())
      .WithField("startup_duration", Clock::now() - start_time_)
      .WithField("stream_id", (*s)->GetID())
      .Info("media pipeline started successfully");
  return base::Ok();
}

base::Status mediaPipeline::startSource(const std::shared_ptr<MediaSource>& source) {
  const auto limit = options_.source_start;
  logger_.WithField("timeout", limit).Debug("starting source with timeout");
  const std::string status = source->GetStatus();
  if (IsSourceStarted(status)) {
    logger_.WithField("status", status).Debug("source already started, skipping start");
    return base::Ok();
  }
  // A shared source whose run has already failed (the registry started it, and the camera
  // refused before this pipeline looked) cannot be started again; the stream wait reports the
  // run's own failure.
  if (status == kSourceError) {
    logger_.WithField("status", status).Debug("source run already ended in error, skipping start");
    return base::Ok();
  }
  auto r = timed(
      "source_start", [source] { return source->Start(); }, *ctx_, limit);
  if (!r) {
    logger_.WithField("timeout", limit).Error("source start timeout");
    return base::Fail(fmt::format("source start timeout after {}", Text(limit)));
  }
  if (!*r) {
    logger_.WithError(r->error()).Error("source failed to start");
    return *r;
  }
  logger_.Debug("source started successfully");
  return base::Ok();
}

base::Result<std::shared_ptr<stream::MediaStream>> mediaPipeline::waitForStream(
    const std::shared_ptr<MediaSource>& source) {
  const auto limit = options_.stream_wait;
  logger_.WithField("timeout", limit).Debug("waiting for media stream");
  auto [wctx, cancel] = base::Context::WithTimeout(*ctx_, limit);
  struct Cancel {
    base::Context::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_on_exit{cancel};

  if (auto s = source->GetMediaStream()) {
    logger_.WithField("stream_id", s->GetID()).Debug("media stream available immediately");
    return s;
  }
  if (auto* waiter = dynamic_cast<StreamWaiter*>(source.get())) {
    logger_.Debug("using source WaitForStream method");
    auto s = waiter->WaitForStream(wctx);
    if (!s) {
      logger_.WithError(s.error()).Error("source WaitForStream failed");
      return base::Fail(s.error());
    }
    if (!*s) return base::Fail("source reported a stream that does not exist");
    logger_.WithField("stream_id", (*s)->GetID()).Info("media stream ready via WaitForStream");
    return s;
  }
  logger_.Debug("polling for media stream availability");
  int polls = 0;
  auto next = Clock::now() + options_.poll_interval;
  while (!wctx.WaitUntil(next)) {
    next += options_.poll_interval;
    if (source->GetStatus() == kSourceError) {
      logger_.Error("source is in error state, stopping wait");
      return base::Fail("source failed while waiting for media stream");
    }
    ++polls;
    if (auto s = source->GetMediaStream()) {
      logger_.WithField("stream_id", s->GetID())
          .WithField("poll_count", polls)
          .Info("media stream ready via polling");
      return s;
    }
  }
  logger_.WithField("timeout", limit)
      .WithField("poll_count", polls)
      .Error("timeout waiting for media stream");
  return base::Fail(fmt::format("timeout waiting for media stream after {}", Text(limit)));
}

base::Status mediaPipeline::startDestinations(const std::shared_ptr<stream::MediaStream>& stream) {
  std::vector<std::size_t> started;
  for (std::size_t i = 0; i < destinations_.size(); ++i) {
    logger_.WithField("destination_index", i).Debug("starting destination");
    if (auto st = destinations_[i]->Start(*ctx_, stream); !st) {
      logger_.WithError(st.error())
          .WithField("destination_index", i)
          .Error("failed to start destination, rolling back");
      for (std::size_t k : started) {
        if (auto s2 = stopDestination(destinations_[k], options_.rollback_stop); !s2) {
          logger_.WithError(s2.error())
              .WithField("destination_index", k)
              .Error("failed to stop destination during rollback");
        }
      }
      return base::Fail(base::Wrap(st.error(), fmt::format("destination {} failed to start", i)));
    }
    logger_.WithField("destination_index", i).Debug("destination started successfully");
    started.push_back(i);
  }
  logger_.WithField("started_count", started.size()).Info("all destinations started successfully");
  return base::Ok();
}

base::Status mediaPipeline::stopDestination(const std::shared_ptr<MediaDestination>& destination,
                                            std::chrono::milliseconds limit) {
  auto r = timed(
      "destination_stop", [destination] { return destination->Stop(); }, base::Context::Background(), limit);
  if (!r) return base::Fail(fmt::format("destination stop timeout after {}", Text(limit)));
  return *r;
}

void mediaPipeline::cleanupAfterFailedStart() {
  logger_.Debug("cleaning up pipeline after failure");
  // The source is left to the source registry, which counts its users.
  if (cancel_) cancel_();
  status_ = std::string(kPipelineFailed);
  logger_.Info("pipeline cleanup completed");
}

base::Status mediaPipeline::Stop() {
  std::unique_lock lock(mutex_);
  if (status_ != kPipelineActive) {
    logger_.Debug("pipeline stop requested but not active");
    return base::Ok();
  }
  return stopLocked(kPipelineStopped);
}

base::Status mediaPipeline::EndOfStream(const std::optional<base::Error>& failure) {
  std::unique_lock lock(mutex_);
  if (status_ != kPipelineActive) return base::Ok();
  auto log = logger_.WithField("source_status", source_ ? source_->GetStatus() : "none");
  if (failure) {
    log.WithError(*failure).Warn("media source failed, ending pipeline");
  } else {
    log.Info("media source ended, ending pipeline");
  }
  return stopLocked(failure ? kPipelineFailed : kPipelineStopped);
}

base::Status mediaPipeline::stopLocked(std::string_view final_status) {
  logger_.Info("stopping media pipeline");
  const auto began = Clock::now();
  if (cancel_) cancel_();
  std::vector<base::Error> errors;
  for (std::size_t n = destinations_.size(); n > 0; --n) {
    const std::size_t i = n - 1;
    if (auto st = stopDestination(destinations_[i], options_.destination_stop); !st) {
      logger_.WithError(st.error()).WithField("destination_index", i).Error("failed to stop destination");
      errors.push_back(base::Wrap(st.error(), fmt::format("destination {}", i)));
    }
  }
  status_ = std::string(final_status);
  auto log = logger_.WithField("total_duration", Clock::now() - start_time_)
                 .WithField("stop_duration", Clock::now() - began)
                 .WithField("error_count", errors.size());
  if (errors.empty()) {
    log.Info("media pipeline stopped successfully");
    return base::Ok();
  }
  log.Warn("media pipeline stopped with errors");
  std::string list = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) list += (i > 0 ? " " : "") + errors[i].Message();
  list += "]";
  return base::Fail(base::Error::WithCause(
      fmt::format("pipeline stopped with {} errors: {}", errors.size(), list), errors.front()));
}

}  // namespace

std::shared_ptr<MediaPipeline> NewMediaPipeline(logging::Logger logger, MediaPipelineOptions options) {
  return std::make_shared<mediaPipeline>(std::move(logger), options);
}

}  // namespace corvane::media
