// The RTSP client against a scripted server of our own: the paths a real camera will not take on
// demand (failures at each step, stalls, malformed replies, lost connections, transport switches).
#include "domain/media/rtsp/rtsp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>

#include "domain/media/rtp/rtcp.h"
#include "domain/media/rtsp/fake_server_test_support.h"
#include "domain/media/rtsp/net_error.h"
#include "domain/media/stream/test_support.h"
#include "support/wait.h"

namespace corvane::media::rtsp {
namespace {

using namespace std::chrono_literals;
using testing::FakeConn;
using testing::FakeServer;
using testing::RTPPacket;

constexpr const char* kUserInfo = "admin:hunter2";
constexpr const char* kPassword = "hunter2";

// The connection that received the latest PLAY.
class PlaySlot {
 public:
  void Set(FakeConn* c) {
    std::lock_guard lock(mu_);
    conn_ = c;
    ++plays_;
    cv_.notify_all();
  }
  FakeConn* Get(int plays = 1) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return plays_ >= plays; });
    return plays_ >= plays ? conn_ : nullptr;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  FakeConn* conn_ = nullptr;
  int plays_ = 0;
};

class RTSPClientTest : public ::testing::Test {
 protected:
  RTSPClientTuning Tuning() {
    RTSPClientTuning t;
    t.read_timeout = 2s;
    t.write_timeout = 2s;
    t.counters.ticker = ticker;
    return t;
  }

  std::shared_ptr<RTSPClient> Make(const std::string& url, const std::string& transport,
                                   std::optional<RTSPClientTuning> tuning = std::nullopt) {
    return NewRTSPClient(log.logger, url, transport, 0ns, 0, tuning ? std::move(*tuning) : Tuning());
  }

  // No log line, field or error text carries the camera password.
  void ExpectNoPassword() {
    for (const auto& e : log.hook->Entries()) {
      EXPECT_EQ(e.message.find(kPassword), std::string::npos) << e.message;
      for (const auto& [k, v] : e.fields) EXPECT_EQ(v.Text().find(kPassword), std::string::npos) << k;
    }
  }

  std::shared_ptr<media::testing::RecordingReader> ReadAudio(const std::shared_ptr<stream::MediaStream>& s) {
    const auto& audio = s->GetDescription()->medias.at(1);
    auto reader = std::make_shared<media::testing::RecordingReader>(audio, audio->formats.at(0));
    s->AddConsumer(reader);
    s->StartConsumer(base::Context::Background(), reader);
    return reader;
  }

  media::testing::TestLog log;
  std::shared_ptr<base::ManualTimerService> ticker = std::make_shared<base::ManualTimerService>();
};

