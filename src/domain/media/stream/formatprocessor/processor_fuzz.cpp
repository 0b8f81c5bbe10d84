#include "domain/media/stream/formatprocessor/processor_fuzz.h"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <string_view>

#include "domain/media/stream/formatprocessor/processor.h"

namespace corvane::media::formatprocessor {
namespace {

template <typename F>
std::shared_ptr<format::Format> Make(std::uint8_t payload_type, void (*set)(F&) = nullptr) {
  auto f = std::make_shared<F>();
  f->payload_type = payload_type;
  if (set) set(*f);
  return f;
}

std::shared_ptr<format::Format> FormatFor(int index) {
  switch (index) {
    case 0:
      return Make<format::H264>(96, [](format::H264& f) { f.packetization_mode = 1; });
    case 1:
      return Make<format::H264>(96);
    case 2:
      return Make<format::H265>(96);
    case 3:
      return Make<format::H265>(96, [](format::H265& f) { f.max_don_diff = 2; });
    case 4:
      return Make<format::VP8>(96);
    case 5:
      return Make<format::VP9>(96);
    case 6:
      return Make<format::AV1>(96);
    case 7:
      return Make<format::Opus>(111);
    case 8:
      return Make<format::G711>(0);
    case 9:
      return Make<format::G722>(9);
    case 10:
      return Make<format::LPCM>(100, [](format::LPCM& f) {
        f.sample_rate = 16000;
        f.channel_count = 2;
      });
    case 11:
      return Make<format::LPCM>(101, [](format::LPCM& f) { f.bit_depth = 24; });
    case 12:
      return Make<format::MPEG1Audio>(14);
    case 13:
      return Make<format::MPEG1Video>(32);
    case 14:
      return Make<format::MPEG4Audio>(97, [](format::MPEG4Audio& f) {
        f.clock_rate = 44100;
        f.channel_count = 2;
        f.config = Bytes(std::vector<std::uint8_t>{0x12, 0x10});
        f.size_length = 13;
        f.index_length = 3;
        f.index_delta_length = 3;
      });
    case 15:
      return Make<format::MPEG4Audio>(98, [](format::MPEG4Audio& f) {
        f.latm = true;
        f.clock_rate = 44100;
        f.channel_count = 2;
        f.config = Bytes(std::vector<std::uint8_t>{0x40, 0x00, 0x24, 0x20, 0xad, 0xca, 0x00});
      });
    case 16:
      return Make<format::MPEG4Video>(96);
    case 17:
      return Make<format::MJPEG>(26);
    case 18:
      return Make<format::AC3>(96);
    default:
      return Make<format::Generic>(35, [](format::Generic& f) {
        f.rtp_map = "X-FUZZ/90000";
        f.clock_rate = 90000;
      });
  }
}

logging::Logger QuietLogger() {
  static const logging::Logger logger = [] {
    logging::LoggerOptions o;
    o.level = logging::Level::kTrace;  // formats every line, writes none
    return logging::Logger(std::make_shared<logging::LoggerCore>(o));
  }();
  return logger;
}

base::Status CheckSizes(const unit::Unit& u, std::size_t max, std::string_view stage) {
  for (const auto& p : u.GetRTPPackets()) {
    if (p.MarshalSize() > max)
      return base::Fail(
          fmt::format("{} let a packet of {} bytes through a limit of {}", stage, p.MarshalSize(), max));
  }
  return base::Ok();
}

}  // namespace

base::Status FuzzFormatProcessor(std::span<const std::uint8_t> data) {
  if (data.size() < 2) return base::Ok();
  constexpr std::array<std::size_t, 4> kLimits = {1472, 1200, 400, 100};
  const int index = data[0] % kFuzzFormatCount;
  const std::uint8_t settings = data[1];
  const std::size_t max = kLimits[settings & 3];
  const bool generate = (settings & 4) != 0;
  const bool decode = (settings & 8) != 0;
  const bool repacketise = (settings & 16) != 0;

  auto format = FormatFor(index);
  auto processor = New(QuietLogger(), max, format, generate);
  if (!processor) return base::Ok();  // no packetiser for this kind
  std::shared_ptr<Processor> packetiser;
  if (repacketise) {
    auto p = New(QuietLogger(), max, FormatFor(index), true);
    if (p) packetiser = *p;
  }

  const unit::Time ntp{std::chrono::seconds(1'700'000'000)};
  for (std::size_t pos = 2; pos + 2 <= data.size();) {
    const std::size_t len =
        std::min<std::size_t>((std::size_t{data[pos]} << 8) | data[pos + 1], data.size() - pos - 2);
    auto packet = rtp::Packet::Unmarshal(Bytes::Copy(data.subspan(pos + 2, len)));
    pos += 2 + len;
    if (!packet) continue;
    const auto pts = static_cast<std::int64_t>(packet->header.timestamp);
    auto u = (*processor)->ProcessRTPPacket(std::move(*packet), ntp, pts, decode);
    if (!u) continue;
    if (auto s = CheckSizes(**u, max, "the processor"); !s) return s;
    if (packetiser && packetiser->ProcessUnit(**u)) {
      if (auto s = CheckSizes(**u, max, "the packetiser"); !s) return s;
    }
  }
  return base::Ok();
}

}  // namespace corvane::media::formatprocessor
