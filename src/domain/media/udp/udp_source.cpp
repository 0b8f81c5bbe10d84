#include "domain/media/udp/udp_source.h"

#include <condition_variable>

#include <fmt/format.h>

#include "base/time_text.h"
#include "domain/media/rtp/packet.h"
#include "domain/media/stream/media_consumer_record.h"
#include "domain/media/udp/udp_listener.h"

namespace corvane::media {

namespace {

using std::chrono::milliseconds;

UDPSourceConfig WithDefaults(UDPSourceConfig c) {
  if (c.BufferSize == 0) c.BufferSize = 65536;
  if (c.ReadTimeout == 0) c.ReadTimeout = 5000;
  if (c.JitterBuffer == 0 && c.RTPOverUDP) c.JitterBuffer = 100;
  if (c.MaxPacketSize == 0) c.MaxPacketSize = 8192;
  if (c.RetryInterval == 0) c.RetryInterval = 5000;
  return c;
}

std::int64_t Nanos(base::SystemTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// One binding of the port: its socket and the stream with the description objects it was made
// over. Used by the run's thread only.
struct UDPSource::Binding {
  std::shared_ptr<UdpListener> listener;
  std::shared_ptr<stream::MediaStream> stream;
  std::shared_ptr<const description::Media> media;
  std::shared_ptr<format::Format> format;
  std::shared_ptr<formatprocessor::Processor> processor;
};

// One run between Start and its end.
struct UDPSource::Run {
  explicit Run(std::pair<base::Context, base::Context::CancelFunc> scope)
      : ctx(std::move(scope.first)), cancel(std::move(scope.second)) {}
  base::Context ctx;
  base::Context::CancelFunc cancel;
  std::once_flag stop_once;
  StreamOutcome outcome;
  // The stream of the run's first binding with its description objects: later bindings of the
  // run feed it too, so viewers keep their tracks across a re-binding. The run's thread only.
  std::shared_ptr<Binding> media;
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
};

UDPSource::UDPSource(logging::Logger logger, UDPSourceConfig config, UDPSourceOptions options)
    : config_(WithDefaults(std::move(config))),
      logger_(logger.WithFields({{"component", "udp_source"},
                                 {"host", config_.Host},
                                 {"port", config_.Port},
                                 {"video_codec", config_.VideoCodec},
                                 {"rtp_enabled", config_.RTPOverUDP}})),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : base::SystemClock()),
      gatherer_(logger_, config_.VideoCodec == "h265" ? format::Kind::kH265 : format::Kind::kH264),
      tasks_("udp-source") {}

UDPSource::~UDPSource() = default;

std::shared_ptr<UDPSource> NewUDPSource(logging::Logger logger, UDPSourceConfig config,
                                        UDPSourceOptions options) {
  return std::make_shared<UDPSource>(std::move(logger), std::move(config), std::move(options));
}

std::shared_ptr<stream::MediaStream> UDPSource::GetMediaStream() {
  std::shared_lock lock(mutex_);
  return current_stream_;
}

SourceStatus UDPSource::GetStatus() {
  // Under the source's lock: a run's end publishes its outcome and changes the status in one step
  // under it, so whoever has seen the outcome reads the status it left.
  std::shared_lock lock(mutex_);
  return state_.Get();
}

std::uint16_t UDPSource::BoundPort() {
  std::shared_lock lock(mutex_);
  return bound_port_;
}

base::Status UDPSource::Start() {
  std::unique_lock lock(mutex_);
  if (auto began = state_.BeginFromIdle(); !began) return began;
  logger_
      .WithFields({{"host", config_.Host},
                   {"port", config_.Port},
                   {"video_codec", config_.VideoCodec},
                   {"buffer_size", config_.BufferSize},
                   {"rtp_over_udp", config_.RTPOverUDP},
                   {"jitter_buffer", config_.JitterBuffer}})
      .Info("starting UDP source");
  auto r = std::make_shared<Run>(base::Context::WithCancel(tasks_.Scope()));
  start_time_ = clock_->Now();
  packets_received_ = 0;
  packets_dropped_ = 0;
  bytes_received_ = 0;
  errors_count_ = 0;
  run_ = r;
  logger_.Debug("UDP connection initiated");
  // The task cannot outlive the source: the source's task group joins it on destruction.
  if (!tasks_.Start("udp-source-run", [this, r](const base::Context&) { run(r); })) {
    state_.Set(kSourceIdle);
    run_.reset();
    return base::Fail("failed to start the UDP source's run");
  }
  return base::Ok();
}

void UDPSource::run(const std::shared_ptr<Run>& r) {
  stream::RunAheadOfHousekeeping();  // it carries the camera's packets into the stream
  logger_.Debug("UDP connection loop started");
  std::optional<base::Error> final_error;
  for (;;) {
    std::shared_ptr<Binding> binding;
    int retry_count = 0;
    for (;;) {
      if (r->ctx.Done()) {
        logger_.Info("UDP source stopped by request");
        cleanup(r, final_error);
        return;
      }
      auto st = bind(r, binding);
      if (st) {
        final_error.reset();
        break;
      }
      final_error = st.error();
      if (!config_.RetryOnError) {
        cleanup(r, final_error);
        return;
      }
      ++retry_count;
      // Counted before the line goes out, so statistics read after it already hold the failure.
      ++errors_count_;
      logger_.WithError(st.error())
          .WithField("retry_count", retry_count)
          .Warn("Failed to establish UDP connection, retrying");
      if (r->ctx.WaitFor(milliseconds(config_.RetryInterval))) {
        cleanup(r, final_error);
        return;
      }
    }
    auto st = packetLoop(r, *binding);
    binding.reset();  // closes the socket
    {
      std::unique_lock lock(mutex_);
      bound_port_ = 0;
    }
    if (st) {
      final_error.reset();
      continue;
    }
    if (r->ctx.Done()) {
      cleanup(r, std::nullopt);
      return;
    }
    final_error = st.error();
    if (!config_.RetryOnError) {
      cleanup(r, final_error);
      return;
    }
    ++errors_count_;
    logger_.WithError(st.error()).Warn("Packet processing error, will retry");
  }
}

base::Status UDPSource::bind(const std::shared_ptr<Run>& r, std::shared_ptr<Binding>& binding) {
  logger_.Debug("establishing UDP connection");
  const auto began = std::chrono::steady_clock::now();
  auto listener = UdpListener::Bind(config_.Host, config_.Port);
  if (!listener) return base::Fail(listener.error());
  binding = std::make_shared<Binding>();
  binding->listener = std::move(*listener);
  if (auto s = binding->listener->SetReadBuffer(static_cast<std::size_t>(config_.BufferSize)); !s) {
    logger_.WithError(s.error()).Warn("failed to set UDP read buffer size");
  }
  logger_.WithField("connection_time", std::chrono::steady_clock::now() - began)
      .Info("UDP connection established");
  base::Result<std::shared_ptr<stream::MediaStream>> made = std::shared_ptr<stream::MediaStream>();
  if (r->media) {
    binding->stream = r->media->stream;
    binding->media = r->media->media;
    binding->format = r->media->format;
    binding->processor = r->media->processor;
    made = binding->stream;
  } else {
    made = createMediaStream(*binding);
    if (!made) {
      binding.reset();
      return base::Fail(base::Wrap(made.error(), "failed to create media stream"));
    }
    r->media = std::make_shared<Binding>(
        Binding{nullptr, binding->stream, binding->media, binding->format, binding->processor});
  }
  {
    std::unique_lock lock(mutex_);
    state_.Set(kSourceStreaming);
    current_stream_ = *made;
    bound_port_ = binding->listener->LocalPort();
  }
  logger_.Info("UDP media stream is ready");
  {
    std::lock_guard lock(jitter_mutex_);
    jitter_buffer_.Reset();
  }
  if (r->outcome.PublishStream(*made)) {
    logger_.Debug("media stream signaled to waiters");
  } else {
    logger_.Warn("no waiters for media stream signal");
  }
  return base::Ok();
}

base::Result<std::shared_ptr<stream::MediaStream>> UDPSource::createMediaStream(Binding& b) {
  std::shared_ptr<format::Format> f;
  if (config_.VideoCodec == "h264") {
    auto h = std::make_shared<format::H264>();
    h->payload_type = 96;
    h->packetization_mode = 1;
    f = h;
  } else if (config_.VideoCodec == "h265") {
    auto h = std::make_shared<format::H265>();
    h->payload_type = 96;
    f = h;
  } else if (config_.VideoCodec == "mpeg4") {
    auto m = std::make_shared<format::MPEG4Video>();
    m->payload_type = 96;
    f = m;
  } else if (config_.VideoCodec == "mpeg1") {
    f = std::make_shared<format::MPEG1Video>();
  } else {
    return base::Fail(fmt::format("unsupported video codec: {}", config_.VideoCodec));
  }
  auto media = std::make_shared<description::Media>();
  media->type = "video";
  media->formats = {f};
  auto session = std::make_shared<description::Session>();
  session->medias = {media};
  auto s = stream::NewMediaStream(logger_, session);
  if (!s) return base::Fail(base::Wrap(s.error(), "failed to create media stream"));
  auto processor = formatprocessor::New(logger_, 1472, f, true);
  if (!processor) return base::Fail(base::Wrap(processor.error(), "failed to create format processor"));
  b.stream = *s;
  b.media = media;
  b.format = f;
  b.processor = *processor;
  return b.stream;
}

base::Status UDPSource::packetLoop(const std::shared_ptr<Run>& r, Binding& b) {
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(config_.MaxPacketSize));
  // The end of the run wakes a read in progress through the listener's own signal.
  std::weak_ptr<UdpListener> weak = b.listener;
  const auto wake_id = r->ctx.OnDone([weak] {
    if (auto l = weak.lock()) l->Wake();
  });
  auto [stats_ctx, stats_cancel] = base::Context::WithCancel(r->ctx);
  tasks_.Start("udp-source-statistics", [this, stats_ctx = stats_ctx](const base::Context&) {
    while (!stats_ctx.WaitFor(options_.statistics_interval)) {
      auto s = GetStatistics();
      logger_
          .WithFields({{"packets_received", s["packets_received"]},
                       {"packets_dropped", s["packets_dropped"]},
                       {"bytes_received", s["bytes_received"]},
                       {"errors", s["errors_count"]}})
          .Debug("UDP source statistics");
    }
  });
  struct End {
    std::function<void()> fn;
    ~End() { fn(); }
  } end{[&] {
    stats_cancel();
    r->ctx.RemoveOnDone(wake_id);
  }};

