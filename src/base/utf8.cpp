#include "base/utf8.h"

namespace corvane::base::utf8 {

std::size_t Decode(std::string_view s, char32_t& rune) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t len;
  char32_t min;
  if (c < 0x80) {
    rune = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, min = 0x80, rune = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, min = 0x800, rune = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, rune = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b(i) & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

std::size_t SequenceLength(std::string_view s) {
  char32_t rune = 0;
  return Decode(s, rune);
}

std::size_t CharacterCount(std::string_view s) {
  std::size_t count = 0;
  while (!s.empty()) {
    const std::size_t len = SequenceLength(s);
    s.remove_prefix(len == 0 ? 1 : len);
    ++count;
  }
  return count;
}

}  // namespace corvane::base::utf8
