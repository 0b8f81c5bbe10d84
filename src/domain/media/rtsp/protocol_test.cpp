// URLs, RTSP messages, authentication and reception state.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>

#include "domain/media/rtsp/auth.h"
#include "domain/media/rtsp/message.h"
#include "domain/media/rtsp/receiver.h"
#include "domain/media/rtsp/url.h"

namespace corvane::media::rtsp {
namespace {

TEST(URLTest, ParsesTheFormsCamerasUse) {
  struct Case {
    std::string text;
    std::string host_port, plain, masked, user, password;
  };
  const std::vector<Case> cases = {
      {"rtsp://10.0.0.5/stream1", "10.0.0.5:554", "rtsp://10.0.0.5/stream1", "rtsp://10.0.0.5/stream1", "",
       ""},
      {"RTSP://admin:p%40ss:w@cam.local:8554/live?ch=1#x", "cam.local:8554",
       "rtsp://cam.local:8554/live?ch=1", "rtsp://admin:xxxxx@cam.local:8554/live?ch=1", "admin", "p@ss:w"},
      {"rtsp://user@[fe80::1]:10554", "[fe80::1]:10554", "rtsp://[fe80::1]:10554",
       "rtsp://user@[fe80::1]:10554", "user", ""},
      // An unescaped "@" in the password: the last "@" ends the user information.
      {"rtsp://admin:a@b@host/", "host:554", "rtsp://host/", "rtsp://admin:xxxxx@host/", "admin", "a@b"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error().Message();
    EXPECT_EQ(u->HostPort(), c.host_port) << c.text;
    EXPECT_EQ(u->WithoutCredentials(), c.plain) << c.text;
    EXPECT_EQ(u->Masked(), c.masked) << c.text;
    EXPECT_EQ(MaskURL(c.text), c.masked) << c.text;
    EXPECT_EQ(u->user, c.user) << c.text;
    EXPECT_EQ(u->password, c.password) << c.text;
  }
}

TEST(URLTest, RejectsWhatCannotGoIntoARequestLineWithoutQuotingIt) {
  const std::vector<std::string> bad = {
      "http://cam/x",
      "rtsp:/cam",
      "rtsp://",
      "rtsp://cam:99999/",
      "rtsp://cam:12ab/",
      "rtsp://c am/",
      "rtsp://cam/a\r\nX: y",
      "rtsp://u:p%4@cam/",
      "rtsp://[fe80::1/x",
      "rtsp://u:pw@:554/",
      "rtsp://u:pw%0D%0AX:%20y@h/",
      "rtsp://u%0A:pw@h/",
  };
  for (const auto& text : bad) {
    auto u = ParseURL(text);
    EXPECT_FALSE(u) << text;
    if (!u) {
      EXPECT_EQ(u.error().Message().find("pw"), std::string::npos) << u.error().Message();
      EXPECT_EQ(u.error().Message().find("cam"), std::string::npos) << u.error().Message();
    }
  }
}

TEST(URLTest, MasksPasswordsOfURLsThatDoNotParse) {
  EXPECT_EQ(MaskURL("rtsp://admin:hunter2@cam:notaport/x"), "rtsp://admin:xxxxx@cam:notaport/x");
  EXPECT_EQ(MaskURL("rtsp://admin:pa/ss wd@cam/"), "rtsp://admin:xxxxx@cam/");
  EXPECT_EQ(MaskURL("rtsp://cam:554/no-user"), "rtsp://cam:554/no-user");
  EXPECT_EQ(MaskURL("not a url"), "not a url");
}

TEST(URLTest, ResolvesControls) {
  EXPECT_EQ(ResolveControl("rtsp://h/live/", "trackID=1"), "rtsp://h/live/trackID=1");
  EXPECT_EQ(ResolveControl("rtsp://h/live", "trackID=1"), "rtsp://h/live/trackID=1");
  EXPECT_EQ(ResolveControl("rtsp://h/live", "rtsp://other/x"), "rtsp://other/x");
  EXPECT_EQ(ResolveControl("rtsp://h/live", "*"), "rtsp://h/live");
  EXPECT_EQ(ResolveControl("rtsp://h/live", ""), "rtsp://h/live");
}

std::vector<Message> Feed(MessageReader& r, std::string_view bytes, std::size_t chunk) {
  std::vector<Message> out;
  for (std::size_t off = 0; off < bytes.size(); off += chunk) {
    const std::size_t n = std::min(chunk, bytes.size() - off);
    std::memcpy(r.Prepare(n), bytes.data() + off, n);
    r.Commit(n);
    for (;;) {
      auto m = r.Next();
      EXPECT_TRUE(m) << m.error().Message();
      if (!m || !*m) break;
      out.push_back(std::move(**m));
    }
  }
  return out;
}

TEST(MessageReaderTest, SplitsResponsesRequestsAndFramesWhateverTheChunking) {
  const std::string frame = std::string("$\x01\x00\x03", 4) + "abc";
  const std::string stream = "RTSP/1.0 200 OK\r\nCSeq: 2\r\ncontent-length: 5\r\n\r\nhello" + frame +
                             "GET_PARAMETER rtsp://h/x RTSP/1.0\r\nCSeq: 9\r\n\r\n" + frame +
                             "RTSP/1.0 454 Session Not Found\nCSeq: 3\n\n";
  for (std::size_t chunk : {std::size_t(1), std::size_t(7), stream.size()}) {
    MessageReader r;
    auto msgs = Feed(r, stream, chunk);
    ASSERT_EQ(msgs.size(), 5u) << chunk;
    const auto& ok = std::get<Response>(msgs[0]);
    EXPECT_EQ(ok.status_code, 200);
    EXPECT_EQ(ok.header.Get("cseq"), "2");
    EXPECT_EQ(ok.body, "hello");
    const auto& f = std::get<InterleavedFrame>(msgs[1]);
    EXPECT_EQ(f.channel, 1);
    EXPECT_TRUE(f.payload.Equals(std::vector<std::uint8_t>{'a', 'b', 'c'}));
    const auto& req = std::get<Request>(msgs[2]);
    EXPECT_EQ(req.method, "GET_PARAMETER");
    EXPECT_EQ(req.url, "rtsp://h/x");
    EXPECT_EQ(std::get<Response>(msgs[4]).status_message, "Session Not Found");
    EXPECT_EQ(r.Buffered(), 0u);
  }
}

TEST(MessageReaderTest, RefusesInputThatIsNoRTSP) {
  const std::vector<std::string> bad = {
      "\x01garbage",
      "HTTP/1.1 200 OK\r\n\r\n",
      "RTSP/1.0 20 OK\r\n\r\n",
      "RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n",
      "RTSP/1.0 200 OK\r\nContent-Length: 99999999\r\n\r\n",
      "RTSP/1.0 200 OK\r\nno colon here\r\n\r\n",
      "RTSP/1.0 200 OK\r\nX: " + std::string(kMaxHeaderSize + 10, 'a'),
  };
  for (const auto& text : bad) {
    MessageReader r;
    std::memcpy(r.Prepare(text.size()), text.data(), text.size());
    r.Commit(text.size());
    EXPECT_FALSE(r.Next()) << text.substr(0, 40);
  }
}

TEST(MessageTest, TracesMaskTheAuthorizationValue) {
  Request req{.method = "DESCRIBE", .url = "rtsp://h/x"};
  req.header.Set("CSeq", "1");
  req.header.Set("Authorization", "Basic Y2FtZXJhOnNlY3JldA==");
  EXPECT_NE(req.Marshal().find("Y2FtZXJhOnNlY3JldA=="), std::string::npos);
  EXPECT_EQ(req.Trace(), "DESCRIBE rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\nAuthorization: xxxxx\r\n\r\n");
  Response res{.status_code = 200, .status_message = "OK"};
  res.header.Set("authorization", "Digest response=\"abc\"");
  EXPECT_EQ(res.Trace().find("abc"), std::string::npos);
}

TEST(TransportTest, ParsesAnswersAndWritesRequests) {
  auto t =
      Transport::Parse("RTP/AVP;unicast;client_port=5000-5001;server_port=6970-6971;ssrc=1A2B3C4D;mode=play");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->protocol, Transport::Protocol::kUDP);
  EXPECT_EQ(t->server_ports->first, 6970);
  EXPECT_EQ(t->server_ports->second, 6971);
  EXPECT_EQ(t->ssrc, 0x1A2B3C4Du);
  auto tcp = Transport::Parse("RTP/AVP/TCP;unicast;interleaved=4-5, RTP/AVP;unicast");
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->protocol, Transport::Protocol::kTCP);
  EXPECT_EQ(tcp->interleaved->first, 4);
  EXPECT_FALSE(tcp->feedback);
  // The feedback profile, over either lower transport.
  for (const auto& [text, protocol] :
       {std::pair{"RTP/AVPF;unicast;server_port=6970-6971", Transport::Protocol::kUDP},
        std::pair{"rtp/avpf/udp;unicast", Transport::Protocol::kUDP},
        std::pair{"RTP/AVPF/TCP;interleaved=0-1", Transport::Protocol::kTCP}}) {
    auto f = Transport::Parse(text);
    ASSERT_TRUE(f) << text;
    EXPECT_TRUE(f->feedback) << text;
    EXPECT_EQ(f->protocol, protocol) << text;
  }
  EXPECT_FALSE(Transport::Parse("RAW/RAW/UDP;unicast"));
  EXPECT_FALSE(Transport::Parse("RTP/SAVPF;unicast"));
  EXPECT_FALSE(Transport::Parse("RTP/AVP/TCP;interleaved=300-301"));

