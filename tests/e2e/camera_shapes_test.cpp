// Cameras whose media the agent handles only in part, against GStreamer's RTSP server
// (tests/peers/rtsp_server.py): what can be streamed reaches the stream's readers and decodes with
// GStreamer's own depayloaders and decoders; what cannot is left out with one warning.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "domain/media/rtsp/rtsp_client.h"
#include "domain/media/stream/test_support.h"
#include "domain/media/testdata/captures.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;
using corvane::testing::Process;
using corvane::testing::ProcessOptions;

constexpr const char* kPassword = "pa55word";

struct DecodeResult {
  int buffers = 0;     // decoded frames or audio buffers
  std::string output;  // GStreamer's, for failure messages
};

// What GStreamer decodes from RTP packets framed as RFC 4571.
DecodeResult Decoded(const std::vector<media::rtp::Packet>& packets, const std::string& caps,
                     const std::string& decoder) {
  corvane::testing::TempDir dir;
  const std::string path = dir.Path() + "/packets.rtp";
  media::testdata::WriteFramed(path, packets);
  ProcessOptions o;
  o.argv = {"/usr/bin/gst-launch-1.0", "-v", "filesrc", "location=" + path, "!", caps, "!",
            "rtpstreamdepay",          "!"};
  std::istringstream elements(decoder);
  for (std::string e; elements >> e;) o.argv.push_back(e);
  for (std::string e : {"!", "fakesink", "silent=false", "sync=false"}) o.argv.push_back(e);
  o.env = corvane::testing::GStreamerPeerEnvironment();
  const auto result = corvane::testing::RunProcess(o, 60s);
  DecodeResult r{.buffers = 0, .output = result.out + result.err};
  for (std::size_t pos = 0; (pos = result.out.find("last-message = chain", pos)) != std::string::npos; ++pos)
    ++r.buffers;
  return r;
}

// The error's text and those of its causes.
std::string Chain(const base::Error& e) {
  std::string out = e.Message();
  for (auto c = e.Cause(); c; c = c->Cause()) out += " | " + c->Message();
  return out;
}

class CameraShapes : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessOptions o;
    o.argv = {"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR) + "/tests/peers/rtsp_server.py",
              "--user",           "camera",
              "--password",       kPassword};
    o.env = corvane::testing::GStreamerPeerEnvironment();
    server_ = std::make_unique<Process>(o);
    ASSERT_TRUE(server_->WaitForOutput("READY ", 30s)) << server_->Err();
    std::istringstream in(server_->Out().substr(server_->Out().find("READY ") + 6));
    int plain = 0;
    in >> plain >> basic_port_;
  }
  void TearDown() override {
    for (auto& c : clients_) c->Close();
  }

  // A camera that asks for Basic authentication, the password in the URL.
  std::shared_ptr<media::rtsp::RTSPClient> Connect(const std::string& path, const std::string& transport) {
    auto c = media::rtsp::NewRTSPClient(
        log.logger, fmt::format("rtsp://camera:{}@127.0.0.1:{}{}", kPassword, basic_port_, path), transport,
        0ns, 0);
    clients_.push_back(c);
    return c;
  }

  media::testing::TestLog log;
  std::unique_ptr<Process> server_;
  int basic_port_ = 0;
  std::vector<std::shared_ptr<media::rtsp::RTSPClient>> clients_;
};