  const milliseconds timeout(config_.ReadTimeout);
  while (!r->ctx.Done()) {
    const bool raw_pending = !config_.RTPOverUDP && rawPending();
    milliseconds wait = raw_pending ? std::min(timeout, options_.raw_flush_after) : timeout;
    if (config_.RTPOverUDP) wait = rtpReadTimeout(wait);
    auto read = b.listener->Read(buffer, wait);
    if (!read) {
      if (r->ctx.Done()) return base::Ok();
      return base::Fail(base::Wrap(read.error(), "failed to read UDP packet"));
    }
    if (read->state == UdpListener::ReadState::kWoken) return base::Ok();
    if (read->state == UdpListener::ReadState::kTimeout) {
      if (raw_pending) flushRaw(b);
      if (config_.RTPOverUDP) expireRTP(b);
      const std::int64_t last = last_packet_ns_.load();
      if (last != 0) {
        const auto since = std::chrono::nanoseconds(Nanos(clock_->Now()) - last);
        if (since > 3 * timeout) {
          return base::Fail(fmt::format("no packets received for {}", base::FormatDuration(since)));
        }
      }
      continue;
    }
    const std::size_t size = read->size;
    ++packets_received_;
    bytes_received_ += size;
    last_packet_ns_ = Nanos(clock_->Now());
    if (logger_.Enabled(logging::Level::kTrace)) {
      logger_.WithFields({{"size", size}, {"remote_addr", AddressText(read->from)}})
          .Trace("received UDP packet");
    }
    const std::span<const std::uint8_t> datagram(buffer.data(), size);
    if (config_.RTPOverUDP) {
      if (size < rtp::kHeaderSize) {
        ++packets_dropped_;
        logger_.WithField("size", size).Warn("packet too small for RTP");
        continue;
      }
      if (auto s = processRTPPacket(b, Bytes::Copy(datagram)); !s) {
        ++errors_count_;
        logger_.WithError(s.error()).Debug("failed to process RTP packet");
      }
    } else if (auto s = processRawPacket(b, datagram); !s) {
      ++errors_count_;
      logger_.WithError(s.error()).Debug("failed to process raw packet");
    }
  }
  return base::Ok();
}

void UDPSource::cleanup(const std::shared_ptr<Run>& r, const std::optional<base::Error>& final_error) {
  // Waiters learn of the end before the status says so.
  r->outcome.PublishEnd(final_error);
  const bool by_request = r->ctx.Done();
  {
    std::unique_lock lock(mutex_);
    if (run_ == r) {
      bound_port_ = 0;
      current_stream_.reset();
      state_.End(final_error.has_value());
    }
  }
  if (final_error) {
    logger_.WithError(*final_error).Error("UDP connection failed");
  } else {
    logger_.Info("UDP connection ended gracefully");
  }
  if (r->media && !by_request) listeners_.Notify(StreamEnd{r->media->stream, final_error});
  {
    std::lock_guard lock(r->done_mu);
    r->done = true;
  }
  r->done_cv.notify_all();
  logger_.Debug("UDP connection loop finished");
}

base::Status UDPSource::Stop() {
  logger_.Debug("stopping UDP source");
  std::shared_ptr<Run> r;
  base::SystemTime started;
  {
    std::shared_lock lock(mutex_);
    r = run_;
    started = start_time_;
  }
  if (r) {
    std::call_once(r->stop_once, [&] { r->cancel(); });
    logger_.Debug("waiting for connection cleanup");
    std::unique_lock lock(r->done_mu);
    if (r->done_cv.wait_for(lock, options_.stop_wait, [&] { return r->done; })) {
      logger_.Debug("UDP source cleanup completed");
    } else {
      logger_.Warn("UDP source cleanup timeout, forcing stop");
    }
  }
  {
    std::unique_lock lock(mutex_);
    current_stream_.reset();
  }
  logger_
      .WithFields({{"duration", clock_->Now() - started},
                   {"packets_received", packets_received_.load()},
                   {"packets_dropped", packets_dropped_.load()},
                   {"bytes_received", bytes_received_.load()},
                   {"errors_count", errors_count_.load()}})
      .Info("UDP source stopped");
  return base::Ok();
}

base::Result<std::shared_ptr<stream::MediaStream>> UDPSource::WaitForStream(const base::Context& ctx) {
  logger_.Debug("waiting for UDP stream to be ready");
  std::shared_ptr<Run> r;
  {
    std::shared_lock lock(mutex_);
    r = run_;
  }
  std::optional<StreamOutcome::Result> got;
  if (r) {
    got = r->outcome.Wait(ctx);
  } else {
    ctx.Wait();
  }
  if (!got) {
    const base::Error reason = ctx.Err().value_or(base::ErrCanceled());
    logger_.WithError(reason).Warn("UDP stream wait timeout");
    return base::Fail(base::Wrap(reason, "UDP stream timeout"));
  }
  // The run may have ended since its stream was published.
  if (auto now = r->outcome.Peek(); now && now->ended) got = now;
  if (got->ended) {
    base::Error err = got->error.value_or(base::Error("UDP source stopped before its stream was ready"));
    logger_.WithError(err).Error("UDP stream failed");
    return base::Fail(err);
  }
  // A later binding of the same run replaces the stream that was published first.
  auto current = GetMediaStream();
  logger_.Info("UDP stream ready");
  return current ? current : got->stream;
}

base::Fields UDPSource::GetStatistics() {
  const std::int64_t last = last_packet_ns_.load();
  const std::chrono::nanoseconds since =
      last == 0 ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(Nanos(clock_->Now()) - last);
  return {{"packets_received", packets_received_.load()},
          {"packets_dropped", packets_dropped_.load()},
          {"bytes_received", bytes_received_.load()},
          {"errors_count", errors_count_.load()},
          {"time_since_last_packet", base::FormatDuration(since)},
          {"status", GetStatus()}};
}

// --- RTP path ---

base::Status UDPSource::processRTPPacket(Binding& b, const Bytes& data) {
  if (const int version = data[0] >> 6; version != 2)
    return base::Fail(fmt::format("invalid RTP version: {}", version));
  auto packet = rtp::Packet::Unmarshal(data);
  if (!packet) return base::Fail(base::Wrap(packet.error(), "failed to parse RTP packet"));
  std::lock_guard lock(jitter_mutex_);
  if (config_.JitterBuffer <= 0) return deliverRTPPacket(b, std::move(*packet), false);
  countRTPOutcome(jitter_buffer_.Push(std::move(*packet), clock_->MonotonicNow(), rtpDelivery(b)));
  return base::Ok();
}

rtp::Reorderer::Deliver UDPSource::rtpDelivery(Binding& b) {
  return [this, &b](rtp::Packet&& due, bool restarted) {
    if (auto s = deliverRTPPacket(b, std::move(due), restarted); !s) {
      logger_.WithError(s.error()).Debug("failed to deliver RTP packet");
    }
  };
}

std::chrono::milliseconds UDPSource::rtpReadTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(jitter_mutex_);
  const auto due = jitter_buffer_.Deadline();
  if (config_.JitterBuffer <= 0 || !due) return timeout;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - clock_->MonotonicNow());
  return std::clamp(left, std::chrono::milliseconds(1), timeout);
}