  Transport w;
  w.protocol = Transport::Protocol::kTCP;
  w.interleaved = PortPair{2, 3};
  EXPECT_EQ(w.Marshal(), "RTP/AVP/TCP;unicast;interleaved=2-3");
  w.feedback = true;
  EXPECT_EQ(w.Marshal(), "RTP/AVPF/TCP;unicast;interleaved=2-3");
  w.protocol = Transport::Protocol::kUDP;
  w.interleaved.reset();
  w.client_ports = PortPair{5000, 5001};
  EXPECT_EQ(w.Marshal(), "RTP/AVPF;unicast;client_port=5000-5001");

  auto s = SessionHeader::Parse("12345678;timeout=30");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "12345678");
  EXPECT_EQ(s->timeout_seconds, 30);
  EXPECT_EQ(SessionHeader::Parse("abc")->timeout_seconds, 60);
  EXPECT_FALSE(SessionHeader::Parse(" ;timeout=5"));
}

std::map<std::string, std::string> DigestParams(const std::string& header) {
  auto c = ParseChallenge(header);
  EXPECT_TRUE(c);
  return c ? c->params : std::map<std::string, std::string>{};
}

std::string Md5Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

TEST(AuthTest, BasicAndDigestAnswers) {
  auto basic = Sender::New({"Basic realm=\"cams\""}, "camera", "s3cr:t");
  ASSERT_TRUE(basic);
  EXPECT_FALSE(basic->IsDigest());
  EXPECT_EQ(basic->Authorization("DESCRIBE", "rtsp://127.0.0.1/h264"), "Basic Y2FtZXJhOnMzY3I6dA==");

  // Values computed independently (RFC 2617 without qop, RFC 7616 SHA-256).
  auto md5 = Sender::New({"Digest realm=\"cams\", nonce=\"n0nce\""}, "camera", "secret");
  ASSERT_TRUE(md5);
  auto p = DigestParams(md5->Authorization("DESCRIBE", "rtsp://127.0.0.1/h264"));
  EXPECT_EQ(p["response"], "a617a09cb5c5433f155b942d0951af71");
  EXPECT_EQ(p["uri"], "rtsp://127.0.0.1/h264");
  EXPECT_EQ(p["username"], "camera");
  EXPECT_EQ(p.count("qop"), 0u);

  auto sha = Sender::New({"Digest realm=\"cams\", nonce=\"n0nce\", algorithm=SHA-256"}, "camera", "secret");
  ASSERT_TRUE(sha);
  EXPECT_EQ(DigestParams(sha->Authorization("DESCRIBE", "rtsp://127.0.0.1/h264"))["response"],
            "bf9b2e4dc1d7003be109d7940f60fa92605e74de9a1b65974b841860ca34415a");
}

