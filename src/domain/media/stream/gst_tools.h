// Test-only: GStreamer's command-line tools as a third party that encodes and decodes H.264 for
// the stream folders' tests. Programs run with argument vectors, never through a shell.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "domain/media/rtp/packet.h"
#include "domain/media/testdata/captures.h"

extern char** environ;

namespace corvane::media::testing {

// The program's path on PATH, or "" when it is not installed.
inline std::string FindProgram(const std::string& name) {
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

// Runs a program with arguments and returns its standard output and error.
inline std::string Run(const std::vector<std::string>& args) {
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
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using testdata::WriteFramed;

// Frames GStreamer (rtph264depay, avdec_h264) decodes from RFC 4571 framed H.264 packets.
inline int DecodedFrames(const std::string& gst, const std::string& path) {
  const std::string out =
      Run({gst, "-v", "filesrc", "location=" + path, "!",
           "application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=H264", "!", "rtpstreamdepay",
           "!", "rtph264depay", "!", "avdec_h264", "!", "fakesink", "silent=false", "sync=false"});
  int frames = 0;
  for (std::size_t pos = 0; (pos = out.find("last-message = chain", pos)) != std::string::npos; ++pos)
    ++frames;
  return frames;
}

}  // namespace corvane::media::testing
