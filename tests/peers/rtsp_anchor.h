// GStreamer's own RTSP receiver, the anchor of the lossy-link measurements: `rtspsrc latency=200`
// over UDP, depayloaded and decoded by avdec_h264.
#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace corvane::testing {

// The steady-clock times (in seconds, as std::chrono::steady_clock counts them) of the frames the
// anchor decodes from the H.264 camera at `url` during `seconds`.
inline std::vector<double> AnchorFrameTimes(const std::string& url, int seconds) {
  static constexpr const char* kReceiver = R"(
import sys, time, gi
gi.require_version("Gst", "1.0")
from gi.repository import Gst, GLib
Gst.init(None)
p = Gst.parse_launch("rtspsrc name=src protocols=udp latency=200 location=" + sys.argv[1] +
                     " ! rtph264depay ! h264parse ! avdec_h264 ! fakesink name=sink sync=false")
def probe(pad, info):
    print("F %.6f" % time.monotonic(), flush=True)
    return Gst.PadProbeReturn.OK
p.get_by_name("sink").get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, probe)
p.set_state(Gst.State.PLAYING)
loop = GLib.MainLoop()
GLib.timeout_add(int(float(sys.argv[2]) * 1000), loop.quit)
loop.run()
p.set_state(Gst.State.NULL)
)";
  ProcessOptions o;
  o.argv = {"/usr/bin/python3", "-c", kReceiver, url, std::to_string(seconds)};
  o.env = GStreamerPeerEnvironment();
  auto r = RunProcess(o, std::chrono::seconds(seconds + 60));
  std::vector<double> times;
  std::istringstream in(r.out);
  std::string tag;
  double t = 0;
  while (in >> tag >> t) {
    if (tag == "F") times.push_back(t);
  }
  return times;
}

}  // namespace corvane::testing
