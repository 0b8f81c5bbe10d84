#include "domain/media/rtsp/protocol_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/random.h"
#include "base/task.h"
#include "domain/media/rtsp/net_error.h"
#include "domain/media/rtsp/receiver.h"
#include "domain/media/stream/media_consumer_record.h"

namespace corvane::media::rtsp {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

// GCC 12 miscompiles some coroutine forms, so the coroutines here avoid them: an aggregate
// temporary passed straight to a coroutine is destroyed twice (arguments are named objects), and
// a co_await inside a loop or if condition resumes into an invalid state (results are stored
// first). Each void coroutine ends with co_return.
constexpr auto kUseAwaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxUDPPacket = 65536;
// Numbers of one media asked for again and not yet come or given up.
constexpr std::size_t kMaxAskedAgain = 64;

// The media's retransmission formats (RFC 4588 8.6: "rtx" with "apt" naming another format of the
// media) -> the payload type each carries.
std::map<std::uint8_t, std::uint8_t> Retransmissions(const description::Media& media) {
  std::map<std::uint8_t, std::uint8_t> out;
  for (const auto& f : media.formats) {
    const auto* g = dynamic_cast<const format::Generic*>(f.get());
    if (g == nullptr || g->rtp_map.size() < 4 ||
        !EqualsIgnoreCase(std::string_view(g->rtp_map).substr(0, 4), "rtx/"))
      continue;
    const auto apt = g->fmtp.find("apt");
    if (apt == g->fmtp.end()) continue;
    int carried = -1;
    const auto [end, ec] =
        std::from_chars(apt->second.data(), apt->second.data() + apt->second.size(), carried);
    if (ec != std::errc() || end != apt->second.data() + apt->second.size()) continue;
    const bool known = std::any_of(media.formats.begin(), media.formats.end(), [&](const auto& o) {
      return o && o.get() != f.get() && o->PayloadType() == carried;
    });
    if (known) out[g->PayloadType()] = static_cast<std::uint8_t>(carried);
  }
  return out;
}

std::int64_t ToUnits(Clock::duration d, int clock_rate) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  constexpr std::int64_t kNs = 1'000'000'000;
  return (ns / kNs) * clock_rate + (ns % kNs) * clock_rate / kNs;
}

// Start, close and end of a session, shared with the scopes that Wait listens to: their end
// callbacks may run after Wait has returned.
struct Lifecycle {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool closed = false;
  bool ended = false;
  std::optional<base::Error> error;
};

struct NoMedia {};

// `what`, which is also ErrNoMedia.
base::Error NoMediaError(const base::Error& what) {
  return base::Error::Typed(NoMedia{}, what.Message(), what, ErrNoMedia());
}

}  // namespace

const base::Error& ErrNoMedia() {
  static const base::Error err = base::Error::Sentinel("camera sent no media");
  return err;
}

struct ProtocolSession::Impl {
  // Per format of a set-up media.
  struct FormatState {
    const format::Format* format = nullptr;
    int clock_rate = 0;
    PacketCallback callback{};
    PTSDecoder pts{};
  };

  struct MediaState {
    std::shared_ptr<const description::Media> media;
    std::string control_url;
    std::map<std::uint8_t, FormatState> formats;
    int rtp_channel = -1;
    int rtcp_channel = -1;
    std::unique_ptr<udp::socket> rtp_socket;
    std::unique_ptr<udp::socket> rtcp_socket;
    std::optional<udp::endpoint> server_rtcp;
    asio::ip::address server_ip;
    std::optional<std::chrono::nanoseconds> reorder_wait;
    rtp::Reorderer reorderer{rtp::Reorderer::ByTime()};
    // Wakes the I/O thread when the reorderer gives a gap up; `reorder_due` is when it is set for.
    std::unique_ptr<asio::steady_timer> reorder_timer;
    std::optional<Clock::time_point> reorder_due;
    LossDetector loss;
    ReceptionStats stats;
    KeyFrameRequestGate key_frames{kKeyFrameRequestGap};
    // Sends the key-frame request the gate put off; made at the first.
    std::unique_ptr<asio::steady_timer> key_frame_timer;
    // Retransmission (RFC 4588), when the camera offers it on a media with feedback: the payload
    // type of its retransmissions -> the payload type of the packets they carry.
    std::map<std::uint8_t, std::uint8_t> resent_as;
    // Numbers asked for again (over UDP) and not yet come or given up, with when they were asked.
    std::vector<std::pair<std::uint16_t, Clock::time_point>> asked;
    std::vector<rtp::Reorderer::Missing> missing;  // scratch of AskAgain

    static rtp::Reorderer::Options ReorderOptions(std::optional<std::chrono::nanoseconds> wait) {
      return wait ? rtp::Reorderer::ByTime(*wait) : rtp::Reorderer::ByTime();
    }

    void ResetReception() {
      reorderer = rtp::Reorderer(ReorderOptions(reorder_wait));
      asked.clear();
      loss = LossDetector();
      stats = ReceptionStats();
      for (auto& [pt, f] : formats) f.pts.Reset();
    }
  };

