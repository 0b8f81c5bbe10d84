// Format records of a session description: one per payload format a media offers.
//
// Formats are shared by identity between a stream, its processors, its readers and the track
// table. Their plain fields are fixed once the description is built; the parameter sets that the
// stream carries (H.264, H.265, MPEG-4 video) change only through the record's locked setter.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "domain/media/rtp/bytes.h"

namespace corvane::media::format {

enum class Kind {
  kH264,
  kH265,
  kVP8,
  kVP9,
  kAV1,
  kOpus,
  kG711,
  kG722,
  kLPCM,
  kMPEG1Audio,
  kMPEG1Video,
  kMPEG4Audio,
  kMPEG4Video,
  kMJPEG,
  kAC3,
  kGeneric,
};

class Format {
 public:
  virtual ~Format() = default;
  Format(const Format&) = delete;
  Format& operator=(const Format&) = delete;

  virtual Kind GetKind() const = 0;
  // The record's type name, as log lines print it ("format.H264").
  virtual std::string_view TypeName() const = 0;
  // The codec's name ("H264", "Opus", ...); a generic format gives its encoding name.
  virtual std::string Codec() const = 0;
  // Ticks per second of the RTP timestamps.
  virtual int ClockRate() const = 0;
  std::uint8_t PayloadType() const { return payload_type; }

  std::uint8_t payload_type = 0;

 protected:
  Format() = default;
};

struct H264Params {
  Bytes sps;
  Bytes pps;
};

class H264 final : public Format {
 public:
  Kind GetKind() const override { return Kind::kH264; }
  std::string_view TypeName() const override { return "format.H264"; }
  std::string Codec() const override { return "H264"; }
  int ClockRate() const override { return 90000; }

  // Both parameter sets, read together under the record's lock.
  H264Params SafeParams() const;
  // Replaces both parameter sets together.
  void SafeSetParams(Bytes sps, Bytes pps);

  int packetization_mode = 0;

 private:
  mutable std::mutex mu_;
  H264Params params_;
};

struct H265Params {
  Bytes vps;
  Bytes sps;
  Bytes pps;
};

class H265 final : public Format {
 public:
  Kind GetKind() const override { return Kind::kH265; }
  std::string_view TypeName() const override { return "format.H265"; }
  std::string Codec() const override { return "H265"; }
  int ClockRate() const override { return 90000; }

  H265Params SafeParams() const;
  void SafeSetParams(Bytes vps, Bytes sps, Bytes pps);

  int max_don_diff = 0;