TEST(AuthTest, DigestWithQopCountsNoncesAndIsPreferredOverBasic) {
  auto s = Sender::New(
      {"Basic realm=\"cams\"", "Digest realm=\"cams\", nonce=\"n\", qop=\"auth,auth-int\", opaque=\"o\""},
      "camera", "secret");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->IsDigest());
  for (const char* nc : {"00000001", "00000002"}) {
    auto p = DigestParams(s->Authorization("SETUP", "rtsp://h/x/trackID=0"));
    EXPECT_EQ(p["nc"], nc);
    EXPECT_EQ(p["qop"], "auth");
    EXPECT_EQ(p["opaque"], "o");
    const std::string ha1 = Md5Hex("camera:cams:secret");
    const std::string ha2 = Md5Hex("SETUP:rtsp://h/x/trackID=0");
    EXPECT_EQ(p["response"], Md5Hex(ha1 + ":n:" + nc + ":" + p["cnonce"] + ":auth:" + ha2));
  }
  EXPECT_FALSE(
      Sender::New({"Negotiate abc", "Digest realm=\"x\", nonce=\"n\", algorithm=MD5-sess"}, "u", "p"));
}

rtp::Packet Seq(std::uint16_t seq, std::uint32_t ts = 0) {
  rtp::Packet p;
  p.header.sequence_number = seq;
  p.header.timestamp = ts;
  p.header.ssrc = 7;
  return p;
}