TEST_F(RTSPClientTest, PlaysOverTCPUntilTheServerHangsUp) {
  PlaySlot play;
  FakeServer server(
      FakeServer::Standard(testing::DefaultSDP(), [&](FakeConn& c, const Request&) { play.Set(&c); }));
  auto client = Make(server.URL("/cam", kUserInfo), "tcp");
  EXPECT_EQ(ticker->Registrations(), 4u);  // the reporters run from construction
  ASSERT_TRUE(client->Start());
  auto s = client->GetStream();
  ASSERT_TRUE(s);
  auto reader = ReadAudio(s);

  auto waited = std::async(std::launch::async, [&] { return client->Wait(base::Context::Background()); });
  FakeConn* conn = play.Get();
  ASSERT_NE(conn, nullptr);
  // A request from the server is answered and does not disturb the media.
  conn->SendRaw("GET_PARAMETER rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 77\r\nContent-Length: 4\r\n\r\nping");
  for (std::uint16_t i = 0; i < 5; ++i) conn->SendInterleaved(2, RTPPacket(0, 100 + i, 8000 + 160u * i));
  ASSERT_TRUE(reader->WaitForCount(5));
  conn->Close();

  auto result = waited.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "RTSP connection reset: EOF");
  EXPECT_TRUE(base::Is(result.error(), ErrEOF()));

  const auto units = reader->Units();
  for (std::size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(units[i]->GetPTS(), static_cast<std::int64_t>(160 * i));
    EXPECT_EQ(units[i]->GetRTPPackets().at(0).payload.size(), 160u);
  }
  const auto setups = server.RequestsOf("SETUP");
  ASSERT_EQ(setups.size(), 2u);
  EXPECT_EQ(setups[0].url, server.URL("/cam/trackID=0"));
  EXPECT_EQ(setups[0].header.Get("Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");
  EXPECT_EQ(setups[1].header.Get("Transport"), "RTP/AVP/TCP;unicast;interleaved=2-3");
  EXPECT_EQ(setups[1].header.Get("Session"), "F4K3");
  ASSERT_EQ(server.RequestsOf("PLAY").size(), 1u);
  EXPECT_EQ(server.RequestsOf("PLAY")[0].url, server.URL("/cam/"));
  EXPECT_FALSE(server.RequestsOf("PLAY")[0].header.Get("Range"));
  for (const auto& r : server.Requests()) {
    EXPECT_EQ(r.Marshal().find(kPassword), std::string::npos);
    EXPECT_FALSE(r.header.Get("Authorization"));
  }
  EXPECT_TRUE(log.hook->WaitFor("Rtsp server request ping"));
  EXPECT_FALSE(log.hook->With("Rtsp server response ").empty());
  EXPECT_FALSE(log.hook
                   ->With("RTSP RTP packet received: media=audio format=format.G711 seq=100 timestamp=8000 "
                          "payload_size=160")
                   .empty());
  client->Close();
  client->Close();
  EXPECT_EQ(log.hook->With("Stopping RTSP client").size(), 1u);
  EXPECT_EQ(ticker->Registrations(), 0u);
  ExpectNoPassword();
}

