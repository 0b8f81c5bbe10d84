#include "domain/media/rtsp/rtsp_client.h"

#include "base/mutex.h"
#include "domain/media/rtsp/net_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace corvane::media::rtsp {
namespace {

constexpr auto kReadTimeout = std::chrono::seconds(5);
constexpr auto kWriteTimeout = std::chrono::seconds(5);

// A camera may describe one stream once per profile it offers (RTP/AVP and RTP/AVPF), the lines
// with the same control: one of them is set up, the one with feedback, so that lost packets can be
// asked for again.
std::shared_ptr<const description::Session> OneLinePerStream(std::shared_ptr<const description::Session> s) {
  auto out = std::make_shared<description::Session>(*s);
  out->medias.clear();
  for (const auto& m : s->medias) {
    auto same = std::find_if(out->medias.begin(), out->medias.end(),
                             [&m](const auto& o) { return !m->control.empty() && o->control == m->control; });
    if (same == out->medias.end()) {
      out->medias.push_back(m);
    } else if (m->HasFeedback() && !(*same)->HasFeedback()) {
      *same = m;
    }
  }
  return out;
}
constexpr std::size_t kWriteQueueSize = 512;

// The stream set up before is described again: each of its media with the same control, type and
// formats (payload type, codec and clock rate).
bool SameMedias(const description::Session& streamed, const description::Session& described) {
  return std::all_of(streamed.medias.begin(), streamed.medias.end(), [&](const auto& m) {
    auto d = std::find_if(described.medias.begin(), described.medias.end(),
                          [&](const auto& x) { return x->control == m->control && x->type == m->type; });
    if (d == described.medias.end()) return false;
    return std::all_of(m->formats.begin(), m->formats.end(), [&](const auto& f) {
      return std::any_of((*d)->formats.begin(), (*d)->formats.end(), [&](const auto& g) {
        return g->PayloadType() == f->PayloadType() && g->Codec() == f->Codec() &&
               g->ClockRate() == f->ClockRate();
      });
    });
  });
}

std::unique_ptr<counterdumper::CounterDumper> Reporter(const logging::Logger& logger, logging::Level level,
                                                       std::string format,
                                                       const counterdumper::CounterDumper::Options& options) {
  auto d = std::make_unique<counterdumper::CounterDumper>(
      [logger, level, format = std::move(format)](std::uint64_t n) {
        logger.Log(level, fmt::format(fmt::runtime(format), n));
      },
      options);
  d->Start();
  return d;
}

}  // namespace

struct RTSPClient::KeyFrameLink {
  base::Mutex mu;
  ProtocolSession* session CORVANE_GUARDED_BY(mu) = nullptr;  // null once the client is closed

  void Request(const description::Media* media) {
    base::MutexLock lock(mu);
    if (session != nullptr) session->RequestKeyFrame(media);
  }
  void Cut() {
    base::MutexLock lock(mu);
    session = nullptr;
  }
};

struct RTSPClient::Flow {
  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::rep> first_media{0};  // ticks of the first packet; 0: none yet
  std::atomic<Clock::rep> last_media{0};
  std::atomic<bool> stalled{false};

  static std::optional<Clock::time_point> At(Clock::rep ticks) {
    if (ticks == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(ticks));
  }
  std::optional<Clock::time_point> FirstMedia() const { return At(first_media.load()); }
  std::optional<Clock::time_point> LastMedia() const { return At(last_media.load()); }

  // A packet came at `now`; media flowing again ends the stall.
  void Seen(Clock::time_point now, stream::MediaStream& stream, const logging::Logger& log) {
    const auto ticks = now.time_since_epoch().count();
    Clock::rep none = 0;
    first_media.compare_exchange_strong(none, ticks);
    last_media.store(ticks);
    if (stalled.load(std::memory_order_relaxed) && stalled.exchange(false)) {
      stream.SetStalled(std::nullopt);
      log.Info("Camera sends media again");
    }
  }
};

struct RTSPClient::Continuity {
  // Used by one session's I/O thread at a time: a session starts after the one before was closed.
  std::uint64_t session = 0;
  bool seen = false;
  std::uint32_t ssrc = 0;
  std::uint16_t seq_offset = 0;
  std::uint32_t ts_offset = 0;
  std::uint16_t last_seq = 0;
  std::uint32_t last_ts = 0;
  std::chrono::steady_clock::time_point last_at{};