  // A frame-local timer pacing a playback loop: ending playback or closing cancels it.
  struct LoopTimer {
    Impl& impl;
    asio::steady_timer timer;
    explicit LoopTimer(Impl& i) : impl(i), timer(i.io) { impl.loop_timers.insert(&timer); }
    ~LoopTimer() { impl.loop_timers.erase(&timer); }
  };

  explicit Impl(ProtocolSessionOptions o) : options(std::move(o)) {
    epoch = Clock::now();
    if (options.time_line_start) timeline.Pin(*options.time_line_start);
    our_ssrc = base::RandomUint32();
    const std::string raw = base::RandomBytes(8);
    for (unsigned char c : raw) cname += fmt::format("{:02x}", c);
  }

  // --- caller side ---

  // Runs `op` on the I/O thread and waits for its result.
  template <typename T>
  base::Result<T> Call(std::function<asio::awaitable<base::Result<T>>()> op) {
    std::future<base::Result<T>> f;
    {
      std::lock_guard lock(life->mu);
      if (!life->started) return base::Fail("client is not started");
      if (life->closed) return base::Fail(ErrTerminated());
      f = asio::co_spawn(io, op(), asio::use_future);
    }
    try {
      return f.get();
    } catch (const std::exception& e) {
      return base::Fail(fmt::format("RTSP client failure: {}", e.what()));
    }
  }

  // Runs `fn` on the I/O thread and waits for it; does nothing once closed.
  void RunSync(const std::function<void()>& fn) {
    std::promise<void> done;
    auto f = done.get_future();
    {
      std::lock_guard lock(life->mu);
      if (!life->started || life->closed) return;
      asio::post(io, [&] {
        fn();
        done.set_value();
      });
    }
    f.wait();
  }

  void Spawn(asio::awaitable<void> task) {
    SpawnReported(io, std::move(task), [this](const base::Error& err) { End(err); });
  }

  // The connection to `host`:`port`. REQUIRES: called before the I/O thread starts.
  void MakeConnection(std::string host, std::string port) {
    ConnectionOptions o{.host = std::move(host),
                        .port = std::move(port),
                        .read_timeout = options.read_timeout,
                        .write_timeout = options.write_timeout,
                        .write_queue_size = options.write_queue_size,
                        .user_agent = options.user_agent,
                        .resolver = options.resolver,
                        .on_frame = [this](const InterleavedFrame& frame) { HandleFrame(frame); },
                        .on_lost =
                            [this](const base::Error& err) {
                              if (playing) End(err);
                            },
                        .on_fault = [this](const base::Error& err) { End(err); },
                        .on_request = options.on_request,
                        .on_response = options.on_response,
                        .on_server_request = options.on_server_request,
                        .on_server_response = options.on_server_response};
    connection.emplace(io, std::move(o));
  }

  // --- requests ---

  asio::awaitable<base::Result<DescribeResult>> DoDescribe(URL url) {
    connection->SetCredentials(url.user, url.password, url.has_user);
    const std::string request_url = url.WithoutCredentials();
    if (!options_done) {
      Request options_req{.method = "OPTIONS", .url = request_url};
      auto r = co_await connection->Do(std::move(options_req));
      if (!r) co_return base::Fail(r.error());
      // Servers need not answer OPTIONS; only refused credentials stop here.
      if (r->status_code == 401) co_return base::Fail(BadStatus(*r));
      if (r->status_code == 200) {
        for (const auto& pub : r->header.GetAll("Public")) {
          if (pub.find("GET_PARAMETER") != std::string::npos) use_get_parameter = true;
        }
      }
      options_done = true;
    }
    Request req{.method = "DESCRIBE", .url = request_url};
    req.header.Set("Accept", "application/sdp");
    auto r = co_await connection->Do(std::move(req));
    if (!r) co_return base::Fail(r.error());
    if (r->status_code != 200) co_return base::Fail(BadStatus(*r));
    if (auto ct = r->header.Get("Content-Type"); ct) {
      const std::string_view type = TrimSpace(std::string_view(*ct).substr(0, ct->find(';')));
      if (!EqualsIgnoreCase(type, "application/sdp")) co_return base::Fail("unsupported Content-Type");
    }
    auto session_description = description::ParseSDP(r->body);
    if (!session_description) co_return base::Fail(base::Wrap(session_description.error(), "invalid SDP"));
    if (const std::size_t n = (*session_description)->medias.size(); n > kMaxMedias) {
      co_return base::Fail(fmt::format(
          "session description has {} media sections, more than the {} supported", n, kMaxMedias));
    }
    std::string base = request_url;
    for (const char* name : {"Content-Base", "Content-Location"}) {
      if (auto v = r->header.Get(name); v && !v->empty()) {
        auto parsed = ParseURL(*v);
        if (!parsed) co_return base::Fail(base::Wrap(parsed.error(), fmt::format("invalid {}", name)));
        base = parsed->WithoutCredentials();
        break;
      }
    }
    base_url = base;
    play_url = ResolveControl(base, (*session_description)->base_url);
    if (!IsRequestURL(play_url)) co_return base::Fail("invalid control attribute");
    (*session_description)->base_url = base;
    co_return DescribeResult{.session = std::move(*session_description), .response = std::move(*r)};
  }