TEST_F(RTSPClientTest, UDPReordersSendsReceiverReportsAndTearsDown) {
  const int rtcp_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(rtcp_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(rtcp_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int rtcp_port = ntohs(addr.sin_port);
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(rtcp_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  PlaySlot play;
  auto standard =
      FakeServer::Standard(testing::DefaultSDP(), [&](FakeConn& c, const Request&) { play.Set(&c); });
  FakeServer server([&](FakeConn& c, const Request& req) {
    if (req.method == "SETUP") {
      auto t = Transport::Parse(*req.header.Get("Transport"));
      t->server_ports = PortPair{rtcp_port - 1, rtcp_port};
      c.Reply(req, 200, {{"Session", "F4K3;timeout=60"}, {"Transport", t->Marshal()}});
      return;
    }
    standard(c, req);
  });
  auto tuning = Tuning();
  tuning.receiver_report_period = 50ms;
  auto client = Make(server.URL("/cam"), "udp", tuning);
  ASSERT_TRUE(client->Start());
  auto reader = ReadAudio(client->GetStream());
  FakeConn* conn = play.Get();
  ASSERT_NE(conn, nullptr);

  const auto setups = server.RequestsOf("SETUP");
  ASSERT_EQ(setups.size(), 2u);
  auto audio_transport = Transport::Parse(*setups[1].header.Get("Transport"));
  ASSERT_TRUE(audio_transport && audio_transport->client_ports);
  const int client_rtp = audio_transport->client_ports->first;
  EXPECT_EQ(client_rtp % 2, 0);
  EXPECT_EQ(audio_transport->client_ports->second, client_rtp + 1);
  for (std::uint16_t seq : {1, 3, 2}) conn->SendUDP(client_rtp, RTPPacket(0, seq, 160u * seq));
  ASSERT_TRUE(reader->WaitForCount(3));
  const auto units = reader->Units();
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(units[i]->GetRTPPackets().at(0).header.sequence_number, i + 1);
  // A receiver report about the server's source, with our source description.
  bool reported = false;
  for (int i = 0; i < 20 && !reported; ++i) {
    std::uint8_t buf[1500];
    const ssize_t n = ::recv(rtcp_fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "no RTCP from the client";
    auto packets = rtcp::Unmarshal(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
    ASSERT_TRUE(packets);
    ASSERT_EQ(packets->size(), 2u);
    auto* rr = dynamic_cast<const rtcp::ReceiverReport*>(packets->at(0).get());
    ASSERT_NE(rr, nullptr);
    EXPECT_NE(dynamic_cast<const rtcp::SourceDescription*>(packets->at(1).get()), nullptr);
    ASSERT_EQ(rr->reports.size(), 1u);
    EXPECT_EQ(rr->reports[0].ssrc, 0x11223344u);
    reported = rr->reports[0].last_sequence_number == 3 && rr->reports[0].total_lost == 0;
  }
  EXPECT_TRUE(reported);
  ::close(rtcp_fd);
  // A jump far ahead is the camera renumbering its packets: followed and told, not counted lost.
  for (std::uint16_t seq : {30000, 30001}) conn->SendUDP(client_rtp, RTPPacket(0, seq, 160u * seq));
  ASSERT_TRUE(reader->WaitForCount(5));
  ticker->Tick();
  for (const auto& e : log.hook->Entries())
    EXPECT_FALSE(e.message.ends_with("RTP packets lost")) << e.message;
  EXPECT_EQ(log.hook->With("Camera renumbered its RTP packets; following the new numbers").size(), 1u);

  client->Close();
  EXPECT_TRUE(server.WaitFor("TEARDOWN"));
  EXPECT_EQ(server.RequestsOf("TEARDOWN").at(0).header.Get("Session"), "F4K3");
}

TEST_F(RTSPClientTest, AutomaticTransportSwitchesToTCPWhenNoUDPArrives) {
  PlaySlot play;
  FakeServer server(
      FakeServer::Standard(testing::DefaultSDP(), [&](FakeConn& c, const Request&) { play.Set(&c); }));
  auto tuning = Tuning();
  tuning.initial_udp_read_timeout = 200ms;
  // "TCP" is not "tcp": the automatic choice.
  auto client = Make(server.URL("/cam"), "TCP", tuning);
  ASSERT_TRUE(client->Start());
  auto reader = ReadAudio(client->GetStream());
  FakeConn* tcp = play.Get(2);
  ASSERT_NE(tcp, nullptr);
  for (std::uint16_t i = 0; i < 3; ++i) tcp->SendInterleaved(2, RTPPacket(0, i, 160u * i));
  ASSERT_TRUE(reader->WaitForCount(3));

  const auto setups = server.RequestsOf("SETUP");
  ASSERT_EQ(setups.size(), 4u);
  EXPECT_TRUE(setups[0].header.Get("Transport")->starts_with("RTP/AVP;unicast;client_port="));
  EXPECT_TRUE(setups[1].header.Get("Transport")->starts_with("RTP/AVP;unicast;client_port="));
  EXPECT_EQ(setups[2].header.Get("Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");
  EXPECT_FALSE(setups[2].header.Get("Session"));  // a new session on a new connection
  EXPECT_EQ(setups[3].header.Get("Transport"), "RTP/AVP/TCP;unicast;interleaved=2-3");
  EXPECT_EQ(server.RequestsOf("TEARDOWN").size(), 1u);
  EXPECT_EQ(server.Connections(), 2u);
  EXPECT_FALSE(log.hook->With("Rtsp transport no UDP packets received, switching to TCP").empty());
  client->Close();
}

TEST_F(RTSPClientTest, AutomaticTransportTakesTCPWhenTheServerRefusesUDP) {
  auto standard = FakeServer::Standard();
  FakeServer server([&](FakeConn& c, const Request& req) {
    if (req.method == "SETUP" && req.header.Get("Transport")->find("TCP") == std::string::npos) {
      c.Reply(req, 461);
      return;
    }
    standard(c, req);
  });
  auto client = Make(server.URL("/cam"), "automatic");
  ASSERT_TRUE(client->Start());
  const auto setups = server.RequestsOf("SETUP");
  ASSERT_EQ(setups.size(), 3u);
  EXPECT_NE(setups[0].header.Get("Transport")->find("client_port"), std::string::npos);
  EXPECT_EQ(setups[1].header.Get("Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");
  EXPECT_EQ(setups[2].header.Get("Transport"), "RTP/AVP/TCP;unicast;interleaved=2-3");
  EXPECT_FALSE(log.hook->With("Rtsp transport server does not support UDP, switching to TCP").empty());
  client->Close();
}

// Challenges with both schemes; accepts only a Digest answer from "admin".
FakeServer::Handler DigestOnly(int* challenges) {
  auto standard = FakeServer::Standard();
  return [standard, challenges](FakeConn& c, const Request& req) {
    auto auth = req.header.Get("Authorization");
    if (!auth || !auth->starts_with("Digest username=\"admin\"")) {
      ++*challenges;
      c.Reply(req, 401,
              {{"WWW-Authenticate", "Basic realm=\"cam\""},
               {"WWW-Authenticate", "Digest realm=\"cam\", nonce=\"abc123\", qop=\"auth\""}});
      return;
    }
    standard(c, req);
  };
}

TEST_F(RTSPClientTest, AnswersOneChallengeWithDigestAndKeepsAuthenticating) {
  int challenges = 0;
  FakeServer server(DigestOnly(&challenges));
  auto client = Make(server.URL("/cam", kUserInfo), "tcp");
  ASSERT_TRUE(client->Start());
  EXPECT_EQ(challenges, 1);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 6u);  // OPTIONS twice, DESCRIBE, SETUP twice, PLAY
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_NE(requests[i].header.Get("Authorization")->find("uri=\"" + requests[i].url + "\""),
              std::string::npos);
  }
  // Traces show requests but neither the password nor the Authorization value.
  const auto traced = log.hook->Entries();
  bool saw_masked = false;
  for (const auto& e : traced) {
    if (e.message.starts_with("Rtsp [c->s] ") &&
        e.message.find("Authorization: xxxxx") != std::string::npos) {
      saw_masked = true;
    }
    EXPECT_EQ(e.message.find("response="), std::string::npos) << e.message;
  }
  EXPECT_TRUE(saw_masked);
  client->Close();
  ExpectNoPassword();
}

TEST_F(RTSPClientTest, RefusedCredentialsGiveAnAuthenticationErrorAfterOneRetry) {
  for (const std::string userinfo : {"admin:hunter2", ""}) {
    std::atomic<int> requests{0};
    FakeServer server([&](FakeConn& c, const Request& req) {
      ++requests;
      c.Reply(req, 401, {{"WWW-Authenticate", "Digest realm=\"cam\", nonce=\"n\""}});
    });
    auto client = Make(server.URL("/cam", userinfo), "tcp");
    auto st = client->Start();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrRTSPAuthentication()));
    EXPECT_FALSE(base::Is(st.error(), ErrRTSPConnection()));
    EXPECT_FALSE(st.error().HasCause());
    EXPECT_EQ(st.error().Message(),
              "RTSP authentication failed for " + MaskURL(server.URL("/cam", userinfo)));
    EXPECT_EQ(base::As<RTSPAuthenticationError>(st.error())->URL, server.URL("/cam", userinfo));
    EXPECT_EQ(requests.load(), userinfo.empty() ? 1 : 2);
    EXPECT_TRUE(server.RequestsOf("DESCRIBE").empty());
    client->Close();
  }
  ExpectNoPassword();
}

struct StartCase {
  std::string name;
  // Answers one request, or returns false to leave it to the standard handler.
  std::function<bool(FakeConn&, const Request&)> script;
  std::string sdp = testing::DefaultSDP();
  std::string type;   // "" for RTSPNotFoundError
  std::string cause;  // the cause's text
  bool stream_kept = false;
};

TEST_F(RTSPClientTest, EachFailingStepGivesItsError) {
  const auto answer = [](const char* method, int status, std::string match = "") {
    return [=](FakeConn& c, const Request& r) {
      if (r.method != method || r.url.find(match) == std::string::npos) return false;
      c.Reply(r, status);
      return true;
    };
  };
  const std::vector<StartCase> cases = {
      {"describe refused", answer("DESCRIBE", 500), testing::DefaultSDP(), "describe_failed",
       "bad status code: 500 (Internal Server Error)"},
      {"stream missing", answer("DESCRIBE", 404), testing::DefaultSDP(), "", ""},
      {"malformed reply",
       [](FakeConn& c, const Request& r) {
         if (r.method != "DESCRIBE") return false;
         c.SendRaw("HTTP/1.1 200 OK\r\n\r\n");
         return true;
       },
       testing::DefaultSDP(), "describe_failed", "invalid RTSP request: bad request line"},
      {"not a description",
       [](FakeConn& c, const Request& r) {
         if (r.method != "DESCRIBE") return false;
         c.Reply(r, 200, {{"Content-Type", "text/html"}}, "<html></html>");
         return true;
       },
       testing::DefaultSDP(), "describe_failed", "unsupported Content-Type"},
      {"bad description", nullptr, "v=1\r\n", "describe_failed", "invalid SDP: unsupported SDP version '1'"},
      {"hang-up after DESCRIBE",
       [](FakeConn& c, const Request& r) {
         if (r.method != "DESCRIBE") return false;
         c.Close();
         return true;
       },
       testing::DefaultSDP(), "describe_failed", "EOF"},
      {"unknown codec", nullptr,
       "v=0\r\ns=x\r\nm=video 0 RTP/AVP 97\r\na=rtpmap:97 X-UNKNOWN/90000\r\na=control:v\r\n",
       "stream_creation_failed",
       "failed to create media stream: failed to initialize stream: session description contains no usable "
       "media: X-UNKNOWN (video) cannot be processed"},
      {"second setup refused", answer("SETUP", 500, "trackID=1"), testing::DefaultSDP(), "setup_failed",
       "RTSP setup failed: bad status code: 500 (Internal Server Error)", true},
      {"setup without session",
       [](FakeConn& c, const Request& r) {
         if (r.method != "SETUP") return false;
         c.Reply(r, 200, {{"Transport", *r.header.Get("Transport")}});
         return true;
       },
       testing::DefaultSDP(), "setup_failed", "RTSP setup failed: Session header is missing", true},
      {"control that cannot stand in a request line", nullptr,
       testing::DefaultSDP().replace(testing::DefaultSDP().find("trackID=1"), 9, "track 1"), "setup_failed",
       "RTSP setup failed: invalid control attribute", true},
      {"play refused", answer("PLAY", 455), testing::DefaultSDP(), "play_failed",
       "RTSP play failed: bad status code: 455 (Method Not Valid in This State)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto standard = FakeServer::Standard(c.sdp);
    FakeServer server([&](FakeConn& conn, const Request& r) {
      if (!c.script || !c.script(conn, r)) standard(conn, r);
    });
    const std::string url = server.URL("/cam", kUserInfo);
    auto client = Make(url, "tcp");
    auto st = client->Start();
    ASSERT_FALSE(st);
    if (c.type.empty()) {
      EXPECT_TRUE(base::Is(st.error(), ErrRTSPStreamNotFound()));
      EXPECT_FALSE(base::Is(st.error(), ErrRTSPConnection()));
      EXPECT_EQ(st.error().Message(), "RTSP stream not found: " + MaskURL(url));
    } else {
      const auto* e = base::As<RTSPConnectionError>(st.error());
      ASSERT_NE(e, nullptr) << st.error().Message();
      EXPECT_TRUE(base::Is(st.error(), ErrRTSPConnection()));
      EXPECT_EQ(e->Type, c.type);
      EXPECT_EQ(e->URL, url);
      ASSERT_TRUE(e->Cause);
      EXPECT_EQ(e->Cause->Message(), c.cause);
    }
    EXPECT_EQ(client->GetStream() != nullptr, c.stream_kept);
    client->Close();
  }
  ExpectNoPassword();
}

TEST_F(RTSPClientTest, RefusesADescriptionWithTooManyMediaSectionsBeforeSettingAnythingUp) {
  const auto sdp = [](int medias) {
    std::string out = "v=0\r\ns=x\r\n";
    for (int i = 0; i < medias; ++i) out += fmt::format("m=audio 0 RTP/AVP 0\r\na=control:trackID={}\r\n", i);
    return out;
  };
  for (int medias : {16, 17, 10000}) {
    SCOPED_TRACE(medias);
    FakeServer server(FakeServer::Standard(sdp(medias)));
    const std::string url = server.URL("/cam", kUserInfo);
    auto client = Make(url, "udp");
    auto st = client->Start();
    if (medias <= 16) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(server.RequestsOf("SETUP").size(), static_cast<std::size_t>(medias));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(),
                fmt::format("RTSP describe failed for {}: session description has {} media sections, more "
                            "than the 16 supported",
                            MaskURL(url), medias));
      EXPECT_EQ(base::As<RTSPConnectionError>(st.error())->Type, "describe_failed");
      EXPECT_TRUE(server.RequestsOf("SETUP").empty());
      EXPECT_EQ(client->GetStream(), nullptr);
    }
    client->Close();
  }
  ExpectNoPassword();
}

// A media without a processor is left out of the stream and never set up; the rest plays.
TEST_F(RTSPClientTest, SetsUpOnlyTheMediaTheStreamCarries) {
  const std::string sdp =
      "v=0\r\ns=x\r\na=control:*\r\n"
      "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 G726-32/8000\r\na=control:trackID=0\r\n"
      "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:trackID=1\r\n";
  FakeServer server(FakeServer::Standard(sdp));
  auto client = Make(server.URL("/cam", kUserInfo), "tcp");
  auto st = client->Start();
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(client->GetStream()->GetDescription()->medias.size(), 1u);
  const auto setups = server.RequestsOf("SETUP");
  ASSERT_EQ(setups.size(), 1u);
  EXPECT_EQ(setups[0].url, server.URL("/cam/trackID=1"));
  client->Close();
  ExpectNoPassword();
}

TEST_F(RTSPClientTest, StalledAnswerTimesOut) {
  FakeServer server([](FakeConn& c, const Request& r) {
    if (r.method == "OPTIONS") c.Reply(r, 200);
    // DESCRIBE gets no answer.
  });
  auto tuning = Tuning();
  tuning.read_timeout = 500ms;
  auto client = Make(server.URL("/cam"), "tcp", tuning);
  const auto began = std::chrono::steady_clock::now();
  auto st = client->Start();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  ASSERT_FALSE(st);
  const auto* e = base::As<RTSPConnectionError>(st.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Type, "describe_failed");
  EXPECT_EQ(e->Cause->Message(), "read tcp: i/o timeout");
  EXPECT_EQ(categorizeNetworkError(e->Cause), "timeout");
  client->Close();
}

int UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(RTSPClientTest, FailuresBeforeAnyServerAnswers) {
  const std::string refused_url = fmt::format("rtsp://admin:hunter2@127.0.0.1:{}/cam", UnusedPort());
  struct Case {
    std::string url;
    std::string type;  // "" for RTSPNotFoundError
    std::string text;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"rtsp://admin:hunter2@cam:bad/x", "invalid_url", "Invalid RTSP URL: rtsp://admin:xxxxx@cam:bad/x",
       "invalid port"},
      {"rtsps://127.0.0.1/x", "unknown",
       "RTSP connection to rtsps://127.0.0.1/x failed: RTSPS (RTSP over TLS) is not supported",
       "RTSPS (RTSP over TLS) is not supported"},
      // The connection is made by DESCRIBE; failing to make it is a connection failure of its kind.
      {refused_url, "refused", "RTSP connection refused for " + MaskURL(refused_url),
       "dial tcp: connection refused"},
      // The resolver below knows no host.
      {"rtsp://admin:hunter2@nowhere.invalid/cam", "host_not_found",
       "RTSP host not found: rtsp://admin:xxxxx@nowhere.invalid/cam", "dial tcp: lookup: no such host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto tuning = Tuning();
    tuning.resolver =
        [](const std::string& host,
           const std::string& port) -> base::Result<std::vector<boost::asio::ip::tcp::endpoint>> {
      if (host == "127.0.0.1") {
        return std::vector<boost::asio::ip::tcp::endpoint>{
            {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))}};
      }
      return base::Fail(NewDNSError({.IsNotFound = true}, "no such host"));
    };
    auto client = Make(c.url, "tcp", std::move(tuning));
    auto st = client->Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.text);
    if (c.type.empty()) {
      EXPECT_TRUE(base::Is(st.error(), ErrRTSPStreamNotFound()));
    } else {
      const auto* e = base::As<RTSPConnectionError>(st.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Type, c.type);
      EXPECT_EQ(e->Cause->Message(), c.cause);
      EXPECT_TRUE(base::Is(st.error(), ErrRTSPConnection()));
    }
    client->Close();
  }
  ExpectNoPassword();
}

