#!/usr/bin/python3
"""A camera for the RTSP client's tests: GStreamer's RTSP server on loopback, ephemeral ports.

Three servers: one without authentication, one that asks for Basic, one that asks for Digest.
Prints "READY <plain port> <basic port> <digest port>" once all listen; ends on SIGTERM, SIGINT
or when its parent ends. --port fixes the plain server's port. --report-sessions prints
"SESSIONS <n>" at the start and whenever the number of RTSP sessions the servers hold changes.
--report-key-frame-requests prints "PLI <n>" with the number of RTCP Picture Loss Indications the
servers' media have received so far, at each one, and "NACK <n>" likewise for Generic NACK messages.
--pausable lets SIGUSR1 silence every media (its RTP stops, its RTSP session and RTCP go on, as
when a camera's encoder restarts or its radio link fades; media made meanwhile stay silent too)
and SIGUSR2 end the silence; each prints "PAUSED <n>" or "RESUMED <n>" (counted from 1).

Mounts on every server:
  /h264   H.264 video (pt 96) and PCMU audio (pt 0)
  /h265   H.265 video (pt 96)
  /aac    AAC audio, mpeg4-generic (pt 97)
  /fast   H.264 noise at a high bit rate, for throughput measurements
  /lossy  H.264 video alone with frequent RTCP sender reports, for the lossy-link tests
  /h264-high  H.264 High-profile video (pt 96) and PCMU audio (pt 0)
  /h264-high-alone  the same High-profile video without audio
  /h264-aac  H.264 video (pt 96) and AAC audio, mpeg4-generic (pt 97)
  /h264-gop1s  H.264 video (pt 96) with a key frame every second, for join-to-first-frame figures
  /h264-gop4s  the same with a key frame every 4 seconds, for late joiners between key frames
  /h264-gop10s  the same with a key frame every 10 seconds, for the lossy-link measurements
  /h264-gop120s  the same with a key frame every 2 minutes, for key-frame requests
  /h264-intra-refresh  H.264 video (pt 96) whose only key frame is the first (intra refresh)
  /h264-gop1s-rtx, /h264-gop10s-rtx, /h264-gop120s-rtx  the same three sending lost packets again on
                NACK (RTP/AVPF with RFC 4588 retransmission, beside plain RTP/AVP)
Any other path answers 404.
"""

import argparse
import ctypes
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

VIDEO = "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1"
MOUNTS = {
    "/h264": f"( {VIDEO} ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 "
    "! rtph264pay name=pay0 pt=96 config-interval=-1 "
    "audiotestsrc is-live=true ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay name=pay1 pt=0 )",
    # Every picture in six slices (of at most 50 macroblocks); one encoder thread, since x264's
    # sliced threads add slices by the number of cores.
    "/h264-sliced": f"( {VIDEO} ! x264enc tune=zerolatency threads=1 option-string=slice-max-mbs=50 "
    "speed-preset=ultrafast key-int-max=30 "
    "! rtph264pay name=pay0 pt=96 config-interval=-1 )",
    "/h265": f"( {VIDEO} ! x265enc tune=zerolatency speed-preset=ultrafast key-int-max=15 "
    "! rtph265pay name=pay0 pt=96 config-interval=-1 )",
    "/aac": "( audiotestsrc is-live=true ! audio/x-raw,rate=48000,channels=2 ! audioconvert ! avenc_aac "
    "! rtpmp4gpay name=pay0 pt=97 )",
    "/fast": "( videotestsrc is-live=true pattern=snow ! video/x-raw,width=640,height=480,framerate=30/1 "
    "! x264enc tune=zerolatency speed-preset=ultrafast bitrate=12000 key-int-max=30 "
    "! rtph264pay name=pay0 pt=96 config-interval=-1 mtu=1400 )",
}

# A camera whose H.264 is High profile (profile-level-id 640014 at this size), which browsers may
# refuse to receive; its PCMU audio is playable everywhere. The 8x8 transform and CABAC make x264
# write High (with ultrafast alone it falls back to Constrained Baseline).
MOUNTS["/h264-high"] = (
    f"( {VIDEO} ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 dct8x8=true cabac=true "
    "! video/x-h264,profile=high "
    "! rtph264pay name=pay0 pt=96 config-interval=-1 "
    "audiotestsrc is-live=true ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay name=pay1 pt=0 )"
)