  // Binds an RTP/RTCP port pair on the address the RTSP connection uses.
  base::Status OpenUDP(MediaState& m, int rtp_port, int rtcp_port) {
    boost::system::error_code ec;
    const auto local = connection->LocalEndpoint(ec);
    if (ec) return base::Fail(FromErrorCode(ec, "listen", "udp"));
    const auto remote = connection->RemoteEndpoint(ec);
    if (ec) return base::Fail(FromErrorCode(ec, "listen", "udp"));
    m.server_ip = remote.address();
    const auto try_pair = [&](int a, int b) -> base::Status {
      auto rtp_sock = std::make_unique<udp::socket>(io);
      auto rtcp_sock = std::make_unique<udp::socket>(io);
      for (auto* s : {rtp_sock.get(), rtcp_sock.get()}) {
        s->open(local.address().is_v6() ? udp::v6() : udp::v4(), ec);
        if (ec) return base::Fail(FromErrorCode(ec, "listen", "udp"));
        s->set_option(asio::socket_base::receive_buffer_size(1 << 20), ec);
      }
      rtp_sock->bind(udp::endpoint(local.address(), static_cast<unsigned short>(a)), ec);
      if (ec) return base::Fail(FromErrorCode(ec, "listen", "udp"));
      rtcp_sock->bind(udp::endpoint(local.address(), static_cast<unsigned short>(b)), ec);
      if (ec) return base::Fail(FromErrorCode(ec, "listen", "udp"));
      m.rtp_socket = std::move(rtp_sock);
      m.rtcp_socket = std::move(rtcp_sock);
      return base::Ok();
    };
    if (rtp_port != 0) return try_pair(rtp_port, rtcp_port);
    base::Status last = base::Fail("no free UDP port pair");
    for (int attempt = 0; attempt < 64; ++attempt) {
      const int a = 10000 + static_cast<int>(base::RandomUint32() % 27500) * 2;
      last = try_pair(a, a + 1);
      if (last) return last;
    }
    return last;
  }

  void CloseUDP(MediaState& m) {
    if (m.reorder_timer) m.reorder_timer->cancel();
    m.reorder_due.reset();
    boost::system::error_code ignored;
    if (m.rtp_socket) m.rtp_socket->close(ignored);
    if (m.rtcp_socket) m.rtcp_socket->close(ignored);
    m.rtp_socket.reset();
    m.rtcp_socket.reset();
  }

  // One SETUP of `m` with `mode`, registering the answer's ports or channels.
  asio::awaitable<base::Result<Response>> SetupMedia(MediaState& m, TransportMode mode, int rtp_port,
                                                     int rtcp_port, std::size_t index) {
    // Connect first: UDP ports are bound on the connection's local address.
    auto connected_now = co_await connection->Connect();
    if (!connected_now) co_return base::Fail(connected_now.error());
    Transport requested;
    requested.feedback = m.media->HasFeedback();
    if (mode == TransportMode::kTCP) {
      requested.protocol = Transport::Protocol::kTCP;
      const int channel = static_cast<int>(index) * 2;
      requested.interleaved = PortPair{channel, channel + 1};
    } else {
      if (auto s = OpenUDP(m, rtp_port, rtcp_port); !s) co_return base::Fail(s.error());
      boost::system::error_code ec;
      const auto rtp_local = m.rtp_socket->local_endpoint(ec);
      const auto rtcp_local = m.rtcp_socket->local_endpoint(ec);
      if (ec) {
        CloseUDP(m);
        co_return base::Fail(FromErrorCode(ec, "listen", "udp"));
      }
      requested.client_ports = PortPair{rtp_local.port(), rtcp_local.port()};
    }
    Request req{.method = "SETUP", .url = m.control_url};
    req.header.Set("Transport", requested.Marshal());
    auto res = co_await connection->Do(std::move(req));
    if (!res) {
      CloseUDP(m);
      co_return res;
    }
    if (res->status_code != 200) {
      CloseUDP(m);
      co_return *res;  // the caller decides
    }
    auto fail = [&](base::Error err) -> base::Result<Response> {
      CloseUDP(m);
      return base::Fail(std::move(err));
    };
    auto session_value = res->header.Get("Session");
    if (!session_value) co_return fail(base::Error("Session header is missing"));
    auto parsed_session = SessionHeader::Parse(*session_value);
    if (!parsed_session) co_return fail(parsed_session.error());
    auto transport_value = res->header.Get("Transport");
    if (!transport_value) co_return fail(base::Error("Transport header is missing"));
    auto answered = Transport::Parse(*transport_value);
    if (!answered) co_return fail(base::Wrap(answered.error(), "invalid Transport header"));
    if (answered->protocol != requested.protocol)
      co_return fail(base::Error("server answered with another transport"));
    if (mode == TransportMode::kTCP) {
      const PortPair channels = answered->interleaved.value_or(*requested.interleaved);
      if (channels.first == channels.second || channel_map.count(channels.first) ||
          channel_map.count(channels.second)) {
        co_return fail(base::Error("invalid interleaved channels"));
      }
      m.rtp_channel = channels.first;
      m.rtcp_channel = channels.second;
      channel_map[static_cast<std::uint8_t>(channels.first)] = {&m, false};
      channel_map[static_cast<std::uint8_t>(channels.second)] = {&m, true};
    } else {
      m.server_rtcp.reset();
      if (answered->server_ports && answered->server_ports->second > 0) {
        m.server_rtcp =
            udp::endpoint(m.server_ip, static_cast<unsigned short>(answered->server_ports->second));
      }
    }
    session = *parsed_session;
    connection->SetSession(session->id);
    effective_transport = mode;
    co_return *res;
  }

