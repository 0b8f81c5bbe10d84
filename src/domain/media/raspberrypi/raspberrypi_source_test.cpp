#include "domain/media/raspberrypi/raspberrypi_source.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "domain/media/stream/gst_tools.h"
#include "domain/media/stream/test_support.h"
#include "domain/media/udp/udp_listener.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace corvane::media {
namespace {

using namespace std::chrono_literals;
using corvane::testing::WaitUntil;
using Args = std::vector<std::string>;

// --- argument builders ---

struct ArgsCase {
  const char* name;
  std::function<void(RaspberryPiSourceConfig&)> set;
  Args libcamera;  // expected after "--codec X" and before "-o"; the whole list when `whole`
  Args raspivid;   // expected after "-pf P"
};

TEST(CameraArgs, Table) {
  RaspberryPiSourceConfig base = WithRaspberryPiDefaults({});
  base.CameraIndex = 1;
  EXPECT_EQ(
      *BuildLibCameraArgs(base, 5501),
      (Args{
          "--camera", "1",         "--width", "1920",      "--height", "1080",     "--framerate",
          "30",       "--bitrate", "5000000", "--timeout", "0",        "--inline", "--nopreview",
          "--flush",  "--codec",   "h264",    "--profile", "main",     "-o",       "udp://127.0.0.1:5501"}));
  EXPECT_EQ(BuildRaspividArgs(base),
            (Args{"-cs", "1", "-w", "1920", "-h", "1080", "-fps", "30", "-b", "5000000", "-t", "0", "-ih",
                  "-fl", "-n", "-o", "-", "-pf", "main"}));

  const std::vector<ArgsCase> cases = {
      {"picture values",
       [](auto& c) {
         c.Brightness = 50;
         c.Contrast = -100;
         c.Saturation = 20;
         c.Sharpness = -50;
       },
       {"--brightness", "0.50", "--contrast", "0.00", "--saturation", "1.20", "--sharpness", "0.50"},
       {"-br", "75", "-co", "-100", "-sa", "20", "-sh", "-50"}},
      {"brightness truncates toward zero",
       [](auto& c) { c.Brightness = -3; },
       {"--brightness", "-0.03"},
       {"-br", "49"}},
      {"zero keeps the encoder's default", [](auto& c) { c.Contrast = 0; }, {}, {}},
      {"rotation and flips",
       [](auto& c) {
         c.Rotation = 180;
         c.HorizontalFlip = true;
         c.VerticalFlip = true;
       },
       {"--rotation", "180", "--hflip", "--vflip"},
       {"-rot", "180", "-hf", "-vf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = base;
    c.set(cfg);
    const Args lib = *BuildLibCameraArgs(cfg, 5501);
    const auto from = std::find(lib.begin(), lib.end(), "main") + 1;
    const auto to = std::find(lib.begin(), lib.end(), "-o");
    EXPECT_EQ(Args(from, to), c.libcamera);
    const Args ras = BuildRaspividArgs(cfg);
    EXPECT_EQ(Args(ras.begin() + 19, ras.end()), c.raspivid);
  }

  auto h265 = base;
  h265.VideoCodec = "h265";
  h265.Level = "4.2";
  h265.ExtraArgs = "--awb indoor --ev 0.5";
  const Args lib = *BuildLibCameraArgs(h265, 5501);
  EXPECT_EQ(Args(lib.begin() + 16, lib.end()),
            (Args{"h265", "--profile", "main", "--level", "4.2", "-o", "udp://127.0.0.1:5501", "--awb",
                  "indoor", "--ev", "0.5"}));
  // The legacy encoder gets neither codec, level nor extra arguments; an empty profile is "baseline".
  h265.Profile.clear();
  const Args ras = BuildRaspividArgs(h265);
  EXPECT_EQ(ras.back(), "baseline");
  EXPECT_EQ(std::count(ras.begin(), ras.end(), "--awb"), 0);
  h265.ExtraArgs = "--annotate 'unfinished";
  EXPECT_EQ(BuildLibCameraArgs(h265, 5501).error().Message(), "invalid extra_args: unterminated quote");
}

TEST(CameraArgs, ExtraArgumentsAreSplitWithoutAShell) {
  struct Case {
    const char* text;
    std::optional<Args> args;  // nothing: refused
  } cases[] = {
      {"", Args{}},
      {"  \t ", Args{}},
      {"--denoise cdn_off --awb indoor", Args{"--denoise", "cdn_off", "--awb", "indoor"}},
      {"--annotate 'a  b' --x", Args{"--annotate", "a  b", "--x"}},
      {R"(--info-text "frame %frame, \"ev\" \\ $HOME")",
       Args{"--info-text", R"(frame %frame, "ev" \ $HOME)"}},
      {"--post-process-file=/tmp/a\\ b.json", Args{"--post-process-file=/tmp/a b.json"}},
      {"a'b'\"c d\"e", Args{"abc de"}},
      {"--empty ''", Args{"--empty", ""}},
      {"; rm -rf / | sh `id` $(id) > x", Args{";", "rm", "-rf", "/", "|", "sh", "`id`", "$(id)", ">", "x"}},
      {"'unfinished", std::nullopt},
      {"\"unfinished \\\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = SplitArguments(c.text);
    if (!c.args) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "unterminated quote");
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, *c.args);
  }
}

// --- the source against fake encoders first on PATH ---

class CameraFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
    ::setenv("FAKE_CAMERA_LOG", log_file_.c_str(), 1);
    ::unsetenv("FAKE_CAMERA_EXIT");
    ::unsetenv("FAKE_CAMERA_STREAM");
    ::unsetenv("FAKE_CAMERA_LIST");
    ::unsetenv("FAKE_CAMERA_ARGV");
    // Two free ports for cameras 0 and 1.
    auto probe = UdpListener::Bind("127.0.0.1", 0);
    ASSERT_TRUE(probe);
    port_base_ = (*probe)->LocalPort();
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  void Install(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      std::filesystem::create_symlink(std::string(CORVANE_SOURCE_DIR) + "/tests/peers/fake_camera",
                                      bin_ + "/" + n);
    }
  }

  std::vector<std::string> Runs() const {
    std::vector<std::string> out;
    std::istringstream in(corvane::testing::ReadFile(log_file_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> Programs() const {
    std::vector<std::string> out;
    for (const auto& r : Runs()) out.push_back(r.substr(0, r.find(' ')));
    return out;
  }

  std::shared_ptr<RaspberryPiSource> Make(RaspberryPiSourceConfig c = {}) {
    RaspberryPiSourceOptions o;
    o.port_base = port_base_;
    o.clock = clock_;
    return NewRaspberryPiSource(log_.logger, c, o);
  }

  // A started source over an installed rpicam-vid that exits at once with `exit` (when given).
  std::shared_ptr<RaspberryPiSource> StartRpicam(const char* exit) {
    Install({"rpicam-vid"});
    if (exit != nullptr) ::setenv("FAKE_CAMERA_EXIT", exit, 1);
    RaspberryPiSourceConfig cfg;
    cfg.UseLibCamera = true;
    auto s = Make(cfg);
    return s->Start() ? s : nullptr;
  }

  static std::string Text(const base::Fields& f, const char* key) { return f.at(key).Text(); }

  corvane::testing::TempDir dir_;
  std::string bin_ = [this] {
    std::filesystem::create_directory(dir_.path() + "/bin");
    return dir_.path() + "/bin";
  }();
  std::string log_file_ = dir_.path() + "/runs.log";
  std::string old_path_;
  int port_base_ = 0;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  testing::TestLog log_;
};

struct ChainCase {
  const char* name;
  std::vector<const char*> installed;
  bool use_libcamera;
  std::vector<std::string> programs;  // started, in order
  bool use_libcamera_after;
};

TEST_F(CameraFixture, EncoderFallbackChain) {
  const std::vector<ChainCase> cases = {
      {"rpicam-vid present", {"rpicam-vid", "libcamera-vid", "raspivid"}, true, {"rpicam-vid"}, true},
      {"only libcamera-vid", {"libcamera-vid", "raspivid"}, true, {"libcamera-vid"}, true},
      {"libcamera family missing", {"raspivid"}, true, {"raspivid"}, false},
      {"legacy asked for", {"rpicam-vid", "raspivid"}, false, {"raspivid"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(bin_);
    std::filesystem::create_directory(bin_);
    std::filesystem::remove(log_file_);
    for (const char* n : c.installed) Install({n});
    RaspberryPiSourceConfig cfg;
    cfg.UseLibCamera = c.use_libcamera;
    auto s = Make(cfg);
    ASSERT_TRUE(s->Start()) << log_.hook->Entries().back().message;
    EXPECT_EQ(s->GetStatus(), "streaming");
    EXPECT_EQ(s->Start().error().Message(), "source already started");
    ASSERT_TRUE(WaitUntil([&] { return Programs().size() == c.programs.size(); }));
    EXPECT_EQ(Programs(), c.programs);
    EXPECT_EQ(Text(s->GetStatistics(), "use_libcamera"), c.use_libcamera_after ? "true" : "false");
    if (c.programs[0] != "raspivid") {
      EXPECT_NE(Runs()[0].find("-o udp://127.0.0.1:" + std::to_string(port_base_)), std::string::npos);
    } else {
      EXPECT_NE(Runs()[0].find("-o -"), std::string::npos);
      EXPECT_EQ(Runs()[0].find("|"), std::string::npos);  // no shell text handed to the encoder
    }
    EXPECT_TRUE(s->Stop());
    EXPECT_EQ(s->GetStatus(), "idle");
  }
}

TEST_F(CameraFixture, NoEncoderAtAll) {
  RaspberryPiSourceConfig cfg;
  cfg.UseLibCamera = true;
  auto s = Make(cfg);
  auto st = s->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "failed to start camera process: exec: \"raspivid\": executable file not found in $PATH");
  EXPECT_TRUE(st.error().Is(base::ErrProgramNotStarted()));
  EXPECT_EQ(s->GetStatus(), "error");
  auto stats = s->GetStatistics();
  EXPECT_EQ(Text(stats, "udp_status"), "idle");
  EXPECT_EQ(Text(stats, "last_error"), st.error().Message());
  EXPECT_EQ(log_.hook->With("rpicam-vid not found, trying libcamera-vid").size(), 1u);
  EXPECT_EQ(log_.hook->With("libcamera-vid not found, falling back to raspivid").size(), 1u);
}

TEST_F(CameraFixture, LegacyEncoderRefusesH265) {
  Install({"raspivid"});
  RaspberryPiSourceConfig cfg;
  cfg.VideoCodec = "h265";
  auto s = Make(cfg);
  auto st = s->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to start camera process: raspivid does not support h265");
  EXPECT_TRUE(Runs().empty());
  EXPECT_EQ(s->GetStatus(), "error");
}

TEST_F(CameraFixture, LibCameraEncoderIsRestartedWithoutLimit) {
  auto s = StartRpicam("1");
  ASSERT_TRUE(s);
  // The watch holds the source's lock through the pause, so the test only reads its log lines.
  const std::size_t rounds = 4;
  for (std::size_t round = 1; round <= rounds; ++round) {
    ASSERT_TRUE(clock_->AwaitWait(2s)) << round;  // the restart pause
    EXPECT_EQ(log_.hook->With("Camera process ended unexpectedly").size(), round);
    EXPECT_EQ(log_.hook->With("Attempting to restart camera process").size(), round);
    if (round == rounds) ::unsetenv("FAKE_CAMERA_EXIT");  // the last one keeps running
    clock_->Advance(2s);
    ASSERT_TRUE(WaitUntil([&] { return Runs().size() == round + 1; }));
  }
  ASSERT_TRUE(
      WaitUntil([&] { return log_.hook->With("Camera process restarted successfully").size() == rounds; }));
  EXPECT_EQ(Text(s->GetStatistics(), "error_count"), std::to_string(rounds));
  EXPECT_EQ(Text(s->GetStatistics(), "reconnecting"), "false");
  EXPECT_EQ(s->GetStatus(), "streaming");
  EXPECT_EQ(Text(s->GetStatistics(), "last_error"), "exit status 1");
  (void)s->Stop();
  EXPECT_EQ(Text(s->GetStatistics(), "error_count"), "0");
}

TEST_F(CameraFixture, LegacyEncoderIsRestartedTwiceThenTheSourceFails) {
  Install({"raspivid"});
  ::setenv("FAKE_CAMERA_EXIT", "1", 1);
  auto s = Make();
  ASSERT_TRUE(s->Start());
  for (std::size_t round = 1; round <= 2; ++round) {
    ASSERT_TRUE(clock_->AwaitWait(2s)) << round;
    clock_->Advance(2s);
    ASSERT_TRUE(WaitUntil([&] { return Runs().size() == round + 1; }));
  }
  ASSERT_TRUE(WaitUntil([&] { return s->GetStatus() == "error"; }));
  EXPECT_EQ(Runs().size(), 3u);
  EXPECT_EQ(Text(s->GetStatistics(), "error_count"), "3");
  // From "error" a new start replaces the receiver, which takes the same port again.
  ::unsetenv("FAKE_CAMERA_EXIT");
  ASSERT_TRUE(s->Start());
  EXPECT_EQ(s->GetStatus(), "streaming");
  ASSERT_TRUE(WaitUntil([&] { return s->GetMediaStream() != nullptr; }));
  (void)s->Stop();
}

// An encoder that ends cleanly is not restarted, and the source no longer says "streaming".
TEST_F(CameraFixture, CleanExitIsNotRestartedAndTheStatusSaysSo) {
  auto s = StartRpicam("0");
  ASSERT_TRUE(s);
  ASSERT_TRUE(WaitUntil([&] { return s->GetStatus() == "error"; }));
  EXPECT_FALSE(clock_->AwaitWaiters(1, 500ms));  // no restart pause begins
  EXPECT_EQ(Runs().size(), 1u);
  const auto stats = s->GetStatistics();
  EXPECT_EQ(Text(stats, "error_count"), "1");
  EXPECT_EQ(Text(stats, "last_error"), "camera process exited with status 0");
  EXPECT_EQ(log_.hook->With("Camera process ended unexpectedly").size(), 1u);
  // From "error" a new start runs the encoder again.
  ::unsetenv("FAKE_CAMERA_EXIT");
  ASSERT_TRUE(s->Start());
  EXPECT_EQ(s->GetStatus(), "streaming");
  ASSERT_TRUE(WaitUntil([&] { return Runs().size() == 2; }));
  (void)s->Stop();
  EXPECT_EQ(s->GetStatus(), "idle");
}

TEST_F(CameraFixture, UnsplittableExtraArgumentsFailTheStart) {
  Install({"rpicam-vid"});
  RaspberryPiSourceConfig cfg;
  cfg.UseLibCamera = true;
  cfg.ExtraArgs = "--annotate \"no end";
  auto s = Make(cfg);
  auto st = s->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to start camera process: invalid extra_args: unterminated quote");
  EXPECT_EQ(s->GetStatus(), "error");
  EXPECT_TRUE(Runs().empty());
}

// Real media: the fake encoder runs GStreamer, which encodes H.264 as the board's would.
class CameraMedia : public CameraFixture {
 protected:
  void SetUp() override {
    CameraFixture::SetUp();
    gst_ = testing::FindProgram("gst-launch-1.0");
    if (gst_.empty()) GTEST_SKIP() << "gst-launch-1.0 is not installed";
    ::setenv("FAKE_CAMERA_STREAM", "1", 1);
  }

  void ExpectDecodedFrames(RaspberryPiSource& s) {
    std::shared_ptr<stream::MediaStream> stream;
    ASSERT_TRUE(WaitUntil([&] { return (stream = s.GetMediaStream()) != nullptr; }));
    const auto& media = stream->GetDescription()->medias.at(0);
    auto reader = std::make_shared<testing::RecordingReader>(media, media->formats.at(0));
    stream->AddConsumer(reader);
    stream->StartConsumer(base::Context::Background(), reader);
    ASSERT_TRUE(reader->WaitForCount(45, 20s));
    std::vector<rtp::Packet> packets;
    for (const auto& u : reader->Units()) {
      for (const auto& p : u->GetRTPPackets()) packets.push_back(p);
    }
    testing::TempFile file;
    testing::WriteFramed(file.path(), packets);
    EXPECT_GE(testing::DecodedFrames(gst_, file.path()), 30);
  }

  std::string gst_;
};

TEST_F(CameraMedia, LibCameraEncoderSendsToTheReceiver) {
  auto s = StartRpicam(nullptr);
  ASSERT_TRUE(s);
  ExpectDecodedFrames(*s);
  (void)s->Stop();
}

// Options in extra_args reach the encoder as arguments of their own (an encoder that got them as
// one would refuse it and exit), and its media flows.
TEST_F(CameraMedia, ExtraArgumentsReachTheEncoderOneByOne) {
  Install({"rpicam-vid"});
  const std::string argv_file = dir_.path() + "/argv.log";
  ::setenv("FAKE_CAMERA_ARGV", argv_file.c_str(), 1);
  RaspberryPiSourceConfig cfg;
  cfg.UseLibCamera = true;
  cfg.ExtraArgs = "--denoise cdn_off --awb indoor --info-text 'frame %frame'";
  auto s = Make(cfg);
  ASSERT_TRUE(s->Start());
  ExpectDecodedFrames(*s);
  EXPECT_EQ(s->GetStatus(), "streaming");
  EXPECT_EQ(Text(s->GetStatistics(), "error_count"), "0");
  (void)s->Stop();
  ::unsetenv("FAKE_CAMERA_ARGV");
  Args argv;
  std::istringstream in(corvane::testing::ReadFile(argv_file));
  for (std::string line; std::getline(in, line);) argv.push_back(line);
  ASSERT_GE(argv.size(), 8u);
  EXPECT_EQ(Args(argv.end() - 8, argv.end()),
            (Args{"udp://127.0.0.1:" + std::to_string(port_base_), "--denoise", "cdn_off", "--awb", "indoor",
                  "--info-text", "frame %frame", "--"}));
}

TEST_F(CameraMedia, LegacyEncoderOutputIsRelayedToTheReceiver) {
  Install({"raspivid"});
  auto s = Make();
  ASSERT_TRUE(s->Start());
  ExpectDecodedFrames(*s);
  (void)s->Stop();
  EXPECT_EQ(s->GetMediaStream(), nullptr);
}

// --- detection ---

TEST_F(CameraFixture, DetectionTable) {
  struct Case {
    const char* name;
    std::vector<const char*> installed;
    const char* list;
    std::vector<std::string> names;
    std::vector<std::string> programs;
  };
  const bool has_video = std::filesystem::exists("/dev/video0") || std::filesystem::exists("/dev/video1");
  const std::vector<Case> cases = {
      {"rpicam-hello lists two",
       {"rpicam-hello", "libcamera-hello", "vcgencmd"},
       "Available cameras\\n-----------------\\n0 : imx219 [3280x2464] (/base/soc/i2c0mux/imx219)\\n1 : "
       "imx477 "
       "[4056x3040]\\n",
       {"CSI Camera 0", "CSI Camera 1"},
       {"rpicam-hello"}},
      {"only libcamera-hello",
       {"libcamera-hello"},
       "0 : ov5647 [2592x1944]\\n",
       {"CSI Camera 0"},
       {"libcamera-hello"}},
      {"nothing listed",
       {"rpicam-hello", "libcamera-hello", "vcgencmd"},
       "No cameras available!\\n",
       {},
       {"rpicam-hello", "libcamera-hello", "vcgencmd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(bin_);
    std::filesystem::create_directory(bin_);
    std::filesystem::remove(log_file_);
    for (const char* n : c.installed) Install({n});
    ::setenv("FAKE_CAMERA_LIST", c.list, 1);
    auto r = DetectRaspberryPiCameras(log_.logger);
    EXPECT_EQ(Programs(), c.programs);
    if (c.names.empty()) {
      if (has_video) continue;
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "no Raspberry Pi cameras detected");
      EXPECT_EQ(log_.hook->With("Camera detection via vcgencmd").size(), 1u);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    std::vector<std::string> names;
    for (const auto& cam : *r) {
      names.push_back(cam.at("name").Text());
      EXPECT_EQ(cam.at("type").Text(), "libcamera");
    }
    EXPECT_EQ(names, c.names);
  }
}

TEST(CameraList, Parse) {
  EXPECT_TRUE(ParseLibCameraList("").empty());
  auto all = ParseLibCameraList("3 : a\n0 : b\n2 : c\n1 : d\n4 : e\n");
  ASSERT_EQ(all.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(all[i].at("index").Text(), std::to_string(i));
}

}  // namespace
}  // namespace corvane::media
