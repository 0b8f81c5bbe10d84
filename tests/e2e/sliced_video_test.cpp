// Encoders that cut every picture into slices (x264 with tune=zerolatency, the usual low-latency
// setting, makes one per thread; here six of at most 50 macroblocks) reach the stream's readers
// as whole pictures on every road: raw H.264 over UDP, the board camera's encoder (a stand-in on
// PATH that runs GStreamer) and RTSP (GStreamer's RTSP server); GStreamer decodes what they got.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "domain/media/codec/h264.h"
#include "domain/media/raspberrypi/raspberrypi_source.h"
#include "domain/media/rtsp/rtsp_client.h"
#include "domain/media/stream/gst_tools.h"
#include "domain/media/stream/test_support.h"
#include "domain/media/udp/udp_listener.h"
#include "domain/media/udp/udp_source.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;
using corvane::testing::Process;
using corvane::testing::ProcessOptions;
using corvane::testing::WaitUntil;

constexpr const char* kVideo = "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1";
// Six slices a picture; one encoder thread, since x264's sliced threads add slices by the number of
// cores.
constexpr const char* kSlicedEncoder =
    "x264enc tune=zerolatency threads=1 option-string=slice-max-mbs=50 speed-preset=ultrafast key-int-max=30";

std::unique_ptr<Process> Peer(const std::vector<std::string>& argv) {
  ProcessOptions o;
  o.argv = argv;
  o.env = corvane::testing::GStreamerPeerEnvironment();
  return std::make_unique<Process>(o);
}

std::size_t Slices(const media::unit::Unit& u) {
  std::size_t n = 0;
  if (const auto* h = dynamic_cast<const media::unit::H264*>(&u)) {
    for (const auto& nal : h->AU) {
      const auto type = media::codec::h264::Type(nal);
      n += type == 1 || type == 5 ? 1 : 0;
    }
  }
  return n;
}

TEST(SlicedVideo, EveryRoadGivesOneUnitPerPicture) {
  const std::string gst = media::testing::FindProgram("gst-launch-1.0");
  if (gst.empty()) GTEST_SKIP() << "gst-launch-1.0 is not installed";
  corvane::testing::TempDir dir;
  // The board camera's encoder: the stand-in, first on PATH, sends x264's output (as many slices
  // as x264 makes threads).
  const std::string bin = dir.File("bin");
  std::filesystem::create_directory(bin);
  std::filesystem::create_symlink(std::string(CORVANE_SOURCE_DIR) + "/tests/peers/fake_camera",
                                  bin + "/rpicam-vid");
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin + ":" + path).c_str(), 1);
  ::setenv("FAKE_CAMERA_STREAM", "1", 1);
  auto camera = Peer({"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR) + "/tests/peers/rtsp_server.py"});
  ASSERT_TRUE(camera->WaitForOutput("READY ", 30s)) << camera->Err();
  int rtsp_port = 0;
  std::istringstream(camera->Out().substr(camera->Out().find("READY ") + 6)) >> rtsp_port;
  auto probe = media::UdpListener::Bind("127.0.0.1", 0);
  ASSERT_TRUE(probe);
  const int port_base = (*probe)->LocalPort();
  probe->reset();

  enum class Road { kUDP, kBoardCamera, kRTSP };
  for (const Road road : {Road::kUDP, Road::kBoardCamera, Road::kRTSP}) {
    SCOPED_TRACE(road == Road::kUDP ? "raw UDP" : road == Road::kBoardCamera ? "board camera" : "RTSP");
    media::testing::TestLog log;
    std::shared_ptr<media::UDPSource> udp;
    std::unique_ptr<Process> sender;
    std::shared_ptr<media::RaspberryPiSource> board;
    std::shared_ptr<media::rtsp::RTSPClient> rtsp;
    std::shared_ptr<media::stream::MediaStream> stream;
    std::size_t slices = 6;
    if (road == Road::kUDP) {
      media::UDPSourceConfig c;
      c.Host = "127.0.0.1";
      c.VideoCodec = "h264";
      c.MaxPacketSize = 65536;
      c.BufferSize = 1 << 20;
      udp = media::NewUDPSource(log.logger, c);
      ASSERT_TRUE(udp->Start());
      ASSERT_TRUE(WaitUntil([&] { return (stream = udp->GetMediaStream()) != nullptr; }));
      sender = Peer({"/bin/sh", "-c",
                     std::string("exec gst-launch-1.0 -q ") + kVideo + " ! " + kSlicedEncoder +
                         " ! video/x-h264,stream-format=byte-stream ! udpsink host=127.0.0.1 port=" +
                         std::to_string(udp->BoundPort())});
    } else if (road == Road::kBoardCamera) {
      media::RaspberryPiSourceConfig c;
      c.UseLibCamera = true;
      media::RaspberryPiSourceOptions o;
      o.port_base = port_base;
      board = media::NewRaspberryPiSource(log.logger, c, o);
      ASSERT_TRUE(board->Start());
      ASSERT_TRUE(WaitUntil([&] { return (stream = board->GetMediaStream()) != nullptr; }));
      slices = 0;  // x264's own thread count
    } else {
      rtsp = media::rtsp::NewRTSPClient(
          log.logger, "rtsp://127.0.0.1:" + std::to_string(rtsp_port) + "/h264-sliced", "tcp", 0ns, 0);
      ASSERT_TRUE(rtsp->Start());
      stream = rtsp->GetStream();
    }
    ASSERT_NE(stream, nullptr);
    const auto& media = stream->GetDescription()->medias.at(0);
    auto reader = std::make_shared<media::testing::RecordingReader>(media, media->formats.at(0));
    stream->AddConsumer(reader);
    stream->StartConsumer(base::Context::Background(), reader);
    // Two seconds of pictures at 30 a second; one unit per slice made several times as many.
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(reader->WaitForCount(60, 30s)) << reader->Units().size();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_GE(seconds, 1.5) << "units came faster than pictures";
    std::vector<media::rtp::Packet> packets;
    std::size_t first_slices = 0;
    for (const auto& u : reader->Units()) {
      if (u->GetRTPPackets().empty()) continue;
      if (first_slices == 0) first_slices = Slices(*u);
      if (slices != 0) {
        EXPECT_EQ(Slices(*u), slices);
      }
      EXPECT_EQ(Slices(*u), first_slices);
      for (const auto& p : u->GetRTPPackets()) packets.push_back(p);
    }
    EXPECT_GE(first_slices, 1u);
    media::testing::TempFile file;
    media::testing::WriteFramed(file.path(), packets);
    EXPECT_GE(media::testing::DecodedFrames(gst, file.path()), 50);
    if (udp) (void)udp->Stop();
    if (board) (void)board->Stop();
    if (rtsp) rtsp->Close();
  }
  ::unsetenv("FAKE_CAMERA_STREAM");
  ::setenv("PATH", path.c_str(), 1);
}

}  // namespace
}  // namespace corvane::e2e