TEST_F(RTSPClientTest, WaitClosesTheClientWhenItsScopeEnds) {
  PlaySlot play;
  FakeServer server(
      FakeServer::Standard(testing::DefaultSDP(), [&](FakeConn& c, const Request&) { play.Set(&c); }));
  auto client = Make(server.URL("/cam"), "tcp");
  ASSERT_TRUE(client->Start());
  ASSERT_NE(play.Get(), nullptr);
  auto [scope, cancel] = base::Context::WithCancel(base::Context::Background());
  auto waited = std::async(std::launch::async, [&, scope = scope] { return client->Wait(scope); });
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  cancel();
  auto result = waited.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "RTSP connection reset: context canceled");
  EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled()));
  EXPECT_EQ(log.hook->With("Stopping RTSP client").size(), 1u);
  EXPECT_TRUE(server.WaitFor("TEARDOWN"));
  // The stream outlives the client.
  EXPECT_TRUE(client->GetStream());
}

TEST_F(RTSPClientTest, KeepsTheSessionAliveAndEndsWhenTheServerGoesQuiet) {
  std::atomic<bool> quiet{false};
  auto standard = FakeServer::Standard();
  FakeServer server([&](FakeConn& c, const Request& r) {
    if (r.method == "GET_PARAMETER" && quiet) return;
    standard(c, r);
  });
  auto tuning = Tuning();
  tuning.keepalive_period = 30ms;
  tuning.read_timeout = 1s;
  auto client = Make(server.URL("/cam"), "tcp", tuning);
  ASSERT_TRUE(client->Start());
  ASSERT_TRUE(server.WaitFor("GET_PARAMETER", 3));
  const auto keepalive = server.RequestsOf("GET_PARAMETER").at(0);
  EXPECT_EQ(keepalive.header.Get("Session"), "F4K3");
  EXPECT_EQ(keepalive.url, server.URL("/cam/"));
  quiet = true;
  auto result = client->Wait(base::Context::Background());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "RTSP connection reset: read tcp: i/o timeout");
  client->Close();
}

