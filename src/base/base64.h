// Base64 forms: standard and padded (stored secrets), URL-safe and unpadded (JWT parts).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::base {

// Standard alphabet with "=" padding.
std::string EncodeBase64(std::string_view data);
// Strict decoding of the standard padded form; line breaks are skipped. Errors name the offset of
// the first bad byte ("illegal base64 data at input byte 4").
Result<std::string> DecodeBase64(std::string_view text);

// Decoding of text from many writers (SDP parameter sets): either alphabet, even mixed, and padding
// optional (trailing "=" are dropped); no line breaks. Errors as DecodeBase64's.
Result<std::string> DecodeBase64Loose(std::string_view text);

// URL-safe alphabet without padding; text that carries "=" is rejected.
std::string EncodeBase64RawURL(std::string_view data);
Result<std::string> DecodeBase64RawURL(std::string_view text);

}  // namespace corvane::base