void UDPSource::expireRTP(Binding& b) {
  std::lock_guard lock(jitter_mutex_);
  if (config_.JitterBuffer <= 0) return;
  countRTPOutcome(jitter_buffer_.Expire(clock_->MonotonicNow(), rtpDelivery(b)));
}

// REQUIRES: jitter_mutex_ is held.
void UDPSource::countRTPOutcome(const rtp::Reorderer::Outcome& out) {
  if (out.resynced) {
    logger_.WithFields({{"seq", out.resynced_at}, {"skipped", out.skipped}})
        .Info("RTP sequence numbers started afresh");
  }
  if (out.skipped != 0) {
    logger_.WithFields({{"seq", out.first_skipped}, {"count", out.skipped}})
        .Debug("skipping missing RTP packet");
    packets_dropped_ += out.skipped;
  }
  if (out.late != 0) {
    logger_.Debug("dropping late RTP packet");
    packets_dropped_ += out.late;
  }
  // Late packets of a restarted sender, counted as dropped when they came, went out after all.
  packets_dropped_ -= out.recovered;
}

// REQUIRES: jitter_mutex_ is held.
base::Status UDPSource::deliverRTPPacket(Binding& b, rtp::Packet packet, bool restarted) {
  const auto& h = packet.header;
  if (ssrc_ == 0) {
    ssrc_ = h.ssrc;
  } else if (ssrc_ != h.ssrc) {
    logger_.WithFields({{"old_ssrc", ssrc_}, {"new_ssrc", h.ssrc}}).Warn("SSRC changed");
    ssrc_ = h.ssrc;
  }
  // With the reorder buffer the numbers it gave up are the losses; counting the gap again here
  // would count each lost packet twice.
  if (sequence_number_ != 0 && config_.JitterBuffer <= 0) {
    const std::uint16_t expected = static_cast<std::uint16_t>(sequence_number_ + 1);
    if (h.sequence_number != expected && h.sequence_number > expected) {
      const int gap = h.sequence_number - expected;
      logger_.WithFields({{"expected", expected}, {"received", h.sequence_number}, {"gap", gap}})
          .Debug("RTP sequence gap detected");
      packets_dropped_ += static_cast<std::uint64_t>(gap);
    }
  }
  sequence_number_ = h.sequence_number;
  auto stream = GetMediaStream();
  if (!stream) return base::Fail("media stream not available");
  const char* label = nullptr;
  if (config_.VideoCodec == "h264") {
    label = "H264";
  } else if (config_.VideoCodec == "h265") {
    label = "H265";
  } else if (config_.VideoCodec == "mpeg1") {
    label = "MPEG1";
  } else if (config_.VideoCodec == "mpeg4") {
    label = "MPEG4";
  } else {
    return base::Fail(fmt::format("unsupported codec for RTP: {}", config_.VideoCodec));
  }
  // Presentation times never go back across senders: consumers read that as B-frames.
  const auto now = clock_->Now();
  const std::int64_t pts = timeline_.Next(h.timestamp, h.ssrc, now, restarted);
  auto u = b.processor->ProcessRTPPacket(std::move(packet), now, pts, false);
  if (!u) return base::Fail(base::Wrap(u.error(), fmt::format("{} RTP decode error", label)));
  stream->ProcessMediaUnit(b.media.get(), b.format.get(), std::move(*u));
  return base::Ok();
}