  asio::awaitable<base::Result<Response>> DoSetup(std::string base,
                                                  std::shared_ptr<const description::Media> media,
                                                  int rtp_port, int rtcp_port) {
    if (playing) co_return base::Fail("cannot set up a media while playing");
    if (!media) co_return base::Fail("media cannot be nil");
    if (by_media.count(media.get())) co_return base::Fail("media is already set up");
    if (medias.size() >= kMaxMedias) co_return base::Fail("too many media");
    if (base_url.empty()) base_url = base;
    if (play_url.empty()) play_url = base;
    auto m = std::make_unique<MediaState>();
    m->media = media;
    m->reorder_wait = options.reorder_wait;
    m->reorderer = rtp::Reorderer(MediaState::ReorderOptions(options.reorder_wait));
    m->control_url = ResolveControl(base, media->control);
    if (!IsRequestURL(m->control_url)) co_return base::Fail("invalid control attribute");
    for (const auto& f : media->formats) {
      if (!f) continue;
      m->formats[f->PayloadType()] = FormatState{.format = f.get(), .clock_rate = f->ClockRate()};
    }
    if (media->HasFeedback()) m->resent_as = Retransmissions(*media);
    TransportMode mode = options.transport.value_or(effective_transport.value_or(TransportMode::kUDP));
    for (;;) {
      auto res = co_await SetupMedia(*m, mode, rtp_port, rtcp_port, medias.size());
      if (!res) co_return res;
      if (res->status_code == 461 && !options.transport && !effective_transport &&
          mode == TransportMode::kUDP) {
        if (options.on_transport_switch) {
          options.on_transport_switch(base::Error("server does not support UDP, switching to TCP"));
        }
        mode = TransportMode::kTCP;
        continue;
      }
      if (res->status_code != 200) co_return base::Fail(BadStatus(*res));
      by_media[media.get()] = m.get();
      medias.push_back(std::move(m));
      co_return res;
    }
  }

  asio::awaitable<base::Result<Response>> DoPlay(std::optional<std::string> range) {
    if (medias.empty()) co_return base::Fail("no media has been set up");
    if (playing) co_return base::Fail("already playing");
    Request req{.method = "PLAY", .url = play_url};
    if (range) req.header.Set("Range", *range);
    auto res = co_await connection->Do(std::move(req));
    if (!res) co_return res;
    if (res->status_code != 200) co_return base::Fail(BadStatus(*res));
    StartPlaying();
    co_return res;
  }

  // --- playing ---

  void StartPlaying() {
    playing = true;
    ++play_gen;
    const auto now = Clock::now();
    play_time = now;
    udp_received = false;
    last_udp_packet = now;
    if (effective_transport == TransportMode::kUDP) {
      for (auto& m : medias) {
        Spawn(UDPLoop(m.get(), false, play_gen));
        Spawn(UDPLoop(m.get(), true, play_gen));
      }
    }
    Spawn(CheckLoop(play_gen));
    Spawn(KeepaliveLoop(play_gen));
    Spawn(ReportLoop(play_gen));
  }

  void StopPlaying() {
    playing = false;
    ++play_gen;
    for (auto* t : loop_timers) t->cancel();
  }

  // Sleeps; false when playing ended meanwhile.
  asio::awaitable<bool> Sleep(std::chrono::nanoseconds d, std::uint64_t gen) {
    LoopTimer t(*this);
    t.timer.expires_after(d);
    co_await t.timer.async_wait(kUseAwaitable);
    co_return gen == play_gen && !closing;
  }

  asio::awaitable<void> CheckLoop(std::uint64_t gen) {
    auto step = std::min<std::chrono::nanoseconds>(
        {std::chrono::seconds(1), options.read_timeout / 4, options.initial_udp_read_timeout / 4});
    step = std::max<std::chrono::nanoseconds>(step, std::chrono::milliseconds(1));
    for (;;) {
      const bool go_on = co_await Sleep(step, gen);
      if (!go_on) break;
      const auto now = Clock::now();
      if (effective_transport == TransportMode::kTCP) {
        // As over UDP, only media proves the session alive: RTCP and answers alone do not.
        if (now - std::max(play_time, last_tcp_media) > options.read_timeout) {
          EndSilent(NewTimeoutError("read", "tcp"));
          co_return;
        }
        continue;
      }
      if (!udp_received) {
        if (!options.transport && now - play_time >= options.initial_udp_read_timeout) {
          co_await SwitchToTCP();
          co_return;
        }
        if (options.transport && now - play_time >= options.read_timeout) {
          EndSilent(base::Error("no UDP packets received"));
          co_return;
        }
      } else if (now - last_udp_packet > options.read_timeout) {
        EndSilent(base::Error("UDP timeout"));
        co_return;
      }
    }
    co_return;
  }