MOUNTS["/h264-high-alone"] = (
    f"( {VIDEO} ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 dct8x8=true cabac=true "
    "! video/x-h264,profile=high "
    "! rtph264pay name=pay0 pt=96 config-interval=-1 )"
)
MOUNTS["/h264-aac"] = (
    f"( {VIDEO} ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 "
    "! rtph264pay name=pay0 pt=96 config-interval=-1 "
    "audiotestsrc is-live=true ! audio/x-raw,rate=48000,channels=2 ! audioconvert ! avenc_aac "
    "! rtpmp4gpay name=pay1 pt=97 )"
)

# Join-to-first-frame benchmarks: a key frame every second (30 frames at 30 fps), and every 4 s.
MOUNTS["/h264-gop1s"] = (
    f"( {VIDEO} ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 "
    "! rtph264pay name=pay0 pt=96 config-interval=-1 )"
)
MOUNTS["/h264-gop4s"] = (
    f"( {VIDEO} ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=120 "
    "! rtph264pay name=pay0 pt=96 config-interval=-1 )"
)
MOUNTS["/h264-gop10s"] = (
    f"( {VIDEO} ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=300 "
    "! rtph264pay name=pay0 pt=96 config-interval=-1 )"
)
# Key-frame requests: only the first frame and the ones asked for are key frames within a test.
MOUNTS["/h264-gop120s"] = (
    f"( {VIDEO} ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=3600 "
    "! rtph264pay name=pay0 pt=96 config-interval=-1 )"
)

# Intra refresh: the only key frame is the first, at PLAY; the picture refreshes in columns.
MOUNTS["/h264-intra-refresh"] = (
    f"( {VIDEO} ! x264enc tune=zerolatency speed-preset=ultrafast intra-refresh=true key-int-max=30 "
    "! rtph264pay name=pay0 pt=96 config-interval=-1 )"
)

# The same cameras offering retransmission (RFC 4588) of the last 500 ms on NACK; each stream is
# described twice, as GStreamer does for two profiles: RTP/AVP, and RTP/AVPF with the "rtx" format.
RETRANSMITTING_MOUNTS = {path + "-rtx": MOUNTS[path] for path in ("/h264-gop1s", "/h264-gop10s", "/h264-gop120s")}
RETRANSMISSION_NS = 500_000_000

# Lossy-link tests: H.264 video alone, with RTCP sender reports every 100 ms instead of every 5 s,
# so that RTCP without RTP is seen within a short time-out.
FAST_RTCP_MOUNTS = {
    "/lossy": f"( {VIDEO} ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 "
    "! rtph264pay name=pay0 pt=96 config-interval=-1 )",
}
FAST_RTCP_INTERVAL_NS = 100_000_000


def fast_rtcp(factory, media):
    def prepared(media):
        for i in range(media.n_streams()):
            media.get_stream(i).get_rtpsession().set_property("rtcp-min-interval", FAST_RTCP_INTERVAL_NS)

    media.connect("prepared", prepared)


# Cameras the agent handles only in part: audio codecs without a processor (G.726), G.722 audio,
# audio alone, and Motion JPEG in packets above the 1472-byte limit (fine over TCP).
AUDIO8K = "audiotestsrc is-live=true wave=ticks ! audio/x-raw,rate=8000,channels=1"
MOUNTS.update({
    "/h264-g726": f"( {VIDEO} ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 "
    "! rtph264pay name=pay0 pt=96 config-interval=-1 "
    f"{AUDIO8K} ! avenc_g726 bitrate=32000 ! rtpg726pay name=pay1 pt=97 )",
    "/h264-g722": f"( {VIDEO} ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 "
    "! rtph264pay name=pay0 pt=96 config-interval=-1 "
    "audiotestsrc is-live=true wave=ticks ! audio/x-raw,rate=16000,channels=1 ! avenc_g722 "
    "! rtpg722pay name=pay1 pt=9 )",
    "/g726": f"( {AUDIO8K} ! avenc_g726 bitrate=32000 ! rtpg726pay name=pay0 pt=97 )",
    "/mjpeg-large": "( videotestsrc is-live=true ! video/x-raw,format=I420,width=640,height=480,framerate=15/1 "
    "! jpegenc quality=85 ! rtpjpegpay name=pay0 pt=26 mtu=8000 )",
})


# RTCP payload-specific feedback (RFC 4585), and its Picture Loss Indication; transport-layer
# feedback, and its Generic NACK.
RTCP_PSFB = 206
PSFB_PLI = 1
RTCP_RTPFB = 205
RTPFB_NACK = 1