  // The first packet of a later session follows the last one before it: the next number, and a
  // timestamp as far on as the time that passed.
  void Rewrite(rtp::Packet& p, std::uint64_t of_session, int clock_rate,
               std::chrono::steady_clock::time_point now) {
    if (!seen) {
      seen = true;
      session = of_session;
      ssrc = p.header.ssrc;
    } else if (session != of_session) {
      session = of_session;
      seq_offset = static_cast<std::uint16_t>(last_seq + 1 - p.header.sequence_number);
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_at).count();
      const auto ticks = clock_rate > 0 ? static_cast<std::uint32_t>(ns / 1000 * clock_rate / 1000000) : 0u;
      ts_offset = last_ts + ticks - p.header.timestamp;
    }
    p.header.ssrc = ssrc;
    p.header.sequence_number = static_cast<std::uint16_t>(p.header.sequence_number + seq_offset);
    p.header.timestamp += ts_offset;
    last_seq = p.header.sequence_number;
    last_ts = p.header.timestamp;
    last_at = now;
  }
};

RTSPClient::RTSPClient(logging::Logger logger, RTSPClientConfig config, RTSPClientTuning tuning)
    : logger_(std::move(logger)), config_(std::move(config)) {
  packets_lost_ = Reporter(logger_, logging::Level::kWarning, "{} RTP packets lost", tuning.counters);
  decode_errors_ = Reporter(logger_, logging::Level::kWarning, "{} decode errors", tuning.counters);
  rtcp_received_ = Reporter(logger_, logging::Level::kDebug, "{} RTCP packets received", tuning.counters);
  rtcp_errors_ = Reporter(logger_, logging::Level::kWarning, "{} RTCP errors", tuning.counters);

  ProtocolSessionOptions o;
  if (config_.Transport == "tcp") {
    o.transport = TransportMode::kTCP;
  } else if (config_.Transport == "udp") {
    o.transport = TransportMode::kUDP;
  }
  o.read_timeout = tuning.read_timeout.value_or(kReadTimeout);
  o.write_timeout = tuning.write_timeout.value_or(kWriteTimeout);
  o.write_queue_size = kWriteQueueSize;
  if (tuning.initial_udp_read_timeout) o.initial_udp_read_timeout = *tuning.initial_udp_read_timeout;
  if (tuning.receiver_report_period) o.receiver_report_period = *tuning.receiver_report_period;
  if (tuning.reorder_wait) o.reorder_wait = *tuning.reorder_wait;
  o.keepalive_period = tuning.keepalive_period;
  o.resolver = std::move(tuning.resolver);

  // The reporters outlive the session, which calls back only until it is closed.
  auto* lost = packets_lost_.get();
  auto* decode = decode_errors_.get();
  o.on_packets_lost = [lost](std::uint64_t n) { lost->Add(n); };
  o.on_decode_error = [decode](const base::Error&) { decode->Increase(); };
  const logging::Logger log = logger_;
  o.on_key_frame_request = [log](const description::Media* m, KeyFrameReason reason) {
    log.WithField("media", m->type)
        .WithField("reason", reason == KeyFrameReason::kLoss ? "packets lost" : "viewer")
        .Debug("Requesting a key frame from the camera");
  };
  o.on_request = [log](const Request& r) {
    if (log.Enabled(logging::Level::kTrace)) log.Trace("Rtsp [c->s] " + r.Trace());
  };
  o.on_response = [log](const Response& r) {
    if (log.Enabled(logging::Level::kTrace)) log.Trace("Rtsp [s->c] " + r.Trace());
  };
  o.on_transport_switch = [log](const base::Error& reason) {
    log.Trace("Rtsp transport " + reason.Message());
  };
  o.on_server_request = [log](const Request& r) {
    if (log.Enabled(logging::Level::kTrace)) log.Trace("Rtsp server request " + r.body);
  };
  o.on_server_response = [log](const Response& r) {
    if (log.Enabled(logging::Level::kTrace)) log.Trace("Rtsp server response " + r.body);
  };
  o.on_renumbered = [log](const description::Media* m) {
    log.WithField("media", m->type).Info("Camera renumbered its RTP packets; following the new numbers");
  };
  session_options_ = o;
  stall_limit_ = tuning.stall_limit.value_or(kStallLimit);
  redial_interval_ = tuning.redial_interval.value_or(kRedialInterval);
  flow_ = std::make_shared<Flow>();
  session_ = std::make_shared<ProtocolSession>(std::move(o));
  key_frame_link_ = std::make_shared<KeyFrameLink>();
  key_frame_link_->session = session_.get();
}

RTSPClient::~RTSPClient() { Close(); }

std::shared_ptr<RTSPClient> NewRTSPClient(logging::Logger logger, std::string url, std::string transport,
                                          std::chrono::nanoseconds initial_udp_read_timeout,
                                          int max_packet_size, RTSPClientTuning tuning) {
  RTSPClientConfig config{.URL = std::move(url),
                          .Transport = std::move(transport),
                          .InitialUDPReadTimeout = initial_udp_read_timeout,
                          .MaxPacketSize = max_packet_size};
  return std::shared_ptr<RTSPClient>(new RTSPClient(std::move(logger), std::move(config), std::move(tuning)));
}

