#include "domain/mavlink/frame_fuzz.h"

#include <algorithm>
#include <string>
#include <vector>

#include "domain/mavlink/frame.h"

namespace corvane::mavlink {
namespace {

struct Reading : FrameParser::Sink {
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::string> errors;
  std::string broken;
  void OnFrame(const Frame& f) override {
    if (f.size > kMaxFrameLen || f.size < kHeaderLenV1 + 2) broken = "frame size out of range";
    if (f.message != nullptr) {
      const std::size_t header = f.version == 1 ? kHeaderLenV1 : kHeaderLenV2;
      const auto bytes = f.Bytes();
      std::uint16_t crc = Crc16(bytes.subspan(1, header - 1 + f.data[1]));
      crc = Crc16(f.message->crc_extra, crc);
      const std::size_t at = header + f.data[1];
      if (crc != static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8)))
        broken = "known frame with a bad checksum";
    }
    frames.emplace_back(f.Bytes().begin(), f.Bytes().end());
  }
  void OnParseError(const ParseError& e) override { errors.push_back(e.Text()); }
};

}  // namespace

base::Status FuzzFrameParser(std::span<const std::uint8_t> data) {
  if (data.empty()) return base::Ok();
  const Dialect dialect = static_cast<Dialect>((data[0] & 7) % 6);
  const std::size_t step = 1 + (data[0] >> 3);
  const auto stream = data.subspan(1);

  Reading whole;
  FrameParser a(dialect);
  a.Push(stream, whole);
  Reading pieces;
  FrameParser b(dialect);
  for (std::size_t at = 0; at < stream.size(); at += step) {
    b.Push(stream.subspan(at, std::min(step, stream.size() - at)), pieces);
    if (b.Pending() >= kMaxFrameLen) return base::Fail("more than one frame pending");
  }
  if (!whole.broken.empty()) return base::Fail(whole.broken);
  if (!pieces.broken.empty()) return base::Fail(pieces.broken);
  if (whole.frames != pieces.frames) return base::Fail("pushes in pieces gave other frames");
  if (whole.errors != pieces.errors) return base::Fail("pushes in pieces gave other refusals");
  if (a.Pending() != b.Pending()) return base::Fail("pushes in pieces left other bytes pending");
  // Frames are slices of the stream, in order, not overlapping.
  auto from = stream.begin();
  for (const auto& f : whole.frames) {
    auto it = std::search(from, stream.end(), f.begin(), f.end());
    if (it == stream.end()) return base::Fail("a frame that is not a slice of the stream");
    from = it + static_cast<std::ptrdiff_t>(f.size());
  }
  return base::Ok();
}

}  // namespace corvane::mavlink