  // Ends a session whose camera sent no media with `what` (ErrNoMedia). A best-effort TEARDOWN
  // goes first, so that a camera whose session is called again holds no stale one.
  void EndSilent(const base::Error& what) {
    if (playing) connection->SendNow(Request{.method = "TEARDOWN", .url = play_url});
    End(NoMediaError(what));
  }

  asio::awaitable<void> KeepaliveLoop(std::uint64_t gen) {
    const auto period = options.keepalive_period.value_or(std::max<std::chrono::nanoseconds>(
        std::chrono::seconds(1), std::chrono::seconds(session ? session->timeout_seconds : 60) / 2));
    for (;;) {
      const bool go_on = co_await Sleep(period, gen);
      if (!go_on) break;
      Request req{.method = use_get_parameter ? "GET_PARAMETER" : "OPTIONS",
                  .url = use_get_parameter ? play_url : base_url};
      auto res = co_await connection->Do(std::move(req));
      if (gen != play_gen) co_return;
      if (!res) {
        End(res.error());
        co_return;
      }
      // Any answer keeps the session alive; some servers refuse OPTIONS inside a session.
    }
    co_return;
  }

  asio::awaitable<void> ReportLoop(std::uint64_t gen) {
    for (;;) {
      const bool go_on = co_await Sleep(options.receiver_report_period, gen);
      if (!go_on) break;
      SendReceiverReports();
    }
    co_return;
  }

  void SendReceiverReports() {
    for (auto& m : medias) {
      if (m->stats.HasSource()) SendRTCP(*m, {});
    }
  }

  // A compound packet to the camera on the media's RTCP path: our receiver report and source
  // description, then `extra`. REQUIRES: the media has a source.
  void SendRTCP(MediaState& m, std::vector<std::shared_ptr<rtcp::Packet>> extra) {
    auto rr = std::make_shared<rtcp::ReceiverReport>();
    rr->ssrc = our_ssrc;
    rr->reports.push_back(m.stats.Report(Clock::now()));
    auto sdes = std::make_shared<rtcp::SourceDescription>();
    sdes->chunks.push_back({.source = our_ssrc, .items = {{.type = 1, .text = cname}}});
    std::vector<std::shared_ptr<rtcp::Packet>> parts{rr, sdes};
    parts.insert(parts.end(), extra.begin(), extra.end());
    auto bytes = rtcp::MarshalCompound(parts);
    if (!bytes) return;
    if (effective_transport == TransportMode::kTCP) {
      if (m.rtcp_channel < 0) return;
      // Dropped when the queue is full.
      connection->SendInterleaved(static_cast<std::uint8_t>(m.rtcp_channel), *bytes);
    } else if (m.rtcp_socket && m.server_rtcp) {
      auto data = std::make_shared<std::vector<std::uint8_t>>(std::move(*bytes));
      m.rtcp_socket->async_send_to(asio::buffer(*data), *m.server_rtcp,
                                   [data](boost::system::error_code, std::size_t) {});
    }
  }

  void RequestPictureLoss(const description::Media* media) {
    auto it = by_media.find(media);
    if (it != by_media.end()) AskKeyFrame(*it->second, KeyFrameReason::kViewer);
  }

  // A key frame of `m` through the media's gate: now, at the end of the gap, or folded into a
  // request already put off.
  void AskKeyFrame(MediaState& m, KeyFrameReason reason) {
    if (!playing || !m.stats.HasSource()) return;
    const auto decision = m.key_frames.Request(Clock::now());
    if (decision.send_now) {
      SendPictureLoss(m, reason);
      return;
    }
    if (!decision.send_at) return;
    if (!m.key_frame_timer) m.key_frame_timer = std::make_unique<asio::steady_timer>(io);
    m.key_frame_timer->expires_at(*decision.send_at);
    // Cancelled by End for every media before the session goes.
    m.key_frame_timer->async_wait([this, media = &m, reason, gen = play_gen](boost::system::error_code ec) {
      if (ec || gen != play_gen || closing) return;
      if (media->key_frames.Due(Clock::now())) SendPictureLoss(*media, reason);
    });
  }

  void SendPictureLoss(MediaState& m, KeyFrameReason reason) {
    if (!playing || !m.stats.HasSource()) return;
    auto pli = std::make_shared<rtcp::PictureLossIndication>();
    pli->sender_ssrc = our_ssrc;
    pli->media_ssrc = m.stats.SSRC();
    SendRTCP(m, {pli});
    if (options.on_key_frame_request) options.on_key_frame_request(m.media.get(), reason);
  }

  // Ends the session unless `res` is a 200 answer; true when it did.
  bool EndUnlessOK(const base::Result<Response>& res) {
    if (!res) {
      End(res.error());
      return true;
    }
    if (res->status_code != 200) {
      End(BadStatus(*res));
      return true;
    }
    return false;
  }