// --- raw elementary streams ---

void UDPSource::sendAccessUnits(Binding& b, const std::shared_ptr<stream::MediaStream>& stream,
                                std::vector<std::vector<Bytes>> aus) {
  for (auto& au : aus) {
    if (au.empty()) continue;
    const ArrivalTime t = ArrivalTimeAt(clock_->Now());
    std::shared_ptr<unit::Unit> u;
    if (config_.VideoCodec == "h265") {
      auto h = std::make_shared<unit::H265>();
      h->NTP = t.ntp;
      h->PTS = t.pts;
      h->AU = std::move(au);
      u = h;
    } else {
      auto h = std::make_shared<unit::H264>();
      h->NTP = t.ntp;
      h->PTS = t.pts;
      h->AU = std::move(au);
      u = h;
    }
    stream->ProcessMediaUnit(b.media.get(), b.format.get(), std::move(u));
  }
}

bool UDPSource::rawPending() {
  std::lock_guard lock(raw_mutex_);
  return gatherer_.Pending();
}

void UDPSource::flushRaw(Binding& b) {
  auto stream = GetMediaStream();
  std::lock_guard lock(raw_mutex_);
  auto aus = gatherer_.Flush(b.format.get());
  if (stream) sendAccessUnits(b, stream, std::move(aus));
}