TEST(LossDetectorTest, CountsGapsAcrossWrapAround) {
  LossDetector d;
  std::uint64_t lost = 0;
  for (int s : {65530, 65531, 65535, 2, 2, 1, 3}) lost += d.Process(Seq(static_cast<std::uint16_t>(s)));
  EXPECT_EQ(lost, 3u + 2u);
}

// Requests (R) and the timer's calls (D) at the given milliseconds; what went out, and when a
// request put off is due.
TEST(KeyFrameRequestGateTest, OneRequestPerIntervalWhoeverAsks) {
  struct Step {
    char kind;  // 'R' request, 'D' due
    int at_ms;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<int> sent_ms;
    std::vector<int> due_ms = {};  // send_at of the requests put off
  };
  const std::vector<Case> cases = {
      {"the first goes at once", {{'R', 0}}, {0}},
      {"one after the interval goes at once", {{'R', 0}, {'R', 500}}, {0, 500}},
      {"one within it goes at its end", {{'R', 0}, {'R', 100}, {'D', 500}}, {0, 500}, {500}},
      {"many within it fold into one",
       {{'R', 0}, {'R', 100}, {'R', 200}, {'R', 499}, {'D', 500}},
       {0, 500},
       {500}},
      {"a timer early sends nothing", {{'R', 0}, {'R', 100}, {'D', 499}, {'D', 500}}, {0, 500}, {500}},
      {"a timer with nothing put off sends nothing", {{'R', 0}, {'D', 500}, {'D', 1000}}, {0}},
      {"the next interval counts from the one put off",
       {{'R', 0}, {'R', 100}, {'D', 500}, {'R', 600}, {'D', 1000}},
       {0, 500, 1000},
       {500, 1000}},
      // Eight viewers asking ten times a second each for two seconds: five requests.
      {"eight viewers", {}, {0, 500, 1000, 1500, 2000}, {500, 1000, 1500, 2000, 2500}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "eight viewers") {
      for (int t = 0; t <= 2000; t += 100) {
        if (t > 0 && t % 500 == 0) c.steps.push_back({'D', t});
        for (int v = 0; v < 8; ++v) c.steps.push_back({'R', t});
      }
    }
    KeyFrameRequestGate gate(std::chrono::milliseconds(500));
    const SteadyTime t0 = std::chrono::steady_clock::now();
    std::vector<int> sent, due;
    for (const auto& step : c.steps) {
      const SteadyTime now = t0 + std::chrono::milliseconds(step.at_ms);
      if (step.kind == 'D') {
        if (gate.Due(now)) sent.push_back(step.at_ms);
        continue;
      }
      const auto d = gate.Request(now);
      if (d.send_now) sent.push_back(step.at_ms);
      if (d.send_at) {
        due.push_back(
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*d.send_at - t0).count()));
      }
    }
    EXPECT_EQ(sent, c.sent_ms);
    EXPECT_EQ(due, c.due_ms);
  }
}