class KeyFrameRequests:
    """Counts the Picture Loss Indications and the NACK messages every media of the servers receives."""

    def __init__(self):
        self.count = 0
        self.nacks = 0

    def watch(self, factory, media):
        def feedback(session, kind, fbtype, sender_ssrc, media_ssrc, fci):
            if kind == RTCP_PSFB and fbtype == PSFB_PLI:
                self.count += 1
                print(f"PLI {self.count}", flush=True)
            elif kind == RTCP_RTPFB and fbtype == RTPFB_NACK:
                self.nacks += 1
                print(f"NACK {self.nacks}", flush=True)

        def prepared(media):
            for i in range(media.n_streams()):
                media.get_stream(i).get_rtpsession().connect("on-feedback-rtcp", feedback)

        media.connect("prepared", prepared)


class Pause:
    """Drops every buffer the payloaders of the servers' media send while paused."""

    def __init__(self):
        self.paused = False
        self.pauses = 0
        self.resumes = 0

    def watch(self, factory, media):
        element = media.get_element()
        i = 0
        while (pay := element.get_by_name(f"pay{i}")) is not None:
            pay.get_static_pad("src").add_probe(
                Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST, self.probe
            )
            i += 1

    def probe(self, pad, info):
        return Gst.PadProbeReturn.DROP if self.paused else Gst.PadProbeReturn.OK

    def pause(self):
        self.paused = True
        self.pauses += 1
        print(f"PAUSED {self.pauses}", flush=True)
        return True

    def resume(self):
        self.paused = False
        self.resumes += 1
        print(f"RESUMED {self.resumes}", flush=True)
        return True


def make_server(auth_method, user, password, port=0, key_frame_requests=None, pause=None):
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(port))
    if auth_method is not None:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "user")
        if auth_method == "basic":
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(user, password), token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
        else:
            auth.add_digest(user, password, token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        server.set_auth(auth)
    mounts = server.get_mount_points()
    for path, launch in {**MOUNTS, **FAST_RTCP_MOUNTS, **RETRANSMITTING_MOUNTS}.items():
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(launch)
        if path in RETRANSMITTING_MOUNTS:
            factory.set_retransmission_time(RETRANSMISSION_NS)
            factory.set_profiles(GstRtsp.RTSPProfile.AVP | GstRtsp.RTSPProfile.AVPF)
        if path in FAST_RTCP_MOUNTS:
            factory.connect("media-configure", fast_rtcp)
        if key_frame_requests is not None:
            factory.connect("media-configure", key_frame_requests.watch)
        if pause is not None:
            factory.connect("media-configure", pause.watch)
        factory.set_shared(False)
        if auth_method is not None:
            factory.add_role_from_structure(
                Gst.Structure.new_from_string(
                    "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true"
                )
            )
        mounts.add_factory(path, factory)
    if server.attach(None) == 0:
        raise SystemExit("cannot attach the RTSP server")
    return server


def main():
    # End with the test that started us, even when it dies without cleaning up.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    parser = argparse.ArgumentParser()
    parser.add_argument("--user", default="camera")
    parser.add_argument("--password", default="secret")
    # The plain server's port (0: any), so that a camera can be stopped and started again in place.
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--report-sessions", action="store_true")
    parser.add_argument("--report-key-frame-requests", action="store_true")
    parser.add_argument("--pausable", action="store_true")
    args = parser.parse_args()

    Gst.init(None)
    requests = KeyFrameRequests() if args.report_key_frame_requests else None
    pause = Pause() if args.pausable else None
    servers = [
        make_server(None, args.user, args.password, args.port, requests, pause),
        make_server("basic", args.user, args.password, key_frame_requests=requests, pause=pause),
        make_server("digest", args.user, args.password, key_frame_requests=requests, pause=pause),
    ]
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    if pause is not None:
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, pause.pause)
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2, pause.resume)

    print("READY " + " ".join(str(s.get_bound_port()) for s in servers), flush=True)
    if args.report_sessions:
        reported = [None]

        def report():
            # Sessions whose client went away without a TEARDOWN end with their timeout.
            for s in servers:
                s.get_session_pool().cleanup()
            n = sum(s.get_session_pool().get_n_sessions() for s in servers)
            if n != reported[0]:
                reported[0] = n
                print(f"SESSIONS {n}", flush=True)
            return True

        report()
        GLib.timeout_add(100, report)
    loop.run()


if __name__ == "__main__":
    sys.exit(main())
