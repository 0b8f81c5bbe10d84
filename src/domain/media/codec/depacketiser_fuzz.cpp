#include "domain/media/codec/depacketiser_fuzz.h"

#include "domain/media/codec/ac3.h"
#include "domain/media/codec/av1.h"
#include "domain/media/codec/mjpeg.h"
#include "domain/media/codec/mpeg1audio.h"
#include "domain/media/codec/mpeg1video.h"
#include "domain/media/codec/mpeg4video.h"
#include "domain/media/codec/vp8.h"
#include "domain/media/codec/vp9.h"

namespace corvane::media::codec {
namespace {

template <typename Options>
Options Small() {
  Options o;
  o.ssrc = 1;
  o.initial_sequence_number = 1;
  o.payload_max_size = 300;
  return o;
}

}  // namespace

void FuzzPayloadFormats(std::span<const std::uint8_t> data) {
  vp8::Decoder vp8;
  vp9::Decoder vp9;
  av1::Decoder av1;
  mpeg4video::Decoder mpeg4video;
  mpeg1video::Decoder mpeg1video;
  mpeg1audio::Decoder mpeg1audio;
  ac3::Decoder ac3;
  mjpeg::Decoder mjpeg;
  auto av1_enc = av1::Encoder::New(Small<av1::EncoderOptions>());
  auto mpeg1video_enc = mpeg1video::Encoder::New(Small<mpeg1video::EncoderOptions>());
  auto mpeg1audio_enc = mpeg1audio::Encoder::New(Small<mpeg1audio::EncoderOptions>());
  auto ac3_enc = ac3::Encoder::New(Small<ac3::EncoderOptions>());
  auto mjpeg_enc = mjpeg::Encoder::New(Small<mjpeg::EncoderOptions>());
  auto vp9_enc = vp9::Encoder::New(Small<vp9::EncoderOptions>());

  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  for (std::size_t pos = 0; pos + 3 <= data.size();) {
    const std::uint8_t flags = data[pos];
    const std::size_t len =
        std::min<std::size_t>((std::size_t{data[pos + 1]} << 8) | data[pos + 2], data.size() - pos - 3);
    rtp::Packet p;
    p.header.marker = (flags & 1) != 0;
    seq = static_cast<std::uint16_t>(seq + (flags >> 1));
    p.header.sequence_number = seq;
    if (p.header.marker) ts += 3000;
    p.header.timestamp = ts;
    p.payload = Bytes::Copy(data.subspan(pos + 3, len));
    pos += 3 + len;

    Bytes frame;
    std::vector<Bytes> list;
    (void)vp8.Decode(p, frame);
    (void)vp9.Decode(p, frame);
    (void)av1.Decode(p, list);
    (void)mpeg4video.Decode(p, frame);
    (void)mpeg1video.Decode(p, frame);
    (void)mpeg1audio.Decode(p, list);
    (void)ac3.Decode(p, list);
    (void)mjpeg.Decode(p, frame);

    if (!p.payload.empty()) {
      (void)av1_enc->Encode({p.payload});
      (void)mpeg1video_enc->Encode(p.payload);
      (void)mpeg1audio_enc->Encode({p.payload});
      (void)ac3_enc->Encode({p.payload});
      (void)mjpeg_enc->Encode(p.payload);
      (void)vp9_enc->Encode(p.payload);
    }
  }
}

}  // namespace corvane::media::codec