// Each shape: the media the stream carries, those it leaves out (one warning naming the camera
// and the codec), and what GStreamer decodes from what the readers receive.
TEST_F(CameraShapes, WhatCanBeStreamedIsAndTheRestIsLeftOut) {
  struct Expect {
    std::string type;    // media type
    std::string caps;    // of the packets, for GStreamer
    std::string decode;  // depayloader and decoder
    std::size_t units;   // units to wait for; at least half decode (H.264 from its first key frame)
  };
  struct Case {
    std::string path;
    std::string transport;
    std::vector<Expect> streamed;
    std::string skipped_codec;  // empty: nothing left out
    std::string error;          // empty: the stream starts
    bool repacketised = false;  // the camera's packets exceed the limit
  } cases[] = {
      {"/h264-g726",
       "tcp",
       {{"video", "application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=H264",
         "rtph264depay ! avdec_h264", 45}},
       "G726-32",
       ""},
      {"/h264-g726",
       "udp",
       {{"video", "application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=H264",
         "rtph264depay ! avdec_h264", 45}},
       "G726-32",
       ""},
      {"/h264-g722",
       "tcp",
       {{"video", "application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=H264",
         "rtph264depay ! avdec_h264", 45},
        {"audio", "application/x-rtp-stream,media=audio,clock-rate=8000,encoding-name=G722",
         "rtpg722depay ! avdec_g722", 30}},
       "",
       ""},
      {"/mjpeg-large",
       "tcp",
       {{"video", "application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=JPEG",
         "rtpjpegdepay ! jpegdec", 10}},
       "",
       "",
       true},
      {"/g726", "tcp", {}, "G726-32", "session description contains no usable media: G726-32 (audio)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " over " + c.transport);
    const auto warnings_before = log.hook->With("Skipping media that cannot be processed").size();
    auto client = Connect(c.path, c.transport);
    auto started = client->Start();
    const auto warnings = log.hook->With("Skipping media that cannot be processed");
    if (c.skipped_codec.empty()) {
      EXPECT_EQ(warnings.size(), warnings_before);
    } else {
      ASSERT_EQ(warnings.size(), warnings_before + 1);
      const auto& w = warnings.back();
      EXPECT_EQ(w.fields.at("codec").Text(), c.skipped_codec);
      EXPECT_EQ(w.fields.at("camera").Text(), fmt::format("rtsp://127.0.0.1:{}{}/", basic_port_, c.path));
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(started);
      const std::string chain = Chain(started.error());
      EXPECT_NE(chain.find(c.error), std::string::npos) << chain;
      EXPECT_EQ(chain.find(kPassword), std::string::npos) << chain;
      continue;
    }
    ASSERT_TRUE(started) << started.error().Message();
    auto stream = client->GetStream();
    const auto& medias = stream->GetDescription()->medias;
    ASSERT_EQ(medias.size(), c.streamed.size());

    std::vector<std::shared_ptr<media::testing::RecordingReader>> readers;
    for (std::size_t i = 0; i < medias.size(); ++i) {
      EXPECT_EQ(medias[i]->type, c.streamed[i].type);
      readers.push_back(
          std::make_shared<media::testing::RecordingReader>(medias[i], medias[i]->formats.at(0)));
      stream->AddConsumer(readers.back());
      stream->StartConsumer(base::Context::Background(), readers.back());
    }
    for (std::size_t i = 0; i < medias.size(); ++i) {
      const auto& want = c.streamed[i];
      SCOPED_TRACE(want.type);
      // Units arrive; every packet they carry is within the limit.
      ASSERT_TRUE(readers[i]->WaitForCount(want.units, 30s)) << readers[i]->Units().size();
      std::vector<media::rtp::Packet> packets;
      for (const auto& u : readers[i]->Units()) {
        for (const auto& p : u->GetRTPPackets()) {
          EXPECT_LE(p.MarshalSize(), 1472u);
          packets.push_back(p);
        }
      }
      const auto decoded = Decoded(packets, want.caps, want.decode);
      EXPECT_GE(decoded.buffers, static_cast<int>(want.units) / 2) << decoded.output;
    }
    EXPECT_EQ(log.hook->With("RTP packets are too big, remuxing them into smaller ones").size(),
              c.repacketised ? 1u : 0u);
    for (const auto& e : log.hook->Entries()) {
      if (e.message == "Failed to process RTP packet") ADD_FAILURE() << e.fields.at("error").Text();
      EXPECT_NE(e.message.rfind("No media handler", 0), 0u) << e.message;
    }
    client->Close();
  }
  for (const auto& e : log.hook->Entries()) {
    EXPECT_EQ(e.message.find(kPassword), std::string::npos) << e.message;
    for (const auto& [key, value] : e.fields)
      EXPECT_EQ(value.Text().find(kPassword), std::string::npos) << key;
  }
}

}  // namespace
}  // namespace corvane::e2e
