// UTF-8 decoding as the agent's text outputs and checks read it: a well-formed sequence is one
// character; any other byte (stray continuation byte, overlong form, surrogate, beyond U+10FFFF,
// sequence cut short) is bad on its own, and the reader goes on with the next byte.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::base::utf8 {

// U+FFFD, which stands for a bad byte where text is repaired.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at the front of `s` (1 for ASCII) with its code point in
// `rune`; 0 when `s` is empty or its first byte is bad (`rune` is then unspecified).
std::size_t Decode(std::string_view s, char32_t& rune);

// Decode without the code point.
std::size_t SequenceLength(std::string_view s);

// Characters in `s`: each well-formed sequence counts one, each bad byte one.
std::size_t CharacterCount(std::string_view s);

}  // namespace corvane::base::utf8
