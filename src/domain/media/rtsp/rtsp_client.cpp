#include "domain/media/rtsp/rtsp_client.h"

#include "base/mutex.h"
#include "domain/media/rtsp/net_error.h"

#include <fmt/format.h>

#include <algorithm>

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
  session_ = std::make_unique<ProtocolSession>(std::move(o));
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

base::Status RTSPClient::Start() {
  const std::string& url = config_.URL;
  auto parsed = ParseURL(url);
  if (!parsed) return base::Fail(NewRTSPConnectionError(url, "invalid_url", parsed.error()));

  if (auto s = session_->Start(parsed->scheme, parsed->HostPort()); !s) {
    return base::Fail(NewRTSPConnectionError(url, categorizeNetworkError(s.error()), s.error()));
  }

  auto described = session_->Describe(*parsed);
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
  {
    std::unique_lock lock(mutex_);
    stream_ = media_stream;
  }

  // Media the stream left out (no processor) are not set up, so their packets never arrive.
  const auto streamed = media_stream->GetDescription();
  for (const auto& media : streamed->medias) {
    if (auto r = session_->Setup(session->base_url, media, 0, 0); !r) {
      return base::Fail(
          NewRTSPConnectionError(url, "setup_failed", base::Wrap(r.error(), "RTSP setup failed")));
    }
  }

  {
    std::unique_lock lock(mutex_);
    for (const auto& media : streamed->medias) {
      auto& by_type = media_formats_[media.get()];
      for (const auto& f : media->formats) by_type[f->PayloadType()] = f;
    }
  }

  ProtocolSession* protocol = session_.get();
  const logging::Logger log = logger_;
  for (const auto& media : streamed->medias) {
    for (const auto& f : media->formats) {
      const description::Media* m = media.get();
      const format::Format* fmt_ptr = f.get();
      // Runs on the session's I/O thread, so the session outlives it; the stream is set before any
      // handler is attached.
      protocol->OnPacketRTP(m, fmt_ptr, [protocol, log, m, fmt_ptr, media_stream](rtp::Packet packet) {
        log.Tracef("RTSP RTP packet received: media={} format={} seq={} timestamp={} payload_size={}",
                   m->type, fmt_ptr->TypeName(), packet.header.sequence_number, packet.header.timestamp,
                   packet.payload.size());
        auto pts = protocol->PacketPTS(m, packet);
        if (!pts) {
          log.Trace("Failed to get PTS for RTP packet");
          return;
        }
        media_stream->ProcessRTPPacket(m, fmt_ptr, std::move(packet), std::chrono::system_clock::now(), *pts);
      });
    }
  }

  if (auto r = session_->Play(std::nullopt); !r) {
    return base::Fail(NewRTSPConnectionError(url, "play_failed", base::Wrap(r.error(), "RTSP play failed")));
  }
  return base::Ok();
}

std::shared_ptr<stream::MediaStream> RTSPClient::GetStream() const {
  std::shared_lock lock(mutex_);
  return stream_;
}

base::Status RTSPClient::Wait(const base::Context& scope) {
  auto result = session_->Wait(scope);
  if (result) {
    if (*result) return base::Ok();
    return base::Fail(base::Wrap(result->error(), "RTSP connection reset"));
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
  session_->Close();
}

}  // namespace corvane::media::rtsp