  asio::awaitable<void> SwitchToTCP() {
    if (options.on_transport_switch) {
      options.on_transport_switch(base::Error("no UDP packets received, switching to TCP"));
    }
    StopPlaying();
    // The server's UDP session is no use any more; whether it acknowledges that does not matter.
    Request teardown{.method = "TEARDOWN", .url = play_url};
    (void)co_await connection->Do(std::move(teardown));  // the answer does not matter
    if (closing) co_return;
    connection->Close(base::Error("switching transport"));
    session.reset();
    connection->SetSession(std::nullopt);
    channel_map.clear();
    effective_transport = TransportMode::kTCP;
    for (std::size_t i = 0; i < medias.size(); ++i) {
      auto& m = *medias[i];
      CloseUDP(m);
      m.ResetReception();
      auto res = co_await SetupMedia(m, TransportMode::kTCP, 0, 0, i);
      if (closing || EndUnlessOK(res)) co_return;
    }
    timeline.Reset();
    Request play_req{.method = "PLAY", .url = play_url};
    auto res = co_await connection->Do(std::move(play_req));
    if (closing || EndUnlessOK(res)) co_return;
    StartPlaying();
    co_return;
  }

  asio::awaitable<void> UDPLoop(MediaState* m, bool rtcp, std::uint64_t gen) {
    udp::socket* s = rtcp ? m->rtcp_socket.get() : m->rtp_socket.get();
    if (!s) co_return;
    std::vector<std::uint8_t> buf(kMaxUDPPacket);
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, kUseAwaitable);
      if (gen != play_gen || closing) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Unconnected UDP sockets report the ICMP errors of earlier sends: not fatal.
        if (ec == asio::error::connection_refused) continue;
        End(FromErrorCode(ec, "read", "udp"));
        co_return;
      }
      if (from.address() != m->server_ip) continue;  // only the server's packets count
      if (!rtcp) {
        // Only media proves the session alive: a camera may go on sending RTCP without RTP.
        udp_received = true;
        last_udp_packet = Clock::now();
      }
      Bytes data = Bytes::Copy(std::span<const std::uint8_t>(buf.data(), n));
      if (rtcp) {
        HandleRTCP(*m, data);
      } else {
        HandleRTP(*m, data, true);
      }
    }
  }

  void HandleFrame(const InterleavedFrame& frame) {
    auto it = channel_map.find(frame.channel);
    if (it == channel_map.end()) {
      DecodeError(base::Error(fmt::format("received data on unknown interleaved channel {}", frame.channel)));
      return;
    }
    if (it->second.second) {
      HandleRTCP(*it->second.first, frame.payload);
    } else {
      last_tcp_media = Clock::now();
      HandleRTP(*it->second.first, frame.payload, false);
    }
  }

  void DecodeError(const base::Error& err) {
    if (options.on_decode_error) options.on_decode_error(err);
  }

  void HandleRTP(MediaState& m, const Bytes& data, bool reorder) {
    auto packet = rtp::Packet::Unmarshal(data);
    if (!packet) {
      DecodeError(base::Wrap(packet.error(), "invalid RTP packet"));
      return;
    }
    if (auto resent = m.resent_as.find(packet->header.payload_type); resent != m.resent_as.end()) {
      // A packet sent again: its original number leads the payload (RFC 4588 4). Only the packets
      // asked for over UDP are taken; they rejoin the order in their place.
      if (!reorder || !m.stats.HasSource() || packet->payload.size() < 2) return;
      const auto payload = packet->payload.span();
      packet->header.sequence_number = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
      packet->header.payload_type = resent->second;
      packet->header.ssrc = m.stats.SSRC();
      packet->payload = packet->payload.Slice(2);
    }
    if (!m.formats.count(packet->header.payload_type)) {
      DecodeError(base::Error(
          fmt::format("received RTP packet with unknown payload type {}", packet->header.payload_type)));
      return;
    }
    if (reorder) {
      const auto now = Clock::now();
      const auto out = m.reorderer.Push(std::move(*packet), now, Releaser(m));
      // A new order is the camera's renumbering, not the numbers in between lost.
      if (out.resynced) {
        if (options.on_renumbered) options.on_renumbered(m.media.get());
      } else {
        Lost(m, out.skipped);
      }
      AskAgain(m, now);
      ArmReorderTimer(m);
    } else {
      // Counted before the packet after the loss is handed on, so a reader that has it sees the
      // loss counted too.
      Lost(m, m.loss.Process(*packet));
      Deliver(m, std::move(*packet));
    }
  }

  // Packets of `m` lost on the way: counted, and for video a key frame asked for, since the
  // pictures after the loss cannot be decoded until one comes.
  void Lost(MediaState& m, std::uint64_t lost) {
    if (lost == 0) return;
    if (options.on_packets_lost) options.on_packets_lost(lost);
    if (m.media->type == "video") AskKeyFrame(m, KeyFrameReason::kLoss);
  }

  // Asks the camera to send again (a Generic NACK) the numbers of `m` missing for a quarter of the
  // reorder wait: by then a packet merely reordered has mostly come, and its retransmission can
  // still come within the wait. Each number is asked for once, only while it is waited for, and at
  // most kMaxAskedAgain at a time. Checked at each arrival and each give-up. Nothing without the
  // camera's retransmission.
  void AskAgain(MediaState& m, Clock::time_point now) {
    if (m.resent_as.empty() || !playing || !m.stats.HasSource()) return;
    m.reorderer.MissingNumbers(kMaxAskedAgain, m.missing);
    const auto wait = m.reorderer.Wait();
    const auto is_missing = [&m](std::uint16_t seq) {
      return std::any_of(m.missing.begin(), m.missing.end(), [seq](const auto& x) { return x.seq == seq; });
    };
    // What came or was given up is no longer asked for.
    std::erase_if(m.asked, [&](const auto& a) { return !is_missing(a.first); });
    auto nack = std::make_shared<rtcp::GenericNack>();
    for (const auto& x : m.missing) {
      if (m.asked.size() >= kMaxAskedAgain) break;
      if (now - x.since < wait / 4 || now - x.since >= wait) continue;
      if (std::any_of(m.asked.begin(), m.asked.end(), [&x](const auto& a) { return a.first == x.seq; }))
        continue;
      m.asked.emplace_back(x.seq, now);
      nack->lost.push_back(x.seq);
    }
    if (nack->lost.empty()) return;
    nack->sender_ssrc = our_ssrc;
    nack->media_ssrc = m.stats.SSRC();
    SendRTCP(m, {nack});
  }

  // Hands the packets the reorderer releases on to the media's formats.
  rtp::Reorderer::Deliver Releaser(MediaState& m) {
    return [this, &m](rtp::Packet&& p, bool) { Deliver(m, std::move(p)); };
  }

  // Sets the media's timer for the reorderer's next deadline, unless it is already set as early.
  void ArmReorderTimer(MediaState& m) {
    const auto due = m.reorderer.Deadline();
    if (!due || (m.reorder_due && *m.reorder_due <= *due)) return;
    if (!m.reorder_timer) m.reorder_timer = std::make_unique<asio::steady_timer>(io);
    m.reorder_due = *due;
    m.reorder_timer->expires_at(*due);
    // Cancelled by CloseUDP, which End calls for every media before the session goes.
    m.reorder_timer->async_wait([this, media = &m, gen = play_gen](boost::system::error_code ec) {
      if (ec) return;  // set again or cancelled
      media->reorder_due.reset();
      if (gen != play_gen || closing) return;
      const auto now = Clock::now();
      Lost(*media, media->reorderer.Expire(now, Releaser(*media)).skipped);
      AskAgain(*media, now);
      ArmReorderTimer(*media);
    });
  }

  void Deliver(MediaState& m, rtp::Packet packet) {
    auto it = m.formats.find(packet.header.payload_type);
    if (it == m.formats.end()) return;
    FormatState& f = it->second;
    if (f.clock_rate > 0) m.stats.OnPacket(packet, ToUnits(Clock::now() - epoch, f.clock_rate));
    if (f.callback) f.callback(std::move(packet));
  }

  void HandleRTCP(MediaState& m, const Bytes& data) {
    auto packets = rtcp::Unmarshal(data.span());
    if (!packets) {
      DecodeError(base::Wrap(packets.error(), "invalid RTCP packet"));
      return;
    }
    const auto now = Clock::now();
    for (const auto& p : *packets) {
      if (p->PacketType() == rtcp::kTypeSenderReport) {
        m.stats.OnSenderReport(static_cast<const rtcp::SenderReport&>(*p), now);
      }
    }
  }

  // Ends the session: Wait returns `err` (none: a clean end).
  void End(std::optional<base::Error> err) {
    {
      std::lock_guard lock(life->mu);
      if (life->ended) return;
    }
    StopPlaying();
    connection->Close(err.value_or(ErrTerminated()));
    for (auto& m : medias) {
      CloseUDP(*m);
      if (m->key_frame_timer) m->key_frame_timer->cancel();
    }
    {
      std::lock_guard lock(life->mu);
      life->ended = true;
      life->error = std::move(err);
    }
    life->cv.notify_all();
  }

  // On the I/O thread: a best-effort TEARDOWN, then everything stops.
  void Shutdown() {
    closing = true;
    if (playing) connection->SendNow(Request{.method = "TEARDOWN", .url = play_url});
    End(std::nullopt);
    connection->Terminate();
    for (auto* t : loop_timers) t->cancel();
    work.reset();
  }

  ProtocolSessionOptions options;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  base::Task thread;
  std::shared_ptr<Lifecycle> life = std::make_shared<Lifecycle>();

  // Everything below belongs to the I/O thread; `connection` is made by Start before it runs.
  std::optional<Connection> connection;
  bool closing = false;
  std::set<asio::steady_timer*> loop_timers;

  std::optional<SessionHeader> session;
  bool options_done = false;
  bool use_get_parameter = false;
  std::string base_url;
  std::string play_url;
  std::optional<TransportMode> effective_transport;

  std::vector<std::unique_ptr<MediaState>> medias;
  std::map<const description::Media*, MediaState*> by_media;
  std::map<std::uint8_t, std::pair<MediaState*, bool>> channel_map;  // channel -> (media, is RTCP)
  TimeLine timeline;

  bool playing = false;
  std::uint64_t play_gen = 0;
  Clock::time_point epoch;
  Clock::time_point play_time;
  Clock::time_point last_udp_packet;
  bool udp_received = false;
  Clock::time_point last_tcp_media;

  std::uint32_t our_ssrc = 0;
  std::string cname;
};

