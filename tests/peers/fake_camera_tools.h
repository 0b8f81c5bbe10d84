// The board's camera probing tools as fakes first on PATH (tests/peers/fake_camera_probe under the
// names rpicam-hello, libcamera-hello, vcgencmd, test, v4l2-ctl, udevadm), answering from a state
// folder that the test fills and changes while the code under test runs. `udevadm monitor` copies
// a FIFO that the test writes event blocks to, so plugging and unplugging are real output of a
// real child process. Header-only; not thread-safe (one per test). Restores PATH when destroyed.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace corvane::testing {

class FakeCameraTools {
 public:
  static constexpr const char* kTools[] = {"rpicam-hello", "libcamera-hello", "vcgencmd",
                                           "test",         "v4l2-ctl",        "udevadm"};

  FakeCameraTools() {
    std::filesystem::create_directory(bin_);
    std::filesystem::create_directory(state_);
    for (const char* tool : kTools) Install(tool);
    const char* path = ::getenv("PATH");
    old_path_ = path != nullptr ? path : "/usr/bin:/bin";
    ::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
    ::setenv("FAKE_CAMERA_STATE", state_.c_str(), 1);
    Write("devices", "");
  }
  ~FakeCameraTools() {
    CloseUdev();
    ::setenv("PATH", old_path_.c_str(), 1);
  }
  FakeCameraTools(const FakeCameraTools&) = delete;
  FakeCameraTools& operator=(const FakeCameraTools&) = delete;

  // Takes a tool off PATH (then it cannot be started at all), or puts it back.
  void Remove(const std::string& tool) { std::filesystem::remove(bin_ + "/" + tool); }
  void Install(const std::string& tool) {
    std::filesystem::create_symlink(std::string(CORVANE_SOURCE_DIR) + "/tests/peers/fake_camera_probe",
                                    bin_ + "/" + tool);
  }

  // What "<tool> --list-cameras" prints; an empty `text` still succeeds. Forget(): it fails.
  void SetListing(const std::string& tool, const std::string& text) { Write(tool + ".list", text); }
  void SetVcgencmd(const std::string& text) { Write("vcgencmd.out", text); }
  // The /dev/videoN nodes that exist, with what "--info" and "--list-formats-ext" print for each
  // (an empty text: that query fails).
  struct Node {
    int n;
    std::string info;
    std::string formats;
  };
  void SetNodes(std::initializer_list<Node> nodes) {
    std::string devices;
    for (const auto& node : nodes) {
      const std::string base = "video" + std::to_string(node.n);
      devices += "/dev/" + base + "\n";
      Forget(base + ".info");
      Forget(base + ".formats");
      if (!node.info.empty()) Write(base + ".info", node.info);
      if (!node.formats.empty()) Write(base + ".formats", node.formats);
    }
    Write("devices", devices);
  }
  void Forget(const std::string& file) { std::filesystem::remove(state_ + "/" + file); }

  // Every tool run so far, "<name> <arguments>".
  std::vector<std::string> Runs() const {
    std::vector<std::string> out;
    std::ifstream in(state_ + "/runs.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::size_t RunsOf(const std::string& tool) const {
    std::size_t n = 0;
    for (const auto& r : Runs()) n += r.rfind(tool + " ", 0) == 0 ? 1 : 0;
    return n;
  }
  void ClearRuns() { Forget("runs.log"); }

  // Makes "udevadm monitor" copy a FIFO to its output until CloseUdev (which ends the tool).
  void OpenUdev() {
    const std::string fifo = state_ + "/udev.fifo";
    ::mkfifo(fifo.c_str(), 0600);
    // Read and write: the open never waits for the reader, and the tool sees the end of its input
    // only when this side closes.
    udev_fd_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  }
  void WriteUdev(const std::string& text) {
    std::size_t done = 0;
    while (udev_fd_ >= 0 && done < text.size()) {
      const ssize_t n = ::write(udev_fd_, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  void CloseUdev() {
    if (udev_fd_ >= 0) ::close(udev_fd_);
    udev_fd_ = -1;
  }
  // One event block as udevadm prints it with --property.
  static std::string UdevBlock(const std::string& action, int n, const std::string& product = "unicam") {
    std::ostringstream out;
    out << "UDEV  [2045.118213] " << action << "      /devices/platform/soc/fe801000.csi/video4linux/video"
        << n << " (video4linux)\nACTION=" << action << "\nDEVNAME=/dev/video" << n
        << "\nSUBSYSTEM=video4linux\nID_V4L_PRODUCT=" << product << "\n\n";
    return out.str();
  }

  const std::string& StateDir() const { return state_; }
  // A tool's path in the fakes' folder, for callers that must not fall back to the system's.
  std::string ToolPath(const std::string& tool) const { return bin_ + "/" + tool; }

 private:
  void Write(const std::string& file, const std::string& text) {
    std::ofstream out(state_ + "/" + file, std::ios::trunc);
    out << text;
  }

  TempDir dir_{"corvane-camera-tools"};
  std::string bin_ = dir_.path() + "/bin";
  std::string state_ = dir_.path() + "/state";
  std::string old_path_;
  int udev_fd_ = -1;
};

}  // namespace corvane::testing
