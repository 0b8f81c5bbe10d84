#include "domain/media/rtsp/client.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "base/random.h"
#include "base/task.h"
#include "domain/media/rtsp/auth.h"
#include "domain/media/rtsp/net_error.h"
#include "domain/media/rtsp/receiver.h"

namespace corvane::media::rtsp {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

// GCC 12 miscompiles some coroutine forms, so the coroutines here avoid them: an aggregate
// temporary passed straight to a coroutine is destroyed twice (arguments are named objects), and
// a co_await inside a loop or if condition resumes into an invalid state (results are stored
// first). Each void coroutine ends with co_return.
constexpr auto kUseAwaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaxUDPPacket = 65536;

base::Error BadStatus(const Response& res) {
  std::string text =
      res.status_message.empty() ? std::string(StatusText(res.status_code)) : res.status_message;
  return base::Error(fmt::format("bad status code: {} ({})", res.status_code, text));
}

std::int64_t ToUnits(Clock::duration d, int clock_rate) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  constexpr std::int64_t kNs = 1'000'000'000;
  return (ns / kNs) * clock_rate + (ns % kNs) * clock_rate / kNs;
}

}  // namespace

const base::Error& ErrTerminated() {
  static const base::Error err = base::Error::Sentinel("terminated");
  return err;
}

struct Client::Impl {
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
    Reorderer reorderer;
    LossDetector loss;
    ReceptionStats stats;