ProtocolSession::ProtocolSession(ProtocolSessionOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

ProtocolSession::~ProtocolSession() { Close(); }

base::Status ProtocolSession::Start(const std::string& scheme, const std::string& host_port) {
  if (scheme == "rtsps") return base::Fail("RTSPS (RTSP over TLS) is not supported");
  if (scheme != "rtsp") return base::Fail("unsupported scheme");
  std::string host = host_port;
  std::string port = std::to_string(kDefaultPort);
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) return base::Fail("invalid host");
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return base::Fail("invalid host");
      port = host.substr(close + 2);
    }
    host = host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty() || port.empty()) return base::Fail("invalid host");

  std::lock_guard lock(impl_->life->mu);
  if (impl_->life->closed) return base::Fail(ErrTerminated());
  if (impl_->life->started) return base::Fail("client is already started");
  impl_->MakeConnection(std::move(host), std::move(port));
  impl_->work.emplace(asio::make_work_guard(impl_->io));
  impl_->life->started = true;
  Impl* impl = impl_.get();
  // Joined by Close before the Impl goes.
  impl_->thread = base::Task("rtsp-client", [impl](std::stop_token) {
    stream::RunAheadOfHousekeeping();  // it carries the camera's packets into the stream
    for (;;) {
      try {
        impl->io.run();
        return;
      } catch (...) {
        // A handler failed; the I/O thread goes on so that every waiter still gets its answer.
      }
    }
  });
  if (!impl_->thread.Joinable()) return base::Fail("failed to start RTSP client: cannot start a thread");
  return base::Ok();
}

