// Fuzzing entry for the keyring's stored file: its JSON store and the sealed values in it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace corvane::keyring {

// The key material the fuzzing entry opens values with (bytes 0 to 31); the seed corpus is
// sealed with it.
std::string_view FuzzKeyMaterial();

// `data` as the store file. What the reader accepts must survive a change: its written form reads
// back to the same items and is written the same way again. Every stored value, and `data` itself,
// is opened with the fuzzing key; a value sealed with it opens to what was sealed. A failure
// names the broken rule.
base::Status FuzzKeyringStore(std::span<const std::uint8_t> data);

}  // namespace corvane::keyring
