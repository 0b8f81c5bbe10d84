// Base64 forms used by the keyring (standard, padded) and by token inspection (URL-safe, unpadded).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::keyring {

// Standard alphabet with "=" padding.
std::string EncodeBase64(std::string_view data);
// Strict decoding of the standard padded form; line breaks are skipped. Errors name the offset of
// the first bad byte ("illegal base64 data at input byte 4").
base::Result<std::string> DecodeBase64(std::string_view text);

// URL-safe alphabet without padding; text that carries "=" is rejected.
std::string EncodeBase64RawURL(std::string_view data);
base::Result<std::string> DecodeBase64RawURL(std::string_view text);

}  // namespace corvane::keyring