std::shared_ptr<ProtocolSession> RTSPClient::current() const {
  std::lock_guard lock(session_mu_);
  return session_;
}

base::Status RTSPClient::Start() {
  const std::string& url = config_.URL;
  auto parsed = ParseURL(url);
  if (!parsed) return base::Fail(NewRTSPConnectionError(url, "invalid_url", parsed.error()));
  const std::shared_ptr<ProtocolSession> protocol = current();

  if (auto s = protocol->Start(parsed->scheme, parsed->HostPort()); !s) {
    return base::Fail(NewRTSPConnectionError(url, categorizeNetworkError(s.error()), s.error()));
  }

  auto described = protocol->Describe(*parsed);
  if (!described) {
    const base::Error& err = described.error();
    // The connection is made by the first request: a camera that cannot be reached is a
    // connection failure of its kind, not a failed description.
    if (const auto* op = base::As<OpError>(err); op != nullptr && op->Op == "dial") {
      return base::Fail(NewRTSPConnectionError(url, categorizeNetworkError(err), err));
    }
    if (isAuthError(err)) return base::Fail(NewRTSPAuthenticationError(url));
    if (isNotFoundError(err)) return base::Fail(NewRTSPNotFoundError(url));
    return base::Fail(NewRTSPConnectionError(url, "describe_failed", err));
  }
  std::shared_ptr<const description::Session> session = OneLinePerStream(described->session);

  std::shared_ptr<KeyFrameLink> link = key_frame_link_;
  auto made = stream::NewMediaStream(
      logger_, session, {[link](stream::DefaultMediaStream& s) {
        s.SetKeyFrameRequester([link](const description::Media* m) { link->Request(m); });
      }});
  if (!made) {
    return base::Fail(NewRTSPConnectionError(url, "stream_creation_failed",
                                             base::Wrap(made.error(), "failed to create media stream")));
  }
  std::shared_ptr<stream::MediaStream> media_stream = *made;
  // Media the stream left out (no processor) are not set up, so their packets never arrive.
  const auto streamed = media_stream->GetDescription();
  {
    std::unique_lock lock(mutex_);
    stream_ = media_stream;
    streamed_ = streamed;
    for (const auto& media : streamed->medias) {
      auto& by_type = media_formats_[media.get()];
      for (const auto& f : media->formats) by_type[f->PayloadType()] = f;
    }
  }
  for (const auto& media : streamed->medias) continuity_[media.get()] = std::make_shared<Continuity>();
  return setUpAndPlay(*protocol, session->base_url);
}

base::Status RTSPClient::setUpAndPlay(ProtocolSession& protocol, const std::string& base_url) {
  const std::string& url = config_.URL;
  std::shared_ptr<stream::MediaStream> media_stream;
  std::shared_ptr<const description::Session> streamed;
  {
    std::shared_lock lock(mutex_);
    media_stream = stream_;
    streamed = streamed_;
  }
  for (const auto& media : streamed->medias) {
    if (auto r = protocol.Setup(base_url, media, 0, 0); !r) {
      return base::Fail(
          NewRTSPConnectionError(url, "setup_failed", base::Wrap(r.error(), "RTSP setup failed")));
    }
  }

  ProtocolSession* session = &protocol;
  const logging::Logger log = logger_;
  const std::shared_ptr<Flow> flow = flow_;
  const std::uint64_t played = ++sessions_played_;
  for (const auto& media : streamed->medias) {
    const std::shared_ptr<Continuity> continuity = continuity_.at(media.get());
    for (const auto& f : media->formats) {
      const description::Media* m = media.get();
      const format::Format* fmt_ptr = f.get();
      // Runs on the session's I/O thread, so the session outlives it; the stream is set before any
      // handler is attached.
      session->OnPacketRTP(
          m, fmt_ptr, [session, log, m, fmt_ptr, media_stream, flow, continuity, played](rtp::Packet packet) {
            log.Tracef("RTSP RTP packet received: media={} format={} seq={} timestamp={} payload_size={}",
                       m->type, fmt_ptr->TypeName(), packet.header.sequence_number, packet.header.timestamp,
                       packet.payload.size());
            const auto now = std::chrono::steady_clock::now();
            flow->Seen(now, *media_stream, log);
            auto pts = session->PacketPTS(m, packet);
            if (!pts) {
              log.Trace("Failed to get PTS for RTP packet");
              return;
            }
            continuity->Rewrite(packet, played, fmt_ptr->ClockRate(), now);
            media_stream->ProcessRTPPacket(m, fmt_ptr, std::move(packet), std::chrono::system_clock::now(),
                                           *pts);
          });
    }
  }

  if (auto r = protocol.Play(std::nullopt); !r) {
    return base::Fail(NewRTSPConnectionError(url, "play_failed", base::Wrap(r.error(), "RTSP play failed")));
  }
  return base::Ok();
}

