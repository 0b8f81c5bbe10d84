#include "domain/mavlink/frame.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace corvane::mavlink {
namespace {

#include "domain/mavlink/dialect_tables.inc"

std::uint32_t MessageIdAt(std::span<const std::uint8_t> buf, std::size_t start, bool v2) {
  if (!v2) return buf[start + 5];
  return static_cast<std::uint32_t>(buf[start + 7]) | (static_cast<std::uint32_t>(buf[start + 8]) << 8) |
         (static_cast<std::uint32_t>(buf[start + 9]) << 16);
}

}  // namespace

Dialect parseDialect(std::string_view name) {
  if (name == "ardupilotmega") return Dialect::kArdupilotmega;
  if (name == "asluav") return Dialect::kAsluav;
  if (name == "icarous") return Dialect::kIcarous;
  if (name == "minimal") return Dialect::kMinimal;
  if (name == "standard") return Dialect::kStandard;
  return Dialect::kCommon;
}

std::string_view DialectName(Dialect dialect) {
  switch (dialect) {
    case Dialect::kArdupilotmega:
      return "ardupilotmega";
    case Dialect::kAsluav:
      return "asluav";
    case Dialect::kIcarous:
      return "icarous";
    case Dialect::kMinimal:
      return "minimal";
    case Dialect::kStandard:
      return "standard";
    case Dialect::kCommon:
      break;
  }
  return "common";
}

std::span<const MessageInfo> Messages(Dialect dialect) {
  switch (dialect) {
    case Dialect::kArdupilotmega:
      return kArdupilotmegaMessages;
    case Dialect::kAsluav:
      return kAsluavMessages;
    case Dialect::kIcarous:
      return kIcarousMessages;
    case Dialect::kMinimal:
      return kMinimalMessages;
    case Dialect::kStandard:
      return kStandardMessages;
    case Dialect::kCommon:
      break;
  }
  return kCommonMessages;
}

const MessageInfo* FindMessage(Dialect dialect, std::uint32_t id) {
  const auto table = Messages(dialect);
  auto it = std::lower_bound(table.begin(), table.end(), id,
                             [](const MessageInfo& m, std::uint32_t v) { return m.id < v; });
  return it != table.end() && it->id == id ? &*it : nullptr;
}

std::string_view DefinitionsVersion() { return kDefinitionsVersion; }

std::uint16_t Crc16(std::uint8_t byte, std::uint16_t crc) {
  std::uint8_t t = byte ^ static_cast<std::uint8_t>(crc & 0xFF);
  t ^= static_cast<std::uint8_t>(t << 4);
  return static_cast<std::uint16_t>((crc >> 8) ^ (t << 8) ^ (t << 3) ^ (t >> 4));
}

std::uint16_t Crc16(std::span<const std::uint8_t> data, std::uint16_t crc) {
  for (auto b : data) crc = Crc16(b, crc);
  return crc;
}

std::span<const std::uint8_t> Frame::Payload() const {
  const std::size_t header = version == 1 ? kHeaderLenV1 : kHeaderLenV2;
  return {data.data() + header, data[1]};
}

std::string Frame::MessageName() const {
  return message != nullptr ? std::string(message->name) : fmt::format("UNKNOWN({})", message_id);
}

std::string ParseError::Text() const {
  if (kind == Kind::kIncompatFlags) return fmt::format("unsupported incompatibility flags 0x{:02x}", flags);
  return fmt::format("invalid checksum for message {}", message_id);
}

std::size_t FrameParser::scan(std::span<const std::uint8_t> buf, Sink& sink) {
  std::size_t i = 0;
  const std::size_t n = buf.size();
  while (i < n) {
    const std::uint8_t stx = buf[i];
    if (stx != kStxV1 && stx != kStxV2) {
      ++i;
      continue;
    }
    const bool v2 = stx == kStxV2;
    const std::size_t header = v2 ? kHeaderLenV2 : kHeaderLenV1;
    if (n - i < (v2 ? 3u : 2u)) return i;
    const std::size_t len = buf[i + 1];
    bool is_signed = false;
    if (v2) {
      const std::uint8_t incompat = buf[i + 2];
      if ((incompat & ~kIncompatSigned) != 0) {
        sink.OnParseError({ParseError::Kind::kIncompatFlags, 0, incompat});
        ++i;
        continue;
      }
      is_signed = (incompat & kIncompatSigned) != 0;
    }
    const std::size_t total = header + len + 2 + (is_signed ? kSignatureLen : 0);
    if (n - i < total) return i;
    const std::uint32_t id = MessageIdAt(buf, i, v2);
    const MessageInfo* info = FindMessage(dialect_, id);
    if (info != nullptr) {
      std::uint16_t crc = Crc16(buf.subspan(i + 1, header - 1 + len));
      crc = Crc16(info->crc_extra, crc);
      const std::size_t at = i + header + len;
      const std::uint16_t sent = static_cast<std::uint16_t>(buf[at] | (buf[at + 1] << 8));
      if (crc != sent) {
        sink.OnParseError({ParseError::Kind::kChecksum, id, 0});
        ++i;
        continue;
      }
    }
    std::memcpy(frame_.data.data(), buf.data() + i, total);
    frame_.size = static_cast<std::uint16_t>(total);
    frame_.version = v2 ? 2 : 1;
    frame_.is_signed = is_signed;
    frame_.sequence = buf[i + (v2 ? 4 : 2)];
    frame_.system_id = buf[i + (v2 ? 5 : 3)];
    frame_.component_id = buf[i + (v2 ? 6 : 4)];
    frame_.message_id = id;
    frame_.message = info;
    sink.OnFrame(frame_);
    i += total;
  }
  return i;
}

void FrameParser::Push(std::span<const std::uint8_t> data, Sink& sink) {
  if (pending_.empty()) {
    const std::size_t used = scan(data, sink);
    pending_.assign(data.begin() + static_cast<std::ptrdiff_t>(used), data.end());
    return;
  }
  pending_.insert(pending_.end(), data.begin(), data.end());
  const std::size_t used = scan(pending_, sink);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
}

}  // namespace corvane::mavlink