 private:
  mutable std::mutex mu_;
  H265Params params_;
};

class VP8 final : public Format {
 public:
  Kind GetKind() const override { return Kind::kVP8; }
  std::string_view TypeName() const override { return "format.VP8"; }
  std::string Codec() const override { return "VP8"; }
  int ClockRate() const override { return 90000; }
  int max_fr = 0;
  int max_fs = 0;
};

class VP9 final : public Format {
 public:
  Kind GetKind() const override { return Kind::kVP9; }
  std::string_view TypeName() const override { return "format.VP9"; }
  std::string Codec() const override { return "VP9"; }
  int ClockRate() const override { return 90000; }
  int max_fr = 0;
  int max_fs = 0;
  int profile_id = 0;
};

class AV1 final : public Format {
 public:
  Kind GetKind() const override { return Kind::kAV1; }
  std::string_view TypeName() const override { return "format.AV1"; }
  std::string Codec() const override { return "AV1"; }
  int ClockRate() const override { return 90000; }
  int level_idx = -1;
  int profile = -1;
  int tier = -1;
};

class Opus final : public Format {
 public:
  Kind GetKind() const override { return Kind::kOpus; }
  std::string_view TypeName() const override { return "format.Opus"; }
  std::string Codec() const override { return "Opus"; }
  int ClockRate() const override { return 48000; }
  int channel_count = 2;
};

class G711 final : public Format {
 public:
  Kind GetKind() const override { return Kind::kG711; }
  std::string_view TypeName() const override { return "format.G711"; }
  std::string Codec() const override { return "G711"; }
  int ClockRate() const override { return sample_rate; }
  bool mulaw = true;
  int sample_rate = 8000;
  int channel_count = 1;
};

class G722 final : public Format {
 public:
  G722() { payload_type = 9; }
  Kind GetKind() const override { return Kind::kG722; }
  std::string_view TypeName() const override { return "format.G722"; }
  std::string Codec() const override { return "G722"; }
  int ClockRate() const override { return 8000; }
};

class LPCM final : public Format {
 public:
  Kind GetKind() const override { return Kind::kLPCM; }
  std::string_view TypeName() const override { return "format.LPCM"; }
  std::string Codec() const override { return "LPCM"; }
  int ClockRate() const override { return sample_rate; }
  int bit_depth = 16;
  int sample_rate = 44100;
  int channel_count = 1;
};

class MPEG1Audio final : public Format {
 public:
  MPEG1Audio() { payload_type = 14; }
  Kind GetKind() const override { return Kind::kMPEG1Audio; }
  std::string_view TypeName() const override { return "format.MPEG1Audio"; }
  std::string Codec() const override { return "MPEG-1/2 Audio"; }
  int ClockRate() const override { return 90000; }
};

class MPEG1Video final : public Format {
 public:
  MPEG1Video() { payload_type = 32; }
  Kind GetKind() const override { return Kind::kMPEG1Video; }
  std::string_view TypeName() const override { return "format.MPEG1Video"; }
  std::string Codec() const override { return "MPEG-1/2 Video"; }
  int ClockRate() const override { return 90000; }
};

// MPEG-4 audio in either RTP form: RFC 3640 ("mpeg4-generic", AU headers) or RFC 6416 ("MP4A-LATM").
class MPEG4Audio final : public Format {
 public:
  Kind GetKind() const override { return Kind::kMPEG4Audio; }
  std::string_view TypeName() const override { return "format.MPEG4Audio"; }
  std::string Codec() const override { return "MPEG-4 Audio"; }
  int ClockRate() const override { return clock_rate; }

  bool latm = false;
  int clock_rate = 48000;
  int channel_count = 0;
  int profile_level_id = 0;
  // AudioSpecificConfig (RFC 3640) or StreamMuxConfig (LATM), as the description gave it.
  Bytes config;
  // RFC 3640 AU-header layout, in bits.
  int size_length = 0;
  int index_length = 0;
  int index_delta_length = 0;
  // LATM: whether each element carries its configuration in band.
  bool cpresent = false;
  int bitrate = 0;
};

class MPEG4Video final : public Format {
 public:
  Kind GetKind() const override { return Kind::kMPEG4Video; }
  std::string_view TypeName() const override { return "format.MPEG4Video"; }
  std::string Codec() const override { return "MPEG-4 Video"; }
  int ClockRate() const override { return 90000; }

  Bytes SafeConfig() const;
  void SafeSetParams(Bytes config);

  int profile_level_id = 1;

 private:
  mutable std::mutex mu_;
  Bytes config_;
};

class MJPEG final : public Format {
 public:
  MJPEG() { payload_type = 26; }
  Kind GetKind() const override { return Kind::kMJPEG; }
  std::string_view TypeName() const override { return "format.MJPEG"; }
  std::string Codec() const override { return "M-JPEG"; }
  int ClockRate() const override { return 90000; }
};

class AC3 final : public Format {
 public:
  Kind GetKind() const override { return Kind::kAC3; }
  std::string_view TypeName() const override { return "format.AC3"; }
  std::string Codec() const override { return "AC-3"; }
  int ClockRate() const override { return sample_rate; }
  int sample_rate = 48000;
  int channel_count = 2;
};

// A format without a record of its own: what the description said of it.
class Generic final : public Format {
 public:
  Kind GetKind() const override { return Kind::kGeneric; }
  std::string_view TypeName() const override { return "format.Generic"; }
  std::string Codec() const override;
  int ClockRate() const override { return clock_rate; }

  std::string rtp_map;  // "<encoding>/<clock>[/<channels>]", may be empty
  std::map<std::string, std::string> fmtp;
  int clock_rate = 0;
};

// "nil" for no format; else "<codec>/pt=<payload type>" with "/clock=<rate>" when the rate is above 0
// ("unknown" for an empty codec name).
std::string FormatToString(const Format* format);

}  // namespace corvane::media::format