TEST(PTSDecoderTest, FollowsTimestampsAndPlacesLaterFormatsOnTheSameTimeLine) {
  TimeLine line;
  PTSDecoder video;
  PTSDecoder audio;
  const SteadyTime t0{};
  EXPECT_EQ(video.Decode(line, 0xFFFFFF00u, 90000, t0), 0);
  EXPECT_EQ(video.Decode(line, 0x00000100u, 90000, t0), 0x200);  // wrap-around
  EXPECT_EQ(video.Decode(line, 0xFFFFFF80u, 90000, t0), 0x80);   // a late packet goes back
  // Audio starts 0.5 s after the first packet of the client.
  EXPECT_EQ(audio.Decode(line, 1234, 8000, t0 + std::chrono::milliseconds(500)), 4000);
  EXPECT_EQ(audio.Decode(line, 1234 + 160, 8000, t0), 4160);
  EXPECT_FALSE(PTSDecoder().Decode(line, 1, 0, t0));
}

TEST(ReceptionStatsTest, ReportsLossJitterAndSenderReportDelay) {
  ReceptionStats s;
  // 90 kHz, packets every 3000 ticks arriving exactly on time, except seq 3 which is lost.
  for (std::uint16_t seq : {1, 2, 4, 5}) s.OnPacket(Seq(seq, seq * 3000u), seq * 3000);
  rtcp::SenderReport sr;
  sr.ssrc = 7;
  sr.ntp_time = 0x1122334455667788ull;
  const SteadyTime t0{};
  s.OnSenderReport(sr, t0);
  auto r = s.Report(t0 + std::chrono::milliseconds(500));
  EXPECT_EQ(r.ssrc, 7u);
  EXPECT_EQ(r.total_lost, 1u);
  EXPECT_EQ(r.fraction_lost, 256 / 5);
  EXPECT_EQ(r.last_sequence_number, 5u);
  EXPECT_EQ(r.jitter, 0u);
  EXPECT_EQ(r.last_sender_report, 0x33445566u);
  EXPECT_EQ(r.delay, 32768u);
  // Nothing new since: the interval shows no loss, the total stays.
  auto again = s.Report(t0);
  EXPECT_EQ(again.fraction_lost, 0);
  EXPECT_EQ(again.total_lost, 1u);
  // Jitter grows when arrivals stray from the timestamps.
  s.OnPacket(Seq(6, 18000), 18000 + 1600);
  EXPECT_EQ(s.Report(t0).jitter, 100u);
}

}  // namespace
}  // namespace corvane::media::rtsp