base::Result<DescribeResult> ProtocolSession::Describe(const URL& url) {
  Impl* impl = impl_.get();
  return impl_->Call<DescribeResult>([impl, url] { return impl->DoDescribe(url); });
}

base::Result<Response> ProtocolSession::Setup(const std::string& base_url,
                                              const std::shared_ptr<const description::Media>& media,
                                              int rtp_port, int rtcp_port) {
  Impl* impl = impl_.get();
  return impl_->Call<Response>([impl, base_url, media, rtp_port, rtcp_port] {
    return impl->DoSetup(base_url, media, rtp_port, rtcp_port);
  });
}

base::Result<Response> ProtocolSession::Play(std::optional<std::string> range) {
  Impl* impl = impl_.get();
  return impl_->Call<Response>([impl, range] { return impl->DoPlay(range); });
}

void ProtocolSession::OnPacketRTP(const description::Media* media, const format::Format* format,
                                  PacketCallback callback) {
  Impl* impl = impl_.get();
  impl_->RunSync([&] {
    auto it = impl->by_media.find(media);
    if (it == impl->by_media.end() || format == nullptr) return;
    auto f = it->second->formats.find(format->PayloadType());
    if (f == it->second->formats.end() || f->second.format != format) return;
    f->second.callback = std::move(callback);
  });
}

std::optional<std::int64_t> ProtocolSession::PacketPTS(const description::Media* media,
                                                       const rtp::Packet& packet) {
  auto it = impl_->by_media.find(media);
  if (it == impl_->by_media.end()) return std::nullopt;
  auto f = it->second->formats.find(packet.header.payload_type);
  if (f == it->second->formats.end()) return std::nullopt;
  return f->second.pts.Decode(impl_->timeline, packet.header.timestamp, f->second.clock_rate, Clock::now());
}

std::optional<base::Status> ProtocolSession::Wait(const base::Context& scope) {
  std::shared_ptr<Lifecycle> life = impl_->life;
  auto scope_done = std::make_shared<bool>(false);  // guarded by life->mu
  const auto id = scope.OnDone([life, scope_done] {
    {
      std::lock_guard lock(life->mu);
      *scope_done = true;
    }
    life->cv.notify_all();
  });
  std::optional<base::Status> result;
  {
    std::unique_lock lock(life->mu);
    life->cv.wait(lock, [&] { return life->ended || *scope_done; });
    if (life->ended) result = life->error ? base::Status(base::Fail(*life->error)) : base::Ok();
  }
  scope.RemoveOnDone(id);
  return result;
}

void ProtocolSession::Close() {
  bool running = false;
  {
    std::lock_guard lock(impl_->life->mu);
    if (impl_->life->closed) return;
    impl_->life->closed = true;
    running = impl_->life->started;
    if (running) {
      Impl* impl = impl_.get();
      asio::post(impl_->io, [impl] { impl->Shutdown(); });
    }
  }
  if (running) impl_->thread.Join();
  {
    std::lock_guard lock(impl_->life->mu);
    impl_->life->ended = true;
  }
  impl_->life->cv.notify_all();
}

void ProtocolSession::RequestKeyFrame(const description::Media* media) {
  std::lock_guard lock(impl_->life->mu);
  if (!impl_->life->started || impl_->life->closed || impl_->life->ended) return;
  Impl* impl = impl_.get();
  asio::post(impl_->io, [impl, media] { impl->RequestPictureLoss(media); });
}

}  // namespace corvane::media::rtsp
