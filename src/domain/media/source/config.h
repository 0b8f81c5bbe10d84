// The configuration records of the source kinds, as catalogue rows carry them in their JSON
// `Config`, with their JSON keys and rules declared once for decoding, validation and encoding.
#pragma once

#include <cstdint>
#include <string>

#include "infrastructure/validation/record.h"

namespace corvane::media {

// Kind "rtsp".
struct RTSPSourceConfig {
  std::string URL;
  std::string Transport;

  static auto Describe() {
    using C = RTSPSourceConfig;
    return validation::Record<C>("RTSPSourceConfig", validation::Field(&C::URL, "url", "required,rtsp_url"),
                                 validation::Field(&C::Transport, "transport", "oneof=tcp udp automatic"));
  }
};

// Kind "udp". Durations are whole milliseconds, read by the source.
struct UDPSourceConfig {
  std::string Host;
  std::int64_t Port = 0;
  std::string VideoCodec;
  std::int64_t BufferSize = 0;
  std::int64_t ReadTimeout = 0;
  bool RTPOverUDP = false;
  std::int64_t JitterBuffer = 0;
  std::int64_t MaxPacketSize = 0;
  bool RetryOnError = false;
  std::int64_t RetryInterval = 0;

  static auto Describe() {
    using C = UDPSourceConfig;
    return validation::Record<C>(
        "UDPSourceConfig", validation::Field(&C::Host, "host", "required,ip"),
        validation::Field(&C::Port, "port", "required,min=1,max=65535"),
        validation::Field(&C::VideoCodec, "video_codec", "required,oneof=h264 h265 mpeg1 mpeg4"),
        validation::Field(&C::BufferSize, "buffer_size", "min=1024,max=1048576"),
        validation::Field(&C::ReadTimeout, "read_timeout", "min=100,max=60000"),
        validation::Field(&C::RTPOverUDP, "rtp_over_udp"),
        validation::Field(&C::JitterBuffer, "jitter_buffer", "min=0,max=1000"),
        validation::Field(&C::MaxPacketSize, "max_packet_size", "min=512,max=65536"),
        validation::Field(&C::RetryOnError, "retry_on_error"),
        validation::Field(&C::RetryInterval, "retry_interval", "min=1000,max=60000"));
  }
};

// Kind "raspberrypi".
struct RaspberryPiSourceConfig {
  std::int64_t CameraIndex = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::int64_t Framerate = 0;
  std::int64_t Bitrate = 0;
  std::string VideoCodec;
  std::string Profile;
  std::string Level;
  std::int64_t Rotation = 0;
  bool HorizontalFlip = false;
  bool VerticalFlip = false;
  std::int64_t Brightness = 0;
  std::int64_t Contrast = 0;
  std::int64_t Saturation = 0;
  std::int64_t Sharpness = 0;
  bool UseLibCamera = false;
  std::string ExtraArgs;

  static auto Describe() {
    using C = RaspberryPiSourceConfig;
    return validation::Record<C>(
        "RaspberryPiSourceConfig", validation::Field(&C::CameraIndex, "camera_index", "min=0,max=1"),
        validation::Field(&C::Width, "width", "min=320,max=4096"),
        validation::Field(&C::Height, "height", "min=240,max=3072"),
        validation::Field(&C::Framerate, "framerate", "min=1,max=120"),
        validation::Field(&C::Bitrate, "bitrate", "min=100000,max=25000000"),
        validation::Field(&C::VideoCodec, "video_codec", "required,oneof=h264 h265"),
        validation::Field(&C::Profile, "profile", "omitempty,oneof=baseline main high"),
        validation::Field(&C::Level, "level", "omitempty"),
        validation::Field(&C::Rotation, "rotation", "min=0,max=360"),
        validation::Field(&C::HorizontalFlip, "horizontal_flip"),
        validation::Field(&C::VerticalFlip, "vertical_flip"),
        validation::Field(&C::Brightness, "brightness", "min=-100,max=100"),
        validation::Field(&C::Contrast, "contrast", "min=-100,max=100"),
        validation::Field(&C::Saturation, "saturation", "min=-100,max=100"),
        validation::Field(&C::Sharpness, "sharpness", "min=-100,max=100"),
        validation::Field(&C::UseLibCamera, "use_libcamera"), validation::Field(&C::ExtraArgs, "extra_args"));
  }
};

}  // namespace corvane::media