// A camera that goes silent after sending media is a stall: the stream stays and reads as stalled,
// the client calls the camera again on a new connection until it sends, and the packets of the new
// session reach the same stream's readers, their times going on from the earlier ones. A silence
// past the limit, and a camera that comes back describing other media, end the session.
TEST_F(RTSPClientTest, ASilentCameraIsAStallThatEndsWhenItSendsAgain) {
  struct Case {
    std::string name;
    bool sends_again;
    bool other_media;
    std::string error;  // of Wait; empty: it goes on
  };
  const std::vector<Case> cases = {
      {"sends again", true, false, ""},
      {"silent past the limit", false, false, "RTSP connection reset: read tcp: i/o timeout"},
      {"comes back with other media", false, true,
       "RTSP connection reset: the camera now describes other media"},
  };
  const std::string other_sdp =
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Fake camera\r\nt=0 0\r\n"
      "a=control:*\r\nm=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n"
      "a=control:trackID=1\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = [&](const std::string& m) { return log.hook->With(m).size(); };
    const auto stalls = lines("Camera sends no media: its viewers stay and the camera is called again");
    const auto flows = lines("Camera sends media again");
    PlaySlot play;
    std::atomic<int> describes{0};
    auto first =
        FakeServer::Standard(testing::DefaultSDP(), [&](FakeConn& conn, const Request&) { play.Set(&conn); });
    auto other = FakeServer::Standard(other_sdp);
    FakeServer server([&](FakeConn& conn, const Request& r) {
      if (r.method == "DESCRIBE" && ++describes > 1 && c.other_media) return other(conn, r);
      first(conn, r);
    });
    auto tuning = Tuning();
    tuning.read_timeout = 400ms;
    tuning.redial_interval = 20ms;
    tuning.stall_limit = c.sends_again ? 60s : 1500ms;
    auto client = Make(server.URL("/cam"), "tcp", tuning);
    ASSERT_TRUE(client->Start());
    auto s = client->GetStream();
    auto reader = ReadAudio(s);
    auto waited = std::async(std::launch::async, [&] { return client->Wait(base::Context::Background()); });
    FakeConn* conn = play.Get();
    ASSERT_NE(conn, nullptr);
    for (std::uint16_t i = 0; i < 3; ++i) conn->SendInterleaved(2, RTPPacket(0, 100 + i, 160u * i));
    ASSERT_TRUE(reader->WaitForCount(3));
    EXPECT_FALSE(s->StalledSince());

    // Silence: the stream is kept and reads as stalled.
    ASSERT_TRUE(corvane::testing::WaitUntil([&] { return s->StalledSince().has_value(); }));
    EXPECT_EQ(lines("Camera sends no media: its viewers stay and the camera is called again"), stalls + 1);
    if (!c.sends_again) {
      ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
      auto result = waited.get();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Message(), c.error);
      client->Close();
      continue;
    }
    // Called again; the new session's packets (numbered and timed afresh) reach the same reader.
    FakeConn* again = play.Get(2);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(server.RequestsOf("TEARDOWN").size(), 1u);  // the silent session, left behind
    for (std::uint16_t i = 0; i < 3; ++i) again->SendInterleaved(2, RTPPacket(0, 7000 + i, 90000 + 160u * i));
    ASSERT_TRUE(reader->WaitForCount(6));
    EXPECT_TRUE(corvane::testing::WaitUntil([&] { return !s->StalledSince(); }));
    EXPECT_EQ(lines("Camera sends media again"), flows + 1);
    EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
    const auto units = reader->Units();
    EXPECT_GT(units[3]->GetPTS(), units[2]->GetPTS() + 8000 * 400 / 1000);  // after the silence
    // To the readers the new session continues the first one's sender: its SSRC, the next number
    // and a timestamp as far on as the silence lasted.
    const auto& before = units[2]->GetRTPPackets().at(0).header;
    const auto& resumed = units[3]->GetRTPPackets().at(0).header;
    EXPECT_EQ(resumed.ssrc, before.ssrc);
    EXPECT_EQ(resumed.sequence_number, static_cast<std::uint16_t>(before.sequence_number + 1));
    EXPECT_GT(resumed.timestamp - before.timestamp, 8000u * 400 / 1000);
    EXPECT_EQ(units[4]->GetRTPPackets().at(0).header.sequence_number,
              static_cast<std::uint16_t>(before.sequence_number + 2));
    EXPECT_EQ(client->GetStream(), s);
    client->Close();
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  }
}

