#include "domain/media/rtsp/rtsp_source.h"

#include "domain/media/rtsp/errors.h"
#include "domain/media/rtsp/source_errors.h"
#include "domain/media/rtsp/url.h"

namespace corvane::media {

namespace {

class ClientConnection final : public RTSPConnection {
 public:
  explicit ClientConnection(std::shared_ptr<rtsp::RTSPClient> client) : client_(std::move(client)) {}
  base::Status Start() override { return client_->Start(); }
  std::shared_ptr<stream::MediaStream> GetStream() const override { return client_->GetStream(); }
  base::Status Wait(const base::Context& scope) override { return client_->Wait(scope); }
  void Close() override { client_->Close(); }

 private:
  std::shared_ptr<rtsp::RTSPClient> client_;
};

std::chrono::nanoseconds Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::steady_clock::now() - t;
}

}  // namespace

RTSPConnector DefaultRTSPConnector(rtsp::RTSPClientTuning tuning) {
  return [tuning](const logging::Logger& logger, const std::string& url, const std::string& transport) {
    return std::make_shared<ClientConnection>(
        rtsp::NewRTSPClient(logger, url, transport, std::chrono::nanoseconds(0), 0, tuning));
  };
}

std::shared_ptr<RTSPSource> NewRTSPSource(const logging::Logger& logger, std::string url,
                                          std::string transport, RTSPConnector connector) {
  if (!connector) connector = DefaultRTSPConnector();
  return std::shared_ptr<RTSPSource>(
      new RTSPSource(logger, std::move(url), std::move(transport), std::move(connector)));
}

RTSPSource::RTSPSource(const logging::Logger& logger, std::string url, std::string transport,
                       RTSPConnector connector)
    : url_(std::move(url)),
      masked_url_(rtsp::MaskURL(url_)),
      transport_(transport.empty() ? "automatic" : transport),
      logger_(logger.WithField("component", "rtsp_source")
                  .WithField("url", masked_url_)
                  .WithField("transport", transport)),
      connector_(std::move(connector)) {}

RTSPSource::~RTSPSource() { tasks_.Cancel(); }

std::shared_ptr<stream::MediaStream> RTSPSource::GetMediaStream() {
  std::shared_lock lock(mutex_);
  return current_stream_;
}

SourceStatus RTSPSource::GetStatus() {
  // Under the source's lock: a run's end publishes its outcome and changes the status in one step
  // under it, so whoever has seen the outcome reads the status it left.
  std::shared_lock lock(mutex_);
  return state_.Get();
}

base::Status RTSPSource::Start() {
  std::unique_lock lock(mutex_);
  if (auto began = state_.BeginFromIdle(); !began) return began;
  logger_.WithField("url", masked_url_).WithField("transport", transport_).Info("starting RTSP source");

  auto r = std::make_shared<Run>();
  std::tie(r->ctx, r->cancel) = base::Context::WithCancel(tasks_.Scope());
  std::tie(r->done, r->raise_done) = base::Context::WithCancel(base::Context::Background());
  start_time_ = std::chrono::steady_clock::now();
  auto client = connector_(logger_, url_, transport_);

  run_ = r;
  logger_.Debug("RTSP connection initiated");
  auto self = shared_from_this();
  if (!tasks_.Start("rtsp_source_run", [self, r, client](const base::Context&) { self->run(r, client); })) {
    // Only while the source is being destroyed; nothing ran, so nothing is left to clean up.
    state_.Set(kSourceIdle);
    run_.reset();
    client->Close();
    r->outcome->PublishEnd(base::Error("RTSP source is shutting down"));
    r->raise_done();
    return base::Fail("RTSP source is shutting down");
  }
  return base::Ok();
}

