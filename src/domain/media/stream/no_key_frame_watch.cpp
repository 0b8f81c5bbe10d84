#include "domain/media/stream/no_key_frame_watch.h"

#include <algorithm>
#include <cstdint>

#include "domain/media/codec/common.h"
#include "domain/media/codec/h264.h"

namespace corvane::media::stream {

namespace {

constexpr std::uint32_t kRecoveryPointPayload = 6;

std::optional<std::uint32_t> ReadByte(codec::RbspReader& r) {
  std::uint32_t v = 0;
  for (int i = 0; i < 8; ++i) {
    auto bit = r.Bit();
    if (!bit) return std::nullopt;
    v = (v << 1) | (*bit ? 1U : 0U);
  }
  return v;
}

// A payload type or size of an SEI message: bytes of 255 summed, then the last byte.
std::optional<std::uint32_t> ReadSeiValue(codec::RbspReader& r) {
  std::uint32_t sum = 0;
  for (;;) {
    auto b = ReadByte(r);
    if (!b) return std::nullopt;
    sum += *b;
    if (*b != 0xFF) return sum;
    if (sum > 0xFFFF) return std::nullopt;  // no message is this large
  }
}

}  // namespace

bool HasRecoveryPoint(const Bytes& nalu) {
  if (codec::h264::Type(nalu) != codec::h264::kSEI || nalu.size() < 2) return false;
  codec::RbspReader r(std::span<const std::uint8_t>(nalu.data() + 1, nalu.size() - 1));
  for (;;) {
    auto type = ReadSeiValue(r);
    auto size = type ? ReadSeiValue(r) : std::nullopt;
    if (!size) return false;  // the trailing bits, or a cut message
    if (*type == kRecoveryPointPayload) return true;
    for (std::uint32_t i = 0; i < *size; ++i) {
      if (!ReadByte(r)) return false;
    }
  }
}

bool HasRecoveryPoint(std::span<const Bytes> access_unit) {
  return std::any_of(access_unit.begin(), access_unit.end(),
                     [](const Bytes& n) { return HasRecoveryPoint(n); });
}

void NoKeyFrameWatch::OnUnit(bool key, bool recovery_point, TimePoint now) {
  if (!first_unit_) first_unit_ = now;
  if (key) {
    last_key_ = now;
    asked_since_.reset();
    recovery_since_key_ = false;
  } else if (recovery_point) {
    recovery_since_key_ = true;
  }
}

bool NoKeyFrameWatch::OnKeyFrameRequest(TimePoint now) {
  if (told_ || !first_unit_) return false;
  if (!asked_since_) asked_since_ = now;
  if (now - *asked_since_ < kUnanswered) return false;
  const TimePoint quiet_since = last_key_.value_or(*first_unit_);
  if (!recovery_since_key_ && now - quiet_since < kNoKeyFrame) return false;
  told_ = true;
  return true;
}

}  // namespace corvane::media::stream