TEST_F(RTSPClientTest, CountsLostPacketsAndDecodeErrorsAndReportsThemEachPeriod) {
  PlaySlot play;
  FakeServer server(
      FakeServer::Standard(testing::DefaultSDP(), [&](FakeConn& c, const Request&) { play.Set(&c); }));
  auto client = Make(server.URL("/cam"), "tcp");
  ASSERT_TRUE(client->Start());
  auto reader = ReadAudio(client->GetStream());
  FakeConn* conn = play.Get();
  ASSERT_NE(conn, nullptr);
  conn->SendInterleaved(2, {0x80, 0x00});         // too short for RTP
  conn->SendInterleaved(2, RTPPacket(33, 1, 0));  // a payload type the media does not have
  conn->SendInterleaved(9, RTPPacket(0, 1, 0));   // a channel nobody set up
  conn->SendInterleaved(3, {0x81, 0xC9, 0x00});   // broken RTCP
  for (std::uint16_t seq : {10, 11, 14}) conn->SendInterleaved(2, RTPPacket(0, seq, 160u * seq));
  ASSERT_TRUE(reader->WaitForCount(3));
  ticker->Tick();
  auto lost = log.hook->With("2 RTP packets lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].level, logging::Level::kWarning);
  auto decode = log.hook->With("4 decode errors");
  ASSERT_EQ(decode.size(), 1u);
  EXPECT_EQ(decode[0].level, logging::Level::kWarning);
  // Counts start again after each report; nothing to report is not reported.
  ticker->Tick();
  EXPECT_EQ(log.hook->With("2 RTP packets lost").size(), 1u);
  EXPECT_TRUE(log.hook->With("0 decode errors").empty());
  client->Close();
}

}  // namespace
}  // namespace corvane::media::rtsp