void RTSPSource::run(const std::shared_ptr<Run>& r, const std::shared_ptr<RTSPConnection>& client) {
  logger_.Debug("RTSP connection loop started");
  logger_.Debug("establishing RTSP connection");
  const auto began = std::chrono::steady_clock::now();
  if (auto st = client->Start(); !st) {
    cleanup(r, client, ConvertRTSPError(st.error(), url_));
    return;
  }
  logger_.WithField("connection_time", Since(began)).Info("RTSP connection established");
  auto s = client->GetStream();
  if (!s) {
    cleanup(r, client,
            rtsp::NewRTSPConnectionError(masked_url_, "stream_creation_failed",
                                         base::Error("RTSP client did not provide media stream")));
    return;
  }
  {
    std::unique_lock lock(mutex_);
    state_.Set(kSourceStreaming);
    current_stream_ = s;
  }
  logger_.Info("RTSP media stream is ready");
  if (r->outcome->PublishStream(s)) {
    logger_.Debug("media stream signaled to waiters");
  } else {
    logger_.Warn("no waiters for media stream signal");
  }

  logger_.Debug("monitoring RTSP connection");
  auto ended = client->Wait(r->ctx);
  if (r->ctx.Done()) {
    logger_.WithField("error", r->ctx.Err().value_or(base::ErrCanceled()))
        .Info("RTSP connection stopped by request");
    cleanup(r, client, std::nullopt, /*by_request=*/true);
    return;
  }
  logger_.WithField("error", ended ? std::string() : ended.error().Message())
      .Debug("RTSP client wait completed");
  if (!ended) {
    logger_.WithError(ended.error()).Warn("RTSP connection lost");
    if (ended.error().As<rtsp::RTSPConnectionError>() != nullptr) {
      cleanup(r, client, ended.error());
    } else {
      cleanup(r, client, rtsp::NewRTSPConnectionError(masked_url_, "connection_lost", ended.error()));
    }
    return;
  }
  logger_.Info("RTSP server ended connection");
  cleanup(r, client, std::nullopt);
}

void RTSPSource::cleanup(const std::shared_ptr<Run>& r, const std::shared_ptr<RTSPConnection>& client,
                         std::optional<base::Error> final_error, bool by_request) {
  client->Close();
  std::shared_ptr<stream::MediaStream> ended;
  {
    // The outcome is published before the status changes, so whoever sees the new status finds
    // the run ended.
    std::unique_lock lock(mutex_);
    r->outcome->PublishEnd(final_error);
    ended = std::move(current_stream_);
    current_stream_.reset();
    state_.End(final_error.has_value());
  }
  if (final_error) {
    logger_.WithError(*final_error).Error("RTSP connection failed");
  } else {
    logger_.Info("RTSP connection ended gracefully");
  }
  if (ended && !by_request) listeners_.Notify(StreamEnd{ended, final_error});
  r->raise_done();
  logger_.Debug("RTSP connection loop finished");
}

base::Status RTSPSource::Stop() {
  logger_.Debug("stopping RTSP source");
  std::shared_ptr<Run> r;
  std::chrono::steady_clock::time_point started;
  {
    std::shared_lock lock(mutex_);
    r = run_;
    started = start_time_;
  }
  if (r) {
    std::call_once(r->stop_once, [&] { r->cancel(); });
    logger_.Debug("waiting for connection cleanup");
    r->done.Wait();
  }
  {
    std::unique_lock lock(mutex_);
    current_stream_.reset();
  }
  logger_.WithField("duration", r ? Since(started) : std::chrono::nanoseconds(0)).Info("RTSP source stopped");
  return base::Ok();
}

base::Result<std::shared_ptr<stream::MediaStream>> RTSPSource::WaitForStream(const base::Context& ctx) {
  logger_.Debug("waiting for RTSP stream to be ready");
  std::shared_ptr<Run> r;
  {
    std::shared_lock lock(mutex_);
    r = run_;
  }
  std::optional<StreamOutcome::Result> got;
  if (r) {
    got = r->outcome->Wait(ctx);
  } else {
    ctx.Wait();
  }
  if (!got) {
    base::Error reason = ctx.Err().value_or(base::ErrCanceled());
    logger_.WithField("error", reason).Warn("RTSP stream wait timeout");
    return base::Fail(rtsp::NewRTSPConnectionError(masked_url_, "timeout", reason));
  }
  if (got->stream) {
    logger_.Info("RTSP stream ready");
    return got->stream;
  }
  base::Error err =
      got->error ? *got->error
                 : rtsp::NewRTSPConnectionError(masked_url_, "connection_lost",
                                                base::Error("RTSP connection ended before stream was ready"));
  logger_.WithError(err).Error("RTSP stream failed");
  return base::Fail(err);
}

}  // namespace corvane::media