base::Status UDPSource::processRawPacket(Binding& b, std::span<const std::uint8_t> data) {
  auto stream = GetMediaStream();
  if (!stream) return base::Fail("media stream not available");
  const std::string& codec = config_.VideoCodec;
  if (codec == "h264") {
    std::lock_guard lock(raw_mutex_);
    sendAccessUnits(b, stream, gatherer_.Push(data, b.format.get()));
    return base::Ok();
  }
  std::shared_ptr<unit::Unit> u;
  const ArrivalTime t = ArrivalTimeAt(clock_->Now());
  if (codec == "h265") {
    std::lock_guard lock(raw_mutex_);
    // A sender of an Annex-B byte stream (the board encoders) cuts it at arbitrary places: its
    // bytes are gathered like H.264. A sender without start codes sends one NAL unit a datagram.
    if (!h265_byte_stream_ && data.size() >= 4) h265_byte_stream_ = BeginsWithStartCode(data);
    if (h265_byte_stream_.value_or(false)) {
      sendAccessUnits(b, stream, gatherer_.Push(data, b.format.get()));
      return base::Ok();
    }
    if (data.size() < 4) return base::Fail("H265 data too short");
    sendAccessUnits(b, stream, gatherer_.PushUnit(Bytes::Copy(StripStartCode(data)), b.format.get()));
    return base::Ok();
  }
  if (codec == "mpeg1") {
    auto m = std::make_shared<unit::MPEG1Video>();
    m->Frame = Bytes::Copy(data);
    u = m;
  } else if (codec == "mpeg4") {
    auto m = std::make_shared<unit::MPEG4Video>();
    m->Frame = Bytes::Copy(data);
    u = m;
  } else {
    return base::Fail(fmt::format("unsupported codec for raw packets: {}", codec));
  }
  auto* base_unit = static_cast<unit::Base*>(u.get());
  base_unit->NTP = t.ntp;
  base_unit->PTS = t.pts;
  if (auto s = b.processor->ProcessUnit(*u); !s)
    return base::Fail(base::Wrap(s.error(), "formatprocessor error"));
  stream->ProcessMediaUnit(b.media.get(), b.format.get(), std::move(u));
  return base::Ok();
}

}  // namespace corvane::media
