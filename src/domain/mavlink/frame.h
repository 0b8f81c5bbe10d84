// MAVLink v1 and v2 framing: dialect tables, the frame checksum and a stream parser. Frames are
// kept as the bytes they arrived in; nothing here re-encodes or signs a frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::mavlink {

// The dialects a link can parse with. Each includes the definitions its file includes.
enum class Dialect { kCommon, kArdupilotmega, kAsluav, kIcarous, kMinimal, kStandard };

// "ardupilotmega", "asluav", "icarous", "minimal" and "standard" (exact, case-sensitive) select
// that dialect; any other text, the empty text included, selects common.
Dialect parseDialect(std::string_view name);
std::string_view DialectName(Dialect dialect);

struct MessageInfo {
  std::uint32_t id;
  std::uint8_t crc_extra;
  const char* name;
};

// The message `id` of `dialect`, or nullptr when the dialect does not define it.
const MessageInfo* FindMessage(Dialect dialect, std::uint32_t id);
std::span<const MessageInfo> Messages(Dialect dialect);
// Where the message tables come from ("mavlink-mappings <version>").
std::string_view DefinitionsVersion();

// CRC-16/MCRF4XX (the X.25 checksum of MAVLink) of `data`, continuing from `crc`.
std::uint16_t Crc16(std::span<const std::uint8_t> data, std::uint16_t crc = 0xFFFF);
std::uint16_t Crc16(std::uint8_t byte, std::uint16_t crc);

inline constexpr std::uint8_t kStxV1 = 0xFE;
inline constexpr std::uint8_t kStxV2 = 0xFD;
inline constexpr std::uint8_t kIncompatSigned = 0x01;
inline constexpr std::size_t kHeaderLenV1 = 6;   // STX .. MSGID
inline constexpr std::size_t kHeaderLenV2 = 10;  // STX .. MSGID (3 bytes)
inline constexpr std::size_t kSignatureLen = 13;
inline constexpr std::size_t kMaxFrameLen = kHeaderLenV2 + 255 + 2 + kSignatureLen;  // 280

// One whole frame, byte for byte as received, with its header fields read out.
struct Frame {
  std::array<std::uint8_t, kMaxFrameLen> data{};
  std::uint16_t size = 0;
  std::uint8_t version = 2;  // 1 or 2
  bool is_signed = false;
  std::uint8_t sequence = 0;
  std::uint8_t system_id = 0;
  std::uint8_t component_id = 0;
  std::uint32_t message_id = 0;
  // The dialect's definition of the message, or nullptr for a message it does not define (such a
  // frame was not checked).
  const MessageInfo* message = nullptr;

  std::span<const std::uint8_t> Bytes() const { return {data.data(), size}; }
  std::span<const std::uint8_t> Payload() const;
  // The message name, or "UNKNOWN(<id>)".
  std::string MessageName() const;
};

// Why bytes were not delivered as a frame.
struct ParseError {
  enum class Kind { kChecksum, kIncompatFlags };
  Kind kind;
  std::uint32_t message_id = 0;
  std::uint8_t flags = 0;
  std::string Text() const;
};

// Splits a byte stream into frames. One parser per stream; not thread-safe.
//
// A frame of a message the dialect defines must carry the right checksum (with that message's
// CRC_EXTRA); a v2 frame with an incompatibility flag other than "signed" is refused. A refused
// frame is reported and parsing resumes at the byte after its start byte, so one bad byte costs
// no later frame. Bytes before a start byte are skipped. Frames of undefined messages pass
// unchecked. Signatures are framed but not verified.
class FrameParser {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void OnFrame(const Frame& frame) = 0;
    virtual void OnParseError(const ParseError& error) = 0;
  };

  explicit FrameParser(Dialect dialect) : dialect_(dialect) {}

  // Parses `data` after whatever an earlier call left incomplete; calls `sink` for each frame and
  // each refused one, in stream order. Keeps at most one incomplete frame between calls.
  void Push(std::span<const std::uint8_t> data, Sink& sink);

  // Bytes waiting for the rest of their frame.
  std::size_t Pending() const { return pending_.size(); }

 private:
  // Parses frames from `buf` and returns how many bytes were used; the rest is an incomplete
  // frame.
  std::size_t scan(std::span<const std::uint8_t> buf, Sink& sink);

  Dialect dialect_;
  Frame frame_;
  std::vector<std::uint8_t> pending_;
};

}  // namespace corvane::mavlink