    void ResetReception() {
      reorderer = Reorderer();
      loss = LossDetector();
      stats = ReceptionStats();
      for (auto& [pt, f] : formats) f.pts.Reset();
    }
  };

  // The request in flight: its answer, or the error that ended the wait.
  struct Pending {
    std::optional<Response> response;
    std::optional<base::Error> error;
    asio::steady_timer* signal = nullptr;
  };

  // Registers a frame-local timer so that closing cancels it, and ending playback too when it
  // paces a playback loop.
  struct TimerScope {
    Impl& impl;
    asio::steady_timer timer;
    bool loop;
    explicit TimerScope(Impl& i, bool playback_loop = false) : impl(i), timer(i.io), loop(playback_loop) {
      impl.timers.insert(&timer);
      if (loop) impl.loop_timers.insert(&timer);
    }
    ~TimerScope() {
      impl.timers.erase(&timer);
      impl.loop_timers.erase(&timer);
    }
  };

  explicit Impl(ClientOptions o) : options(std::move(o)), socket(io), write_timer(io) {
    epoch = Clock::now();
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
      std::lock_guard lock(state_mu);
      if (!started) return base::Fail("client is not started");
      if (closed) return base::Fail(ErrTerminated());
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
      std::lock_guard lock(state_mu);
      if (!started || closed) return;
      asio::post(io, [&] {
        fn();
        done.set_value();
      });
    }
    f.wait();
  }

  void Spawn(asio::awaitable<void> task) {
    asio::co_spawn(io, std::move(task), [this](std::exception_ptr e) {
      if (!e) return;
      std::string what = "unknown";
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = ex.what();
      } catch (...) {
      }
      End(base::Error(fmt::format("RTSP client failure: {}", what)));
    });
  }

  // --- connection ---

  asio::awaitable<base::Status> Connect() {
    if (connected) co_return base::Ok();
    if (closing) co_return base::Fail(ErrTerminated());
    if (connecting) co_return base::Fail("a connection is being opened");
    connecting = true;
    auto result = co_await OpenConnection();
    connecting = false;
    co_return result;
  }

  asio::awaitable<base::Status> OpenConnection() {
    std::vector<tcp::endpoint> endpoints;
    if (options.resolver) {
      auto r = options.resolver(host, port);
      if (!r) co_return base::Fail(r.error());
      endpoints = std::move(*r);
    } else {
      tcp::resolver resolver(io);
      auto [ec, results] = co_await resolver.async_resolve(host, port, kUseAwaitable);
      if (ec) co_return base::Fail(FromErrorCode(ec, "dial", "tcp"));
      for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    if (closing) co_return base::Fail(ErrTerminated());
    if (endpoints.empty()) co_return base::Fail(NewDNSError({.IsNotFound = true}, "no such host"));

    auto fired = std::make_shared<bool>(false);
    TimerScope watchdog(*this);
    watchdog.timer.expires_after(options.read_timeout);
    watchdog.timer.async_wait([this, fired](boost::system::error_code ec) {
      if (ec) return;
      *fired = true;
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    auto [ec, endpoint] = co_await asio::async_connect(socket, endpoints, kUseAwaitable);
    watchdog.timer.cancel();
    if (closing) {
      boost::system::error_code ignored;
      socket.close(ignored);
      co_return base::Fail(ErrTerminated());
    }
    if (*fired) co_return base::Fail(NewTimeoutError("dial", "tcp"));
    if (ec) {
      boost::system::error_code ignored;
      socket.close(ignored);
      co_return base::Fail(FromErrorCode(ec, "dial", "tcp"));
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    connected = true;
    reader = MessageReader();
    Spawn(ReadLoop(conn_gen));
    co_return base::Ok();
  }

  // Closes the RTSP connection; the request in flight fails with `err`.
  void CloseConnection(const base::Error& err) {
    ++conn_gen;
    connected = false;
    boost::system::error_code ignored;
    socket.close(ignored);
    write_timer.cancel();
    write_queue.clear();
    writing = false;
    reader = MessageReader();
    if (pending) {
      if (!pending->response && !pending->error) pending->error = err;
      pending->signal->cancel();
      pending = nullptr;
    }
  }

  // A failure of the connection of generation `gen`; while playing it ends the client.
  void FailConnection(std::uint64_t gen, const base::Error& err) {
    if (gen != conn_gen) return;
    CloseConnection(err);
    if (playing) End(err);
  }

  asio::awaitable<void> ReadLoop(std::uint64_t gen) {
    for (;;) {
      std::uint8_t* dst = reader.Prepare(kReadChunk);
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(dst, kReadChunk), kUseAwaitable);
      if (gen != conn_gen) co_return;
      if (ec) {
        FailConnection(gen, FromErrorCode(ec, "read", "tcp"));
        co_return;
      }
      reader.Commit(n);
      last_tcp_data = Clock::now();
      for (;;) {
        auto m = reader.Next();
        if (!m) {
          FailConnection(gen, m.error());
          co_return;
        }
        if (!*m) break;
        HandleMessage(std::move(**m));
        if (gen != conn_gen) co_return;
      }
    }
  }

  void HandleMessage(Message m) {
    if (auto* frame = std::get_if<InterleavedFrame>(&m)) {
      HandleFrame(*frame);
    } else if (auto* answer = std::get_if<Response>(&m)) {
      if (!pending || pending->response || pending->error) return;  // unsolicited or too late
      if (auto cseq = answer->header.Get("CSeq"); cseq && *cseq != std::to_string(pending_cseq)) return;
      pending->response = std::move(*answer);
      pending->signal->cancel();
      pending = nullptr;
    } else {
      auto& req = std::get<Request>(m);
      if (options.on_server_request) options.on_server_request(req);
      Response res{.status_code = 200, .status_message = "OK"};
      if (auto cseq = req.header.Get("CSeq")) res.header.Set("CSeq", *cseq);
      if (options.on_server_response) options.on_server_response(res);
      Enqueue(std::make_shared<const std::string>(res.Marshal()));
    }
  }

  // Queues bytes for the connection; false when not connected or the queue is full.
  bool Enqueue(std::shared_ptr<const std::string> data) {
    if (!connected || write_queue.size() >= options.write_queue_size) return false;
    write_queue.push_back(std::move(data));
    if (!writing) {
      writing = true;
      Spawn(WriteLoop(conn_gen));
    }
    return true;
  }

  asio::awaitable<void> WriteLoop(std::uint64_t gen) {
    while (gen == conn_gen && !write_queue.empty()) {
      auto data = write_queue.front();
      write_timer.expires_after(options.write_timeout);
      write_timer.async_wait([this, gen](boost::system::error_code ec) {
        if (!ec) FailConnection(gen, NewTimeoutError("write", "tcp"));
      });
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(*data), kUseAwaitable);
      if (gen != conn_gen) co_return;
      write_timer.cancel();
      if (ec) {
        FailConnection(gen, FromErrorCode(ec, "write", "tcp"));
        co_return;
      }
      write_queue.pop_front();
    }
    if (gen == conn_gen) writing = false;
    co_return;
  }

  // --- requests ---

  asio::awaitable<base::Result<Response>> RoundTrip(const Request& req) {
    if (pending) co_return base::Fail("another request is in progress");
    if (options.on_request) options.on_request(req);
    const std::uint64_t gen = conn_gen;
    Pending p;
    TimerScope signal(*this);
    signal.timer.expires_after(options.read_timeout);
    p.signal = &signal.timer;
    if (!Enqueue(std::make_shared<const std::string>(req.Marshal()))) {
      co_return base::Fail("RTSP write queue is full");
    }
    pending = &p;
    co_await signal.timer.async_wait(kUseAwaitable);
    if (pending == &p) pending = nullptr;
    if (p.response) {
      if (options.on_response) options.on_response(*p.response);
      if (auto c = p.response->header.Get("Connection"); c && EqualsIgnoreCase(*c, "close")) {
        CloseConnection(base::Error("connection closed by the server"));
      }
      co_return std::move(*p.response);
    }
    if (p.error) co_return base::Fail(*p.error);
    if (closing) co_return base::Fail(ErrTerminated());
    // No answer in time: the connection cannot be trusted to stay in step.
    base::Error err = NewTimeoutError("read", "tcp");
    FailConnection(gen, err);
    co_return base::Fail(err);
  }

  // Sends a request with the session and credentials, answering one 401 with the server's challenge.
  asio::awaitable<base::Result<Response>> Do(Request req) {
    for (int attempt = 0;; ++attempt) {
      if (closing) co_return base::Fail(ErrTerminated());
      auto connected_now = co_await Connect();
      if (!connected_now) co_return base::Fail(connected_now.error());
      pending_cseq = ++cseq;
      req.header.Set("CSeq", std::to_string(pending_cseq));
      req.header.Set("User-Agent", options.user_agent);
      if (session) req.header.Set("Session", session->id);
      if (sender) req.header.Set("Authorization", sender->Authorization(req.method, req.url));
      auto res = co_await RoundTrip(req);
      if (!res) co_return res;
      if (res->status_code == 401 && attempt == 0 && has_credentials) {
        auto s = Sender::New(res->header.GetAll("WWW-Authenticate"), user, password);
        if (!s) co_return base::Fail(base::Wrap(s.error(), BadStatus(*res).Message()));
        sender = std::move(*s);
        continue;
      }
      co_return res;
    }
  }

  asio::awaitable<base::Result<DescribeResult>> DoDescribe(URL url) {
    user = url.user;
    password = url.password;
    has_credentials = url.has_user;
    const std::string request_url = url.WithoutCredentials();
    if (!options_done) {
      Request options_req{.method = "OPTIONS", .url = request_url};
      auto r = co_await Do(std::move(options_req));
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
    auto r = co_await Do(std::move(req));
    if (!r) co_return base::Fail(r.error());
    if (r->status_code != 200) co_return base::Fail(BadStatus(*r));
    if (auto ct = r->header.Get("Content-Type"); ct) {
      const std::string_view type = TrimSpace(std::string_view(*ct).substr(0, ct->find(';')));
      if (!EqualsIgnoreCase(type, "application/sdp")) co_return base::Fail("unsupported Content-Type");
    }
    auto session_description = description::ParseSDP(r->body);
    if (!session_description) co_return base::Fail(base::Wrap(session_description.error(), "invalid SDP"));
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
    const auto local = socket.local_endpoint(ec);
    if (ec) return base::Fail(FromErrorCode(ec, "listen", "udp"));
    const auto remote = socket.remote_endpoint(ec);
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
    auto connected_now = co_await Connect();
    if (!connected_now) co_return base::Fail(connected_now.error());
    Transport requested;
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
    auto res = co_await Do(std::move(req));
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
    effective_transport = mode;
    co_return *res;
  }

  asio::awaitable<base::Result<Response>> DoSetup(std::string base,
                                                  std::shared_ptr<const description::Media> media,
                                                  int rtp_port, int rtcp_port) {
    if (playing) co_return base::Fail("cannot set up a media while playing");
    if (!media) co_return base::Fail("media cannot be nil");
    if (by_media.count(media.get())) co_return base::Fail("media is already set up");
    if (base_url.empty()) base_url = base;
    if (play_url.empty()) play_url = base;
    auto m = std::make_unique<MediaState>();
    m->media = media;
    m->control_url = ResolveControl(base, media->control);
    if (!IsRequestURL(m->control_url)) co_return base::Fail("invalid control attribute");
    for (const auto& f : media->formats) {
      if (!f) continue;
      m->formats[f->PayloadType()] = FormatState{.format = f.get(), .clock_rate = f->ClockRate()};
    }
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
    auto res = co_await Do(std::move(req));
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
    last_tcp_data = now;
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
    TimerScope t(*this, true);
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
        if (now - last_tcp_data > options.read_timeout) {
          FailConnection(conn_gen, NewTimeoutError("read", "tcp"));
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
          End(base::Error("no UDP packets received"));
          co_return;
        }
      } else if (now - last_udp_packet > options.read_timeout) {
        End(base::Error("UDP timeout"));
        co_return;
      }
    }
    co_return;
  }

  asio::awaitable<void> KeepaliveLoop(std::uint64_t gen) {
    const auto period = options.keepalive_period.value_or(std::max<std::chrono::nanoseconds>(
        std::chrono::seconds(1), std::chrono::seconds(session ? session->timeout_seconds : 60) / 2));
    for (;;) {
      const bool go_on = co_await Sleep(period, gen);
      if (!go_on) break;
      Request req{.method = use_get_parameter ? "GET_PARAMETER" : "OPTIONS",
                  .url = use_get_parameter ? play_url : base_url};
      auto res = co_await Do(std::move(req));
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
    const auto now = Clock::now();
    for (auto& m : medias) {
      if (!m->stats.HasSource()) continue;
      auto rr = std::make_shared<rtcp::ReceiverReport>();
      rr->ssrc = our_ssrc;
      rr->reports.push_back(m->stats.Report(now));
      auto sdes = std::make_shared<rtcp::SourceDescription>();
      sdes->chunks.push_back({.source = our_ssrc, .items = {{.type = 1, .text = cname}}});
      auto bytes = rtcp::MarshalCompound({rr, sdes});
      if (!bytes) continue;
      if (effective_transport == TransportMode::kTCP) {
        if (m->rtcp_channel < 0 || bytes->size() > 0xFFFF) continue;
        std::string frame = {'$', static_cast<char>(m->rtcp_channel), static_cast<char>(bytes->size() >> 8),
                             static_cast<char>(bytes->size() & 0xFF)};
        frame.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        Enqueue(std::make_shared<const std::string>(std::move(frame)));  // dropped when the queue is full
      } else if (m->rtcp_socket && m->server_rtcp) {
        auto data = std::make_shared<std::vector<std::uint8_t>>(std::move(*bytes));
        m->rtcp_socket->async_send_to(asio::buffer(*data), *m->server_rtcp,
                                      [data](boost::system::error_code, std::size_t) {});
      }
    }
  }

  asio::awaitable<void> SwitchToTCP() {
    if (options.on_transport_switch) {
      options.on_transport_switch(base::Error("no UDP packets received, switching to TCP"));
    }
    StopPlaying();
    // The server's UDP session is no use any more; whether it acknowledges that does not matter.
    Request teardown{.method = "TEARDOWN", .url = play_url};
    (void)co_await Do(std::move(teardown));
    if (closing) co_return;
    CloseConnection(base::Error("switching transport"));
    session.reset();
    channel_map.clear();
    effective_transport = TransportMode::kTCP;
    for (std::size_t i = 0; i < medias.size(); ++i) {
      auto& m = *medias[i];
      CloseUDP(m);
      m.ResetReception();
      auto res = co_await SetupMedia(m, TransportMode::kTCP, 0, 0, i);
      if (closing) co_return;
      if (!res) {
        End(res.error());
        co_return;
      }
      if (res->status_code != 200) {
        End(BadStatus(*res));
        co_return;
      }
    }
    timeline.Reset();
    Request play_req{.method = "PLAY", .url = play_url};
    auto res = co_await Do(std::move(play_req));
    if (closing) co_return;
    if (!res) {
      End(res.error());
      co_return;
    }
    if (res->status_code != 200) {
      End(BadStatus(*res));
      co_return;
    }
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
      udp_received = true;
      last_udp_packet = Clock::now();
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
    if (!m.formats.count(packet->header.payload_type)) {
      DecodeError(base::Error(
          fmt::format("received RTP packet with unknown payload type {}", packet->header.payload_type)));
      return;
    }
    std::uint64_t lost = 0;
    if (reorder) {
      auto ordered = m.reorderer.Process(std::move(*packet), lost);
      if (lost > 0 && options.on_packets_lost) options.on_packets_lost(lost);
      for (auto& p : ordered) Deliver(m, std::move(p));
    } else {
      lost = m.loss.Process(*packet);
      if (lost > 0 && options.on_packets_lost) options.on_packets_lost(lost);
      Deliver(m, std::move(*packet));
    }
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

  // Ends the client: Wait returns `err` (none: a clean end).
  void End(std::optional<base::Error> err) {
    {
      std::lock_guard lock(state_mu);
      if (ended) return;
    }
    StopPlaying();
    CloseConnection(err.value_or(ErrTerminated()));
    for (auto& m : medias) CloseUDP(*m);
    {
      std::lock_guard lock(state_mu);
      ended = true;
      end_error = std::move(err);
    }
    state_cv.notify_all();
  }

  // On the I/O thread: a best-effort TEARDOWN, then everything stops.
  void Shutdown() {
    closing = true;
    if (playing && connected && write_queue.empty()) {
      Request req{.method = "TEARDOWN", .url = play_url};
      req.header.Set("CSeq", std::to_string(++cseq));
      req.header.Set("User-Agent", options.user_agent);
      if (session) req.header.Set("Session", session->id);
      if (sender) req.header.Set("Authorization", sender->Authorization(req.method, req.url));
      if (options.on_request) options.on_request(req);
      const std::string text = req.Marshal();
      boost::system::error_code ec;
      socket.non_blocking(true, ec);
      if (!ec) socket.write_some(asio::buffer(text), ec);
    }
    End(std::nullopt);
    for (auto* t : timers) t->cancel();
    work.reset();
  }

  ClientOptions options;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  base::Task thread;

  std::mutex state_mu;
  std::condition_variable state_cv;
  bool started = false;
  bool closed = false;
  bool ended = false;
  std::optional<base::Error> end_error;

  // Everything below belongs to the I/O thread.
  std::string host;
  std::string port;
  bool closing = false;
  tcp::socket socket;
  std::uint64_t conn_gen = 0;
  bool connected = false;
  bool connecting = false;
  MessageReader reader;
  std::deque<std::shared_ptr<const std::string>> write_queue;
  bool writing = false;
  asio::steady_timer write_timer;
  std::set<asio::steady_timer*> timers;
  std::set<asio::steady_timer*> loop_timers;
  Pending* pending = nullptr;
  int pending_cseq = 0;
  int cseq = 0;

  std::string user;
  std::string password;
  bool has_credentials = false;
  std::optional<Sender> sender;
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
  Clock::time_point last_tcp_data;
  Clock::time_point last_udp_packet;
  bool udp_received = false;

  std::uint32_t our_ssrc = 0;
  std::string cname;
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Client::~Client() { Close(); }

base::Status Client::Start(const std::string& scheme, const std::string& host_port) {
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

  std::lock_guard lock(impl_->state_mu);
  if (impl_->closed) return base::Fail(ErrTerminated());
  if (impl_->started) return base::Fail("client is already started");
  impl_->host = std::move(host);
  impl_->port = std::move(port);
  impl_->work.emplace(asio::make_work_guard(impl_->io));
  impl_->started = true;
  Impl* impl = impl_.get();
  impl_->thread = base::Task("rtsp-client", [impl](std::stop_token) {
    for (;;) {
      try {
        impl->io.run();
        return;
      } catch (...) {
        // A handler failed; the I/O thread goes on so that every waiter still gets its answer.
      }
    }
  });
  return base::Ok();
}

base::Result<DescribeResult> Client::Describe(const URL& url) {
  Impl* impl = impl_.get();
  return impl_->Call<DescribeResult>([impl, url] { return impl->DoDescribe(url); });
}

base::Result<Response> Client::Setup(const std::string& base_url,
                                     const std::shared_ptr<const description::Media>& media, int rtp_port,
                                     int rtcp_port) {
  Impl* impl = impl_.get();
  return impl_->Call<Response>([impl, base_url, media, rtp_port, rtcp_port] {
    return impl->DoSetup(base_url, media, rtp_port, rtcp_port);
  });
}

base::Result<Response> Client::Play(std::optional<std::string> range) {
  Impl* impl = impl_.get();
  return impl_->Call<Response>([impl, range] { return impl->DoPlay(range); });
}

void Client::OnPacketRTP(const description::Media* media, const format::Format* format,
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

std::optional<std::int64_t> Client::PacketPTS(const description::Media* media, const rtp::Packet& packet) {
  auto it = impl_->by_media.find(media);
  if (it == impl_->by_media.end()) return std::nullopt;
  auto f = it->second->formats.find(packet.header.payload_type);
  if (f == it->second->formats.end()) return std::nullopt;
  return f->second.pts.Decode(impl_->timeline, packet.header.timestamp, f->second.clock_rate, Clock::now());
}

base::Status Client::Wait() {
  std::unique_lock lock(impl_->state_mu);
  impl_->state_cv.wait(lock, [&] { return impl_->ended; });
  if (impl_->end_error) return base::Fail(*impl_->end_error);
  return base::Ok();
}

void Client::Close() {
  bool running = false;
  {
    std::lock_guard lock(impl_->state_mu);
    if (impl_->closed) return;
    impl_->closed = true;
    running = impl_->started;
    if (running) {
      Impl* impl = impl_.get();
      asio::post(impl_->io, [impl] { impl->Shutdown(); });
    }
  }
  if (running) impl_->thread.Join();
  {
    std::lock_guard lock(impl_->state_mu);
    impl_->ended = true;
  }
  impl_->state_cv.notify_all();
}

std::optional<TransportMode> Client::EffectiveTransport() {
  std::optional<TransportMode> out;
  Impl* impl = impl_.get();
  impl_->RunSync([&] { out = impl->effective_transport; });
  return out;
}

}  // namespace corvane::media::rtsp
