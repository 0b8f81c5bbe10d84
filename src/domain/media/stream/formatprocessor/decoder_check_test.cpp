// Our H.264 output, checked by a third-party depacketiser and decoder (GStreamer's rtph264depay and
// avdec_h264) run as a separate process.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "domain/media/codec/h264.h"
#include "domain/media/stream/formatprocessor/processor.h"
#include "domain/media/stream/test_support.h"
#include "domain/media/testdata/captures.h"

extern char** environ;

namespace corvane::media::formatprocessor {
namespace {

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= p.size()) {
    const auto end = p.find(':', start);
    const std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string full = dir + "/" + name;
    if (!dir.empty() && ::access(full.c_str(), X_OK) == 0) return full;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

// Runs a program with arguments (no shell) and returns its standard output and error.
std::string Run(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(fds[0]);
  return out;
}

class TempFile {
 public:
  TempFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-h264-XXXXXX").string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd >= 0) ::close(fd);
    path_ = tmpl;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Frames GStreamer decodes from an RFC 4571 framed H.264 capture.
int DecodedFrames(const std::string& gst, const std::string& path) {
  const std::string out =
      Run({gst, "-v", "filesrc", "location=" + path, "!",
           "application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=H264", "!", "rtpstreamdepay",
           "!", "rtph264depay", "!", "avdec_h264", "!", "fakesink", "silent=false", "sync=false"});
  int frames = 0;
  for (std::size_t pos = 0; (pos = out.find("last-message = chain", pos)) != std::string::npos; ++pos)
    ++frames;
  return frames;
}

class DecoderCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    gst_ = FindProgram("gst-launch-1.0");
    if (gst_.empty()) GTEST_SKIP() << "gst-launch-1.0 is not installed";
    format_ = std::make_shared<format::H264>();
    format_->payload_type = 96;
    format_->packetization_mode = 1;
    auto p = New(log_.logger, 1472, format_, true);
    ASSERT_TRUE(p);
    processor_ = *p;
  }

  testing::TestLog log_;
  std::string gst_;
  std::shared_ptr<format::H264> format_;
  std::shared_ptr<Processor> processor_;
};

TEST_F(DecoderCheck, RepacketisedCameraStreamDecodes) {
  std::vector<rtp::Packet> out;
  for (auto& pkt : testdata::ReadCapture("h264.rtp")) {
    auto u = processor_->ProcessRTPPacket(pkt, unit::Time{}, 0, true);
    ASSERT_TRUE(u) << u.error().Message();
    for (const auto& p : (*u)->GetRTPPackets()) out.push_back(p);
  }
  TempFile file;
  testdata::WriteFramed(file.path(), out);
  EXPECT_EQ(DecodedFrames(gst_, file.path()), 30);
}

TEST_F(DecoderCheck, PacketisedUnitsFromAByteStreamDecode) {
  // Access units of the encoder's byte stream: each begins with its delimiter.
  std::vector<std::vector<Bytes>> aus;
  for (auto& n : testdata::SplitAnnexB(testdata::ReadFile("h264.annexb"))) {
    if (codec::h264::Type(n) == codec::h264::kAccessUnitDelimiter || aus.empty()) aus.emplace_back();
    aus.back().push_back(n);
  }
  ASSERT_EQ(aus.size(), 30u);
  std::vector<rtp::Packet> out;
  for (std::size_t i = 0; i < aus.size(); ++i) {
    unit::H264 u;
    u.PTS = static_cast<std::int64_t>(i) * 6000;
    u.AU = aus[i];
    ASSERT_TRUE(processor_->ProcessUnit(u));
    for (const auto& p : u.RTPPackets) {
      EXPECT_LE(p.MarshalSize(), 1472u);
      out.push_back(p);
    }
  }
  TempFile file;
  testdata::WriteFramed(file.path(), out);
  EXPECT_EQ(DecodedFrames(gst_, file.path()), 30);
}

}  // namespace
}  // namespace corvane::media::formatprocessor