std::shared_ptr<stream::MediaStream> RTSPClient::GetStream() const {
  std::shared_lock lock(mutex_);
  return stream_;
}

base::Status RTSPClient::redial(const base::Context& scope, bool* changed) {
  auto parsed = ParseURL(config_.URL);
  if (!parsed) return base::Fail(parsed.error());
  ProtocolSessionOptions o = session_options_;
  // The stream's presentation times go on from where they are.
  o.time_line_start = flow_->FirstMedia();
  auto fresh = std::make_shared<ProtocolSession>(std::move(o));
  std::shared_ptr<ProtocolSession> old;
  {
    std::lock_guard lock(session_mu_);
    {
      std::lock_guard closing(close_mu_);
      if (closed_) return base::Fail(ErrTerminated());
    }
    old = std::exchange(session_, fresh);
    base::MutexLock link(key_frame_link_->mu);
    key_frame_link_->session = fresh.get();
  }
  old->Close();  // it has ended; its I/O thread goes
  // A camera that does not answer while silent holds the request until its time-out; the end of
  // the scope ends it at once.
  const auto id = scope.OnDone([fresh] { fresh->Close(); });
  struct Unregister {
    const base::Context& scope;
    std::uint64_t id;
    ~Unregister() { scope.RemoveOnDone(id); }
  } unregister{scope, id};

  if (auto s = fresh->Start(parsed->scheme, parsed->HostPort()); !s) return s;
  auto described = fresh->Describe(*parsed);
  if (!described) return base::Fail(described.error());
  std::shared_ptr<const description::Session> streamed;
  {
    std::shared_lock lock(mutex_);
    streamed = streamed_;
  }
  if (!SameMedias(*streamed, *OneLinePerStream(described->session))) {
    *changed = true;
    return base::Fail("the camera now describes other media");
  }
  return setUpAndPlay(*fresh, described->session->base_url);
}

base::Status RTSPClient::Wait(const base::Context& scope) {
  for (;;) {
    auto result = current()->Wait(scope);
    if (!result) break;
    if (*result) return base::Ok();
    const base::Error cause = result->error();
    const auto last = flow_->LastMedia();
    if (!cause.Is(ErrNoMedia()) || !last) return base::Fail(base::Wrap(cause, "RTSP connection reset"));
    if (!flow_->stalled.exchange(true)) {
      const auto silent = std::chrono::steady_clock::now() - *last;
      logger_.WithField("error", cause.Message())
          .WithField("silent_for", std::chrono::duration_cast<std::chrono::milliseconds>(silent))
          .WithField("limit", std::chrono::duration_cast<std::chrono::seconds>(stall_limit_))
          .Warn("Camera sends no media: its viewers stay and the camera is called again");
      if (auto s = GetStream()) s->SetStalled(std::chrono::system_clock::now() - silent);
    }
    for (;;) {
      if (std::chrono::steady_clock::now() - *flow_->LastMedia() >= stall_limit_) {
        logger_.WithField("limit", std::chrono::duration_cast<std::chrono::seconds>(stall_limit_))
            .Warn("Camera stayed silent past the limit; ending its stream");
        return base::Fail(base::Wrap(cause, "RTSP connection reset"));
      }
      bool changed = false;
      auto st = redial(scope, &changed);
      if (st) break;
      if (scope.Done()) break;
      if (changed) {
        logger_.WithError(st.error()).Warn("Camera came back with other media; ending its stream");
        return base::Fail(base::Wrap(st.error(), "RTSP connection reset"));
      }
      logger_.WithError(st.error()).Debug("Calling the silent camera failed; trying again");
      if (scope.WaitFor(redial_interval_)) break;
    }
    if (scope.Done()) break;
  }
  Close();
  return base::Fail(base::Wrap(scope.Err().value_or(base::ErrCanceled()), "RTSP connection reset"));
}

void RTSPClient::Close() {
  {
    std::lock_guard lock(close_mu_);
    if (closed_) return;
    closed_ = true;
  }
  logger_.Info("Stopping RTSP client");
  packets_lost_->Stop();
  decode_errors_->Stop();
  rtcp_received_->Stop();
  rtcp_errors_->Stop();
  key_frame_link_->Cut();
  current()->Close();
}

}  // namespace corvane::media::rtsp
