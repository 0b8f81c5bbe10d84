#!/usr/bin/env bash
# Makes the committed test captures once with GStreamer encoders (run by hand; tests only read the
# results). RTP captures are RFC 4571 framed: a 2-byte big-endian length before each packet.
# captures.sdp holds the fmtp lines that the payloaders printed (run with -v to see them).
set -euo pipefail
cd "$(dirname "$0")"
G="gst-launch-1.0 -q"
V="videotestsrc num-buffers=30 pattern=ball ! video/x-raw,width=320,height=240,framerate=15/1"
A="audiotestsrc num-buffers=25 wave=sine"

$G $V ! x264enc key-int-max=10 tune=zerolatency speed-preset=ultrafast bitrate=600 \
  ! video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline ! tee name=t \
  t. ! queue ! filesink location=h264.annexb \
  t. ! queue ! rtph264pay pt=96 mtu=1200 config-interval=-1 aggregate-mode=zero-latency ! rtpstreampay \
  ! filesink location=h264.rtp

$G $V ! x265enc key-int-max=10 tune=zerolatency speed-preset=ultrafast bitrate=600 \
  ! video/x-h265,stream-format=byte-stream,alignment=au ! tee name=t \
  t. ! queue ! filesink location=h265.annexb \
  t. ! queue ! rtph265pay pt=96 mtu=1200 config-interval=-1 aggregate-mode=zero-latency ! rtpstreampay \
  ! filesink location=h265.rtp

$G $A ! audio/x-raw,rate=48000,channels=2 ! opusenc ! rtpopuspay pt=111 ! rtpstreampay \
  ! filesink location=opus.rtp

$G $A ! audio/x-raw,rate=44100,channels=2 ! avenc_aac ! rtpmp4gpay pt=97 ! rtpstreampay \
  ! filesink location=aac-generic.rtp

$G $A ! audio/x-raw,rate=44100,channels=2 ! avenc_aac ! rtpmp4apay pt=98 ! rtpstreampay \
  ! filesink location=aac-latm.rtp

$G $A ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay pt=0 ! rtpstreampay \
  ! filesink location=pcmu.rtp

$G audiotestsrc num-buffers=6 wave=sine ! audio/x-raw,format=S16BE,rate=16000,channels=2 ! rtpL16pay pt=100 ! rtpstreampay \
  ! filesink location=l16.rtp
