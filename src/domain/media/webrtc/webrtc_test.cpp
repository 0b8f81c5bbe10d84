#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/media/webrtc/codec_table.h"
#include "domain/media/webrtc/fingerprint.h"
#include "domain/media/webrtc/gst_peer_connection_internal.h"
#include "domain/media/webrtc/ice_servers.h"
#include "domain/media/webrtc/peer_connection.h"
#include "domain/media/webrtc/sdp_text.h"

namespace corvane::media::webrtc {
namespace {

constexpr const char* kBrowserOffer =
    "v=0\r\n"
    "o=- 1 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1 2\r\n"
    "a=fingerprint:sha-256 AA:BB\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 106 127\r\n"
    "a=mid:0\r\n"
    "a=recvonly\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:106 H264/90000\r\n"
    "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:127 H264/90000\r\n"
    "a=fmtp:127 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\n"
    "a=mid:1\r\n"
    "a=fingerprint:sha-512 CC:DD\r\n"
    "a=sendrecv\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=mid:2\r\n"
    "m=video 0 UDP/TLS/RTP/SAVPF 96\r\n"
    "a=mid:3\r\n";

TEST(SdpText, ParsesMediaAttributesAndCodecs) {
  const auto view = sdp::Parse(kBrowserOffer);
  ASSERT_EQ(view.media.size(), 4u);
  EXPECT_EQ(view.media[0].kind, "video");
  EXPECT_EQ(sdp::Direction(view.media[0]), "recvonly");
  EXPECT_EQ(sdp::Direction(view.media[2]), "sendrecv");
  EXPECT_EQ(sdp::IndexOfMid(view, "2"), 2u);
  EXPECT_FALSE(sdp::IndexOfMid(view, "9"));
  const auto codecs = sdp::Codecs(view.media[0]);
  ASSERT_EQ(codecs.size(), 5u);
  EXPECT_EQ(codecs[2].payload_type, 102);
  EXPECT_EQ(codecs[2].encoding, "H264");
  EXPECT_EQ(codecs[2].clock_rate, 90000u);
  EXPECT_EQ(codecs[2].fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f");
  const auto audio = sdp::Codecs(view.media[1]);
  EXPECT_EQ(audio[0].channels, 2);
  EXPECT_EQ(audio[1].encoding, "PCMU");
}

TEST(SdpText, TransportFingerprintsFollowTheBundleAndFallBackToTheSession) {
  const auto fps = sdp::TransportFingerprints(sdp::Parse(kBrowserOffer));
  // mids 0, 1 and 2 are bundled; 3 is not. Media 1 has its own fingerprint.
  ASSERT_EQ(fps.size(), 3u);
  EXPECT_EQ(fps[0].at(0).algorithm, "sha-256");
  EXPECT_EQ(fps[0].at(0).value, "AA:BB");
  EXPECT_EQ(fps[1].at(0).algorithm, "sha-512");
  EXPECT_EQ(fps[2].at(0).value, "AA:BB");

  // Without a group, rejected lines (port 0) do not count; lower-case hex reads as upper case.
  const auto plain = sdp::TransportFingerprints(
      sdp::Parse("v=0\nm=audio 9 RTP/SAVPF 0\na=fingerprint:SHA-256 ab:cd\nm=video 0 RTP/SAVPF 96\n"));
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].at(0).algorithm, "sha-256");
  EXPECT_EQ(plain[0].at(0).value, "AB:CD");
  EXPECT_TRUE(sdp::TransportFingerprints(sdp::Parse("v=0\n")).empty());
}

TEST(SdpText, RewriteMsidSetsTrackIdsOfOurSendersOnly) {
  const std::string in =
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 106 96\r\na=mid:video0\r\n"
      "a=ssrc-group:FID 12345 777\r\n"
      "a=ssrc:12345 msid:corvane-one webrtctransceiver0\r\n"
      "a=ssrc:12345 cname:x\r\n"
      "a=ssrc:777 msid:corvane-one webrtctransceiver0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio1\r\n"
      "a=ssrc:5 msid:other webrtctransceiver1\r\n";
  const std::string out = sdp::RewriteMsid(in, {{12345, "corvane-one", "video"}});
  EXPECT_NE(out.find("a=msid:corvane-one video\r\na=ssrc-group:FID"), std::string::npos) << out;
  EXPECT_NE(out.find("a=ssrc:12345 msid:corvane-one video\r\n"), std::string::npos);
  EXPECT_NE(out.find("a=ssrc:777 msid:corvane-one video\r\n"), std::string::npos);
  EXPECT_NE(out.find("a=ssrc:12345 cname:x\r\n"), std::string::npos);
  EXPECT_NE(out.find("a=ssrc:5 msid:other webrtctransceiver1\r\n"), std::string::npos);
  EXPECT_EQ(out.find("a=msid:other"), std::string::npos);
}

// Sections written short: "v" video, "a" audio, "d" data (with SCTP port), "D" data without one,
// "t" text; each followed by its mid.
std::string Desc(std::initializer_list<std::pair<char, const char*>> sections) {
  std::string out = "v=0\r\n";
  for (const auto& [kind, mid] : sections) {
    switch (kind) {
      case 'v':
        out += "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
        break;
      case 'a':
        out += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
        break;
      case 'd':
        out += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\n";
        break;
      case 'D':
        out += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
        break;
      default:
        out += "m=text 9 UDP/TLS/RTP/SAVPF 98\r\n";
        break;
    }
    out += std::string("a=mid:") + mid + "\r\n";
  }
  return out;
}

TEST(SdpText, RemoteOffersAndAnswersTheStackCannotTake) {
  struct Case {
    const char* name;
    std::string offer;
    std::optional<std::string> local;  // the negotiated local description
    std::optional<std::string> fault;
  };
  const std::vector<Case> cases = {
      {"a first offer", Desc({{'v', "0"}, {'a', "1"}, {'d', "2"}}), std::nullopt, std::nullopt},
      {"data first", Desc({{'d', "0"}, {'v', "1"}}), std::nullopt, std::nullopt},
      {"two data sections", Desc({{'d', "0"}, {'d', "1"}}), std::nullopt,
       "more than one data (application) section"},
      {"no SCTP port", Desc({{'D', "0"}}), std::nullopt, "the data (application) section has no sctp-port"},
      {"unknown kind", Desc({{'v', "0"}, {'t', "1"}}), std::nullopt,
       "media section 1 is of unknown kind \"text\""},
      {"the negotiated sections kept, one added", Desc({{'v', "0"}, {'d', "1"}, {'a', "2"}}),
       Desc({{'v', "0"}, {'d', "1"}}), std::nullopt},
      {"the negotiated sections swapped", Desc({{'d', "1"}, {'v', "0"}}), Desc({{'v', "0"}, {'d', "1"}}),
       "media section 0 (mid 0) of the negotiated description is moved or dropped"},
      {"a negotiated section dropped", Desc({{'v', "0"}}), Desc({{'v', "0"}, {'d', "1"}}),
       "media section 1 (mid 1) of the negotiated description is moved or dropped"},
      {"a new section in between", Desc({{'v', "0"}, {'a', "2"}, {'d', "1"}}), Desc({{'v', "0"}, {'d', "1"}}),
       "media section 1 (mid 1) of the negotiated description is moved or dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<sdp::View> local;
    if (c.local) local = sdp::Parse(*c.local);
    EXPECT_EQ(sdp::RemoteOfferFault(sdp::Parse(c.offer), local), c.fault);
  }
  const auto offer = sdp::Parse(Desc({{'v', "0"}, {'d', "1"}}));
  EXPECT_EQ(sdp::RemoteAnswerFault(sdp::Parse(Desc({{'v', "0"}, {'d', "1"}})), offer), std::nullopt);
  for (const auto& answer :
       {Desc({{'v', "0"}}), Desc({{'d', "1"}, {'v', "0"}}), Desc({{'v', "0"}, {'d', "1"}, {'a', "2"}})}) {
    EXPECT_EQ(sdp::RemoteAnswerFault(sdp::Parse(answer), offer),
              "the answer's media sections are not the offer's")
        << answer;
  }
}

TEST(CodecTable, PayloadTypesOfTheRegisteredSet) {
  struct Case {
    CodecCapability codec;
    std::optional<int> pt;
  };
  const std::vector<Case> cases = {
      {{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1"}, 111},
      {{"audio/G722", 8000, 0, ""}, 9},
      {{"audio/PCMU", 8000, 0, ""}, 0},
      {{"audio/PCMA", 8000, 0, ""}, 8},
      {{"video/VP8", 90000, 0, ""}, 96},
      {{"video/AV1", 90000, 0, ""}, 45},
      {{"video/VP9", 90000, 0, "profile-id=0"}, 98},
      {{"video/VP9", 90000, 0, "profile-id=2"}, 100},
      {{"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f"},
       102},
      {{"video/H264", 90000, 0, "packetization-mode=0;profile-level-id=42001f"}, 104},
      {{"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f"}, 106},
      {{"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42c028"}, 106},
      {{"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=4d0028"}, 127},
      {{"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=640028"}, 112},
      {{"video/H264", 90000, 0, "packetization-mode=0;profile-level-id=640028"}, std::nullopt},
      {{"video/H265", 90000, 0, "level-id=93;profile-id=1;tier-flag=0;tx-mode=SRST"}, std::nullopt},
      {{"audio/L16", 16000, 2, ""}, std::nullopt},
      {{"audio/multiopus", 48000, 6, ""}, std::nullopt},
      {{"audio/opus", 48000, 1, ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultPayloadType(c.codec), c.pt) << c.codec.mime_type << " " << c.codec.sdp_fmtp_line;
    EXPECT_EQ(IsRegistered(c.codec), c.pt.has_value()) << c.codec.mime_type;
  }
}

TEST(CodecTable, OfferCapsCarryTheFmtpFeedbackAndSsrc) {
  auto caps = OfferCaps(
      {"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
      4242);
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->media, "video");
  EXPECT_EQ(caps->encoding_name, "H264");
  EXPECT_EQ(caps->payload_type, 106);
  EXPECT_EQ(caps->ssrc, 4242u);
  ASSERT_EQ(caps->fmtp.size(), 3u);
  EXPECT_EQ(caps->fmtp[2], (std::pair<std::string, std::string>("profile-level-id", "42e01f")));
  EXPECT_EQ(caps->rtcp_feedback, (std::vector<std::string>{"nack", "nack-pli", "ccm-fir"}));
  auto opus = OfferCaps({"audio/opus", 48000, 2, "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1"}, 1);
  ASSERT_TRUE(opus);
  EXPECT_EQ(opus->encoding_params, "2");
  EXPECT_TRUE(opus->rtcp_feedback.empty());
  EXPECT_FALSE(OfferCaps({"video/H265", 90000, 0, ""}, 1));
}

TEST(CodecTable, AnswerTakesTheBrowsersMatchingPayloadType) {
  const auto view = sdp::Parse(kBrowserOffer);
  const auto video = sdp::Codecs(view.media[0]);
  struct Case {
    std::string fmtp;
    std::optional<int> pt;
  };
  const std::vector<Case> cases = {
      {"packetization-mode=1;profile-level-id=42e01f", 106},  // exact profile preferred
      {"packetization-mode=1;profile-level-id=42001e", 102},
      {"packetization-mode=1;profile-level-id=42c01f", 102},  // another Baseline variant: first one
      {"packetization-mode=1;profile-level-id=4d0029", 127},
      {"packetization-mode=1;profile-level-id=640028", std::nullopt},
      {"packetization-mode=0;profile-level-id=42e01f", std::nullopt},
  };
  for (const auto& c : cases) {
    auto chosen = SelectOfferedCodec({"video/H264", 90000, 0, c.fmtp}, video);
    EXPECT_EQ(chosen ? std::optional<int>(chosen->payload_type) : std::nullopt, c.pt) << c.fmtp;
  }
  auto vp8 = SelectOfferedCodec({"video/VP8", 90000, 0, ""}, video);
  ASSERT_TRUE(vp8);
  EXPECT_EQ(vp8->payload_type, 96);
  const auto audio = sdp::Codecs(view.media[1]);
  EXPECT_EQ(SelectOfferedCodec({"audio/PCMU", 8000, 0, ""}, audio)->payload_type, 0);
  EXPECT_EQ(SelectOfferedCodec({"audio/opus", 48000, 2, ""}, audio)->payload_type, 111);
  EXPECT_FALSE(SelectOfferedCodec({"audio/PCMA", 8000, 0, ""}, audio));

  auto caps = AnswerCaps(
      {"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f"},
      *SelectOfferedCodec({"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f"}, video),
      9);
  EXPECT_EQ(caps.payload_type, 106);
  ASSERT_EQ(caps.fmtp.size(), 3u);
  EXPECT_EQ(caps.fmtp[0].first, "level-asymmetry-allowed");
}

TEST(KeyFrameRequestGate, AdmitsOneRequestPerInterval) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  struct Case {
    std::chrono::milliseconds at;
    bool admitted;
  };
  // Times after the first request; each case follows the ones before it.
  const Case cases[] = {{0ms, true},    {1ms, false},   {499ms, false}, {500ms, true},   {700ms, false},
                        {999ms, false}, {1000ms, true}, {5000ms, true}, {5499ms, false}, {5500ms, true}};
  gst::KeyFrameRequestGate gate;
  for (const auto& c : cases) EXPECT_EQ(gate.Admit(t0 + c.at), c.admitted) << c.at.count() << " ms";
}

TEST(IceServers, MapsOneStunServerAndEveryTurnAccount) {
  std::vector<ICEServer> servers = {
      {{"stun:stun1.example.net:19302"}, "", "", "password"},
      {{"stun:stun2.example.net:19302"}, "", "", "password"},
      {{"turn:turn.example.net:3478"}, "op", "s3cr:t@/", "password"},
      {{"stun:[2001:db8::1]:3478"}, "", "", "password"},
      {{"turn:relay.example.net:80?transport=tcp"}, "u", "p", "password"},
      {{"turns:relay.example.net:443?transport=tcp"}, "u", "p", "password"},
      {{"turn:relay.example.net:443"}, "", "", "password"},
      {{"turn:bad host:1"}, "u", "p", "password"},
      {{"http://x"}, "", "", "password"},
  };
  const auto out = MapICEServers(servers);
  EXPECT_EQ(out.stun_server, "stun://stun1.example.net:19302");
  ASSERT_EQ(out.turn_servers.size(), 3u);
  EXPECT_EQ(out.turn_servers[0], "turn://op:s3cr%3At%40%2F@turn.example.net:3478");
  EXPECT_EQ(out.turn_servers[1], "turn://u:p@relay.example.net:80?transport=tcp");
  EXPECT_EQ(out.turn_servers[2], "turns://u:p@relay.example.net:443?transport=tcp");
  ASSERT_EQ(out.skipped.size(), 5u);
  for (const auto& s : out.skipped) {
    EXPECT_EQ(s.find("example"), std::string::npos) << "a skipped entry names its host: " << s;
    EXPECT_EQ(s.find("s3cr"), std::string::npos);
  }
}

TEST(IceServers, ParsesUrls) {
  auto u = ParseICEURL("turns:[::1]?transport=tcp");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, 5349);
  EXPECT_EQ(u->transport, "tcp");
  EXPECT_EQ(ParseICEURL("stun:h")->port, 3478);
  for (const char* bad :
       {"stun:", "stun:h:0", "stun:h:70000", "turn:h?x=y", "ftp:h", "turn:a@b:1", "stun:[::1"}) {
    EXPECT_FALSE(ParseICEURL(bad)) << bad;
  }
}

// A throw-away self-signed certificate.
std::string MakeCertificate() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

TEST(Fingerprint, MatchesOnlyTheCertificatesOwnDigest) {
  const std::string pem = MakeCertificate();
  auto fp = CertificateFingerprint(pem, "sha-256");
  ASSERT_TRUE(fp) << fp.error().Message();
  EXPECT_EQ(fp->size(), 32u * 3 - 1);
  auto fp512 = CertificateFingerprint(pem, "sha-512");
  ASSERT_TRUE(fp512);

  using T = std::vector<std::vector<sdp::Fingerprint>>;
  EXPECT_TRUE(VerifyRemoteCertificate(pem, T{{{"sha-256", *fp}}, {{"sha-1", "00"}, {"sha-512", *fp512}}}));
  std::string tampered = *fp;
  tampered[0] = tampered[0] == 'A' ? 'B' : 'A';
  struct Case {
    T transports;
    const char* why;
  };
  const std::vector<Case> refused = {
      {T{{{"sha-256", tampered}}}, "tampered"},
      {T{{{"sha-256", *fp}}, {{"sha-256", tampered}}}, "second media line tampered"},
      {T{}, "no fingerprint"},
      {T{{{"sha-1", *fp}}}, "weak algorithm only"},
      {T{{{"md5", "00"}}}, "unknown algorithm"},
  };
  for (const auto& c : refused) EXPECT_FALSE(VerifyRemoteCertificate(pem, c.transports)) << c.why;
  EXPECT_FALSE(VerifyRemoteCertificate("not a certificate", T{{{"sha-256", *fp}}}));
  EXPECT_FALSE(CertificateFingerprint(pem, "sha-1"));
}

TEST(IceCandidateInit, JsonRoundTripAndTypeChecks) {
  ICECandidateInit c{"candidate:1 1 UDP 1 127.0.0.1 5000 typ host", "0", 0, "abcd"};
  const auto j = c.ToJSON();
  EXPECT_EQ(
      j.dump(),
      R"({"candidate":"candidate:1 1 UDP 1 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"abcd"})");
  auto back = ICECandidateInit::FromJSON(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->candidate, c.candidate);
  EXPECT_EQ(back->sdp_mline_index, 0);
  EXPECT_EQ(ICECandidateInit{}.ToJSON().dump(),
            R"({"candidate":"","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null})");
  auto nulls = ICECandidateInit::FromJSON(nlohmann::json::parse(R"({"candidate":"x","sdpMid":null})"));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->sdp_mid);
  for (const char* bad : {R"({"candidate":1})", R"({"sdpMLineIndex":-1})", R"({"sdpMLineIndex":70000})",
                          R"({"sdpMid":3})", R"([1])"}) {
    EXPECT_FALSE(ICECandidateInit::FromJSON(nlohmann::json::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace corvane::media::webrtc
